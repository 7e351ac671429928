// QEMU_MACHINE's monitor-driven operations against a scripted monitor on the
// fake clock (the real process is covered by the tests in real_qemu/).
#include "qemu/qemu_machine.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "machine/machine_codes.h"
#include "qemu/qemu_process.h"
#include "qemu/testing/fake_monitor.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"

using nlohmann::json;

namespace {

// Standard error into a file for the life of the scope.
class STDERR_TO_FILE {
public:
    explicit STDERR_TO_FILE(const std::string& path) {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~STDERR_TO_FILE() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

json jobs(const std::string& id, const std::string& error = "") {
    json job = {{"id", id}, {"status", "concluded"}};
    if (!error.empty()) job["error"] = error;
    return json::array({job});
}

json disk_with(std::initializer_list<const char*> tags) {
    json snapshots = json::array();
    for (const char* t : tags) snapshots.push_back({{"name", t}});
    return json::array({{{"node-name", "disk0"}, {"image", {{"snapshots", snapshots}}}}});
}

struct MachineFixture : ::testing::Test {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE clock;
    FAKE_MONITOR monitor;
    QEMU_MACHINE machine;
    MachineFixture() {
        MACHINE_CONFIG config;
        config.vm_cpu_count = "2";
        config.enable_network = true;
        config.pf_guest_port = 80;
        config.pf_host_port = 8080;
        config.port_forwards = {{2222, 22, false}};
        machine.prepare(config);
        machine.adopt_monitor(monitor.client_fd, 0);
        clock.clock.on_sleep([this](double) { monitor.serve(); });
        monitor.on("job-dismiss", json::object());
        monitor.on("snapshot-save", json::object());
        monitor.on("snapshot-delete", json::object());
    }
    std::string log;
    void capture(const std::function<void()>& work) {
        {
            STDERR_TO_FILE redirect(slot.file("stderr.txt"));
            work();
        }
        log = TEMP_SLOT::read("stderr.txt");
    }
};

TEST_F(MachineFixture, NoRemoteDesktopIsPublished) {
    EXPECT_EQ(0, machine.status().remote_desktop_port);
    EXPECT_EQ(8080, machine.status().pf_host_port);
}

TEST_F(MachineFixture, PollsReadTheStateAndTheEvents) {
    struct CASE {
        const char* state;
        const char* event;
        bool online, suspended, crashed;
    } cases[] = {
        {"running", nullptr, true, false, false},
        {"paused", nullptr, true, true, false},
        {"running", nullptr, true, false, false},
        {"shutdown", "SHUTDOWN", false, false, false},
        {"guest-panicked", nullptr, false, false, true},
    };
    for (const auto& c : cases) {
        monitor.on("query-status", {{"status", c.state}, {"running", std::string(c.state) == "running"}});
        if (c.event) monitor.event(c.event, {{"guest", true}, {"reason", "guest-shutdown"}});
        capture([&] { machine.poll(true); });
        MACHINE_STATUS status = machine.status();
        EXPECT_EQ(c.online, status.online) << c.state;
        EXPECT_EQ(c.suspended, status.suspended) << c.state;
        EXPECT_EQ(c.crashed, status.crashed) << c.state;
    }
    EXPECT_NE(std::string::npos, log.find("VM state change detected. (old = 'shutdown', new = 'guest-panicked')"));
}

TEST_F(MachineFixture, APanicEventMarksACrash) {
    monitor.on("query-status", {{"status", "running"}, {"running", true}});
    monitor.event("GUEST_PANICKED", {{"action", "pause"}});
    capture([&] { machine.poll(false); });
    EXPECT_TRUE(machine.status().crashed);
    EXPECT_FALSE(machine.status().online);
    EXPECT_NE(std::string::npos, log.find("ERROR: The guest reported a kernel panic."));
}

// A guest that suspends itself to RAM is woken at once instead of idling the
// job for good; one line says so however often it does it.
TEST_F(MachineFixture, AGuestThatSuspendsItselfIsWoken) {
    monitor.on("query-status", {{"status", "running"}, {"running", true}});
    monitor.on("system_wakeup", json::object());
    for (int i = 0; i < 3; i++) {
        monitor.event("SUSPEND");
        capture([&] { machine.poll(false); });
        const std::vector<std::string> sent = monitor.commands();
        EXPECT_EQ(static_cast<long>(i + 1), std::count(sent.begin(), sent.end(), "system_wakeup"));
        EXPECT_EQ(i == 0 ? 1u : 0u, count(log, "NOTE: The guest suspended itself to RAM; it was woken.")) << log;
    }
    EXPECT_TRUE(machine.status().online);
}

TEST_F(MachineFixture, AMonitorGoneMeansTheMachineIsOff) {
    monitor.hang_up();
    capture([&] { machine.poll(true); });
    EXPECT_FALSE(machine.status().online);
}

// An error stopped the machine (off line), but its QEMU is still there: the
// power-off ends it instead of leaving it behind.
TEST_F(MachineFixture, APowerOffEndsTheQemuOfAMachineStoppedByAnError) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t qemu = fork();
    if (qemu == 0) {
        prctl(PR_SET_NAME, "qemu-system-x86");  // as QEMU names itself
        if (write(ready[1], "r", 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    machine.adopt_monitor(dup(monitor.client_fd), qemu);
    monitor.on("query-status", {{"status", "internal-error"}, {"running", false}});
    capture([&] { machine.poll(false); });
    ASSERT_FALSE(machine.status().online);

    // The quit is answered and QEMU ends, as a real one does.
    monitor.on("quit", json::object());
    clock.clock.on_sleep([&](double) {
        monitor.serve();
        const std::vector<std::string> sent = monitor.commands();
        if (std::find(sent.begin(), sent.end(), "quit") != sent.end() && kill(qemu, SIGTERM) == 0) {
            siginfo_t info;
            waitid(P_PID, qemu, &info, WEXITED | WNOWAIT);
        }
    });
    capture([&] { EXPECT_EQ(0, machine.power_off()); });
    const std::vector<std::string> sent = monitor.commands();
    EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "quit"));
    EXPECT_FALSE(is_qemu_process(qemu)) << log;
    EXPECT_EQ(std::string::npos, log.find("VM did not power off")) << log;
    kill(qemu, SIGKILL);
    waitpid(qemu, nullptr, 0);
}

TEST_F(MachineFixture, AStuckMonitorIsNotAnsweringAfterThreeQueriesInARowAndAnAnswerStartsTheCountAgain) {
    const json running = {{"status", "running"}, {"running", true}};
    // true: the monitor answers that pass's state query.
    struct PASS {
        bool answered;
        bool not_answering;
    } passes[] = {{false, false}, {false, false}, {true, false}, {false, false},
                  {false, false}, {false, true},  {true, false}};
    int n = 0;
    for (const PASS& p : passes) {
        SCOPED_TRACE("pass " + std::to_string(++n));
        if (p.answered) monitor.on("query-status", running);
        else monitor.silence("query-status");
        capture([&] { machine.poll(false); });
        EXPECT_EQ(p.not_answering, machine.status().not_answering);
        // An unanswered query keeps the state last known, not "off", even
        // before any query was answered.
        EXPECT_TRUE(machine.status().online);
    }
}

TEST_F(MachineFixture, PauseResumeAndTheCable) {
    monitor.on("stop", json::object());
    monitor.on("cont", json::object());
    monitor.on("set_link", json::object());
    capture([&] {
        EXPECT_EQ(0, machine.pause());
        EXPECT_TRUE(machine.status().suspended);
        EXPECT_EQ(0, machine.resume());
        EXPECT_FALSE(machine.status().suspended);
        EXPECT_EQ(0, machine.set_network_access(false));
        EXPECT_TRUE(machine.status().network_suspended);
    });
    EXPECT_EQ((std::vector<std::string>{"stop", "cont", "set_link"}), monitor.commands());
    EXPECT_EQ(json({{"name", "net0"}, {"up", false}}), monitor.requests[2]["arguments"]);
    EXPECT_NE(std::string::npos, log.find("Disabling network access for VM."));

    monitor.on_error("stop", "GenericError", "no");
    capture([&] { EXPECT_NE(0, machine.pause()); });
    EXPECT_FALSE(machine.status().suspended);
}

TEST_F(MachineFixture, ACheckpointIsSavedUnderItsNameAndTheOlderOnesGo) {
    monitor.on_each("query-jobs", {jobs("gp-snapshot-save-1"), jobs("gp-snapshot-delete-2")});
    monitor.on("query-named-block-nodes", disk_with({"kavro_300", "kavro_600", "other"}));
    capture([&] { EXPECT_EQ(0, machine.take_checkpoint(600.9)); });
    EXPECT_EQ("kavro_600", monitor.requests[0]["arguments"]["tag"]);
    std::vector<std::string> deleted;
    for (const auto& r : monitor.requests)
        if (r["execute"] == "snapshot-delete") deleted.push_back(r["arguments"]["tag"]);
    EXPECT_EQ(std::vector<std::string>{"kavro_300"}, deleted);  // not the newest, not a stranger's
    EXPECT_NE(std::string::npos, log.find("Checkpoint completed."));
}

TEST_F(MachineFixture, ACheckpointRefusedForAMountedShareWaitsWithOneLogLine) {
    // Each save is a job of its own id.
    capture([&] {
        for (int pass = 0; pass < 3; ++pass) {
            monitor.on("query-jobs", jobs("gp-snapshot-save-" + std::to_string(pass + 1),
                                          "Migration is disabled when VirtFS export path '/s/shared' is mounted"));
            EXPECT_EQ(MACHINE_CHECKPOINT_DEFERRED, machine.take_checkpoint(600));
        }
    });
    EXPECT_EQ(1u, count(log, "the checkpoint waits for the next pass"));
    EXPECT_EQ(0u, count(log, "ERROR"));
}

TEST_F(MachineFixture, AMachineThatStopsAsTheCheckpointBeginsDefersIt) {
    // The guest powers off: QEMU answers nothing more and hangs up.
    monitor.hang_up();
    capture([&] { EXPECT_EQ(MACHINE_CHECKPOINT_DEFERRED, machine.take_checkpoint(600)); });
    EXPECT_NE(std::string::npos, log.find("NOTE: The machine stopped before its checkpoint could be taken."));
    EXPECT_EQ(0u, count(log, "ERROR"));
}

TEST_F(MachineFixture, AnyOtherRefusedCheckpointIsAFailure) {
    monitor.on("query-jobs", jobs("gp-snapshot-save-1", "Device 'floppy0' is writable but does not support snapshots"));
    capture([&] { EXPECT_EQ(ERR_EXEC, machine.take_checkpoint(600)); });
    EXPECT_NE(std::string::npos, log.find("ERROR: Snapshot failed: JobFailed: Device 'floppy0'"));
}

TEST_F(MachineFixture, RestoreLoadsTheNewestCheckpoint) {
    monitor.on("snapshot-load", json::object());
    monitor.on("query-jobs", jobs("gp-snapshot-load-1"));
    monitor.on("query-named-block-nodes", disk_with({"kavro_1200", "kavro_600", "kavro_90"}));
    capture([&] { EXPECT_EQ(0, machine.restore_checkpoint()); });
    EXPECT_EQ("kavro_1200", monitor.requests[1]["arguments"]["tag"]);
    EXPECT_EQ(json::array({"disk0"}), monitor.requests[1]["arguments"]["devices"]);

    monitor.on("query-named-block-nodes", disk_with({}));
    capture([&] { EXPECT_EQ(0, machine.restore_checkpoint()); });
    EXPECT_NE(std::string::npos, log.find("No snapshot to restore"));
}

TEST_F(MachineFixture, WhatUserNetworkingCannotDoIsSaidOnceAndNeverFaked) {
    double sent = 123, received = 456;
    capture([&] {
        EXPECT_EQ(ERR_NOT_IMPLEMENTED, machine.get_network_bytes_sent(sent));
        EXPECT_EQ(ERR_NOT_IMPLEMENTED, machine.get_network_bytes_received(received));
        EXPECT_EQ(ERR_NOT_IMPLEMENTED, machine.set_bandwidth_limit(100));
        EXPECT_EQ(ERR_NOT_IMPLEMENTED, machine.set_bandwidth_limit(200));
        EXPECT_EQ(0, machine.set_bandwidth_limit(0));  // no limit asked: nothing to refuse
    });
    EXPECT_EQ(123, sent);
    EXPECT_EQ(456, received);
    EXPECT_EQ(1u, count(log, "network traffic is not available"));
    EXPECT_EQ(1u, count(log, "bandwidth limit is not available"));
}

TEST_F(MachineFixture, TheFloppyAndTheShare) {
    std::string text;
    EXPECT_EQ(1, machine.send_floppy("data"));  // no floppy channel in this job
    EXPECT_EQ(1, machine.receive_floppy(text));
    EXPECT_EQ("shared", machine.shared_folder_path());
}

}  // namespace
