/*
 * Exercises the port lock with two holders on one slot directory: the second is refused after a
 * bounded wait on the fake clock, and gets the lock once the first releases it or is destroyed.
 */
#include "vbox/port_choice_lock.h"

#include <gtest/gtest.h>

#include "support/testing/fake_clock.h"
#include "support/testing/stderr_capture.h"
#include "support/testing/temp_slot.h"

namespace {

// Two holders in one process stand for two jobs: each open of the file has
// its own lock.
TEST(PortChoiceLock, OneJobChoosesAtATimeAndAnotherWaitsBoundedly) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    PORT_CHOICE_LOCK first, second;
    ASSERT_TRUE(first.acquire(slot.path()));
    EXPECT_TRUE(first.acquire(slot.path())) << "held already";

    capture_stderr();
    EXPECT_FALSE(second.acquire(slot.path(), 5));
    std::string log = captured_stderr();
    EXPECT_NE(std::string::npos, log.find("(held by another job); choosing ports without it")) << log;
    EXPECT_GE(fake.clock.total_slept(), 5.0);
    // The upper bound leaves the wait less than half a second to overshoot its five-second limit.
    EXPECT_LT(fake.clock.total_slept(), 5.5);
    EXPECT_FALSE(second.held());

    first.release();
    // The object whose wait timed out is used again: a failed acquire must not spoil a later one.
    EXPECT_TRUE(second.acquire(slot.path(), 5));
    EXPECT_TRUE(second.held());
}

TEST(PortChoiceLock, AHolderThatEndsGivesTheLockUp) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    {
        // The inner scope ends this holder through its destructor, with no explicit release.
        PORT_CHOICE_LOCK gone;
        ASSERT_TRUE(gone.acquire(slot.path()));
    }
    PORT_CHOICE_LOCK next;
    // With a zero wait and no recorded sleep, the lock must be free at the first try.
    EXPECT_TRUE(next.acquire(slot.path(), 0));
    EXPECT_TRUE(fake.clock.sleeps().empty());
}

}  // namespace
