#include "client_runtime/app_operations.h"

#include "client_runtime/client_status.h"
#include "client_runtime/runtime_exit.h"
#include "client_runtime/runtime_state.h"
#include "client_runtime/timer_tick.h"
#include "support/bounded_string.h"

bool kavro_time_to_checkpoint() {
    if (!runtime_state().time_to_checkpoint) return false;
    kavro_enter_critical_section();
    return true;
}

namespace {

void leave_critical_section(bool exit_on_request) {
    RUNTIME_STATE& rs = runtime_state();
    // Only the worker changes the depth, so read-modify-write is safe.
    int depth = rs.critical_section_depth - 1;
    if (depth < 0) depth = 0;
    rs.critical_section_depth = depth;
    if (depth > 0) return;

    if (exit_on_request) {
        if (kavro_status.quit_requested) kavro_exit(0);
        if (kavro_status.abort_requested) kavro_exit(194);
    }
    if (!rs.options.enforce_control_messages) return;

    WORKER_SIDE_LOCK guard(rs.control_lock);
    if (rs.suspend_pending) {
        rs.suspend_pending = false;
        kavro_status.suspended = 1;
        guard.unlock();
        suspend_activities(true);
    }
}

int checkpoint_completed(bool exit_on_request) {
    RUNTIME_STATE& rs = runtime_state();
    const double cpu = current_cpu_time();
    rs.last_cpu_time = cpu;
    rs.last_checkpoint_cpu_time = cpu;
    rs.checkpoint_countdown = checkpoint_period_seconds();
    leave_critical_section(exit_on_request);
    rs.time_to_checkpoint = false;
    return 0;
}

}  // namespace

int kavro_checkpoint_completed() { return checkpoint_completed(true); }
int kavro_checkpoint_completed_and_continue() { return checkpoint_completed(false); }

void kavro_enter_critical_section() { ++runtime_state().critical_section_depth; }

void kavro_leave_critical_section() { leave_critical_section(true); }
void kavro_leave_critical_section_and_continue() { leave_critical_section(false); }

int kavro_set_fraction_done(double fraction) {
    runtime_state().fraction_done = fraction;
    return 0;
}

double kavro_get_fraction_done() { return runtime_state().fraction_done; }

int kavro_set_min_checkpoint_period(int seconds) {
    RUNTIME_STATE& rs = runtime_state();
    rs.min_checkpoint_period = seconds;
    // With 120 seconds left, a minimum of 600 moves the countdown to 600; a later minimum of 60
    // leaves it there.
    if (rs.checkpoint_countdown < seconds) rs.checkpoint_countdown = seconds;
    return 0;
}

void kavro_set_network_usage(double bytes_sent, double bytes_received) {
    runtime_state().bytes_sent = bytes_sent;
    runtime_state().bytes_received = bytes_received;
}

void kavro_request_network() {
    runtime_state().want_network = true;
    runtime_state().network_available = false;
}

int kavro_poll_network() { return runtime_state().network_available ? 0 : 1; }

void kavro_release_network() { runtime_state().want_network = false; }

void kavro_set_timer_callback(void (*callback)()) { runtime_state().timer_callback = callback; }

// One tick is a tenth of a second, so 70 counted ticks give 7.0.
double kavro_running_time() { return runtime_state().running_ticks * 0.1; }

int kavro_get_cpu_time(double* cpu_time) {
    *cpu_time = runtime_state().last_cpu_time;
    return 0;
}

namespace {

void set_graphics_address(char* field, std::atomic<bool>& pending, const char* text) {
    RUNTIME_STATE& rs = runtime_state();
    if (rs.standalone) return;
    WORKER_SIDE_LOCK guard(rs.control_lock);
    // The field must hold 256 bytes: 255 characters and the terminator. Null is stored as empty
    // text.
    copy_bounded(field, text ? text : "", 256);
    // Set after the copy and under the lock, so the flag never announces a half-written address.
    pending = true;
}

}  // namespace

void kavro_set_web_graphics_url(const char* url) {
    RUNTIME_STATE& rs = runtime_state();
    set_graphics_address(rs.web_graphics_url, rs.web_graphics_url_pending, url);
}

void kavro_set_remote_desktop_addr(const char* address) {
    RUNTIME_STATE& rs = runtime_state();
    set_graphics_address(rs.remote_desktop_addr, rs.remote_desktop_addr_pending, address);
}
