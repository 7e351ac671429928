/*
 * Pins down the exact machine calls that set_throttles makes for given preferences. FAKE_JOB
 * stands in for the machine and records each call as text, so both the values and their order, cap
 * before bandwidth, are compared. The first test runs a table with a fresh recorder per row; the
 * second keeps one recorder across two calls to show a change over time.
 */
#include "driver/throttles.h"

#include <gtest/gtest.h>

#include <cmath>

#include "driver/testing/fake_job.h"
#include "records/global_prefs.h"

namespace {

TEST(Throttles, CpuCapAndNetworkLimitFromThePreferences) {
    struct Case {
        // Limits go in as bytes/s and come out as whole KB/s, rounded down: 1536 / 1024 = 1.5 is
        // sent as 1.
        double cpu_usage_limit, up, down;
        std::vector<std::string> expected;
    } cases[] = {
        {0, 0, 0, {"set_cpu_cap 100", "set_bandwidth_limit 0"}},
        {0.5, 0, 0, {"set_cpu_cap 1", "set_bandwidth_limit 0"}},
        {75.9, 0, 0, {"set_cpu_cap 75", "set_bandwidth_limit 0"}},
        {50, 0, 100 * 1024, {"set_cpu_cap 50", "set_bandwidth_limit 100"}},
        {50, 200 * 1024, 0, {"set_cpu_cap 50", "set_bandwidth_limit 200"}},
        {50, 300 * 1024, 100 * 1024, {"set_cpu_cap 50", "set_bandwidth_limit 100"}},
        {50, 100 * 1024, 300 * 1024, {"set_cpu_cap 50", "set_bandwidth_limit 100"}},
        // Under 1 KB/s is still a limit, never "none".
        {50, 500, 0, {"set_cpu_cap 50", "set_bandwidth_limit 1"}},
        {50, 0, 1, {"set_cpu_cap 50", "set_bandwidth_limit 1"}},
        {50, 1536, 0, {"set_cpu_cap 50", "set_bandwidth_limit 1"}},
        // "nan" in the preferences is read as a number; it counts as not set.
        {NAN, NAN, NAN, {"set_cpu_cap 100", "set_bandwidth_limit 0"}},
        {50, NAN, 100 * 1024, {"set_cpu_cap 50", "set_bandwidth_limit 100"}},
        {50, 200 * 1024, NAN, {"set_cpu_cap 50", "set_bandwidth_limit 200"}},
    };
    for (const Case& c : cases) {
        // Rows have no name, so a failure prints its three inputs to identify the row.
        SCOPED_TRACE(testing::Message() << c.cpu_usage_limit << " " << c.up << " " << c.down);
        FAKE_JOB actions;
        GLOBAL_PREFS prefs;
        prefs.cpu_usage_limit = c.cpu_usage_limit;
        prefs.max_bytes_sec_up = c.up;
        prefs.max_bytes_sec_down = c.down;
        set_throttles(prefs, actions);
        EXPECT_EQ(c.expected, actions.calls);
    }
}

// A limit that is lifted again reaches the machine as "no limit".
TEST(Throttles, LiftingTheNetworkLimitIsSentToo) {
    FAKE_JOB actions;
    GLOBAL_PREFS prefs;
    prefs.max_bytes_sec_up = 100 * 1024;
    set_throttles(prefs, actions);
    prefs.max_bytes_sec_up = 0;
    set_throttles(prefs, actions);
    // Calls accumulate over both rounds; the cap is sent again although it did not change.
    EXPECT_EQ((std::vector<std::string>{"set_cpu_cap 100", "set_bandwidth_limit 100", "set_cpu_cap 100",
                                        "set_bandwidth_limit 0"}),
              actions.calls);
}

}  // namespace
