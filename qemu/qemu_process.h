// The QEMU process: started as this program's child in a process group of its
// own, watched through its wait status, and found again through its pid file
// after this program restarts.
#pragma once

#include <string>
#include <vector>

// Starts args[0] (a path, or a name looked up on PATH's absolute entries) with
// the argument vector, no shell. Standard input and output are /dev/null,
// standard error is appended to `stderr_log` (created owner-only); the child
// starts in a new process group with an empty signal mask and default
// handlers. Called on the main thread, the child is also tied to this process
// (PR_SET_PDEATHSIG): it gets SIGKILL when this program ends, however it ends,
// so QEMU never outlives its supervisor; from any other thread (whose end would
// fire the signal) it is not tied.
// 0 with the child's id in `pid`, or the errno value that kept it from
// starting (ENOENT: no such program). `inherited_fd`, when not -1, is given to
// the child as its descriptor QEMU_INHERITED_FD (3); nothing else is inherited.
int spawn_in_own_group(const std::vector<std::string>& args, const std::string& stderr_log, int& pid,
                       int inherited_fd = -1);

struct CHILD_STATUS {
    bool running = true;    // not ended (or not ours to wait for: see `known`)
    bool known = true;      // false when `pid` is not a child of this process
    bool exited = false;    // ended by exit(): exit_code is set
    int exit_code = 0;
    int signal = 0;         // ended by this signal
    std::string describe() const;  // "exit status 1", "killed by signal 9", "running"
};

// Looks at the child without waiting (reaps it when it has ended).
CHILD_STATUS poll_child(int pid);

// The process id in a pid file (QEMU writes "1234\n"); 0 when the file is
// missing or holds anything but a positive decimal number.
int read_pid_file(const std::string& path);

// True when process `pid` is alive and runs a QEMU system emulator (its
// executable's name begins with "qemu-system"), so a pid file left from an
// earlier run never makes this program signal an unrelated process that
// reused the id. `proc_root` is "/proc" outside tests.
bool is_qemu_process(int pid, const std::string& proc_root = "/proc");

// Whether process `pid` has the file of this device and inode open: 1 yes,
// 0 no, -1 when its open files cannot be looked at.
int process_has_file_open(int pid, unsigned long long device, unsigned long long inode,
                          const std::string& proc_root = "/proc");
