#include "support/process_control.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/clock.h"
#include "support/error_codes.h"
#include "support/process_table.h"

namespace {

constexpr int TERMINATION_WAIT_SECONDS = 10;

// An exit status that always reads as a failure.
int failure_status(int error) { return (error & 0xff) ? (error & 0xff) : 1; }

bool is_waitable(int pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) >= 0;
}

// The fields of /proc/PID/stat after the command name, read into `text`;
// null when they cannot be read. They are counted after the name's last ")":
// a name may hold spaces and parentheses of its own.
const char* stat_fields(int pid, char* text, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (!read_stat_file(path, text, size)) return nullptr;
    const char* name_end = strrchr(text, ')');
    return name_end ? name_end + 1 : nullptr;
}

void terminate_all(const std::vector<int>& pids) {
    for (int pid : pids) kill(pid, SIGTERM);
}

}  // namespace

int kill_process(int pid) { return kill(pid, SIGKILL) == 0 ? 0 : ERR_KILL; }

bool process_is_alive(int pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    // A process that has ended is gone even while its parent has not reaped
    // it yet: a machine's process is not ours, and its parent may be slow.
    char text[1024];
    const char* after_name = stat_fields(pid, text, sizeof text);
    char state = 0;
    if (!after_name || sscanf(after_name, " %c", &state) != 1) return true;
    return state != 'Z' && state != 'X';
}

void pause_or_continue_process(int pid, bool resume) { kill(pid, resume ? SIGCONT : SIGSTOP); }

int wait_for_exit_status(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

double process_cpu_seconds(int pid) {
    char text[1024];
    const char* after_name = stat_fields(pid, text, sizeof text);
    if (!after_name) return 0;
    unsigned long long utime, stime;
    if (sscanf(after_name, "%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%llu%llu", &utime, &stime) != 2) return 0;
    return (utime + stime) / 100.0;
}

int own_cpu_seconds(double& seconds) {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return ERR_GETRUSAGE;
    seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
              usage.ru_stime.tv_usec / 1e6;
    return 0;
}

void pause_or_continue_descendants(bool resume) {
    std::vector<int> descendants;
    list_descendants(getpid(), descendants);
    for (int pid : descendants) kill(pid, resume ? SIGCONT : SIGSTOP);
}

void terminate_descendants(int child_pid) {
    std::vector<int> descendants;
    list_descendants(getpid(), descendants);
    if (child_pid == 0) {
        terminate_all(descendants);
        return;
    }
    kill(child_pid, SIGTERM);
    for (int second = 0; second < TERMINATION_WAIT_SECONDS; ++second) {
        bool any_waitable = false;
        for (int pid : descendants) any_waitable = is_waitable(pid) || any_waitable;
        if (!any_waitable) return;
        kavro_sleep(1);
    }
    terminate_all(descendants);
    list_descendants(getpid(), descendants);
    terminate_all(descendants);
}

int start_program(const char* directory, const char* path, int argc, char* const argv[], double wait,
                  int& pid) {
    (void)argc;  // argv is null-terminated
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        // Never return into the caller's code from here.
        if (directory && chdir(directory) != 0) {
            int error = errno;
            perror("chdir");
            _exit(failure_status(error));
        }
        execv(path, argv);
        int error = errno;
        perror("execv");
        _exit(failure_status(error));
    }
    if (wait != 0) {
        kavro_sleep(3);
        int status;
        if (waitpid(child, &status, WNOHANG) == child) return -1;
    }
    pid = child;
    return 0;
}
