// Several jobs on one host share its ports. A job that chooses free host
// ports for its forwards and remote desktop holds this lock, a file in the
// VirtualBox home that all of a user's jobs share, from the choice until its
// machine has started and VirtualBox has bound them; the next job's choice
// then sees them taken. Without it two jobs starting together could be handed
// the same free port.
#pragma once

#include <string>

class PORT_CHOICE_LOCK {
public:
    PORT_CHOICE_LOCK() = default;
    ~PORT_CHOICE_LOCK() { release(); }
    PORT_CHOICE_LOCK(const PORT_CHOICE_LOCK&) = delete;
    PORT_CHOICE_LOCK& operator=(const PORT_CHOICE_LOCK&) = delete;

    // Takes the lock "guestpilot-ports.lock" in `directory`, waiting (through
    // the clock seam) at most `wait_seconds` for another job to give it up.
    // True when held (also when already held); false, with a log line, when
    // it cannot be had: the caller then chooses without it.
    bool acquire(const std::string& directory, double wait_seconds = 120);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};
