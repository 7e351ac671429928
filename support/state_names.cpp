/*
 * Translates integer state codes to fixed texts through one table per enumeration and a shared
 * search. Each public function passes its table, the code and its own fallback to lookup, so a new
 * code needs just a new row. The texts are string literals: they last for the whole run and
 * callers must not free them. Codes are plain ints, and the same number differs between tables: 1
 * is "preempted" for the scheduler but "EXECUTING" for a task, and the compiler cannot catch a
 * mix-up.
 */
#include "support/state_names.h"

#include <cstddef>

namespace {

struct VALUE_TEXT {
    int value;
    const char* text;
};

// Searches by value instead of indexing, so tables may start at 1 or have gaps, and row order does
// not matter while the values are unique. N is deduced from the table, so no length has to be kept
// in step.
template <size_t N>
const char* lookup(const VALUE_TEXT (&table)[N], int value, const char* fallback) {
    for (const VALUE_TEXT& entry : table) {
        if (entry.value == value) return entry.text;
    }
    return fallback;
}

const VALUE_TEXT network_statuses[] = {
    {0, "online"},
    {1, "need connection"},
    {2, "don't need connection"},
    {3, "reference site lookup pending"},
};

const VALUE_TEXT contact_reasons[] = {
    {1, "Requested by user"},
    {2, "To report completed tasks"},
    {3, "To fetch work"},
    {4, "To send trickle-up message"},
    {5, "Requested by account manager"},
    {6, "Project initialization"},
    {7, "Requested by project"},
};

// Matched as whole numbers, not as masks: 3, which combines 1 and 2, finds no row, while 4097
// finds the WiFi text and is not read as 4096 plus 1. The value 64 has no row either.
const VALUE_TEXT suspend_reasons[] = {
    {1, "on batteries"},
    {2, "computer is in use"},
    {4, "user request"},
    {8, "time of day"},
    {16, "CPU benchmarks in progress"},
    {32, "need disk space - check preferences"},
    {128, "no recent user activity"},
    {256, "initial delay"},
    {512, "an exclusive app is running"},
    {1024, "CPU is busy"},
    {2048, "network transfer limit exceeded"},
    {4096, "requested by operating system"},
    {4097, "not connected to WiFi network"},
    {4098, "battery low"},
    {4099, "battery thermal protection"},
    {4100, "GUI not active"},
};

const VALUE_TEXT run_modes[] = {
    {1, "always"},
    {2, "according to prefs"},
    {3, "never"},
};

const VALUE_TEXT battery_states[] = {
    {1, "discharging"},
    {2, "charging"},
    {3, "full"},
    {4, "overheated"},
};

const VALUE_TEXT result_states[] = {
    {0, "new"},
    {1, "downloading"},
    {2, "downloaded"},
    {3, "compute error"},
    {4, "uploading"},
    {5, "uploaded"},
    {6, "aborted"},
    {7, "upload failed"},
};

const VALUE_TEXT scheduler_states[] = {
    {0, "uninitialized"},
    {1, "preempted"},
    {2, "scheduled"},
};

const VALUE_TEXT task_states[] = {
    {0, "UNINITIALIZED"},
    {1, "EXECUTING"},
    {2, "EXITED"},
    {3, "WAS_SIGNALED"},
    {4, "EXIT_UNKNOWN"},
    {5, "ABORT_PENDING"},
    {6, "ABORTED"},
    {7, "COULDNT_START"},
    {8, "QUIT_PENDING"},
    {9, "SUSPENDED"},
    {10, "COPY_PENDING"},
};

const VALUE_TEXT progress_states[] = {
    {0, "uninitialized"},
    {1, "in progress"},
    {2, "completed"},
    {3, "aborted"},
    {4, "retired"},
};

}  // namespace

const char* network_status_text(int status) { return lookup(network_statuses, status, "unknown"); }
const char* contact_reason_text(int reason) { return lookup(contact_reasons, reason, "Unknown reason"); }
const char* suspend_reason_text(int reason) { return lookup(suspend_reasons, reason, "unknown reason"); }
const char* run_mode_text(int mode) { return lookup(run_modes, mode, "unknown"); }
const char* battery_state_text(int state) { return lookup(battery_states, state, "unknown"); }
const char* result_state_text(int state) { return lookup(result_states, state, "unknown"); }
const char* scheduler_state_text(int state) { return lookup(scheduler_states, state, "unknown"); }
const char* task_state_text(int state) { return lookup(task_states, state, "Unknown"); }
const char* progress_state_text(int state) { return lookup(progress_states, state, "unknown"); }
