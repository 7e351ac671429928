/*
 * Decides pass by pass whether to query, from flags set between passes and a count of quiet ones.
 */
#include "vbox/state_query_schedule.h"

void STATE_QUERY_SCHEDULE::machine_started() {
    query_due_ = true;
    if (fell_back_) return;  // once given up on, the log is not trusted again
    watching_for_line_ = true;
    passes_since_start_ = 0;
}

bool STATE_QUERY_SCHEDULE::query_this_pass(bool new_state_line, bool process_gone, bool needed_now) {
    if (watching_for_line_) {
        // Tested before the count, so a line on the 30th pass still prevents the fallback.
        if (new_state_line) {
            watching_for_line_ = false;
        } else if (++passes_since_start_ >= STATE_LINE_GRACE_PASSES) {
            watching_for_line_ = false;
            fell_back_ = true;
            fallback_notice_ = true;
        }
    }
    bool query = needed_now || every_pass_ || fell_back_ || new_state_line || process_gone || query_due_ ||
                 quiet_passes_ + 1 >= QUIET_PASS_LIMIT;
    // Cleared before the caller queries, so query_failed() must come after this call to have
    // effect.
    query_due_ = false;
    quiet_passes_ = query ? 0 : quiet_passes_ + 1;
    return query;
}

bool STATE_QUERY_SCHEDULE::take_fallback_notice() {
    bool notice = fallback_notice_;
    fallback_notice_ = false;
    return notice;
}
