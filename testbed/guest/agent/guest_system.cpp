/*
 * Wraps the system calls behind the agent's actions. Failures come back as false, -1 or a text for
 * the log, so the caller decides whether to go on. Network setup runs busybox in a child and waits
 * for it, while the line service leaves a child running that the caller has to end by its pid.
 */
#include "testbed/guest/agent/guest_system.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs busybox with a fixed argument vector (no shell) and waits for it.
bool run_busybox(std::vector<std::string> args) {
    // The pointers in argv point into the strings of `args`, so `args` must not change after they
    // are collected.
    args.insert(args.begin(), "/bin/busybox");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit ends the child without running the parent's exit
        // handlers, and 127 makes the parent return false.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool wait_for_interface(const char* name) {
    std::string path = std::string("/sys/class/net/") + name;
    // 50 tries 0.1 s apart give the interface about 5 seconds to appear.
    for (int i = 0; i < 50; i++) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) return true;
        sleep_seconds(0.1);
    }
    return false;
}

}  // namespace

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_seconds(double seconds) {
    if (seconds <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep puts the time left back into ts, so a sleep cut short by a signal goes on for the
    // remainder only.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void agent_log(const std::string& line) {
    timespec ts{};
    // CLOCK_BOOTTIME also counts time spent suspended, so the log's stamps include it.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    std::printf("guest-agent [%5ld.%03ld] %s\n", static_cast<long>(ts.tv_sec), ts.tv_nsec / 1000000L, line.c_str());
    // Neither reboot nor _exit flushes stdio, so a line left in the buffer would be lost at
    // power-off.
    std::fflush(stdout);
}

bool bring_up_network(const std::string& how) {
    if (!wait_for_interface("eth0")) return false;
    if (how == "static") {
        return run_busybox({"ifconfig", "eth0", "10.0.2.15", "netmask", "255.255.255.0", "up"}) &&
               run_busybox({"route", "add", "default", "gw", "10.0.2.2", "eth0"});
    }
    // -n makes udhcpc exit when it gets no lease and -q once it has one; otherwise it would stay
    // running and the wait in run_busybox would not end.
    return run_busybox({"udhcpc", "-i", "eth0", "-n", "-q", "-t", "5", "-T", "2", "-s",
                        "/usr/share/udhcpc/default.script"});
}

int start_line_service(int port, const std::string& line) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binding and listening happen before the fork, so a port in use is reported to the caller as
    // -1, and clients can already queue when this function returns.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 8) != 0) {
        close(listener);
        return -1;
    }
    pid_t pid = fork();
    // Taken by the parent, and also when fork fails, where pid is -1. The child never leaves the
    // loop below.
    if (pid != 0) {
        close(listener);
        return pid;
    }
    // A client that hangs up before the write would otherwise end the whole service with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        ssize_t ignored = write(connection, line.data(), line.size());
        (void)ignored;
        shutdown(connection, SHUT_WR);
        close(connection);
    }
}

std::string try_connection(const std::string& host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::string("failed: socket: ") + std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    std::string result;
    // The socket is non-blocking, so connect normally reports EINPROGRESS and poll below sets the
    // time limit.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS) {
        result = std::string("failed: ") + std::strerror(errno);
    } else {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof(error);
        if (poll(&p, 1, 3000) != 1) {
            // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
            result = "failed: no answer within 3 s";
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            result = std::string("failed: ") + std::strerror(error);
        } else {
            // A line is sent first, for services that wait for their client.
            ssize_t ignored = write(fd, "\n", 1);
            (void)ignored;
            std::string text;
            p.events = POLLIN;
            char buffer[128];
            // The 3 seconds start anew for each piece. Reading stops at 256 bytes or more, so at
            // most 255 + 128 = 383 are kept.
            while (text.size() < 256 && poll(&p, 1, 3000) == 1) {
                ssize_t n = read(fd, buffer, sizeof(buffer));
                if (n <= 0) break;
                text.append(buffer, static_cast<size_t>(n));
            }
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            result = "received '" + text + "'";
        }
    }
    close(fd);
    return result;
}

std::string suspend_to_ram() {
    int fd = open("/sys/power/state", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open /sys/power/state: ") + std::strerror(errno);
    const ssize_t n = write(fd, "mem", 3);
    // close may change errno, so the write's error is saved first.
    const int error = errno;
    close(fd);
    return n == 3 ? "suspended to RAM and woken" : std::string("suspend refused: ") + std::strerror(error);
}

void power_off() {
    // RB_POWER_OFF does not sync by itself; unwritten data would be lost.
    sync();
    reboot(RB_POWER_OFF);
    // Only a process without the right to power off gets here.
    std::perror("guest-agent: power-off failed");
    _exit(1);
}
