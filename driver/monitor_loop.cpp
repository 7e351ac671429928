#include "driver/monitor_loop.h"

#include <sys/wait.h>

#include <climits>
#include <cmath>
#include <cstdio>

#include "client_runtime/app_init_data.h"
#include "driver/driver_job.h"
#include "driver/side_channels.h"
#include "driver/state_file.h"
#include "driver/throttles.h"
#include "driver/trickle_queue.h"
#include "machine/machine_codes.h"
#include "machine/wrapper_prefix.h"
#include "support/clock.h"
#include "support/file_util.h"
#include "support/numbers.h"

namespace {

const int DAY = 86400;
const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";

// The machine has gone off line: find out why and end the job accordingly.
void leave_stopped_machine(DRIVER_JOB& job) {
    MACHINE& machine = job.machine;
    if (machine.failure_facts().host_out_of_memory) {
        WRAPPER_PREFIX prefix;
        fprintf(stderr,
                "%s NOTE: %s has failed to allocate enough memory to continue.\n"
                "%s   This might be a temporary problem and so this job will be rescheduled for another time.\n",
                prefix.text, machine.hypervisor_name().c_str(), prefix.text);
        machine.reset_process_priority();
        machine.power_off();
        job.client.temporary_exit(DAY, "VM Hypervisor was unable to allocate enough memory.", false);
        return;
    }
    bool crashed = machine.status().crashed;
    // A zero duration never counts as premature: such jobs end when the guest stops.
    const bool premature = crashed || job.config.job_duration > job.state.elapsed_time;
    if (!premature) hand_over_last_trickle_ups(job.config, machine.shared_folder_path(), job.state, job.client);
    record_job_end(job, premature ? 194 : 0);
    machine.clean_up();
    if (premature) {
        fprintf(stderr, "%s VM Premature Shutdown Detected.\n", WRAPPER_PREFIX().text);
        machine.dump_hypervisor_logs(true);
        // The machine process's own status may be known only once the
        // clean-up has ended it; the recorded end then says it too.
        int wait_status = 0;
        machine.get_exit_status(wait_status);
        int status = exit_status_from_wait_status(wait_status);
        if (status) record_job_end(job, status);
        job.client.finish(status ? status : 194);
        return;
    }
    fprintf(stderr, "%s Virtual machine exited.\n", WRAPPER_PREFIX().text);
    machine.dump_hypervisor_logs(false);
    job.client.finish(0);
}

// A pause or resume that the hypervisor refuses because another session holds
// the machine cannot be retried from here; reschedule the job.
bool give_up_on_session_lock(DRIVER_JOB& job, int retval, const char* what) {
    if (!retval || !job.machine.is_session_lock_error(retval)) return false;
    fprintf(stderr, "%s ERROR: VM task failed to %s, rescheduling task for a later time.\n",
            WRAPPER_PREFIX().text, what);
    job.machine.power_off();
    job.client.temporary_exit(DAY, UNMANAGEABLE, false);
    return true;
}

void write_status_report(const MACHINE_CONFIG& config, const APP_INIT_DATA& aid, const DRIVER_STATE& state) {
    if (config.job_duration) {
        fprintf(stderr, "%s Status Report: Job Duration: '%f'\n", WRAPPER_PREFIX().text, config.job_duration);
    }
    if (state.elapsed_time) {
        fprintf(stderr, "%s Status Report: Elapsed Time: '%f'\n", WRAPPER_PREFIX().text, state.elapsed_time);
    }
    fprintf(stderr, "%s Status Report: CPU Time: '%f'\n", WRAPPER_PREFIX().text, state.current_cpu_time);
    if (aid.global_preferences.daily_xfer_limit_mb) {
        fprintf(stderr, "%s Status Report: Network Bytes Sent (Total): '%f'\n", WRAPPER_PREFIX().text,
                state.bytes_sent);
        fprintf(stderr, "%s Status Report: Network Bytes Received (Total): '%f'\n", WRAPPER_PREFIX().text,
                state.bytes_received);
    }
}

// The runtime is asked only once the job's own interval is due: a "yes" opens
// its critical section, which must always be closed by a completed checkpoint
// (or end with the process), or the lost-client check stays off for good.
bool take_checkpoint_if_due(DRIVER_JOB& job) {
    DRIVER_STATE& state = job.state;
    double due = job.config.minimum_checkpoint_interval + state.checkpoint_base_elapsed + state.random_checkpoint_offset;
    if (state.elapsed_time < due) return false;
    if (!job.client.time_to_checkpoint()) return false;
    if (state.random_checkpoint_offset > 0) state.random_checkpoint_offset = 0;
    bool deferred = false;
    int retval = job.machine.take_checkpoint(state.elapsed_time, deferred);
    if (deferred) {
        // The machine said why; the next pass asks again.
        job.client.checkpoint_deferred();
        return false;
    }
    if (retval) {
        fprintf(stderr, "%s ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)\n",
                WRAPPER_PREFIX().text, retval);
        job.machine.power_off();
        job.client.temporary_exit(DAY, UNMANAGEABLE, false);
        return true;
    }
    state.last_checkpoint_time = state.elapsed_time;
    state.checkpoint_base_elapsed = state.elapsed_time;
    if (int saved = write_checkpoint(state.elapsed_time, state.current_cpu_time, job.machine.status())) {
        // Going on would run time that no restart can account for; the old
        // state file and the new snapshot still give a consistent restart.
        log_state_not_saved(saved);
        job.machine.power_off();
        job.client.temporary_exit(DAY, STATE_NOT_SAVED_REASON, false);
        return true;
    }
    // A quit or an abort that came in meanwhile takes its regular path in the
    // next pass; completing never ends the process (client_link.h).
    job.client.checkpoint_completed();
    return false;
}
void apply_preference_change(DRIVER_JOB& job) {
    APP_INIT_DATA& aid = job.aid;
    job.client.set_reread_app_info(false);
    fprintf(stderr, "%s Preference change detected\n", WRAPPER_PREFIX().text);
    int retval = job.client.reread_init_data(aid);
    if (retval) {
        // The last good preferences stay in force (applied again below).
        fprintf(stderr, "%s can't re-read init_data.xml (%d); keeping the preferences read before\n",
                WRAPPER_PREFIX().text, retval);
    }
    set_throttles(aid.global_preferences, job.machine);
    fprintf(stderr, "%s Checkpoint Interval is now %d seconds.\n", WRAPPER_PREFIX().text,
            clamp_to_int(aid.checkpoint_period));
}

void write_output_marker() {
    FILE* f = kavro_fopen("output", "w");
    if (!f) return;
    fputs("Work Unit completed!\n", f);
    fclose(f);
}

// Steps of a pass that run only while the client lets the job run. Returns
// true when the job ended.
bool run_unsuspended_steps(DRIVER_JOB& job, const CLIENT_FLAGS& flags) {
    const MACHINE_CONFIG& config = job.config;
    DRIVER_STATE& state = job.state;
    if (job.machine.status().suspended) {
        if (give_up_on_session_lock(job, job.machine.resume(), "resume")) return true;
    }

    if (state.loop_count % 10 == 0) {
        state.current_cpu_time = job.machine.cpu_time() + state.starting_cpu_time;
        check_trickle_triggers(config, job.machine.shared_folder_path(), state, job.client);
        if (!config.completion_trigger_file.empty() && check_completion_trigger(job)) return true;
    }

    if (config.job_duration) {
        state.fraction_done = state.elapsed_time / config.job_duration;
    } else if (!config.fraction_done_filename.empty()) {
        read_fraction_done(state.fraction_done, config, state.progress_file);
    }
    if (state.fraction_done > 1) state.fraction_done = 1;

    job.client.report_app_status(state.current_cpu_time, state.last_checkpoint_time, state.fraction_done);

    if (state.elapsed_time - state.last_status_report_time >= 6000) {
        state.last_status_report_time = state.elapsed_time;
        write_status_report(config, job.aid, state);
    }

    if (take_checkpoint_if_due(job)) return true;

    if (state.trickle_period) check_trickle_period(state, job.client);
    // Trickle-ups that waited for the client to collect the previous one.
    hand_over_trickle_ups(state, job.client);

    if (flags.reread_app_info) apply_preference_change(job);

    if (config.job_duration && state.elapsed_time > config.job_duration) {
        hand_over_last_trickle_ups(config, job.machine.shared_folder_path(), state, job.client);
        // The results marker first: a restart that finds the end recorded
        // only completes the clean-up.
        if (config.enable_cern_dataformat) write_output_marker();
        record_job_end(job, 0);
        job.machine.clean_up();
        job.client.finish(0);
        return true;
    }
    return false;
}

void follow_network_requests(DRIVER_JOB& job, const CLIENT_FLAGS& flags) {
    if (!job.config.enable_network) return;
    bool network_suspended = job.machine.status().network_suspended;
    if (flags.suspend_network && !network_suspended) {
        job.machine.set_network_access(false);
    } else if (!flags.suspend_network && network_suspended) {
        job.machine.set_network_access(true);
    }
}

void poll_network_counters(DRIVER_JOB& job) {
    DRIVER_STATE& state = job.state;
    if (!job.aid.global_preferences.daily_xfer_limit_mb || !job.config.enable_network ||
        job.machine.status().suspended)
        return;
    if (--state.network_poll_countdown > 0) return;
    state.network_poll_countdown = 600;
    double bytes = 0;
    if (job.machine.get_network_bytes_sent(bytes) == 0 && bytes != state.bytes_sent) {
        state.bytes_sent = bytes;
        state.report_pending = true;
    }
    bytes = 0;
    if (job.machine.get_network_bytes_received(bytes) == 0 && bytes != state.bytes_received) {
        state.bytes_received = bytes;
        state.report_pending = true;
    }
}

}  // namespace

void leave_unanswering_hypervisor(DRIVER_JOB& job) {
    // Every command would hang as the state queries did: stop here and let
    // the client start the job again later (the machine is powered off as
    // far as the hypervisor still lets it be, within the command's deadline).
    const std::string hypervisor = job.machine.hypervisor_name();
    fprintf(stderr, "%s ERROR: %s did not answer %d state queries in a row, rescheduling task for a later time.\n",
            WRAPPER_PREFIX().text, hypervisor.c_str(), MACHINE_STATUS::UNANSWERED_POLL_LIMIT);
    job.machine.reset_process_priority();
    job.machine.power_off();
    const std::string reason = hypervisor + " stopped answering, restarting later.";
    job.client.temporary_exit(DAY, reason.c_str(), false);
}

void leave_failed_hypervisor(DRIVER_JOB& job) {
    const std::string hypervisor = job.machine.hypervisor_name();
    const MACHINE_STATUS status = job.machine.status();
    fprintf(stderr,
            "%s ERROR: The machine stopped without its guest powering it off (%s): a fault of %s or of the host; "
            "rescheduling task for a later time.\n",
            WRAPPER_PREFIX().text, status.hypervisor_failure.c_str(), hypervisor.c_str());
    job.machine.dump_hypervisor_logs(true);
    job.machine.reset_process_priority();
    job.machine.power_off();
    const std::string reason = hypervisor + " failed while the job ran, restarting later.";
    job.client.temporary_exit(DAY, reason.c_str(), false);
}

double pass_duration(double pass_start, double now) {
    double t = now - pass_start;
    if (t < 0 || t > 60) t = 0;
    return t;
}

double pace_pass(double pass_start) {
    double t = pass_duration(pass_start, monotonic_seconds());
    double rest = 1 - t;
    if (rest > 0) {
        kavro_sleep(rest);
        return 1;
    }
    return t;
}

int exit_status_from_wait_status(int wait_status) {
    if (wait_status == 0) return 0;
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 0;
}

PASS_RESULT monitor_pass(DRIVER_JOB& job) {
    MACHINE& machine = job.machine;
    CLIENT_LINK& client = job.client;
    DRIVER_STATE& state = job.state;
    double pass_start = monotonic_seconds();
    state.loop_count++;

    machine.poll(true);
    CLIENT_FLAGS flags = client.client_flags();

    if (flags.client_lost || flags.quit_requested) {
        machine.reset_process_priority();
        machine.power_off();
        client.temporary_exit(DAY, nullptr, false);
        return PASS_ENDED;
    }
    if (flags.abort_requested) {
        machine.reset_process_priority();
        record_job_end(job, 194);
        machine.clean_up();
        machine.dump_hypervisor_logs(true);
        client.finish(194);
        return PASS_ENDED;
    }
    if (machine.status().not_answering) {
        leave_unanswering_hypervisor(job);
        return PASS_ENDED;
    }
    if (machine.status().hypervisor_failed) {
        leave_failed_hypervisor(job);
        return PASS_ENDED;
    }
    if (!machine.status().online) {
        leave_stopped_machine(job);
        return PASS_ENDED;
    }
    if (machine.failure_facts().guest_out_of_memory) {
        fprintf(stderr, "%s ERROR: VM reports there is not enough memory to finish the task.\n",
                WRAPPER_PREFIX().text);
        machine.reset_process_priority();
        machine.dump_hypervisor_logs(true);
        machine.power_off();
        client.finish(205);
        return PASS_ENDED;
    }

    if (flags.suspended) {
        if (!machine.status().suspended && give_up_on_session_lock(job, machine.pause(), "pause")) return PASS_ENDED;
    } else if (run_unsuspended_steps(job, flags)) {
        return PASS_ENDED;
    }

    follow_network_requests(job, flags);
    poll_network_counters(job);

    if (state.report_pending) {
        int retval = client.report_app_status_aux(state.elapsed_time, state.last_checkpoint_time,
                                                  state.fraction_done, machine.status().process_id,
                                                  state.bytes_sent, state.bytes_received);
        if (retval == 0) state.report_pending = false;
    }

    // Guest echoes and the driver's own lines grow stderr.txt all the time.
    client.cycle_logs();

    double counted = pace_pass(pass_start);
    if (!client.client_flags().suspended && !machine.status().suspended) state.elapsed_time += counted;
    return PASS_CONTINUE;
}

void run_monitor_loop(DRIVER_JOB& job) {
    while (monitor_pass(job) == PASS_CONTINUE) {
    }
}
