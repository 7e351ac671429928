/*
 * Polls the client's stop signal before and after the machine's start, and lets the launch poll it
 * through a callback.
 */
#include "driver/startup_stop.h"

#include "driver/driver_job.h"

namespace {
const int DAY = 86400;
}

bool leave_if_stopped_before_start(DRIVER_JOB& job) {
    if (!job.client.stop_signal()) return false;
    job.client.temporary_exit(DAY, nullptr, false);
    return true;
}

bool leave_if_stopped_after_start(DRIVER_JOB& job) {
    if (!job.client.stop_signal()) return false;
    job.machine.power_off();
    job.client.temporary_exit(DAY, nullptr, false);
    return true;
}

void let_launch_ask_for_stops(DRIVER_JOB& job) {
    CLIENT_LINK& client = job.client;
    // The callback holds a reference, so the client must outlive it.
    job.config.stop_requested = [&client] { return client.stop_signal() != 0; };
}
