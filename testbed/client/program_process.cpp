#include "testbed/client/program_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Signals the stand-in handles or ignores go back to their defaults, and
// nothing stays blocked, so the program starts as a client would start it.
void reset_signals() {
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

PROGRAM_PROCESS::~PROGRAM_PROCESS() {
    // Never waits: a process the kernel cannot kill at once must not hang
    // the stand-in (it is reaped by init after the stand-in exits).
    if (pid_ > 0 && !ended_) {
        kill_group();
        poll();
    }
}

bool PROGRAM_PROCESS::start(const std::string& directory, const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment, const std::string& output,
                            std::string& error) {
    if (argv.empty()) {
        error = "no program";
        return false;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The child reports a failed chdir, open or exec through this pipe; it
    // closes on a successful exec.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (pid == 0) {
        close(report[0]);
        setpgid(0, 0);
        reset_signals();
        int failure = 0;
        const char* step = "";
        if (chdir(directory.c_str()) != 0) {
            failure = errno;
            step = "chdir";
        }
        if (!failure && !output.empty()) {
            int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0) {
                failure = errno;
                step = "open output";
            } else {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
                if (fd > STDERR_FILENO) close(fd);
            }
        }
        if (!failure) {
            for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
            execvp(args[0], args.data());
            failure = errno;
            step = "exec";
        }
        write_all(report[1], &failure, sizeof failure);
        write_all(report[1], step, strlen(step));
        _exit(127);
    }
    close(report[1]);
    setpgid(pid, pid);  // also here, so the group exists before anything signals it
    int failure = 0;
    char step[64] = "";
    ssize_t n;
    do {
        n = read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        ssize_t m = read(report[0], step, sizeof step - 1);
        step[m > 0 ? m : 0] = '\0';
    }
    close(report[0]);
    pid_ = pid;
    if (n > 0) {
        poll();
        int status;
        if (!ended_) waitpid(pid_, &status, 0);
        ended_ = true;
        error = std::string(step) + " " + argv[0] + ": " + strerror(failure);
        return false;
    }
    return true;
}

bool PROGRAM_PROCESS::poll() {
    if (ended_ || pid_ <= 0) return ended_;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        ended_ = true;
        wait_status_ = status;
    } else if (r < 0 && errno == ECHILD) {
        ended_ = true;  // reaped elsewhere; its status is unknown
    }
    return ended_;
}

void PROGRAM_PROCESS::signal(int signal_number) {
    if (pid_ > 0 && !ended_) kill(pid_, signal_number);
}

void PROGRAM_PROCESS::kill_group() {
    if (pid_ <= 0) return;
    // The group outlives its leader when the program left children behind.
    kill(-pid_, SIGKILL);
    if (!ended_) kill(pid_, SIGKILL);
}

bool STANDBY_PROCESS::start() {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        for (;;) pause();
    }
    pid_ = pid;
    return true;
}

void STANDBY_PROCESS::end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}
