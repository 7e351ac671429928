// The guest's way out to the internet: passt, a user-mode network stack that
// this program starts beside QEMU for a job with networking.
//
// passt and QEMU share one connected socket pair and nothing else: each gets
// its end as an inherited descriptor, so there is no socket file another
// account could open, and passt ends by itself as soon as QEMU's end closes
// (QEMU exits, or this program dies before starting it). passt opens its
// guest's connections as ordinary sockets of this user; with the gateway
// mapping off (--no-map-gw) no address the guest can name leads to the host's
// loopback. The guest sees the addresses of QEMU's user networking
// (10.0.2.15/24, gateway 10.0.2.2), so images made for it or for VirtualBox's
// NAT keep working.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "machine/job_options.h"

constexpr const char* PASST_PROGRAM = "passt";
// How long a just-started passt is watched for an early end.
constexpr double PASST_START_LOOK_SECONDS = 0.1;
// The bound on passt's messages in the slot: past it the file starts again.
// (passt's own --log-file is not used: the version in Debian 12 crashes with
// it once the guest opens a connection.)
constexpr long PASST_LOG_BYTES = 64 * 1024;

// passt's arguments: in the foreground, quiet, one client (QEMU, on the
// inherited descriptor) and then gone; as this user; the port forwards on
// 127.0.0.1 unless remote.
std::vector<std::string> passt_arguments(const std::string& passt, const std::vector<PORT_FORWARD>& forwards,
                                         uid_t uid, gid_t gid);

// Empties passt's message file once it has passed PASST_LOG_BYTES.
void keep_passt_log_bounded(const std::string& log);

class PASST_PROCESS {
public:
    static constexpr double STOP_WAIT_SECONDS = 2;

    PASST_PROCESS() = default;
    PASST_PROCESS(const PASST_PROCESS&) = delete;
    PASST_PROCESS& operator=(const PASST_PROCESS&) = delete;
    ~PASST_PROCESS();

    // Starts passt (any earlier one of this object is stopped first) with its
    // messages appended to `log`. 0 with QEMU's end of the socket pair in
    // `qemu_fd` (close-on-exec; the caller hands it to QEMU as descriptor
    // QEMU_INHERITED_FD and closes it), or an errno value.
    int start(const std::string& passt, const std::vector<PORT_FORWARD>& forwards, const std::string& log,
              int& qemu_fd);
    // True while the passt this object started has not ended.
    bool running();
    // Ends it: a moment to go by itself (its QEMU gone), then SIGTERM, then
    // SIGKILL; always reaped. Only this object's own child is ever signalled.
    void stop();
    int pid() const { return pid_; }

private:
    int pid_ = 0;
};
