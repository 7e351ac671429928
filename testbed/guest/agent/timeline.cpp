/*
 * Hands out file events and progress writes by elapsed seconds. An item is marked when it is
 * returned, before the caller has written anything, so a write that fails is not offered again.
 */
#include "testbed/guest/agent/timeline.h"

#include <algorithm>
#include <numeric>

TIMELINE::TIMELINE(const AGENT_PLAN& plan)
    : plan_(plan), done_(plan.files.size(), false), duration_(plan_duration(plan)) {}

std::vector<FILE_EVENT> TIMELINE::due_files(double elapsed) {
    // Indices are sorted instead of events, so done_ keeps matching the plan's own order.
    std::vector<size_t> order(plan_.files.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return plan_.files[a].at < plan_.files[b].at; });
    std::vector<FILE_EVENT> due;
    for (size_t i : order) {
        if (done_[i] || plan_.files[i].at > elapsed) continue;
        done_[i] = true;
        due.push_back(plan_.files[i]);
    }
    return due;
}

bool TIMELINE::progress_due(double elapsed, double* fraction) {
    if (plan_.progress_file.empty() || final_progress_written_) return false;
    if (elapsed >= duration_) {
        final_progress_written_ = true;
        *fraction = 1;
        return true;
    }
    // A late call gives one write, not one per missed interval: with interval 4 and the next write
    // at 4, a call at 9 returns true once and moves the next to 12.
    if (elapsed < next_progress_) return false;
    while (next_progress_ <= elapsed) next_progress_ += plan_.progress_interval;
    *fraction = duration_ > 0 ? std::min(1.0, elapsed / duration_) : 1;
    return true;
}

bool TIMELINE::finished(double elapsed) const {
    if (elapsed < duration_) return false;
    if (!plan_.progress_file.empty() && !final_progress_written_) return false;
    return std::all_of(done_.begin(), done_.end(), [](bool d) { return d; });
}
