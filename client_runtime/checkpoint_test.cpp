// The checkpoint countdown and critical sections.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "client_runtime/app_operations.h"
#include "client_runtime/testing/runtime_test_fixture.h"

namespace {

using Checkpoints = RuntimeTickTest;

// The init data's period is cut to whole seconds, 120.9 to 120, and the larger of it and the
// minimum wins. The default of 300 applies only when that result is not positive: 0 with a minimum
// of 45 gives 45, while 0.5 with no minimum gives 300. Values too large for an int end at INT_MAX.
TEST_F(Checkpoints, PeriodIsTheLargerOfInitDataAndMinimum) {
    const struct {
        double checkpoint_period;
        int minimum;
        int period;
    } cases[] = {
        {0, 0, 300}, {120.9, 0, 120}, {60, 600, 600}, {900, 600, 900}, {0, 45, 45}, {0.5, 0, 300},
        // Values from a damaged init data file.
        {-50, 0, 300}, {1e20, 0, INT_MAX}, {-1e20, 0, 300}, {NAN, 0, 300}, {INFINITY, 0, INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.checkpoint_period << " / " << c.minimum);
        kavro_app_init_data.checkpoint_period = c.checkpoint_period;
        runtime_state().min_checkpoint_period = c.minimum;
        EXPECT_EQ(checkpoint_period_seconds(), c.period);
    }
}

TEST_F(Checkpoints, MinimumRaisesButNeverLowersTheCountdown) {
    runtime_state().checkpoint_countdown = 120;
    kavro_set_min_checkpoint_period(600);
    EXPECT_EQ(runtime_state().checkpoint_countdown, 600);
    // The smaller minimum replaces the stored one, yet the 600 seconds already running stay.
    kavro_set_min_checkpoint_period(60);
    EXPECT_EQ(runtime_state().checkpoint_countdown, 600);
}

TEST_F(Checkpoints, CountdownRunsOncePerSecond) {
    runtime_state().checkpoint_countdown = 3;
    // Whole seconds fall on ticks 10, 20 and 30, so after 29 ticks the countdown of 3 still stands
    // at 1.
    tick(29);
    EXPECT_FALSE(kavro_time_to_checkpoint());
    tick(1);
    EXPECT_TRUE(kavro_time_to_checkpoint());
    // The earlier false answer opened no section; the depth of 1 comes from the true answer alone.
    EXPECT_EQ(runtime_state().critical_section_depth, 1);

    // While a checkpoint is due the countdown stands still.
    tick(50);
    EXPECT_EQ(runtime_state().checkpoint_countdown, 0);
}

TEST_F(Checkpoints, CompletionRecordsCpuTimeAndRestartsTheCountdown) {
    kavro_app_init_data.checkpoint_period = 60;
    runtime_state().base_cpu_time = 100;
    runtime_state().process_cpu_time = 2.5;
    runtime_state().checkpoint_countdown = 1;
    tick(10);
    ASSERT_TRUE(kavro_time_to_checkpoint());
    EXPECT_EQ(kavro_checkpoint_completed(), 0);

    // This false answer must not deepen the section, or the depth checked below would be 1.
    EXPECT_FALSE(kavro_time_to_checkpoint());
    EXPECT_EQ(runtime_state().checkpoint_countdown, 60);
    EXPECT_EQ(runtime_state().critical_section_depth, 0);
    // The base of 100 from earlier runs plus 2.5 of this process.
    EXPECT_DOUBLE_EQ(runtime_state().last_checkpoint_cpu_time, 102.5);
    double cpu = 0;
    kavro_get_cpu_time(&cpu);
    EXPECT_DOUBLE_EQ(cpu, 102.5);
}

// Each true answer deepens the section; one completion takes one level back,
// and the level left over holds off the lost-client check.
TEST_F(Checkpoints, TwoTrueAnswersAndOneCompletionLeaveDepthOne) {
    recording_only();
    runtime_state().checkpoint_countdown = 1;
    tick(10);
    EXPECT_TRUE(kavro_time_to_checkpoint());
    EXPECT_TRUE(kavro_time_to_checkpoint());
    kavro_checkpoint_completed();
    EXPECT_EQ(runtime_state().critical_section_depth, 1);
    // Far beyond the 300 ticks allowed without a heartbeat, so only the open section keeps the
    // client from being marked lost.
    tick(1000);
    EXPECT_EQ(kavro_status.client_lost, 0);
}

// If the depth could reach -2 here, the next enter would give -1 and the section just opened would
// count as closed.
TEST_F(Checkpoints, DepthNeverGoesBelowZero) {
    kavro_leave_critical_section();
    kavro_leave_critical_section();
    EXPECT_EQ(runtime_state().critical_section_depth, 0);
    kavro_enter_critical_section();
    EXPECT_EQ(runtime_state().critical_section_depth, 1);
}

}  // namespace
