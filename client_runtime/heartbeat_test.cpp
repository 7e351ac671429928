// Heartbeats and the lost-client watch, driven tick by tick.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "client_runtime/app_operations.h"
#include "client_runtime/client_messages.h"
#include "client_runtime/testing/runtime_test_fixture.h"
#include "support/testing/stderr_capture.h"

namespace {


using Heartbeat = RuntimeTickTest;

struct WSS_CASE {
    const char* message;
    double wss;      // expected after the message; the field starts at 5
    double max_wss;  // starts at 7
};

TEST_F(Heartbeat, WorkingSetSizesAreTakenWhenFinite) {
    const WSS_CASE cases[] = {
        {"<heartbeat/><wss>1.5e9</wss>", 1.5e9, 7},
        {"<wss>  2048 </wss><max_wss>4096</max_wss>", 2048, 4096},
        {"<wss>1e999</wss>", 5, 7},    // too large to be finite: unchanged
        {"<wss>abc</wss>", 0, 7},      // not a number: converts to 0, no error
        {"<max_wss>-1e999</max_wss>", 5, 7},
        {"<max_wss>0x10</max_wss>", 5, 16},
        {"<heartbeat/>", 5, 7},
    };
    for (const WSS_CASE& c : cases) {
        SCOPED_TRACE(c.message);
        kavro_status.wss = 5;
        kavro_status.max_wss = 7;
        send_heartbeat(c.message);
        tick();
        EXPECT_FALSE(has_message(channels->heartbeat));
        EXPECT_EQ(kavro_status.wss, c.wss);
        EXPECT_EQ(kavro_status.max_wss, c.max_wss);
    }
}

TEST_F(Heartbeat, EveryMessageSetsSuspendNetworkAfresh) {
    const struct {
        const char* message;
        int suspend_network;
    } cases[] = {
        {"<heartbeat/><suspend_network/>", 1},
        {"<heartbeat/><suspend_network />", 1},
        {"<suspend_network>1</suspend_network>", 1},
        {"<suspend_network>0</suspend_network>", 0},
        {"<suspend_network>7</suspend_network>", 1},
        {"<heartbeat/>", 0},
        {"<suspend_network>99999999999999999999999</suspend_network>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        kavro_status.suspend_network = 1 - c.suspend_network;
        send_heartbeat(c.message);
        tick();
        EXPECT_EQ(kavro_status.suspend_network, c.suspend_network);
    }
}

// The job reads the flag whenever it likes; a heartbeat that keeps the
// network off must never show it on, not even between two stores.
TEST_F(Heartbeat, AKeptNetworkSuspensionNeverReadsAsOffInPassing) {
    kavro_status.suspend_network = 1;
    std::atomic<bool> done{false};
    std::atomic<bool> seen_off{false};
    std::thread job([&] {
        while (!done) {
            if (kavro_status.suspend_network == 0) seen_off = true;
        }
    });
    for (int i = 0; i < 200000 && !seen_off; ++i) {
        try_send(channels->heartbeat, "<heartbeat/><wss>1e6</wss><suspend_network/>");
        handle_heartbeat_message();
    }
    done = true;
    job.join();
    EXPECT_FALSE(seen_off);
    EXPECT_EQ(1, kavro_status.suspend_network);
}

TEST_F(Heartbeat, HeartbeatsAreNotReadWithoutTheClientWatch) {
    use_options(RUNTIME_OPTIONS{1, 0, 1, 0, 0, 0, 0});
    send_heartbeat("<heartbeat/><wss>9</wss>");
    tick(400);
    EXPECT_TRUE(has_message(channels->heartbeat));
    EXPECT_EQ(kavro_status.wss, 0);
    EXPECT_EQ(kavro_status.client_lost, 0);
}

// No heartbeat for 300 ticks: the first check past the deadline is at 310.
TEST_F(Heartbeat, SilentClientIsLostJustAfterThirtySeconds) {
    recording_only();
    capture_stderr();
    tick(300);
    EXPECT_EQ(kavro_status.client_lost, 0);
    EXPECT_EQ(captured_stderr(), "");

    capture_stderr();
    tick(10);
    const std::string log = captured_stderr();
    EXPECT_EQ(kavro_status.client_lost, 1);
    EXPECT_NE(log.find("): No heartbeat from client for 30 sec - exiting\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): timer handler: client dead, exiting\n"), std::string::npos) << log;

    // Without enforcement the messages repeat at each check.
    capture_stderr();
    tick(10);
    EXPECT_NE(captured_stderr().find("No heartbeat from client"), std::string::npos);
}

TEST_F(Heartbeat, EachHeartbeatMovesTheDeadline) {
    recording_only();
    tick(250);
    send_heartbeat("<heartbeat/>");
    tick(1);  // tick 251: deadline 551
    tick(299);
    EXPECT_EQ(kavro_status.client_lost, 0);
    tick(10);  // 560 is the first check past 551
    EXPECT_EQ(kavro_status.client_lost, 1);
}

TEST_F(Heartbeat, LostClientEndsAnEnforcingRuntimeWithZero) {
    enforcing();
    EXPECT_TRUE(tick(309));
    EXPECT_FALSE(tick());
    EXPECT_TRUE(runtime_state().exit_requested);
    EXPECT_EQ(runtime_state().exit_status, 0);
    EXPECT_EQ(kavro_status.client_lost, 0);
    EXPECT_EXIT(worker_tick(SIGALRM), testing::ExitedWithCode(0), "");
}

TEST_F(Heartbeat, OpenCriticalSectionHoldsOffTheCheck) {
    recording_only();
    kavro_enter_critical_section();
    tick(1000);
    EXPECT_EQ(kavro_status.client_lost, 0);
    kavro_leave_critical_section();
    tick(10);
    EXPECT_EQ(kavro_status.client_lost, 1);
}

TEST_F(Heartbeat, LiveClientProcessIsNeverLostWithoutHeartbeats) {
    recording_only();
    runtime_state().client_pid = getpid();
    tick(2000);
    EXPECT_EQ(kavro_status.client_lost, 0);
}

pid_t pid_of_an_ended_process() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status;
    waitpid(child, &status, 0);
    return child;
}

TEST_F(Heartbeat, VanishedClientProcessIsNoticedAtTheNextTenSecondProbe) {
    recording_only();
    runtime_state().client_pid = pid_of_an_ended_process();
    runtime_state().tick_count = 110;
    capture_stderr();
    tick(89);
    EXPECT_EQ(kavro_status.client_lost, 0);
    tick(1);  // tick 200
    const std::string log = captured_stderr();
    EXPECT_EQ(kavro_status.client_lost, 1);
    EXPECT_NE(log.find("): KAVRO client no longer exists - exiting\n"), std::string::npos) << log;
}

// A suspended worker may be held inside its alarm handler while it owns the
// standard error stream's lock; the timer's lines must not wait on that
// stream. With the stream fully buffered (and never flushed, as _exit does
// not) only a line written past it reaches descriptor 2.
TEST_F(Heartbeat, TheLostClientLinesBypassTheStandardErrorStream) {
    enforcing();
    runtime_state().options.holds_slot_lock = 0;
    runtime_state().client_pid = pid_of_an_ended_process();
    runtime_state().tick_count = 99;
    EXPECT_EXIT(
        {
            static char buffer[4096];
            setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
            const bool ended = !tick();
            _exit(ended && runtime_state().exit_requested ? 3 : 4);
        },
        testing::ExitedWithCode(3),
        "KAVRO client no longer exists - exiting\n.*timer handler: client dead, exiting\n");
}

}  // namespace
