// The real timer thread against a busy worker and client: under the thread
// sanitizer this shows that the two threads share only atomics and locks.
// The fake clock makes each 0.1 s pause of the thread instant, so it ticks as
// fast as it can; nothing here waits on the wall clock.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "client_runtime/app_operations.h"
#include "client_runtime/runtime_startup.h"
#include "client_runtime/testing/runtime_test_fixture.h"
#include "client_runtime/trickles.h"
#include "support/testing/spin_wait.h"
#include "support/testing/stderr_capture.h"

namespace {

using TimerThread = RuntimeTickTest;

std::atomic<int> callbacks{0};
void count_callback() { ++callbacks; }

// What the timer thread looks like from inside, taken by its callback.
std::atomic<bool> facts_taken{false};
std::atomic<size_t> timer_stack_size{0};
std::atomic<bool> timer_blocks_alarm{false};
std::atomic<bool> timer_is_worker{true};

void take_thread_facts() {
    if (facts_taken) return;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        size_t size = 0;
        pthread_attr_getstacksize(&attributes, &size);
        timer_stack_size = size;
        pthread_attr_destroy(&attributes);
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    timer_blocks_alarm = sigismember(&mask, SIGALRM) == 1;
    timer_is_worker = pthread_equal(pthread_self(), runtime_state().worker_thread) != 0;
    facts_taken = true;
}

void wait_for_ticks(int count) {
    spin_until([count] { return runtime_state().tick_count >= count || !runtime_state().timer_thread_running; },
               "the timer's ticks");
}

// Hands the quit to the timer thread (emptying the control channel until it
// fits) and waits for the thread to end.
void quit_timer_thread(SHM_CHANNELS* channels) {
    spin_until(
        [channels] {
            if (try_send(channels->control, "<quit/>")) return true;
            char unread[SHM_CHANNEL_TEXT_SIZE];
            try_receive(channels->control, unread);
            return false;
        },
        "room for the quit in the control channel");
    spin_until([] { return !runtime_state().timer_thread_running; }, "the timer thread to end");
}

TEST_F(TimerThread, SharesOnlyAtomicsAndLocksWithTheWorker) {
    enforcing();
    runtime_state().options.holds_slot_lock = 0;
    runtime_state().client_pid = getpid();  // a live client: never lost
    runtime_state().checkpoint_countdown = 1;
    kavro_set_timer_callback(count_callback);
    TEMP_SLOT::write("kavro_ufs_result.zip", "<status>0</status>\n");
    ASSERT_EQ(kavro_upload_file("result.zip"), 0);

    ASSERT_EQ(start_timer_thread(), 0);
    std::atomic<bool> done{false};
    std::atomic<int> trickle_down_sent{0};
    std::thread client([&] {
        const char* requests[] = {"<suspend/>", "<resume/>", "<reread_app_info/>", "<network_available/>"};
        // Each kind of message moves on only once the last one was taken, so
        // every kind gets through however the two threads' paces line up.
        int next_request = 0;
        bool upload_status_next = true;
        while (!done) {
            try_send(channels->heartbeat, "<heartbeat/><wss>1e6</wss><suspend_network/>");
            if (try_send(channels->control, requests[next_request % 4])) ++next_request;
            if (try_send(channels->trickle_down, upload_status_next ? "<upload_file_status/>" : "<have_trickle_down/>")) {
                upload_status_next = !upload_status_next;
                ++trickle_down_sent;
            }
            take(channels->status);
            take(channels->graphics_info);
            take(channels->trickle_up);
            std::this_thread::yield();
        }
    });

    // The worker keeps going until the client's first upload-status notice
    // has been taken (its second notice then got into the emptied slot), so a
    // slow start of the client thread cannot leave the list empty.
    for (int i = 0; i < 300 || (trickle_down_sent < 2 && runtime_state().timer_thread_running); ++i) {
        kavro_set_fraction_done(i % 300 / 300.0);
        kavro_set_network_usage(i, 2 * i);
        kavro_report_app_status(i, i, 0.5);
        kavro_set_web_graphics_url(("http://localhost:" + std::to_string(8000 + i)).c_str());
        kavro_set_remote_desktop_addr("localhost:5901");
        if (i % 30 == 0) kavro_send_trickle_up("progress", "<i/>");
        kavro_upload_status("result.zip");
        if (kavro_time_to_checkpoint()) kavro_checkpoint_completed();
        CLIENT_STATUS copy;
        kavro_get_status(&copy);
        kavro_enter_critical_section();
        kavro_leave_critical_section();
        wait_for_ticks(i * 10);
    }
    done = true;
    client.join();
    ASSERT_TRUE(runtime_state().timer_thread_running) << "the timer thread ended early";

    // Quitting ends the thread (the hand-over goes to a worker tick that
    // never runs here).
    ASSERT_EQ(kavro_status.quit_requested, 0);
    quit_timer_thread(channels);
    EXPECT_TRUE(runtime_state().exit_requested);
    EXPECT_GT(callbacks, 0);
    EXPECT_EQ(kavro_upload_status("result.zip"), 0);
}

// A wall clock set back an hour (or on a day) while the thread sleeps between
// ticks must not hold up the client's messages: its pauses run on the
// monotonic clock, so a suspend sent then is read within two ticks.
TEST_F(TimerThread, AWallClockStepDoesNotHoldUpControlMessages) {
    for (double step : {-3600.0, 86400.0}) {
        SCOPED_TRACE(step);
        reset_runtime_state_for_tests();
        reset_channels(channels_storage);
        runtime_state().channels = channels;
        runtime_state().heartbeat_deadline = 300;
        enforcing();
        runtime_state().options.holds_slot_lock = 0;
        runtime_state().client_pid = getpid();
        kavro_status.suspended = 0;
        int sleeps = 0;
        std::atomic<double> sent_at{-1}, handled_at{-1};
        // Runs on the timer thread, inside its pauses.
        fake.clock.on_sleep([&](double slept) {
            ++sleeps;
            if (sleeps == 5) {
                fake.clock.step_wall(step);
                try_send(channels->control, "<suspend/>");
                sent_at = fake.clock.monotonic();
            } else if (sent_at >= 0 && handled_at < 0 && kavro_status.suspended) {
                handled_at = fake.clock.monotonic() - slept;  // the tick before this pause took it
            }
        });
        ASSERT_EQ(start_timer_thread(), 0);
        spin_until(
            [&] {
                return handled_at >= 0 || (sent_at >= 0 && fake.clock.monotonic() >= sent_at + 7200) ||
                       !runtime_state().timer_thread_running;
            },
            "the timer thread to read the suspend");
        quit_timer_thread(channels);
        fake.clock.on_sleep(nullptr);
        ASSERT_GE(handled_at, 0) << "the suspend was never read";
        EXPECT_LE(handled_at - sent_at, 0.2 + 1e-6);
    }
}

// The interval timer's SIGALRM must always reach the worker, and the timer's
// work (its callback included) fits the small stack it is given.
TEST_F(TimerThread, RunsOnItsOwnSmallStackWithTheAlarmBlocked) {
    enforcing();
    runtime_state().options.holds_slot_lock = 0;
    runtime_state().client_pid = getpid();
    kavro_set_timer_callback(take_thread_facts);
    ASSERT_EQ(start_timer_thread(), 0);
    spin_until([] { return facts_taken || !runtime_state().timer_thread_running; }, "the timer thread's facts");
    quit_timer_thread(channels);

    ASSERT_TRUE(facts_taken);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer enlarges small stacks for its own bookkeeping.
    pthread_attr_t defaults;
    size_t default_size = 0;
    pthread_attr_init(&defaults);
    pthread_attr_getstacksize(&defaults, &default_size);
    pthread_attr_destroy(&defaults);
    EXPECT_LT(timer_stack_size, default_size);
#else
    EXPECT_EQ(timer_stack_size, timer_thread_stack_size(platform_stack_minimum()));
#endif
    EXPECT_TRUE(timer_blocks_alarm);
    EXPECT_FALSE(timer_is_worker);
    // The worker keeps taking the alarm.
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGALRM));
}

// 32 KB where the platform allows it; its least size where that is larger.
TEST(TimerThreadStack, AtLeastThePlatformsMinimum) {
    struct {
        long minimum;
        size_t size;
    } cases[] = {{-1, 32768}, {0, 32768}, {16384, 32768}, {32768, 32768}, {131072, 131072}};
    for (const auto& c : cases) EXPECT_EQ(c.size, timer_thread_stack_size(c.minimum)) << c.minimum;
    EXPECT_GT(platform_stack_minimum(), 0);
    EXPECT_GE(timer_thread_stack_size(platform_stack_minimum()), static_cast<size_t>(platform_stack_minimum()));
}

TEST(TimerThreadStack, ARefusedSizeIsLoggedAndTheDefaultStays) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    size_t before = 0, after = 0;
    pthread_attr_getstacksize(&attributes, &before);
    capture_stderr();
    EXPECT_EQ(EINVAL, set_timer_stack_size(attributes, 1));
    std::string log = captured_stderr();
    pthread_attr_getstacksize(&attributes, &after);
    EXPECT_EQ(before, after);
    EXPECT_NE(std::string::npos, log.find("can't give the timer thread a stack of 1 bytes")) << log;
    EXPECT_EQ(0, set_timer_stack_size(attributes, timer_thread_stack_size(platform_stack_minimum())));
    pthread_attr_destroy(&attributes);
}

}  // namespace
