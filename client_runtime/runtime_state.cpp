#include "client_runtime/runtime_state.h"

#include <new>

#include "client_runtime/app_init_data.h"
#include "client_runtime/client_status.h"
#include "support/bounded_string.h"

CLIENT_STATUS kavro_status;

int kavro_get_status(CLIENT_STATUS* status) {
    *status = kavro_status;
    return 0;
}

WORKER_SIDE_LOCK::WORKER_SIDE_LOCK(std::mutex& mutex) : mutex_(mutex), locked_(true) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &saved_mask_);
    mutex_.lock();
}

WORKER_SIDE_LOCK::~WORKER_SIDE_LOCK() { unlock(); }

void WORKER_SIDE_LOCK::unlock() {
    if (!locked_) return;
    locked_ = false;
    mutex_.unlock();
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

RUNTIME_STATE& runtime_state() {
    // Deliberately leaked: see the header.
    static RUNTIME_STATE* state = new RUNTIME_STATE;
    return *state;
}

void publish_init_data_to_timer() {
    RUNTIME_STATE& rs = runtime_state();
    rs.client_pid = kavro_app_init_data.client_pid;
    rs.fraction_done_start = kavro_app_init_data.fraction_done_start;
    rs.fraction_done_end = kavro_app_init_data.fraction_done_end;
}

void reset_runtime_state_for_tests() {
    RUNTIME_STATE& rs = runtime_state();
    rs.options = RUNTIME_OPTIONS{};
    rs.channels = nullptr;
    rs.timer_thread_running = false;
    rs.supervised_child = 0;
    rs.exiting = false;
    rs.timer_parked = false;
    rs.standalone = false;
    rs.finish_requested = false;
    rs.timer_stopped = false;
    rs.client_pid = 0;
    rs.fraction_done_start = 0;
    rs.fraction_done_end = 1;
    rs.tick_count = 0;
    rs.running_ticks = 0;
    rs.heartbeat_deadline = 0;
    rs.critical_section_depth = 0;
    rs.suspend_pending = false;
    rs.checkpoint_countdown = 0;
    rs.time_to_checkpoint = false;
    rs.min_checkpoint_period = 0;
    rs.fraction_done = -1;
    rs.base_cpu_time = 0;
    rs.last_cpu_time = 0;
    rs.last_checkpoint_cpu_time = 0;
    rs.process_cpu_time = 0;
    rs.bytes_sent = 0;
    rs.bytes_received = 0;
    rs.status_channel_claimed = false;
    rs.want_network = false;
    rs.network_available = true;
    rs.web_graphics_url[0] = '\0';
    rs.remote_desktop_addr[0] = '\0';
    rs.web_graphics_url_pending = false;
    rs.remote_desktop_addr_pending = false;
    rs.timer_callback = nullptr;
    rs.exit_requested = false;
    rs.exit_status = 0;
    rs.exit_started = false;
    rs.trickle_up_pending = false;
    rs.upload_request_pending = false;
    rs.trickle_down_watch = false;
    rs.have_trickle_down = true;
    {
        std::lock_guard<std::mutex> guard(rs.upload_status_lock);
        rs.upload_statuses.clear();
    }
    kavro_status = CLIENT_STATUS();
}
