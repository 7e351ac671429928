#include "vbox/vbox_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/clock.h"

namespace {

std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program's path the way execvp finds it: a name with a slash as it is,
// else the first executable match along this process's PATH.
int resolve_program(const std::string& name, std::string& path) {
    if (name.find('/') != std::string::npos) {
        path = name;
        return 0;
    }
    const char* search = getenv("PATH");
    std::string dirs = search ? search : "/usr/local/bin:/bin:/usr/bin";
    size_t begin = 0;
    for (;;) {
        size_t end = dirs.find(':', begin);
        std::string dir = dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (is_executable_file(candidate)) {
            path = candidate;
            return 0;
        }
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return ENOENT;
}

// Between fork and exec only async-signal-safe calls: the parent may run
// other threads. Failures are written to `report` as the errno value.
[[noreturn]] void become_tool(const char* path, char* const argv[], char* const envp[], int null_fd,
                              int output_fd, int report, double deadline_seconds) {
    setpgid(0, 0);
    // Signals this program may ignore or catch (the interval timer's
    // SIGALRM, a client's SIGPIPE...) get their default actions back.
    struct sigaction default_action;
    memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGALRM, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaction(sig, &default_action, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (dup2(null_fd, 0) < 0 || dup2(output_fd, 1) < 0 || dup2(output_fd, 2) < 0) {
        int e = errno;
        ssize_t ignored = write(report, &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    if (deadline_seconds > 0) {
        double seconds = deadline_seconds + SPAWN_ALARM_GRACE_SECONDS;
        alarm(seconds >= UINT_MAX ? UINT_MAX : static_cast<unsigned int>(seconds));
    }
    execve(path, argv, envp);
    int e = errno;
    ssize_t ignored = write(report, &e, sizeof e);
    (void)ignored;
    _exit(127);
}

// Milliseconds poll may block: up to the deadline, in slices of at most one
// second so a replaced clock is asked again often enough.
int poll_timeout_ms(double deadline_at, bool bounded) {
    if (!bounded) return -1;
    double left = deadline_at - monotonic_seconds();
    if (left <= 0) return 0;
    if (left > 1) left = 1;
    return static_cast<int>(left * 1000) + 1;
}

// Reads the tool's output until end of file or, when bounded, the deadline.
// True when the deadline passed first.
bool read_until_end(int fd, std::string& output, double deadline_at, bool bounded) {
    // A pipe holds 64 KB: reading 16 KB at a time takes a long listing in a
    // few calls rather than sixteen.
    char buffer[16384];
    for (;;) {
        if (bounded && monotonic_seconds() >= deadline_at) return true;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, poll_timeout_ms(deadline_at, bounded));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready == 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            return false;
        } else if (errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
}

// What a killed group still had in the pipe, for a moment at most: a
// grandchild that left the group may hold the write end open.
void drain_briefly(int fd, std::string& output) {
    char buffer[16384];
    for (int rounds = 0; rounds < 10; ++rounds) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        output.append(buffer, static_cast<size_t>(n));
    }
}

int wait_for_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

// Waits for the child to end until the deadline: a tool may close its output
// and still hang. False when the deadline passed first. Without pidfd (kernels
// before 5.3) the wait is unbounded, as it is for a tool without a deadline.
bool child_ended_by(pid_t pid, double deadline_at) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    int fd = -1;
#endif
    if (fd < 0) return true;
    bool ended = false;
    for (;;) {
        if (monotonic_seconds() >= deadline_at) break;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, poll_timeout_ms(deadline_at, true));
        if (ready < 0 && errno != EINTR) {
            ended = true;
            break;
        }
        if (ready > 0) {
            ended = true;
            break;
        }
    }
    close(fd);
    return ended;
}

}  // namespace

int spawn_and_capture(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment,
                      std::string& output, int& wait_status,
                      double deadline_seconds, bool& timed_out) {
    wait_status = 0;
    timed_out = false;
    if (args.empty() || args[0].empty()) return ENOENT;
    std::string path;
    if (int error = resolve_program(args[0], path)) return error;

    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return errno;
    int report_ends[2];
    if (pipe2(report_ends, O_CLOEXEC) != 0) {
        int e = errno;
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return e;
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

    std::vector<char*> argv = pointers_to(args);
    std::vector<char*> envp = pointers_to(environment);
    bool bounded = deadline_seconds > 0;
    double deadline_at = bounded ? monotonic_seconds() + deadline_seconds : 0;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        close(report_ends[0]);
        become_tool(path.c_str(), argv.data(), envp.data(), null_fd, pipe_ends[1], report_ends[1],
                    deadline_seconds);
    }
    int fork_error = pid < 0 ? errno : 0;
    close(pipe_ends[1]);
    close(report_ends[1]);
    if (null_fd >= 0) close(null_fd);
    if (pid < 0) {
        close(pipe_ends[0]);
        close(report_ends[0]);
        return fork_error;
    }
    // Both sides set the group, so a kill right after fork finds it.
    setpgid(pid, pid);

    // The report pipe closes at exec (close-on-exec) or carries its errno.
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(report_ends[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(report_ends[0]);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        close(pipe_ends[0]);
        wait_for_child(pid);
        return exec_error ? exec_error : ENOEXEC;
    }

    if (read_until_end(pipe_ends[0], output, deadline_at, bounded)) {
        timed_out = true;
        kill(-pid, SIGKILL);
        drain_briefly(pipe_ends[0], output);
    } else if (bounded && !child_ended_by(pid, deadline_at)) {
        timed_out = true;
        kill(-pid, SIGKILL);
    }
    close(pipe_ends[0]);
    wait_status = wait_for_child(pid);
    return 0;
}

int spawn_and_capture(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment,
                      std::string& output, int& wait_status) {
    bool timed_out = false;
    return spawn_and_capture(args, environment, output, wait_status, 0, timed_out);
}
