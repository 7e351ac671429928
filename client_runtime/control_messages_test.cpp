// The control vocabulary, acted on by the timer tick.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "client_runtime/app_operations.h"
#include "client_runtime/testing/runtime_test_fixture.h"

namespace {

using ControlMessages = RuntimeTickTest;

struct RECORDED_CASE {
    const char* message;
    int suspended, quit_requested, abort_requested, reread_app_info;
};

// Without enforcement every request is only recorded for the application.
TEST_F(ControlMessages, RequestsAreRecordedWithoutEnforcement) {
    const RECORDED_CASE cases[] = {
        {"<suspend/>", 1, 0, 0, 0},
        {"<resume/>", 0, 0, 0, 0},
        {"<suspend/><resume/>", 0, 0, 0, 0},
        {"<resume/>\n<suspend/>", 0, 0, 0, 0},
        {"<quit/>", 0, 1, 0, 0},
        {"<abort/>", 0, 0, 1, 0},
        {"<reread_app_info/>", 0, 0, 0, 1},
        {"noise <suspend/> more noise <reread_app_info/>", 1, 0, 0, 1},
        {"<suspend/><quit/><abort/><reread_app_info/>", 1, 1, 1, 1},
        {"<suspend>", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
    };
    for (const RECORDED_CASE& c : cases) {
        SCOPED_TRACE(c.message);
        SetUp();
        recording_only();
        send_control(c.message);
        ASSERT_TRUE(tick());
        EXPECT_FALSE(has_message(channels->control));
        EXPECT_EQ(kavro_status.suspended, c.suspended);
        EXPECT_EQ(kavro_status.quit_requested, c.quit_requested);
        EXPECT_EQ(kavro_status.abort_requested, c.abort_requested);
        EXPECT_EQ(kavro_status.reread_app_info, c.reread_app_info);
        EXPECT_FALSE(runtime_state().exit_requested);
    }
}

TEST_F(ControlMessages, NetworkAvailableAnswersARequest) {
    kavro_request_network();
    EXPECT_EQ(kavro_poll_network(), 1);
    send_control("<network_available/>");
    tick();
    EXPECT_EQ(kavro_poll_network(), 0);
}

TEST_F(ControlMessages, ControlChannelIsIgnoredWhenNotAccepted) {
    use_options(RUNTIME_OPTIONS{1, 1, 0, 0, 0, 0, 0});
    send_control("<suspend/>");
    tick(20);
    EXPECT_TRUE(has_message(channels->control));
    EXPECT_EQ(kavro_status.suspended, 0);
}

TEST_F(ControlMessages, OneMessageIsTakenPerTick) {
    send_control("<suspend/>");
    tick();
    send_control("<resume/>");
    EXPECT_EQ(kavro_status.suspended, 1);
    tick();
    EXPECT_EQ(kavro_status.suspended, 0);
}

// An application that must stop what it runs before it exits (the job
// driver and its machine) leaves the section without that exit: the request
// stays recorded for its next look at kavro_status.
TEST_F(ControlMessages, LeavingAndContinuingKeepsARecordedQuitOrAbortForTheApplication) {
    struct CASE {
        const char* message;
        void (*leave)();
        bool completes;  // the checkpoint is recorded: none is due any more
    } cases[] = {
        {"<quit/>", [] { EXPECT_EQ(0, kavro_checkpoint_completed_and_continue()); }, true},
        {"<abort/>", [] { EXPECT_EQ(0, kavro_checkpoint_completed_and_continue()); }, true},
        {"<quit/>", kavro_leave_critical_section_and_continue, false},
        {"<abort/>", kavro_leave_critical_section_and_continue, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.message);
        SetUp();
        recording_only();
        runtime_state().checkpoint_countdown = 1;
        tick(10);
        ASSERT_TRUE(kavro_time_to_checkpoint());
        send_control(c.message);
        tick();
        EXPECT_EXIT(
            {
                c.leave();
                _exit(runtime_state().critical_section_depth == 0 ? 7 : 8);
            },
            testing::ExitedWithCode(7), "");
        c.leave();
        EXPECT_EQ(runtime_state().critical_section_depth, 0);
        EXPECT_EQ(kavro_status.quit_requested + kavro_status.abort_requested, 1);
        EXPECT_EQ(kavro_time_to_checkpoint(), !c.completes);
    }
}

// Without enforcement a quit waits for the application; leaving its
// outermost critical section (a completed checkpoint) then ends the process.
TEST_F(ControlMessages, CheckpointCompletionCarriesOutARecordedQuitOrAbort) {
    recording_only();
    send_control("<quit/>");
    tick();
    EXPECT_EXIT(kavro_checkpoint_completed(), testing::ExitedWithCode(0), "");

    SetUp();
    recording_only();
    send_control("<abort/>");
    tick();
    EXPECT_EXIT(kavro_checkpoint_completed(), testing::ExitedWithCode(194), "");

    // Inside a nested section nothing happens yet.
    SetUp();
    recording_only();
    kavro_enter_critical_section();
    kavro_enter_critical_section();
    send_control("<quit/>");
    tick();
    kavro_leave_critical_section();
    EXPECT_EQ(runtime_state().critical_section_depth, 1);
    EXPECT_EXIT(kavro_leave_critical_section(), testing::ExitedWithCode(0), "");
}

TEST_F(ControlMessages, EnforcedQuitAndAbortAreHandedToTheWorker) {
    struct {
        const char* message;
        int status;
    } cases[] = {{"<quit/>", 0}, {"<abort/>", 194}, {"<suspend/><abort/>", 194}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        SetUp();
        enforcing();
        send_control(c.message);
        EXPECT_FALSE(tick()) << "the timer thread ends after handing the exit over";
        EXPECT_TRUE(runtime_state().exit_requested);
        EXPECT_EQ(runtime_state().exit_status, c.status);
        // The control lock was released on the way out.
        EXPECT_TRUE(runtime_state().control_lock.try_lock());
        runtime_state().control_lock.unlock();
        EXPECT_EXIT(worker_tick(SIGALRM), testing::ExitedWithCode(c.status), "");
    }
}

TEST_F(ControlMessages, EnforcedQuitInsideACriticalSectionWaitsForItsEnd) {
    enforcing();
    kavro_enter_critical_section();
    send_control("<quit/>");
    EXPECT_TRUE(tick());
    EXPECT_EQ(kavro_status.quit_requested, 1);
    EXPECT_FALSE(runtime_state().exit_requested);
    EXPECT_EXIT(kavro_leave_critical_section(), testing::ExitedWithCode(0), "");

    SetUp();
    enforcing();
    kavro_enter_critical_section();
    send_control("<abort/>");
    EXPECT_TRUE(tick());
    EXPECT_EXIT(kavro_leave_critical_section(), testing::ExitedWithCode(194), "");
}

// A quit deferred by a critical section is carried out by the next control
// message that arrives after the section closed elsewhere (here: the depth
// dropped without leaving through the runtime).
TEST_F(ControlMessages, DeferredQuitIsActedOnAtTheNextMessage) {
    enforcing();
    runtime_state().critical_section_depth = 1;
    send_control("<quit/>");
    EXPECT_TRUE(tick());
    runtime_state().critical_section_depth = 0;
    send_control("<reread_app_info/>");
    EXPECT_FALSE(tick());
    EXPECT_EQ(runtime_state().exit_status, 0);
}

TEST_F(ControlMessages, EnforcedSuspendInsideACriticalSectionIsDeferred) {
    enforcing();
    kavro_enter_critical_section();
    send_control("<suspend/>");
    tick();
    EXPECT_EQ(kavro_status.suspended, 0);
    EXPECT_TRUE(runtime_state().suspend_pending);

    // Leaving the section suspends and holds the worker until "<resume/>".
    int sleeps_until_resume = 3;
    fake.clock.on_sleep([&](double) {
        if (--sleeps_until_resume == 0) {
            send_control("<resume/>");
            tick();
        }
    });
    kavro_leave_critical_section();
    EXPECT_EQ(kavro_status.suspended, 0);
    EXPECT_FALSE(runtime_state().suspend_pending);
    EXPECT_DOUBLE_EQ(fake.clock.total_slept(), 3.0);
}

TEST_F(ControlMessages, ResumeBeforeLeavingCancelsADeferredSuspend) {
    enforcing();
    kavro_enter_critical_section();
    send_control("<suspend/>");
    tick();
    send_control("<resume/>");
    tick();
    EXPECT_FALSE(runtime_state().suspend_pending);
    kavro_leave_critical_section();
    EXPECT_EQ(kavro_status.suspended, 0);
    EXPECT_DOUBLE_EQ(fake.clock.total_slept(), 0.0);
}

TEST_F(ControlMessages, EnforcedSuspendHoldsTheWorkerTickUntilResume) {
    enforcing();
    send_control("<suspend/>");
    tick();
    EXPECT_EQ(kavro_status.suspended, 1);

    int sleeps_until_resume = 5;
    fake.clock.on_sleep([&](double) {
        if (--sleeps_until_resume == 0) {
            send_control("<resume/>");
            tick();
        }
    });
    worker_tick(SIGALRM);
    EXPECT_EQ(kavro_status.suspended, 0);
    EXPECT_DOUBLE_EQ(fake.clock.total_slept(), 5.0);

    // Inside a critical section the worker is not held.
    fake.clock.clear_sleeps();
    kavro_status.suspended = 1;
    kavro_enter_critical_section();
    worker_tick(SIGALRM);
    EXPECT_DOUBLE_EQ(fake.clock.total_slept(), 0.0);
}

// The worker tick is the SIGALRM handler: the code it interrupts finds errno
// unchanged, even when a pause inside it was cut short by another signal.
TEST_F(ControlMessages, TheWorkerTickLeavesErrnoAsItFoundIt) {
    enforcing();
    send_control("<suspend/>");
    tick();
    fake.clock.on_sleep([&](double) {
        errno = EINTR;  // as sleep(3) leaves it when a signal ends the pause
        send_control("<resume/>");
        tick();
    });
    errno = ENOENT;
    worker_tick(SIGALRM);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kavro_status.suspended, 0);
}

// A suspended worker still leaves when the timer hands over an exit.
TEST_F(ControlMessages, QuitWhileSuspendedEndsTheHeldWorker) {
    enforcing();
    send_control("<suspend/>");
    tick();
    fake.clock.on_sleep([&](double) {
        if (!has_message(channels->control) && !runtime_state().exit_requested) {
            send_control("<quit/>");
            tick();
        }
    });
    EXPECT_EXIT(worker_tick(SIGALRM), testing::ExitedWithCode(0), "");
}

TEST_F(ControlMessages, WithoutEnforcementTheWorkerTickNeverHolds) {
    recording_only();
    send_control("<suspend/>");
    tick();
    worker_tick(SIGALRM);
    EXPECT_DOUBLE_EQ(fake.clock.total_slept(), 0.0);
}

// With descendants managed, an enforced suspend stops the process's children
// and the resume continues them.
TEST_F(ControlMessages, EnforcedSuspendStopsAndContinuesDescendants) {
    enforcing();
    runtime_state().options.manage_descendants = 1;
    pid_t child = fork();
    if (child == 0) {
        for (;;) pause();
    }
    ASSERT_GT(child, 0);
    int status = 0;
    send_control("<suspend/>");
    tick();
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status));
    send_control("<resume/>");
    tick();
    ASSERT_EQ(waitpid(child, &status, WCONTINUED), child);
    EXPECT_TRUE(WIFCONTINUED(status));
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

TEST_F(ControlMessages, RunningTimeStopsWhileSuspended) {
    tick(50);
    send_control("<suspend/>");
    tick(30);
    send_control("<resume/>");
    tick(20);
    EXPECT_NEAR(kavro_running_time(), 7.0, 1e-9);
    EXPECT_EQ(runtime_state().tick_count, 100);
}

}  // namespace
