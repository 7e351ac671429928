/*
 * Holds the runtime's shared state and the lock that the worker's side takes on it. The first call
 * of runtime_state creates the one instance, and later calls return the same object.
 */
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
    // Blocked before locking: a tick arriving between the two steps would otherwise run with the
    // mutex held.
    pthread_sigmask(SIG_BLOCK, &alarm, &saved_mask_);
    mutex_.lock();
}

WORKER_SIDE_LOCK::~WORKER_SIDE_LOCK() { unlock(); }

void WORKER_SIDE_LOCK::unlock() {
    if (!locked_) return;
    // Cleared first, so the destructor does nothing after an early unlock.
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

