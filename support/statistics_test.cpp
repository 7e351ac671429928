/*
 * Checks the deviates by their sample moments and the average by cases that can be worked out by
 * hand.
 */
#include "support/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

TEST(GaussianRandom, StandardNormalMoments) {
    srand(12345);
    const int n = 40000;
    double sum = 0, sum_sq = 0;
    for (int i = 0; i < n; ++i) {
        double x = gaussian_random();
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sum_sq += x * x;
    }
    double mean = sum / n;
    // With 40000 samples the standard error is 0.005 for the mean and about 0.007 for the
    // variance, so both bounds allow at least six of them.
    EXPECT_NEAR(mean, 0, 0.03);
    EXPECT_NEAR(sum_sq / n - mean * mean, 1, 0.05);
}

TEST(DecayAverage, StartsFromWorkPerDayThenDecaysByHalfLife) {
    const double day = 86400;
    double avg = 0, avg_time = 0;
    decay_average(10 * day, 8 * day, 100, 7 * day, avg, avg_time);
    EXPECT_DOUBLE_EQ(avg, 50);  // 100 units over 2 days
    EXPECT_EQ(avg_time, 10 * day);

    // One half-life without work halves it.
    decay_average(17 * day, 0, 0, 7 * day, avg, avg_time);
    EXPECT_NEAR(avg, 25, 1e-9);
    EXPECT_EQ(avg_time, 17 * day);

    // Steady work of r per day keeps the average at r.
    double steady = 40, steady_time = 1 * day;
    // Each step keeps about 0.906 of the average and blends in 0.094 times the day's 40 units,
    // which gives 40 again.
    for (int i = 2; i < 50; ++i) decay_average(i * day, 0, 40, 7 * day, steady, steady_time);
    EXPECT_NEAR(steady, 40, 1e-6);

    // Updates a moment apart stay finite.
    double quick = 40, quick_time = 5 * day;
    // No time has passed, so the limit branch adds ln 2 / 7, about 0.099.
    decay_average(5 * day, 0, 1, 7 * day, quick, quick_time);
    EXPECT_TRUE(std::isfinite(quick));
    EXPECT_GT(quick, 40);

    double none = 0, none_time = 0;
    decay_average(3 * day, 3 * day, 0, day, none, none_time);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(none_time, 3 * day);
}
