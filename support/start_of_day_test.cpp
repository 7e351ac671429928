/*
 * Checks start_of_day 80000.25 seconds into a UTC day and again exactly on the day's start.
 */
#include "support/clock.h"

#include <gtest/gtest.h>

#include "support/testing/fake_clock.h"

TEST(StartOfDay, DropsTheTimeWithinTheDay) {
    FAKE_CLOCK_SCOPE fake(1700000000.25);
    EXPECT_DOUBLE_EQ(start_of_day(), 1699920000.0);
    fake.clock.set(1699920000.0);
    EXPECT_DOUBLE_EQ(start_of_day(), 1699920000.0);
}
