/*
 * Runs the QMP client against a scripted monitor at the other end of a socket, on a fake clock.
 * There is no second thread: the monitor answers from a hook that runs when the client sleeps or
 * waits, so its answers must be scripted before the client is called. Bytes the monitor sends
 * directly lie in the socket until the client next reads, which lets a test fix the order of
 * replies, events and hang-ups. Outcomes are then read from the reply, the event queue and the
 * connection state.
 */
#include "qemu/qmp_client.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "qemu/testing/fake_monitor.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"

using nlohmann::json;

namespace {

// A client wired to a fake monitor that answers whenever the client pauses.
struct QmpFixture : ::testing::Test {
    // Members are destroyed in reverse order, so the clock outlives the monitor and the client
    // whose waits reach its hook.
    FAKE_CLOCK_SCOPE clock;
    FAKE_MONITOR monitor;
    QMP_CLIENT client;
    QmpFixture() {
        client.adopt(monitor.client_fd);
        // Without this turn for the monitor, commands would run out their deadlines, since nothing
        // else in the fixture calls serve().
        clock.clock.on_sleep([this](double) { monitor.serve(); });
    }
    // Leaves the capabilities request at requests[0], so a test's own commands start at index 1.
    // It returns void because gtest's ASSERT macros need that.
    void negotiated() {
        monitor.greet();
        monitor.on("qmp_capabilities", json::object());
        ASSERT_TRUE(client.negotiate(5).ok());
    }
};

TEST_F(QmpFixture, NegotiatesCapabilitiesAndKeepsTheVersion) {
    negotiated();
    EXPECT_EQ("7.2.22", client.version());
    ASSERT_EQ(1u, monitor.requests.size());
    EXPECT_EQ("qmp_capabilities", monitor.requests[0]["execute"]);
}

TEST_F(QmpFixture, CommandsCarryArgumentsAndDistinctIds) {
    negotiated();
    monitor.on("query-status", {{"status", "running"}, {"running", true}});
    monitor.on("set_link", json::object());
    QMP_REPLY status = client.execute("query-status");
    ASSERT_TRUE(status.ok()) << status.summary();
    EXPECT_EQ("running", status.value["status"]);
    ASSERT_TRUE(client.execute("set_link", {{"name", "net0"}, {"up", false}}).ok());
    ASSERT_EQ(3u, monitor.requests.size());
    EXPECT_EQ(json({{"name", "net0"}, {"up", false}}), monitor.requests[2]["arguments"]);
    // A command without arguments leaves the key out altogether instead of sending null.
    EXPECT_FALSE(monitor.requests[1].contains("arguments"));
    EXPECT_NE(monitor.requests[1]["id"], monitor.requests[2]["id"]);
}

TEST_F(QmpFixture, ErrorsKeepTheirClassAndText) {
    negotiated();
    monitor.on_error("snapshot-save", "GenericError", "Migration is disabled when VirtFS export path '/s' is mounted");
    QMP_REPLY reply = client.execute("snapshot-save", {{"job-id", "save"}});
    EXPECT_EQ(QMP_OUTCOME::ERROR, reply.outcome);
    EXPECT_EQ("GenericError", reply.error_class);
    EXPECT_EQ("GenericError: Migration is disabled when VirtFS export path '/s' is mounted", reply.summary());
}

TEST_F(QmpFixture, ACommandWaitsItsDeadlineOnTheClockAndALateReplyIsDropped) {
    negotiated();
    // Negotiation may have slept too; only this command's sleeps are to be measured.
    clock.clock.clear_sleeps();
    QMP_REPLY reply = client.execute("query-status", nullptr, 2.0);
    EXPECT_EQ(QMP_OUTCOME::TIMEOUT, reply.outcome);
    EXPECT_GE(clock.clock.total_slept(), 2.0);
    // The client sleeps in slices, so it may pass the deadline a little, but by less than two
    // slices.
    EXPECT_LT(clock.clock.total_slept(), 2.0 + 2 * QMP_CLIENT::WAIT_SLICE_SECONDS);
    // The late answer to the timed-out command must not pass for the next one's.
    monitor.send({{"return", {{"status", "paused"}}}, {"id", monitor.requests.back()["id"]}});
    // The stale "paused" reply is already in the socket, ahead of this one. The client has to read
    // it, find that its id is not the current command's, and go on to "running".
    monitor.on("query-status", {{"status", "running"}});
    QMP_REPLY next = client.execute("query-status");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ("running", next.value["status"]);
}

// A fake clock that, as the system clock does, waits on the socket itself:
// the client hands it its socket and what is left to the deadline, and
// sleeps no slices.
class SOCKET_WAITING_CLOCK : public FAKE_CLOCK {
public:
    struct WAIT {
        int fd;
        double seconds;
    };
    std::vector<WAIT> waits;
    std::function<void()> during_wait;  // the monitor's turn; none: the time runs out
    bool wait_readable(int fd, double seconds, double) override {
        waits.push_back({fd, seconds});
        if (during_wait) during_wait();
        else advance(seconds);
        // True is returned even when the time ran out with nothing to read, so the client still
        // has to look at the socket and the deadline itself.
        return true;
    }
};

TEST(QmpClientWaits, AReplyIsAwaitedOnTheSocketUntilTheDeadline) {
    SOCKET_WAITING_CLOCK clock;
    // The clock source is shared by the whole process and this clock is a local, so the previous
    // one must be put back before the test returns.
    CLOCK_SOURCE* previous = set_clock_source(&clock);
    FAKE_MONITOR monitor;
    QMP_CLIENT client;
    client.adopt(monitor.client_fd);
    clock.during_wait = [&] { monitor.serve(); };
    monitor.greet();
    monitor.on("qmp_capabilities", json::object());
    ASSERT_TRUE(client.negotiate(5).ok());
    monitor.on("query-status", {{"status", "running"}});
    clock.waits.clear();
    QMP_REPLY reply = client.execute("query-status", nullptr, 2.0);
    EXPECT_TRUE(reply.ok()) << reply.summary();
    // One wait is enough because serve() puts the reply in the socket during it. Fake time stands
    // still meanwhile, so the full 2.0 seconds are handed over.
    ASSERT_EQ(clock.waits.size(), 1u);
    EXPECT_EQ(clock.waits[0].fd, monitor.client_fd);
    EXPECT_DOUBLE_EQ(clock.waits[0].seconds, 2.0);

    // Nothing comes: one wait to the deadline, then the time-out.
    clock.during_wait = nullptr;
    clock.waits.clear();
    const double start = monotonic_seconds();
    reply = client.execute("query-status", nullptr, 3.0);
    EXPECT_EQ(reply.outcome, QMP_OUTCOME::TIMEOUT);
    ASSERT_EQ(clock.waits.size(), 1u);
    EXPECT_DOUBLE_EQ(clock.waits[0].seconds, 3.0);
    EXPECT_DOUBLE_EQ(monotonic_seconds() - start, 3.0);
    // The sleeps are never cleared here, so this covers the negotiation and both commands.
    EXPECT_TRUE(clock.sleeps().empty());
    set_clock_source(previous);
}

TEST_F(QmpFixture, EventsArrivingDuringACommandAreQueuedInOrder) {
    negotiated();
    monitor.on("stop", json::object(), {"STOP"});
    // Sent at once, while STOP goes out only when the monitor serves the command; hence this event
    // comes first in the queue.
    monitor.event("JOB_STATUS_CHANGE", {{"id", "save"}, {"status", "concluded"}});
    ASSERT_TRUE(client.execute("stop").ok());
    ASSERT_TRUE(client.has_event());
    QMP_EVENT first = client.next_event();
    EXPECT_EQ("JOB_STATUS_CHANGE", first.name);
    EXPECT_EQ("concluded", first.data["status"]);
    // QMP gives seconds and microseconds apart; the client joins them in one double, here half a
    // second past 1700000000.
    EXPECT_DOUBLE_EQ(1700000000.5, first.timestamp);
    EXPECT_EQ("STOP", client.next_event().name);
    EXPECT_FALSE(client.has_event());
    // An empty queue gives an event with an empty name, not a failure.
    EXPECT_EQ("", client.next_event().name);
}

TEST_F(QmpFixture, PumpQueuesEveryKindOfEventWithoutWaiting) {
    negotiated();
    const std::vector<std::string> names = {"STOP", "RESUME", "SHUTDOWN", "POWERDOWN", "RESET",
                                            "GUEST_PANICKED", "JOB_STATUS_CHANGE", "NIC_RX_FILTER_CHANGED"};
    for (const auto& name : names) monitor.event(name);
    clock.clock.clear_sleeps();
    ASSERT_TRUE(client.pump());
    EXPECT_TRUE(clock.clock.sleeps().empty());
    for (const auto& name : names) EXPECT_EQ(name, client.next_event().name);
    EXPECT_FALSE(client.has_event());
    EXPECT_TRUE(client.pump());  // nothing new: still connected
}

TEST_F(QmpFixture, TheEventQueueIsBoundedAndDropsTheOldest) {
    negotiated();
    // Ten over the bound: events 0 to 9 are dropped and counted, so the first one left carries n =
    // 10.
    const size_t sent = QMP_CLIENT::MAX_QUEUED_EVENTS + 10;
    for (size_t i = 0; i < sent; ++i) monitor.event("RESUME", {{"n", i}});
    ASSERT_TRUE(client.pump());
    EXPECT_EQ(10u, client.dropped_events());
    EXPECT_EQ(10, client.next_event().data["n"]);
}

TEST_F(QmpFixture, AnOversizedEventKeepsOnlyItsName) {
    negotiated();
    // The blob alone is as long as the limit, so the event with its key and quotes exceeds it. The
    // data becomes null and the 100-character name is cut to 64.
    monitor.event(std::string(100, 'E'), {{"blob", std::string(QMP_CLIENT::MAX_EVENT_BYTES, 'x')}});
    // Shows that the messages after an oversized event are still read in step.
    monitor.event("STOP", {{"small", true}});
    ASSERT_TRUE(client.pump());
    QMP_EVENT big = client.next_event();
    EXPECT_EQ(std::string(64, 'E'), big.name);
    EXPECT_TRUE(big.data.is_null());
    EXPECT_EQ(true, client.next_event().data["small"]);
}

TEST_F(QmpFixture, MessagesSplitAcrossReadsWithBlankLinesAndBareNewlines) {
    // A blank line, then a greeting cut off in mid-object: pump() must keep the unfinished part
    // until the rest arrives.
    monitor.send_raw("\r\n{\"QMP\": {\"version\": {\"qemu\": {\"major\": 8, \"minor\"");
    ASSERT_TRUE(client.pump());
    monitor.send_raw(": 0, \"micro\": 1}}}}\n\n");
    monitor.on("qmp_capabilities", json::object());
    ASSERT_TRUE(client.negotiate(5).ok());
    EXPECT_EQ("8.0.1", client.version());
}

TEST_F(QmpFixture, AHangUpIsADisconnectButEarlierMessagesStillCount) {
    monitor.greet();
    monitor.event("SHUTDOWN");
    // What was sent before the hang-up can still be read, so the client meets the greeting and the
    // event before the end of the stream.
    monitor.hang_up();
    QMP_REPLY reply = client.negotiate(5);
    EXPECT_EQ(QMP_OUTCOME::DISCONNECTED, reply.outcome);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ("SHUTDOWN", client.next_event().name);
    EXPECT_EQ(QMP_OUTCOME::DISCONNECTED, client.execute("query-status").outcome);
    EXPECT_FALSE(client.pump());
}

TEST_F(QmpFixture, AGreetingThatNeverComesTimesOut) {
    EXPECT_EQ(QMP_OUTCOME::TIMEOUT, client.negotiate(3).outcome);
    // A time-out leaves the connection open, unlike a hang-up or a protocol violation.
    EXPECT_TRUE(client.connected());
}

// What a broken or hostile monitor may send: each ends the connection as a
// protocol violation, and nothing more is read.
TEST(QmpHostileMonitor, BrokenMessagesEndTheConnection) {
    // The arrays alone go one level past the limit; the object around them adds another.
    const std::string deep = std::string(QMP_CLIENT::MAX_NESTING + 1, '[') +
                             std::string(QMP_CLIENT::MAX_NESTING + 1, ']');
    struct CASE {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"not JSON", "{\"return\": \n"},
        {"not an object", "[1, 2]\n"},
        {"too deep", "{\"return\": " + deep + ", \"id\": \"gp-1\"}\n"},
        {"too long with an end", "{\"return\": \"" + std::string(QMP_CLIENT::MAX_LINE_BYTES, 'x') + "\"}\n"},
        {"too long without an end", std::string(QMP_CLIENT::MAX_LINE_BYTES + 10, 'x')},
        {"reply with neither return nor error", "{\"id\": \"gp-1\"}\n"},
    };
    for (const auto& c : cases) {
        // Each case ends its connection, so each gets a fresh clock, monitor and client.
        FAKE_CLOCK_SCOPE clock;
        FAKE_MONITOR monitor;
        QMP_CLIENT client;
        client.adopt(monitor.client_fd);
        // Sent from the monitor's side while the client waits, as a socket buffer holds less.
        size_t offset = 0;
        clock.clock.on_sleep([&](double) {
            monitor.serve();
            // At most 64 KiB go out per pause. For the 7 bytes of "[1, 2]\n" the first pause takes
            // 7 and later ones take 0, which sends nothing.
            size_t take = std::min<size_t>(64 * 1024, c.bytes.size() - offset);
            if (take) monitor.send_raw(c.bytes.substr(offset, take));
            offset += take;
        });
        QMP_REPLY reply = client.execute("query-status", nullptr, 30);
        EXPECT_EQ(QMP_OUTCOME::PROTOCOL, reply.outcome) << c.what;
        EXPECT_FALSE(client.connected()) << c.what;
    }
}

// {"a": [1]} is two levels deep, so it fails a limit of 1 and passes 2. An escaped quote does not
// end a string, so brackets after it stay uncounted. Only depth is judged: "]]]]{" passes although
// it is not JSON.
TEST(QmpNesting, CountsBracketsOutsideStringsOnly) {
    struct CASE {
        const char* line;
        int max;
        bool within;
    } cases[] = {
        {"{}", 1, true},
        {"{\"a\": [1]}", 1, false},
        {"{\"a\": [1]}", 2, true},
        {"{\"a\": \"[[[[\"}", 1, true},
        {"{\"a\": \"\\\"[[[\"}", 1, true},
        {"]]]]{", 1, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.within, json_nesting_within(c.line, c.max)) << c.line;
}

TEST(QmpConnect, ReachesASocketByItsPathRelativeToTheSlot) {
    TEMP_SLOT slot;
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "monitor.sock");
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 1));
    QMP_CLIENT client;
    // No accept() is needed: the kernel completes the connection into the listen queue.
    EXPECT_EQ(0, client.connect_path("monitor.sock"));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(ENOENT, QMP_CLIENT().connect_path("missing.sock"));
    // A Unix socket address holds about a hundred bytes of path, so 200 cannot fit; the name is
    // refused, not cut short.
    EXPECT_EQ(ENAMETOOLONG, QMP_CLIENT().connect_path(std::string(200, 'a')));
    close(listener);
}

}  // namespace
