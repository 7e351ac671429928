/*
 * Runs the runtime's periodic work on two sides that meet in runtime_state(). The timer thread
 * loops in timer_handler: each timer_tick polls the client's channels, and on every tenth tick it
 * also counts down to a checkpoint, checks the client, reports status and sends pending notices.
 * The SIGALRM handler worker_tick refreshes the CPU snapshot that those status reports use, and
 * holds the worker during a suspension. A tick that decides on an exit only stores the request and
 * returns false, which ends the timer thread; the next worker_tick then calls kavro_exit.
 */
#include "client_runtime/timer_tick.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "client_runtime/app_init_data.h"
#include "client_runtime/client_messages.h"
#include "client_runtime/client_status.h"
#include "client_runtime/msg_prefix.h"
#include "client_runtime/runtime_exit.h"
#include "client_runtime/runtime_state.h"
#include "client_runtime/status_reports.h"
#include "client_runtime/timer_log.h"
#include "client_runtime/upload_status.h"
#include "support/bounded_string.h"
#include "support/clock.h"
#include "support/numbers.h"
#include "support/process_control.h"

void refresh_process_usage() {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return;
    // User and system time are summed with microseconds scaled to seconds: 2 s + 500000 us user
    // and 0 s + 250000 us system give 2.75. If getrusage fails, the previous snapshot stays.
    runtime_state().process_cpu_time =
        usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double current_cpu_time() { return runtime_state().process_cpu_time + runtime_state().base_cpu_time; }

int checkpoint_period_seconds() {
    int period = clamp_to_int(kavro_app_init_data.checkpoint_period);
    int minimum = runtime_state().min_checkpoint_period;
    if (minimum > period) period = minimum;
    // The default comes after the minimum, so a period of 0 with a minimum of 60 gives 60, not
    // 300.
    return period == 0 ? 300 : period;
}

void request_exit_from_timer(int status) {
    RUNTIME_STATE& rs = runtime_state();
    // Stored before the flag, because the worker polls exit_requested and then reads exit_status.
    rs.exit_status = status;
    rs.exit_requested = true;
}

void suspend_activities(bool wait) {
    RUNTIME_STATE& rs = runtime_state();
    if (rs.options.manage_descendants) pause_or_continue_descendants(false);
    // Nothing in this loop clears the flag, so it ends only when the status is changed from
    // elsewhere.
    if (wait) {
        while (kavro_status.suspended) kavro_sleep(1.0);
    }
}

namespace {

// Reads the client's messages; false when a control message handed an exit
// over.
bool read_client_messages(RUNTIME_STATE& rs) {
    char message[SHM_CHANNEL_TEXT_SIZE];
    if (rs.options.watch_client) handle_heartbeat_message();
    // Until trickle_down_watch is set, an announcement stays unread in its channel. The two tags
    // are tested independently, so one message may carry both.
    if (rs.trickle_down_watch && try_receive(rs.channels->trickle_down, message)) {
        if (strstr(message, "<have_trickle_down/>")) rs.have_trickle_down = true;
        if (strstr(message, "<upload_file_status/>")) handle_upload_file_status();
    }
    if (rs.options.accept_control_messages && try_receive(rs.channels->control, message)) {
        // The same lock guards the graphics addresses in send_graphics_addresses. It covers only
        // the handling of the message and is released before the outcome is acted on.
        std::unique_lock<std::mutex> guard(rs.control_lock);
        CONTROL_OUTCOME outcome = handle_control_message(message);
        guard.unlock();
        if (outcome == CONTROL_OUTCOME::exit_quit) {
            request_exit_from_timer(0);
            return false;
        }
        if (outcome == CONTROL_OUTCOME::exit_abort) {
            request_exit_from_timer(194);
            return false;
        }
    }
    return true;
}

void send_pending_notices(RUNTIME_STATE& rs) {
    const bool trickle_up = rs.trickle_up_pending;
    const bool upload = rs.upload_request_pending;
    if ((trickle_up || upload) && !rs.standalone && rs.channels) {
        // Both notices share one message: 23 + 24 characters and the terminator take 48 of the 64
        // bytes.
        char text[64] = "";
        if (trickle_up) append_bounded(text, "<have_new_trickle_up/>\n", sizeof text);
        if (upload) append_bounded(text, "<have_new_upload_file/>\n", sizeof text);
        // The flags are cleared only once the message is placed, so a full channel means another
        // attempt a second later.
        if (try_send(rs.channels->trickle_up, text)) {
            rs.trickle_up_pending = false;
            rs.upload_request_pending = false;
        }
    }
}

void send_graphics_addresses(RUNTIME_STATE& rs) {
    if (!rs.channels) return;
    std::lock_guard<std::mutex> guard(rs.control_lock);
    char text[SHM_CHANNEL_TEXT_SIZE];
    if (rs.web_graphics_url_pending && !has_message(rs.channels->graphics_info)) {
        snprintf(text, sizeof text, "<web_graphics_url>%s</web_graphics_url>", rs.web_graphics_url);
        try_send(rs.channels->graphics_info, text);
        rs.web_graphics_url_pending = false;
    }
    // The channel is tested again because the URL may just have filled it; the address then stays
    // pending for a later pass.
    if (rs.remote_desktop_addr_pending && !has_message(rs.channels->graphics_info)) {
        snprintf(text, sizeof text, "<remote_desktop_addr>%s</remote_desktop_addr>", rs.remote_desktop_addr);
        try_send(rs.channels->graphics_info, text);
        rs.remote_desktop_addr_pending = false;
    }
}

}  // namespace

bool timer_tick() {
    RUNTIME_STATE& rs = runtime_state();
    // After a finish the thread keeps looping but does no more work.
    if (rs.timer_stopped) return true;
    if (rs.finish_requested) {
        // The last status goes out at once, without waiting for a tenth tick.
        if (rs.options.report_status) {
            rs.last_cpu_time = current_cpu_time();
            send_status_message(rs.last_cpu_time, rs.last_checkpoint_cpu_time);
        }
        rs.timer_stopped = true;
        return true;
    }

    const int tick = ++rs.tick_count;
    if (!kavro_status.suspended) ++rs.running_ticks;
    if (rs.channels && !read_client_messages(rs)) return false;
    // Messages are read on each tick; what follows runs on ticks 10, 20, 30, about once a second.
    if (tick % 10 != 0) return true;

    if (!rs.time_to_checkpoint) {
        // A countdown of 3 raises the flag on the third pass. While the flag is up the countdown
        // rests.
        if (--rs.checkpoint_countdown <= 0) rs.time_to_checkpoint = true;
    }
    // A critical section postpones this check to a later pass. Without enforcement a lost client
    // is only marked, and the tick goes on.
    if (rs.critical_section_depth == 0 && rs.options.watch_client && client_is_gone()) {
        timer_log("%s timer handler: client dead, exiting\n", KAVRO_PREFIX().text);
        if (rs.options.enforce_control_messages) {
            request_exit_from_timer(0);
            return false;
        }
        kavro_status.client_lost = 1;
    }
    if (rs.options.report_status && !kavro_status.suspended) {
        rs.last_cpu_time = current_cpu_time();
        send_status_message(rs.last_cpu_time, rs.last_checkpoint_cpu_time);
    }
    send_pending_notices(rs);
    // The pointer is copied first, so the one tested is the one called.
    if (void (*callback)() = rs.timer_callback) callback();
    send_graphics_addresses(rs);
    return true;
}

namespace {

[[noreturn]] void park_for_good() {
    RUNTIME_STATE& rs = runtime_state();
    // park_timer_thread_for_exit waits for this flag, so it must be set before the endless wait.
    // The loop is needed because pause returns after a handled signal.
    rs.timer_parked = true;
    // The thread is never joined; it waits here until the process is gone.
    for (;;) pause();
}

}  // namespace

void* timer_handler(void*) {
    RUNTIME_STATE& rs = runtime_state();
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // With the signal blocked here, the interval timer's alarm is delivered to a thread that
    // accepts it.
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    for (;;) {
        if (rs.exiting) park_for_good();
        kavro_sleep(0.1);
        // Tested again because the exit may have begun during the sleep, and no tick may start
        // after that.
        if (rs.exiting) park_for_good();
        if (!timer_tick()) break;
    }
    // Tells park_timer_thread_for_exit that there is no thread left to wait for.
    rs.timer_thread_running = false;
    return nullptr;
}

void park_timer_thread_for_exit() {
    RUNTIME_STATE& rs = runtime_state();
    // On the timer thread itself the wait could only run out, since that thread cannot park while
    // it waits.
    if (!rs.timer_thread_running || pthread_equal(pthread_self(), rs.timer_thread)) return;
    rs.exiting = true;
    const double give_up = monotonic_seconds() + 1.0;
    while (!rs.timer_parked && rs.timer_thread_running && monotonic_seconds() < give_up) kavro_sleep(0.01);
}

namespace {

void run_worker_tick() {
    RUNTIME_STATE& rs = runtime_state();
    refresh_process_usage();
    // An alarm that arrives during an exit must not start a second one.
    if (rs.exit_started) return;
    if (rs.exit_requested) kavro_exit(rs.exit_status);
    if (!rs.options.enforce_control_messages) return;
    while (kavro_status.suspended) {
        // A worker inside a critical section is let go; the next alarm looks at the suspension
        // again.
        if (rs.critical_section_depth > 0) return;
        kavro_sleep(1.0);
        // The timer may hand over a quit, an abort or a lost client while
        // the job is suspended; this handler is the only place to act on it.
        if (rs.exit_requested) kavro_exit(rs.exit_status);
    }
}

}  // namespace

void worker_tick(int) {
    // A signal handler: whatever the worker was doing when the alarm came
    // must find errno as it left it.
    const int saved_errno = errno;
    run_worker_tick();
    errno = saved_errno;
}
