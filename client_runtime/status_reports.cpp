/*
 * Builds the tagged status texts and puts them in the status channel, both for the timer and for
 * the application's own calls. Each path formats into a local buffer and then sends through one
 * shared claim flag, which keeps the two writers out of the slot at the same time. Nothing is
 * queued: when the slot is claimed or full, the timer's report is dropped and the application gets
 * ERR_WRITE.
 */
#include "client_runtime/status_reports.h"

#include <cstdio>

#include "client_runtime/app_operations.h"
#include "client_runtime/runtime_state.h"
#include "client_runtime/shm_channels.h"
#include "support/bounded_string.h"
#include "support/error_codes.h"

namespace {

// Wide enough for any double in fixed form (about 310 digits) and its tags.
void append_line(char* text, size_t size, const char* format, double value) {
    char line[512];
    snprintf(line, sizeof line, format, value);
    append_bounded(text, line, size);
}

void append_byte_counts(char* text, size_t size, double sent, double received) {
    if (sent != 0) append_line(text, size, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) append_line(text, size, "<bytes_received>%f</bytes_received>\n", received);
}

// try_send on the status channel, claimed against this process's other
// writer; a claim held by the other writer counts as a full slot.
bool send_on_status_channel(RUNTIME_STATE& rs, const char* text) {
    // The exchange returns the old value, so true means the other writer is inside; giving up at
    // once keeps either thread from waiting.
    if (rs.status_channel_claimed.exchange(true, std::memory_order_acquire)) return false;
    const bool sent = try_send(rs.channels->status, text);
    // Cleared after a failed send too, or every later report would be refused.
    rs.status_channel_claimed.store(false, std::memory_order_release);
    return sent;
}

}  // namespace

void format_status_message(double cpu_time, double checkpoint_cpu_time, char* text, size_t size) {
    RUNTIME_STATE& rs = runtime_state();
    snprintf(text, size, "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
             cpu_time, checkpoint_cpu_time);
    if (rs.want_network) append_bounded(text, "<want_network>1</want_network>\n", size);
    // Read once, so the test and the scaling use the same value.
    const double fraction = rs.fraction_done;
    if (fraction >= 0) {
        const double start = rs.fraction_done_start;
        const double end = rs.fraction_done_end;
        // A fraction of 0.5 in the range 0.5 to 1.0 gives 0.5 + 0.5 * 0.5 = 0.75.
        append_line(text, size, "<fraction_done>%e</fraction_done>\n", start + fraction * (end - start));
    }
    append_byte_counts(text, size, rs.bytes_sent, rs.bytes_received);
}

void send_status_message(double cpu_time, double checkpoint_cpu_time) {
    RUNTIME_STATE& rs = runtime_state();
    if (rs.standalone || !rs.channels) return;
    char text[SHM_CHANNEL_SIZE];
    format_status_message(cpu_time, checkpoint_cpu_time, text, sizeof text);
    send_on_status_channel(rs, text);
}

int kavro_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done, int other_pid,
                                double bytes_sent, double bytes_received) {
    RUNTIME_STATE& rs = runtime_state();
    // Having no client counts as success, so a standalone application sees no error.
    if (rs.standalone || !rs.channels) return 0;
    char text[SHM_CHANNEL_SIZE];
    snprintf(text, sizeof text,
             "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction_done);
    if (other_pid != 0) {
        char line[64];
        snprintf(line, sizeof line, "<other_pid>%d</other_pid>\n", other_pid);
        append_bounded(text, line, sizeof text);
    }
    append_byte_counts(text, sizeof text, bytes_sent, bytes_received);
    return send_on_status_channel(rs, text) ? 0 : ERR_WRITE;
}

// The zeros leave out the process id and byte count lines.
int kavro_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return kavro_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}
