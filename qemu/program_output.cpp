/*
 * Runs a program with its output caught in a pipe. The child is set up through spawn actions and
 * attributes, then the parent reads until the pipe closes and only after that collects the exit
 * status. Waiting first could hang, with the child blocked on a full pipe.
 */
#include "qemu/program_output.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

int run_program(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                std::string& output, int& wait_status, size_t max_output) {
    output.clear();
    wait_status = 0;
    if (args.empty()) return EINVAL;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &empty);
    // Ignored and blocked signals would otherwise be inherited from this process, so the tool
    // starts with defaults and an empty mask.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's copy of the write end has to go, or read would never see the end of the output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc;
    }
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fds[0], chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // With 900 of 1000 bytes kept, a full chunk adds only 100; later chunks add nothing.
        size_t room = max_output > output.size() ? max_output - output.size() : 0;
        output.append(chunk, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    }
    close(fds[0]);
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}
