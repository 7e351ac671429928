// The machine operations done over the monitor: state, run control, the
// network cable, the console port and internal snapshots of the disk.
//
// Snapshots run as QEMU jobs (snapshot-save, -load, -delete) naming only the
// disk's node in `devices`: the raw floppy cannot hold a snapshot and must not
// be asked to. A job is followed with query-jobs until it concludes, then
// dismissed; its error, if any, is the operation's.
#pragma once

#include <string>
#include <vector>

#include "qemu/qmp_client.h"

class QEMU_CONTROL {
public:
    // `disk_node` is the node the snapshots are taken of; `timeout` bounds
    // each monitor command, `job_timeout` a whole snapshot job.
    QEMU_CONTROL(QMP_CLIENT& qmp, std::string disk_node, double timeout = 10, double job_timeout = 600)
        : qmp_(qmp), disk_node_(std::move(disk_node)), timeout_(timeout), job_timeout_(job_timeout) {}

    // query-status: "running", "paused", "prelaunch", "shutdown", "guest-panicked", ...
    QMP_REPLY query_status(std::string& status, bool& running);
    QMP_REPLY stop() { return qmp_.execute("stop", nullptr, timeout_); }
    QMP_REPLY cont() { return qmp_.execute("cont", nullptr, timeout_); }
    // Ends QEMU at once (the guest gets no say), as pulling the plug.
    QMP_REPLY quit() { return qmp_.execute("quit", nullptr, timeout_); }
    // Wakes a guest that suspended itself to RAM.
    QMP_REPLY wakeup() { return qmp_.execute("system_wakeup", nullptr, timeout_); }
    QMP_REPLY set_link(const std::string& netdev, bool up);
    // The VNC console's TCP port (0 when it has none).
    QMP_REPLY query_vnc_port(int& port);

    QMP_REPLY snapshot_save(const std::string& tag);
    QMP_REPLY snapshot_load(const std::string& tag);
    QMP_REPLY snapshot_delete(const std::string& tag);
    // The internal snapshots of the disk node, oldest first.
    QMP_REPLY list_snapshots(std::vector<std::string>& tags);

    // The pause between looks at a running job.
    static constexpr double JOB_POLL_SECONDS = 0.1;

private:
    QMP_REPLY run_job(const std::string& command, nlohmann::json arguments);

    QMP_CLIENT& qmp_;
    std::string disk_node_;
    double timeout_;
    double job_timeout_;
    unsigned long next_job_ = 1;
};

// True when a snapshot was refused only because the guest has the shared
// folder mounted (QEMU cannot save a 9p export in use): worth trying again
// later, not a failed checkpoint.
bool is_share_mounted_refusal(const std::string& text);
