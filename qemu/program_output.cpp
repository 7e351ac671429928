#include "qemu/program_output.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/clock.h"

bool PROGRAM_RESULT::succeeded() const {
    return end == PROGRAM_END::FINISHED && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

namespace {

constexpr double PAUSE_SECONDS = 0.01;       // between looks at a running tool
constexpr double CHECK_EVERY_SECONDS = 1.0;  // between calls of keep_going
constexpr int EXIT_WAITS = 100;              // 1 ms looks at a tool whose output closed

// In the child, between fork and exec: async-signal-safe calls only (this
// process has other threads).
[[noreturn]] void become_program(char* const* argv, char* const* envp, int out_fd, int error_fd,
                                 const PROGRAM_LIMITS& limits) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &default_action, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (limits.address_space) {
        struct rlimit r = {static_cast<rlim_t>(limits.address_space), static_cast<rlim_t>(limits.address_space)};
        setrlimit(RLIMIT_AS, &r);
    }
    if (limits.cpu_seconds) {
        // The soft limit sends SIGXCPU, the hard one a second later SIGKILL.
        struct rlimit r = {static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds + 1)};
        setrlimit(RLIMIT_CPU, &r);
    }
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0) {
        int e = errno;
        ssize_t ignored = write(error_fd, &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    execve(argv[0], argv, envp);
    int e = errno;
    ssize_t ignored = write(error_fd, &e, sizeof e);
    (void)ignored;
    _exit(127);
}

// Reads what is there without waiting; false at the end of the stream.
bool drain(int fd, std::string& output, size_t max_output) {
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0) return false;
        size_t room = max_output > output.size() ? max_output - output.size() : 0;
        output.append(chunk, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    }
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

int run_bounded_program(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                        const PROGRAM_LIMITS& limits, std::string& output, PROGRAM_RESULT& result,
                        size_t max_output) {
    output.clear();
    result = PROGRAM_RESULT();
    if (args.empty()) return EINVAL;
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out[2], errors[2];
    if (pipe2(out, O_CLOEXEC) != 0) return errno;
    if (pipe2(errors, O_CLOEXEC) != 0) {
        int e = errno;
        close(out[0]);
        close(out[1]);
        return e;
    }
    const double started = monotonic_seconds();
    pid_t pid = fork();
    if (pid == 0) become_program(argv.data(), envp.data(), out[1], errors[1], limits);
    const int fork_error = errno;
    close(out[1]);
    close(errors[1]);
    if (pid < 0) {
        close(out[0]);
        close(errors[0]);
        return fork_error;
    }
    // The exec's own failure comes through the second pipe; its closing
    // (by the exec) says the program runs.
    int exec_error = 0;
    ssize_t got;
    while ((got = read(errors[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    close(errors[0]);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        close(out[0]);
        reap(pid);
        return exec_error ? exec_error : ENOEXEC;
    }

    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    bool open_stream = true;
    int exit_waits = 0;
    double next_check = started + CHECK_EVERY_SECONDS;
    for (;;) {
        if (open_stream) open_stream = drain(out[0], output, max_output);
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (open_stream) drain(out[0], output, max_output);
            result.wait_status = status;
            break;
        }
        const double now = monotonic_seconds();
        PROGRAM_END end = PROGRAM_END::FINISHED;
        if (limits.wall_seconds > 0 && now - started >= limits.wall_seconds) {
            end = PROGRAM_END::TIMED_OUT;
        } else if (limits.keep_going && now >= next_check) {
            next_check = now + CHECK_EVERY_SECONDS;
            if (!limits.keep_going()) end = PROGRAM_END::STOPPED;
        }
        if (end != PROGRAM_END::FINISHED) {
            // Not yet reaped, so the id is still this child's.
            kill(pid, SIGKILL);
            result.wait_status = reap(pid);
            result.end = end;
            break;
        }
        if (open_stream) {
            // While the tool holds its output open, wait on it: its output and
            // its end (the stream closing) wake the loop at once.
            pollfd p{out[0], POLLIN, 0};
            poll(&p, 1, static_cast<int>(PAUSE_SECONDS * 1000));
        } else if (exit_waits < EXIT_WAITS) {
            // A tool whose output just closed is ending: wait on it (not on
            // the clock), so it is never taken for one past its deadline.
            ++exit_waits;
            poll(nullptr, 0, 1);
        } else {
            kavro_sleep(PAUSE_SECONDS);
        }
    }
    close(out[0]);
    result.seconds = monotonic_seconds() - started;
    return 0;
}

int run_program(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                std::string& output, int& wait_status, size_t max_output) {
    PROGRAM_RESULT result;
    int rc = run_bounded_program(args, environment, PROGRAM_LIMITS(), output, result, max_output);
    wait_status = result.wait_status;
    return rc;
}
