#include "qemu/passt_network.h"

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qemu/qemu_command_line.h"
#include "qemu/qemu_process.h"
#include "support/clock.h"

std::vector<std::string> passt_arguments(const std::string& passt, const std::vector<PORT_FORWARD>& forwards,
                                         uid_t uid, gid_t gid) {
    std::vector<std::string> args = {
        passt, "--foreground", "--quiet", "--one-off",

        // As this user: started by root, passt would otherwise become "nobody".
        "--runas", std::to_string(uid) + ":" + std::to_string(gid),
        "--fd", std::to_string(QEMU_INHERITED_FD),
        // The gateway is not the host: what the guest sends there goes out
        // like any other connection, never to the host's loopback.
        "--no-map-gw",
        "--address", "10.0.2.15", "--netmask", "24", "--gateway", "10.0.2.2",
        // IPv4 only, like QEMU's user networking: no second address family to reason about.
        "--ipv4-only"};
    for (const PORT_FORWARD& forward : forwards) {
        // "[address/]host port:guest port"; a remote forward listens on every address.
        args.push_back("--tcp-ports");
        args.push_back((forward.is_remote ? "" : "127.0.0.1/") + std::to_string(forward.host_port) + ":" +
                       std::to_string(forward.guest_port));
    }
    return args;
}

PASST_PROCESS::~PASST_PROCESS() { stop(); }

int PASST_PROCESS::start(const std::string& passt, const std::vector<PORT_FORWARD>& forwards, const std::string& log,
                         int& qemu_fd) {
    stop();
    qemu_fd = -1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    int pid = 0;
    const int rc = spawn_in_own_group(passt_arguments(passt, forwards, geteuid(), getegid()), log, pid, pair[0]);
    // passt's end stays only in passt: once QEMU's end is closed too, passt ends.
    close(pair[0]);
    if (rc != 0) {
        close(pair[1]);
        return rc;
    }
    pid_ = pid;
    qemu_fd = pair[1];
    return 0;
}

void keep_passt_log_bounded(const std::string& log) {
    struct stat st;
    // passt appends (its standard error is opened so): it goes on at the new end.
    if (stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > PASST_LOG_BYTES &&
        truncate(log.c_str(), 0) != 0) {
    }
}

bool PASST_PROCESS::running() {
    if (pid_ <= 0) return false;
    const CHILD_STATUS status = poll_child(pid_);
    if (status.running && status.known) return true;
    pid_ = 0;
    return false;
}

void PASST_PROCESS::stop() {
    if (!running()) return;
    const double start = monotonic_seconds();
    bool terminated = false;
    while (running()) {
        const double waited = monotonic_seconds() - start;
        if (waited >= 2 * STOP_WAIT_SECONDS) {
            kill(pid_, SIGKILL);
            break;
        }
        if (!terminated && waited >= STOP_WAIT_SECONDS) {
            kill(pid_, SIGTERM);
            terminated = true;
        }
        kavro_sleep(0.05);
    }
    if (pid_ > 0) {
        // After SIGKILL: reaped here, so nothing of it is left.
        const double until = monotonic_seconds() + STOP_WAIT_SECONDS;
        while (running() && monotonic_seconds() < until) kavro_sleep(0.05);
    }
}
