// When the agent's file writes are due. The caller passes the seconds since
// the start (the agent reads its monotonic clock; the tests pass numbers).
#pragma once

#include <vector>

#include "testbed/guest/agent/plan.h"

class TIMELINE {
public:
    explicit TIMELINE(const AGENT_PLAN& plan);

    // The file events whose time has come and that were not returned before,
    // in the order of their times (the plan's order among equal times).
    std::vector<FILE_EVENT> due_files(double elapsed);
    // True when the progress file is due (every interval from the start, and
    // once at the end); `fraction` gets the share of the run done.
    bool progress_due(double elapsed, double* fraction);
    // True once the run's duration has passed, every event was returned and
    // the final progress (if any) was written.
    bool finished(double elapsed) const;

private:
    AGENT_PLAN plan_;
    std::vector<bool> done_;
    double duration_;
    double next_progress_ = 0;
    bool final_progress_written_ = false;
};
