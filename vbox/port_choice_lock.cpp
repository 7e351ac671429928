/*
 * Holds an exclusive flock through an open descriptor, which is the only state: fd_ is set once
 * the lock is taken and returns to -1 on release.
 */
#include "vbox/port_choice_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/clock.h"
#include "machine/wrapper_prefix.h"

bool PORT_CHOICE_LOCK::acquire(const std::string& directory, double wait_seconds) {
    if (fd_ >= 0) return true;
    char prefix[256];
    std::string path = (directory.empty() ? std::string(".") : directory) + "/guestpilot-ports.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "%s can't open %s (%s); choosing ports without it\n", vbox_msg_prefix(prefix, sizeof prefix),
                path.c_str(), strerror(errno));
        return false;
    }
    double give_up_at = monotonic_seconds() + wait_seconds;
    int error = 0;
    for (;;) {
        // Tried without blocking, since a blocking flock would not watch the deadline. The time is
        // checked only after a failed try, so a wait of 0 still tries once.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return true;
        }
        error = errno;
        if (error != EWOULDBLOCK && error != EINTR) break;
        if (monotonic_seconds() >= give_up_at) break;
        kavro_sleep(0.2);
    }
    fprintf(stderr, "%s can't lock %s (%s); choosing ports without it\n", vbox_msg_prefix(prefix, sizeof prefix),
            path.c_str(), error == EWOULDBLOCK || error == EINTR ? "held by another job" : strerror(error));
    close(fd);
    return false;
}

void PORT_CHOICE_LOCK::release() {
    if (fd_ < 0) return;
    // The file stays on disk: were it removed, one job could hold the old file while another locks
    // a new one.
    close(fd_);  // closing gives up the flock
    fd_ = -1;
}
