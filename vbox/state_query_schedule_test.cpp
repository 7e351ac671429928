#include "vbox/state_query_schedule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The passes of `pattern` ('.' a quiet pass, 'L' a new state line, 'D' a dead
// process, 'A' an action of ours before the pass, 'S' our start before the
// pass, 'N' needed now) as a string of 'q' (queried) and '-' (not).
std::string run(STATE_QUERY_SCHEDULE& schedule, const std::string& pattern) {
    std::string queried;
    for (char c : pattern) {
        if (c == 'A') schedule.control_action();
        if (c == 'S') schedule.machine_started();
        queried += schedule.query_this_pass(c == 'L', c == 'D', c == 'N') ? 'q' : '-';
    }
    return queried;
}

}  // namespace

TEST(StateQuerySchedule, AsksOnEveryReasonAndAtLeastEveryTenthPass) {
    struct CASE { const char* name; const char* pattern; const char* expected; };
    const CASE cases[] = {
        {"quiet", "......................", "q---------q---------q-"},
        {"state lines", "..L...L", "q-q---q"},
        {"dead process", "..DDD.", "q-qqq-"},
        {"actions", "..A..A", "q-q--q"},
        {"needed now", ".N.N", "qq-q"},
        {"a reason restarts the count", "....L..........", "q---q---------q"},
    };
    for (const CASE& k : cases) {
        STATE_QUERY_SCHEDULE schedule;
        EXPECT_EQ(run(schedule, k.pattern), k.expected) << k.name;
        EXPECT_FALSE(schedule.querying_every_pass()) << k.name;
    }
}

TEST(StateQuerySchedule, EveryPassByOption) {
    STATE_QUERY_SCHEDULE schedule;
    schedule.set_every_pass(true);
    EXPECT_EQ(run(schedule, "............"), "qqqqqqqqqqqq");
    EXPECT_TRUE(schedule.querying_every_pass());
    EXPECT_FALSE(schedule.take_fallback_notice());
}

TEST(StateQuerySchedule, FallsBackOnceWhenNoStateLineFollowsTheStart) {
    STATE_QUERY_SCHEDULE schedule;
    run(schedule, "q");
    run(schedule, "S");
    EXPECT_EQ(run(schedule, std::string(28, '.')).find('q', 0), 9u);
    EXPECT_FALSE(schedule.take_fallback_notice());
    EXPECT_EQ(run(schedule, "."), "q");  // the 30th pass since the start
    EXPECT_TRUE(schedule.take_fallback_notice());
    EXPECT_FALSE(schedule.take_fallback_notice());
    EXPECT_EQ(run(schedule, "........"), "qqqqqqqq");
    // A later start does not bring the schedule back.
    EXPECT_EQ(run(schedule, "SL......"), "qqqqqqqq");
    EXPECT_TRUE(schedule.querying_every_pass());
}

TEST(StateQuerySchedule, AStateLineWithinTheGraceKeepsTheSchedule) {
    STATE_QUERY_SCHEDULE schedule;
    EXPECT_EQ(run(schedule, "S" + std::string(28, '.') + "L"), "q---------q---------q--------q");
    EXPECT_EQ(run(schedule, std::string(12, '.')), "---------q--");
    EXPECT_FALSE(schedule.take_fallback_notice());
}
