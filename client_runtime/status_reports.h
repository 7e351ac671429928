// The timer's status report to the client. Internal to the runtime; the
// application's own reports are in app_operations.h.
#pragma once

#include <cstddef>

// Builds the timer's report text (CPU times, want network, the fraction done
// scaled into the init data's range when one was set, byte counts).
void format_status_message(double cpu_time, double checkpoint_cpu_time, char* text, size_t size);

// Sends it on the status channel when connected; a report that finds the
// previous one still waiting is dropped.
void send_status_message(double cpu_time, double checkpoint_cpu_time);
