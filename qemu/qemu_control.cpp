/*
 * Wraps QMP commands as machine operations and checks the shape of the replies before using them.
 * Simple operations are one execute call bounded by timeout_. The snapshot operations all go
 * through run_job, which starts a QEMU job under an id of its own and polls until that job ends or
 * job_timeout_ has passed. Failures come back in the QMP_REPLY.
 */
#include "qemu/qemu_control.h"

#include "support/clock.h"

using nlohmann::json;

// Builds an ERROR reply for failures found while following a job, so callers handle them like an
// error QEMU gave to the command itself.
static QMP_REPLY failed(const std::string& error_class, const std::string& text) {
    QMP_REPLY reply;
    reply.outcome = QMP_OUTCOME::ERROR;
    reply.error_class = error_class;
    reply.description = text;
    return reply;
}

// Both outputs are written only after the reply has passed its checks; on any failure they keep
// the caller's values.
QMP_REPLY QEMU_CONTROL::query_status(std::string& status, bool& running) {
    QMP_REPLY reply = qmp_.execute("query-status", nullptr, timeout_);
    if (!reply.ok()) return reply;
    if (!reply.value.is_object() || !reply.value.contains("status") || !reply.value["status"].is_string()) {
        reply.outcome = QMP_OUTCOME::PROTOCOL;
        return reply;
    }
    status = reply.value["status"].get<std::string>();
    running = json_flag(reply.value, "running");
    return reply;
}

QMP_REPLY QEMU_CONTROL::set_link(const std::string& netdev, bool up) {
    return qmp_.execute("set_link", {{"name", netdev}, {"up", up}}, timeout_);
}

// An unexpected reply shape is not an error here: the port stays 0 and the reply stays ok.
QMP_REPLY QEMU_CONTROL::query_vnc_port(int& port) {
    port = 0;
    QMP_REPLY reply = qmp_.execute("query-vnc", nullptr, timeout_);
    if (!reply.ok() || !reply.value.is_object()) return reply;
    if (json_flag(reply.value, "enabled") && reply.value.contains("service") && reply.value["service"].is_string()) {
        const std::string service = reply.value["service"].get<std::string>();
        // At most five digits, so stoi can neither throw nor overflow. "5901" gives 5901, while
        // "vnc" leaves 0.
        if (!service.empty() && service.size() <= 5 && service.find_first_not_of("0123456789") == std::string::npos)
            port = std::stoi(service);
    }
    return reply;
}

// The number in the id grows with each call, even one QEMU refuses, so an id is not reused by this
// object: "gp-snapshot-save-1", then "gp-snapshot-load-2". On success the caller gets the last
// query-jobs reply, not the reply to the command.
QMP_REPLY QEMU_CONTROL::run_job(const std::string& command, json arguments) {
    const std::string id = "gp-" + command + "-" + std::to_string(next_job_++);
    arguments["job-id"] = id;
    QMP_REPLY reply = qmp_.execute(command, arguments, timeout_);
    if (!reply.ok()) return reply;
    // The clock starts once QEMU has accepted the command. It is read after the status check
    // below, so a job found concluded on the last look still counts as finished.
    const double deadline = monotonic_seconds() + job_timeout_;
    for (;;) {
        QMP_REPLY jobs = qmp_.execute("query-jobs", nullptr, timeout_);
        if (!jobs.ok()) return jobs;
        // Points into jobs.value, so it is valid only within this pass of the loop.
        const json* mine = nullptr;
        if (jobs.value.is_array())
            for (const auto& job : jobs.value)
                if (job.is_object() && json_text(job, "id") == id) mine = &job;
        if (!mine) return failed("JobVanished", "job " + id + " is no longer listed");
        const std::string status = json_text(*mine, "status");
        if (status == "concluded" || status == "null") {
            // The error is read before the dismissal; a concluded job can still have failed, and
            // its text is the only sign of that.
            const std::string error = json_text(*mine, "error");
            qmp_.execute("job-dismiss", {{"id", id}}, timeout_);
            return error.empty() ? jobs : failed("JobFailed", error);
        }
        if (monotonic_seconds() >= deadline) {
            qmp_.execute("job-cancel", {{"id", id}}, timeout_);
            QMP_REPLY late;
            late.outcome = QMP_OUTCOME::TIMEOUT;
            return late;
        }
        kavro_sleep(JOB_POLL_SECONDS);
    }
}

QMP_REPLY QEMU_CONTROL::snapshot_save(const std::string& tag) {
    // `vmstate` names the node that receives the RAM and device state, here the same disk that is
    // being snapshotted.
    return run_job("snapshot-save", {{"tag", tag}, {"vmstate", disk_node_}, {"devices", json::array({disk_node_})}});
}

QMP_REPLY QEMU_CONTROL::snapshot_load(const std::string& tag) {
    return run_job("snapshot-load", {{"tag", tag}, {"vmstate", disk_node_}, {"devices", json::array({disk_node_})}});
}

QMP_REPLY QEMU_CONTROL::snapshot_delete(const std::string& tag) {
    return run_job("snapshot-delete", {{"tag", tag}, {"devices", json::array({disk_node_})}});
}

QMP_REPLY QEMU_CONTROL::list_snapshots(std::vector<std::string>& tags) {
    tags.clear();
    QMP_REPLY reply = qmp_.execute("query-named-block-nodes", {{"flat", true}}, timeout_);
    if (!reply.ok()) return reply;
    if (!reply.value.is_array()) {
        reply.outcome = QMP_OUTCOME::PROTOCOL;
        return reply;
    }
    for (const auto& node : reply.value) {
        // Nodes other than the disk, and entries of the wrong shape, are skipped without failing
        // the call, so an empty list can also mean that the node was not found.
        if (!node.is_object() || json_text(node, "node-name") != disk_node_) continue;
        if (!node.contains("image") || !node["image"].is_object()) continue;
        const json& image = node["image"];
        if (!image.contains("snapshots") || !image["snapshots"].is_array()) continue;
        for (const auto& snapshot : image["snapshots"])
            if (snapshot.is_object() && snapshot.contains("name") && snapshot["name"].is_string())
                tags.push_back(snapshot["name"].get<std::string>());
    }
    return reply;
}

// Both phrases must occur, which keeps other errors that merely mention a mount from matching.
bool is_share_mounted_refusal(const std::string& text) {
    return text.find("VirtFS export path") != std::string::npos && text.find("mounted") != std::string::npos;
}
