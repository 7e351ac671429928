/*
 * Drives TIMELINE with made-up elapsed seconds, so no test has to wait. due_files() and
 * progress_due() change the timeline's state, so the order of calls within a test matters, while
 * finished() just reads that state.
 */
#include "testbed/guest/agent/timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

FILE_EVENT event(double at, const std::string& name) {
    FILE_EVENT e;
    e.at = at;
    e.kind = "trickle";
    e.name = name;
    return e;
}

std::vector<std::string> names(const std::vector<FILE_EVENT>& events) {
    std::vector<std::string> out;
    for (const FILE_EVENT& e : events) out.push_back(e.name);
    return out;
}

TEST(AgentTimeline, FileEventsComeOnceInTimeOrder) {
    AGENT_PLAN plan;
    plan.work_seconds = 4;
    plan.files = {event(3, "late"), event(1, "early"), event(1, "early-too"), event(0, "first")};
    TIMELINE timeline(plan);
    EXPECT_EQ((std::vector<std::string>{"first"}), names(timeline.due_files(0)));
    EXPECT_TRUE(timeline.due_files(0.5).empty());
    // Both events at 1 keep their plan order, "late" at 3 follows, and "first" is not returned
    // again.
    EXPECT_EQ((std::vector<std::string>{"early", "early-too", "late"}), names(timeline.due_files(3.5)));
    // Nothing is owed any more, but the 4 seconds of work are not over.
    EXPECT_FALSE(timeline.finished(3.9));
    EXPECT_TRUE(timeline.finished(4));
}

TEST(AgentTimeline, ProgressEveryIntervalAndOnceAtTheEnd) {
    AGENT_PLAN plan;
    plan.work_seconds = 10;
    plan.progress_file = "progress.txt";
    plan.progress_interval = 4;
    TIMELINE timeline(plan);
    double fraction = -1;
    std::vector<double> written;
    // With interval 4, the writes fall at 0, 4.5 and 8, which move the next one to 4, 8 and 12.
    // The call at 12 is past the end and gives the final 1.0, after which 13 gives nothing.
    for (double t : {0.0, 1.0, 4.5, 5.0, 8.0, 9.0, 12.0, 13.0}) {
        if (timeline.progress_due(t, &fraction)) written.push_back(fraction);
        if (t < 10) {
            EXPECT_FALSE(timeline.finished(t)) << t;
        }
    }
    EXPECT_EQ((std::vector<double>{0.0, 0.45, 0.8, 1.0}), written);
    EXPECT_TRUE(timeline.finished(13));
}

TEST(AgentTimeline, RunLastsUntilTheLastEventAndWaitsForTheFinalProgress) {
    AGENT_PLAN plan;
    plan.work_seconds = 2;
    plan.progress_file = "p";
    plan.files = {event(6, "done")};
    // The duration is 6, the later of the work time and the event.
    TIMELINE timeline(plan);
    EXPECT_FALSE(timeline.finished(7)) << "the event and the final progress are still owed";
    // The result is dropped on purpose; the call marks the event as returned.
    timeline.due_files(7);
    EXPECT_FALSE(timeline.finished(7));
    double fraction = 0;
    EXPECT_TRUE(timeline.progress_due(7, &fraction));
    EXPECT_DOUBLE_EQ(1, fraction);
    EXPECT_TRUE(timeline.finished(7));
}

TEST(AgentTimeline, EmptyPlanIsFinishedAtOnce) {
    TIMELINE timeline{AGENT_PLAN()};
    double fraction = 0;
    // Without a progress file there is no final write either, although the run is already over.
    EXPECT_FALSE(timeline.progress_due(0, &fraction));
    EXPECT_TRUE(timeline.finished(0));
}

}  // namespace
