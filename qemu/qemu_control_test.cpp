/*
 * Runs QEMU_CONTROL through a real QMP_CLIENT against a scripted monitor, on a fake clock. Each
 * test sets the monitor's replies by command name, calls the operation, then checks the result and
 * often the commands and arguments the monitor received. Replies set with `on` keep answering,
 * while `on_each` supplies one reply per request in order. Job ids are predictable because every
 * test gets a fresh QEMU_CONTROL whose numbering starts at 1.
 */
#include "qemu/qemu_control.h"

#include <gtest/gtest.h>

#include "qemu/testing/fake_monitor.h"
#include "support/testing/fake_clock.h"

using nlohmann::json;

namespace {

// `client` is declared before `control`, which holds a reference to it. The 60 is the job timeout,
// and the stuck-job test relies on it.
struct ControlFixture : ::testing::Test {
    FAKE_CLOCK_SCOPE clock;
    FAKE_MONITOR monitor;
    QMP_CLIENT client;
    QEMU_CONTROL control{client, "disk0", 10, 60};
    ControlFixture() {
        client.adopt(monitor.client_fd);
        // The monitor answers from inside the fake sleep, so waiting code makes progress in a
        // single thread and no real time passes.
        clock.clock.on_sleep([this](double) { monitor.serve(); });
    }
    // A query-jobs reply is a list, so the single job is wrapped in an array. The error key is
    // left out when empty, as for a job that went well.
    static json job(const std::string& id, const std::string& status, const std::string& error = "") {
        json j = {{"id", id}, {"status", status}, {"type", "snapshot-save"}};
        if (!error.empty()) j["error"] = error;
        return json::array({j});
    }
};

TEST_F(ControlFixture, StatusRunControlAndTheCable) {
    monitor.on("query-status", {{"status", "paused"}, {"running", false}});
    monitor.on("stop", json::object());
    monitor.on("cont", json::object());
    monitor.on("set_link", json::object());
    // The quit reply comes with a SHUTDOWN event, which must not be taken for a command's reply
    // and must still be there for next_event at the end.
    monitor.on("quit", json::object(), {"SHUTDOWN"});
    std::string status;
    bool running = true;
    ASSERT_TRUE(control.query_status(status, running).ok());
    EXPECT_EQ("paused", status);
    EXPECT_FALSE(running);
    EXPECT_TRUE(control.stop().ok());
    EXPECT_TRUE(control.cont().ok());
    EXPECT_TRUE(control.set_link("net0", false).ok());
    EXPECT_TRUE(control.quit().ok());
    EXPECT_EQ((std::vector<std::string>{"query-status", "stop", "cont", "set_link", "quit"}), monitor.commands());
    // Index 3 is set_link, the fourth command sent.
    EXPECT_EQ(json({{"name", "net0"}, {"up", false}}), monitor.requests[3]["arguments"]);
    EXPECT_EQ("SHUTDOWN", client.next_event().name);
}

// A numeric status fails the type check, so the string keeps "before". The second reply has a good
// status and a bad `running` value, which alone does not fail the call.
TEST_F(ControlFixture, AStatusOfTheWrongShapeIsAProtocolFault) {
    monitor.on("query-status", {{"status", 5}, {"running", "yes"}});
    std::string status = "before";
    bool running = false;
    EXPECT_EQ(QMP_OUTCOME::PROTOCOL, control.query_status(status, running).outcome);
    EXPECT_EQ("before", status);
    monitor.on("query-status", {{"status", "running"}, {"running", "yes"}});
    ASSERT_TRUE(control.query_status(status, running).ok());
    EXPECT_FALSE(running);  // not a boolean: not believed
}

// Covers a usable port, a console that is off, a service that is not a number, one that is a JSON
// number instead of a string, and a reply that is not an object.
TEST_F(ControlFixture, TheConsolePort) {
    struct CASE {
        json reply;
        int port;
    } cases[] = {
        {{{"enabled", true}, {"service", "5901"}, {"host", "127.0.0.1"}}, 5901},
        {{{"enabled", false}}, 0},
        {{{"enabled", true}, {"service", "vnc"}}, 0},
        {{{"enabled", true}, {"service", 5901}}, 0},
        {json::array(), 0},
    };
    for (const auto& c : cases) {
        monitor.on("query-vnc", c.reply);
        // Starts at -1 so that an expected 0 shows the method really wrote it.
        int port = -1;
        control.query_vnc_port(port);
        EXPECT_EQ(c.port, port) << c.reply.dump();
    }
}

TEST_F(ControlFixture, ASnapshotIsAJobNamingOnlyTheDiskFollowedUntilItConcludes) {
    monitor.on("snapshot-save", json::object());
    // Two looks find the job running and the third finds it concluded, which explains the three
    // query-jobs in the expected command list.
    monitor.on_each("query-jobs", {job("gp-snapshot-save-1", "running"), job("gp-snapshot-save-1", "running"),
                                   job("gp-snapshot-save-1", "concluded")});
    monitor.on("job-dismiss", json::object());
    ASSERT_TRUE(control.snapshot_save("kavro_600").ok());
    EXPECT_EQ((std::vector<std::string>{"snapshot-save", "query-jobs", "query-jobs", "query-jobs", "job-dismiss"}),
              monitor.commands());
    EXPECT_EQ(json({{"tag", "kavro_600"},
                    {"vmstate", "disk0"},
                    {"devices", {"disk0"}},
                    {"job-id", "gp-snapshot-save-1"}}),
              monitor.requests[0]["arguments"]);
    EXPECT_EQ(json({{"id", "gp-snapshot-save-1"}}), monitor.requests.back()["arguments"]);
}

TEST_F(ControlFixture, LoadAndDeleteNameTheDiskToo) {
    monitor.on("snapshot-load", json::object());
    monitor.on("snapshot-delete", json::object());
    // The second id ends in 2 because load and delete share one counter. The "null" status must
    // count as finished just like "concluded".
    monitor.on_each("query-jobs", {job("gp-snapshot-load-1", "concluded"), job("gp-snapshot-delete-2", "null")});
    monitor.on("job-dismiss", json::object());
    ASSERT_TRUE(control.snapshot_load("kavro_600").ok());
    ASSERT_TRUE(control.snapshot_delete("kavro_300").ok());
    // Index 3 is the delete command, after the load, its one query-jobs and its dismissal. A
    // delete carries no vmstate.
    EXPECT_EQ(json({{"tag", "kavro_300"}, {"devices", {"disk0"}}, {"job-id", "gp-snapshot-delete-2"}}),
              monitor.requests[3]["arguments"]);
}

// The job starts normally and fails only later, so the error arrives in the job's entry and not in
// the reply to snapshot-save. It must reach the caller word for word, since
// is_share_mounted_refusal works on that text.
TEST_F(ControlFixture, AJobThatFailsCarriesItsErrorAndIsDismissed) {
    const std::string refusal = "Migration is disabled when VirtFS export path '/slot/shared' is mounted in the guest "
                                "using mount_tag 'shared'";
    monitor.on("snapshot-save", json::object());
    monitor.on("query-jobs", job("gp-snapshot-save-1", "concluded", refusal));
    monitor.on("job-dismiss", json::object());
    QMP_REPLY reply = control.snapshot_save("kavro_600");
    EXPECT_EQ(QMP_OUTCOME::ERROR, reply.outcome);
    EXPECT_EQ(refusal, reply.description);
    EXPECT_TRUE(is_share_mounted_refusal(reply.description));
    EXPECT_EQ("job-dismiss", monitor.commands().back());
    EXPECT_FALSE(is_share_mounted_refusal("Device 'floppy0' is writable but does not support snapshots"));
}

TEST_F(ControlFixture, ACommandRefusedOrAJobLostOrStuck) {
    monitor.on_error("snapshot-save", "GenericError", "Parameter 'devices' is missing");
    EXPECT_EQ("GenericError: Parameter 'devices' is missing", control.snapshot_save("t").summary());

    monitor.on("snapshot-save", json::object());
    // The job was accepted but the list is empty, so its result cannot be known; this must be an
    // error, not a success.
    monitor.on("query-jobs", json::array());
    EXPECT_EQ("JobVanished", control.snapshot_save("t").error_class);

    // The id ends in 3 because the two saves above used 1 and 2, the refused one included. The job
    // never leaves "running", so only the job timeout can end the loop.
    monitor.on("query-jobs", job("gp-snapshot-save-3", "running"));
    monitor.on("job-cancel", json::object());
    // Drops the sleeps of the earlier calls, so the total below measures this job's wait alone.
    clock.clock.clear_sleeps();
    EXPECT_EQ(QMP_OUTCOME::TIMEOUT, control.snapshot_save("t").outcome);
    EXPECT_EQ("job-cancel", monitor.commands().back());
    EXPECT_GE(clock.clock.total_slept(), 60.0);
}

// Only disk0's string names may come back: the floppy's snapshot, the name 7 and the node whose
// name is a number are all passed over. An object in place of the node list is a protocol fault.
TEST_F(ControlFixture, SnapshotsOfTheDiskNodeOnly) {
    monitor.on("query-named-block-nodes",
               json::array({{{"node-name", "floppy0"}, {"image", {{"snapshots", {{{"name", "not-ours"}}}}}}},
                            {{"node-name", "disk0"},
                             {"image", {{"snapshots", {{{"name", "kavro_300"}}, {{"name", 7}}, {{"name", "kavro_600"}}}}}}},
                            {{"node-name", 3}}}));
    std::vector<std::string> tags;
    ASSERT_TRUE(control.list_snapshots(tags).ok());
    EXPECT_EQ((std::vector<std::string>{"kavro_300", "kavro_600"}), tags);
    monitor.on("query-named-block-nodes", {{"not", "a list"}});
    EXPECT_EQ(QMP_OUTCOME::PROTOCOL, control.list_snapshots(tags).outcome);
}

}  // namespace
