// Words for the values of the platform's state enumerations, for log and
// diagnostic output. Each returns a constant text; a value outside the
// enumeration gives the function's fallback text (noted beside it).
#pragma once

const char* network_status_text(int status);   // "unknown"
const char* contact_reason_text(int reason);   // "Unknown reason"
// Suspend reasons up to 2048 are single bits, those from 4096 on plain numbers;
// a combination of reasons has no text: "unknown reason".
const char* suspend_reason_text(int reason);   // "unknown reason"
const char* run_mode_text(int mode);           // "unknown"
const char* battery_state_text(int state);     // "unknown"
const char* result_state_text(int state);      // "unknown"
const char* scheduler_state_text(int state);   // "unknown"
const char* task_state_text(int state);        // "Unknown"
const char* progress_state_text(int state);    // "unknown"
