/*
 * Gives the flags of the preference mask an index by way of a table of pointers to members, so
 * that a struct of separately named bools can also be walked and looked up by number. Clearing,
 * setting and the emptiness test loop over that table, while the simple-view test goes through the
 * indexed accessor with its own short list of numbers. The order of the table therefore is the
 * meaning of an index: moving an entry also changes what the numeric constants here refer to.
 */
#include "records/global_prefs.h"

namespace {

using MASK_FLAG = bool GLOBAL_PREFS_MASK::*;

// The flags by mask index.
const MASK_FLAG mask_flags[GLOBAL_PREFS_MASK_SIZE] = {
    &GLOBAL_PREFS_MASK::battery_charge_min_pct,
    &GLOBAL_PREFS_MASK::battery_max_temperature,
    &GLOBAL_PREFS_MASK::confirm_before_connecting,
    &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes,
    &GLOBAL_PREFS_MASK::cpu_usage_limit,
    &GLOBAL_PREFS_MASK::daily_xfer_limit_mb,
    &GLOBAL_PREFS_MASK::daily_xfer_period_days,
    &GLOBAL_PREFS_MASK::disk_interval,
    &GLOBAL_PREFS_MASK::disk_max_used_gb,
    &GLOBAL_PREFS_MASK::disk_max_used_pct,
    &GLOBAL_PREFS_MASK::disk_min_free_gb,
    &GLOBAL_PREFS_MASK::dont_verify_images,
    &GLOBAL_PREFS_MASK::end_hour,
    &GLOBAL_PREFS_MASK::hangup_if_dialed,
    &GLOBAL_PREFS_MASK::idle_time_to_run,
    &GLOBAL_PREFS_MASK::leave_apps_in_memory,
    &GLOBAL_PREFS_MASK::max_bytes_sec_down,
    &GLOBAL_PREFS_MASK::max_bytes_sec_up,
    &GLOBAL_PREFS_MASK::max_cpus,
    &GLOBAL_PREFS_MASK::max_ncpus_pct,
    &GLOBAL_PREFS_MASK::net_end_hour,
    &GLOBAL_PREFS_MASK::net_start_hour,
    &GLOBAL_PREFS_MASK::network_wifi_only,
    &GLOBAL_PREFS_MASK::ram_max_used_busy_pct,
    &GLOBAL_PREFS_MASK::ram_max_used_idle_pct,
    &GLOBAL_PREFS_MASK::run_if_user_active,
    &GLOBAL_PREFS_MASK::run_gpu_if_user_active,
    &GLOBAL_PREFS_MASK::run_on_batteries,
    &GLOBAL_PREFS_MASK::start_hour,
    &GLOBAL_PREFS_MASK::suspend_cpu_usage,
    &GLOBAL_PREFS_MASK::suspend_if_no_recent_input,
    &GLOBAL_PREFS_MASK::vm_max_used_pct,
    &GLOBAL_PREFS_MASK::work_buf_additional_days,
    &GLOBAL_PREFS_MASK::work_buf_min_days,
};

// The preferences a simple settings view offers.
const int simple_indexes[] = {4, 8, 12, 14, 20, 21, 25, 27, 28};

// Position of suspend_cpu_usage in mask_flags; it has to move with that entry.
constexpr int SUSPEND_CPU_USAGE_INDEX = 29;

}  // namespace

// The index is not checked and must lie in 0..33. The reference allows writing, as set_all does.
bool& GLOBAL_PREFS_MASK::flag(int index) {
    return this->*mask_flags[index];
}

bool GLOBAL_PREFS_MASK::flag(int index) const {
    return this->*mask_flags[index];
}

// The constructor relies on this to initialise the flags, so a flag missing from the table would
// start out indeterminate.
void GLOBAL_PREFS_MASK::clear() {
    for (MASK_FLAG f : mask_flags) this->*f = false;
}

void GLOBAL_PREFS_MASK::set_all() {
    for (MASK_FLAG f : mask_flags) this->*f = true;
    // Has to follow the loop, which has just set this flag too.
    flag(SUSPEND_CPU_USAGE_INDEX) = false;
}

bool GLOBAL_PREFS_MASK::any_set() const {
    for (MASK_FLAG f : mask_flags) {
        if (this->*f) return true;
    }
    return false;
}

// A mask holding only flag 4 (cpu_usage_limit) gives true; one holding only flag 3 gives false.
bool GLOBAL_PREFS_MASK::simple_set() const {
    for (int i : simple_indexes) {
        if (flag(i)) return true;
    }
    return false;
}
