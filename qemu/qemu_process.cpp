#include "qemu/qemu_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qemu/qemu_command_line.h"
#include "qemu/qemu_tools.h"
#include "support/file_util.h"

extern char** environ;

namespace {

// Ends the child before its exec, telling the parent why through `report`.
[[noreturn]] void fail_in_child(int report, int error) {
    ssize_t ignored = write(report, &error, sizeof(error));
    (void)ignored;
    _exit(127);
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_program(const char* path, char* const argv[], const char* stderr_log, pid_t parent,
                                 bool die_with_parent, int inherited_fd, int report) {
    if (die_with_parent) {
        // SIGKILL, not SIGTERM: a QEMU held stopped by the CPU cap would keep a
        // SIGTERM pending for ever. The restart restores the last snapshot.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report, errno);
        // The parent may have died before the line above: nobody would be told then.
        if (getppid() != parent) fail_in_child(report, ESRCH);
    }
    if (setpgid(0, 0) != 0) fail_in_child(report, errno);
    // First, so that the descriptors opened below cannot take its number.
    if (inherited_fd >= 0 && dup2(inherited_fd, QEMU_INHERITED_FD) < 0) fail_in_child(report, errno);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    const int err = open(stderr_log, O_WRONLY | O_APPEND);
    if (in < 0 || out < 0 || err < 0) fail_in_child(report, errno);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) fail_in_child(report, errno);
    for (int fd : {in, out, err})
        if (fd > 2) close(fd);
    struct sigaction default_action;
    memset(&default_action, 0, sizeof(default_action));
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    execve(path, argv, environ);
    fail_in_child(report, errno);
}

}  // namespace

int spawn_in_own_group(const std::vector<std::string>& args, const std::string& stderr_log, int& pid,
                       int inherited_fd) {
    pid = 0;
    if (args.empty() || stderr_log.empty()) return EINVAL;
    // Created here, owner-only, before QEMU opens it for appending.
    int log_fd = open(stderr_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) return errno;
    close(log_fd);

    // Everything the child needs is made before the fork.
    std::string path = args[0];
    if (path.find('/') == std::string::npos) {
        const char* search = getenv("PATH");
        path = find_program(args[0], search ? search : "/usr/bin:/bin");
        if (path.empty()) return ENOENT;
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t parent = getpid();
    // The parent-death signal follows the thread that forks, not the process:
    // tied only when that thread is the main one, which lives as long as the
    // program does.
    const bool die_with_parent = syscall(SYS_gettid) == parent;
    // Duplicated to a number above the target first, so the child's dup2
    // always happens and clears close-on-exec on its copy only.
    int high_fd = -1;
    if (inherited_fd >= 0 && (high_fd = fcntl(inherited_fd, F_DUPFD_CLOEXEC, 64)) < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
    }

    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        become_program(path.c_str(), argv.data(), stderr_log.c_str(), parent, die_with_parent, high_fd, report[1]);
    }
    const int fork_error = errno;
    if (high_fd >= 0) close(high_fd);
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        return fork_error;
    }
    // The pipe closes at the exec (close-on-exec), or carries why there was none.
    int error = 0;
    ssize_t n;
    do n = read(report[0], &error, sizeof(error));
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof(error))) {
        int ignored;
        while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
        return error ? error : ECHILD;
    }
    pid = child;
    return 0;
}

std::string CHILD_STATUS::describe() const {
    // Tested first, because a status that is not known still has running set to true.
    if (!known) return "not a child of this process";
    if (running) return "running";
    if (exited) return "exit status " + std::to_string(exit_code);
    return "killed by signal " + std::to_string(signal);
}

CHILD_STATUS poll_child(int pid) {
    CHILD_STATUS status;
    // waitpid() takes 0 and negative ids as "any child" of a group, which could reap some other
    // child.
    if (pid <= 0) {
        status.known = false;
        return status;
    }
    int raw = 0;
    pid_t got;
    do {
        got = waitpid(pid, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return status;
    // Leaves running true, so a loop that waits for the end must test known as well.
    if (got < 0) {
        status.known = false;
        return status;
    }
    status.running = false;
    if (WIFEXITED(raw)) {
        status.exited = true;
        status.exit_code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

int read_pid_file(const std::string& path) {
    std::string text;
    if (read_file_into_string(path.c_str(), text, 64) != 0) return 0;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Nine digits are at most 999999999, which fits an int, so the sum below cannot overflow.
    if (text.empty() || text.size() > 9) return 0;
    int pid = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

bool is_qemu_process(int pid, const std::string& proc_root) {
    if (pid <= 0) return false;
    // The command name in stat is at most 15 characters: "qemu-system-x86".
    // Read directly: /proc files show a size of 0, so size-first readers get nothing.
    std::string stat;
    FILE* f = fopen((proc_root + "/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f) return false;
    char buffer[1024];
    size_t n = fread(buffer, 1, sizeof(buffer), f);
    fclose(f);
    stat.assign(buffer, n);
    size_t open = stat.find('(');
    // The name may itself contain brackets, so it ends at the last one. "4242 (a) (qemu-system) S"
    // gives the name "a) (qemu-system", which fails the prefix test.
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    const std::string name = stat.substr(open + 1, close - open - 1);
    if (name.compare(0, 11, "qemu-system") != 0) return false;
    // A zombie has ended: nothing left to signal.
    return close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

int process_has_file_open(int pid, unsigned long long device, unsigned long long inode, const std::string& proc_root) {
    if (pid <= 0) return -1;
    const std::string fds = proc_root + "/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) return -1;
    int found = 0;
    // QEMU holds some tens of descriptors; the bound only stops a runaway.
    int looked = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (++looked > 65536) {
            found = -1;
            break;
        }
        struct stat st;
        if (stat((fds + "/" + entry->d_name).c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
            found = 1;
            break;
        }
    }
    closedir(dir);
    return found;
}
