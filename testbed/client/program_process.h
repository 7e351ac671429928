// The program the stand-in runs, and the stand-by process whose id it gives
// as client_pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class PROGRAM_PROCESS {
public:
    PROGRAM_PROCESS() = default;
    ~PROGRAM_PROCESS();
    PROGRAM_PROCESS(const PROGRAM_PROCESS&) = delete;
    PROGRAM_PROCESS& operator=(const PROGRAM_PROCESS&) = delete;

    // Starts argv[0] (searched on PATH) in `directory`, in a process group of
    // its own, with the extra NAME=VALUE settings in its environment and, when
    // output is not empty, its standard output and error appended to that
    // file. False with a message when it cannot be started (exec included).
    bool start(const std::string& directory, const std::vector<std::string>& argv,
               const std::vector<std::string>& environment, const std::string& output, std::string& error);

    // Reaps the program without waiting; true once it has ended.
    bool poll();
    bool ended() const { return ended_; }
    int wait_status() const { return wait_status_; }
    pid_t pid() const { return pid_; }

    // To the program only; ignored once it has ended.
    void signal(int signal_number);
    // SIGKILL to its whole process group.
    void kill_group();

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int wait_status_ = 0;
};

// A process that does nothing but exist: its id stands for the client's.
// It dies with the stand-in.
class STANDBY_PROCESS {
public:
    STANDBY_PROCESS() = default;
    ~STANDBY_PROCESS() { end(); }
    STANDBY_PROCESS(const STANDBY_PROCESS&) = delete;
    STANDBY_PROCESS& operator=(const STANDBY_PROCESS&) = delete;

    bool start();
    // Kills and reaps it: from then on its id names no process.
    void end();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};
