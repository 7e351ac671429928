#include "qemu/qemu_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qemu/qemu_command_line.h"
#include "support/file_util.h"

extern char** environ;

int spawn_in_own_group(const std::vector<std::string>& args, const std::string& stderr_log, int& pid,
                       int inherited_fd) {
    pid = 0;
    if (args.empty() || stderr_log.empty()) return EINVAL;
    // Created here, owner-only, before QEMU opens it for appending.
    int log_fd = open(stderr_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) return errno;
    close(log_fd);
    // Duplicated to a number above the target first, so the dup2 always
    // happens and clears close-on-exec on the child's copy only.
    int high_fd = -1;
    if (inherited_fd >= 0 && (high_fd = fcntl(inherited_fd, F_DUPFD_CLOEXEC, 64)) < 0) return errno;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_log.c_str(), O_WRONLY | O_APPEND, 0600);
    if (high_fd >= 0) posix_spawn_file_actions_adddup2(&actions, high_fd, QEMU_INHERITED_FD);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    int rc = args[0].find('/') == std::string::npos
                 ? posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ)
                 : posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (high_fd >= 0) close(high_fd);
    if (rc == 0) pid = child;
    return rc;
}

std::string CHILD_STATUS::describe() const {
    if (!known) return "not a child of this process";
    if (running) return "running";
    if (exited) return "exit status " + std::to_string(exit_code);
    return "killed by signal " + std::to_string(signal);
}

CHILD_STATUS poll_child(int pid) {
    CHILD_STATUS status;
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
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    const std::string name = stat.substr(open + 1, close - open - 1);
    if (name.compare(0, 11, "qemu-system") != 0) return false;
    // A zombie has ended: nothing left to signal.
    return close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}
