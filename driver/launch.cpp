#include "driver/launch.h"

#include <cstdio>

#include "driver/driver_job.h"
#include "driver/guest_handover.h"
#include "driver/launch_failure.h"
#include "driver/monitor_loop.h"
#include "driver/startup_stop.h"
#include "driver/state_file.h"
#include "machine/machine_codes.h"
#include "machine/wrapper_prefix.h"
#include "support/clock.h"

namespace {

void report_vm_process(DRIVER_JOB& job) {
    const DRIVER_STATE& state = job.state;
    job.client.report_app_status_aux(state.current_cpu_time, state.last_checkpoint_time, state.fraction_done,
                                     job.machine.status().process_id, state.bytes_sent, state.bytes_received);
}

// The state file counted time that no snapshot holds (the machine or its
// snapshot was lost): the guest starts from its beginning, so the job's
// elapsed time and progress do too. CPU time already spent stays counted.
void start_time_afresh(DRIVER_STATE& state) {
    fprintf(stderr,
            "%s WARNING: The state file holds %.0f s of elapsed time, but the VM had no snapshot to restore; "
            "the job starts again from 0.\n",
            WRAPPER_PREFIX().text, state.elapsed_time);
    state.elapsed_time = 0;
    state.checkpoint_base_elapsed = 0;
    state.last_status_report_time = 0;
    state.last_trickle_time = 0;
    state.fraction_done = 0;
}

void show_text(const char* text) {
    // Null text prints nothing, not even the prefix. The text is passed as an argument, so a
    // percent sign in it is not read as a format.
    if (text) fprintf(stderr, "%s\n%s", WRAPPER_PREFIX().text, text);
}

// While launch waits on a long step (a disk image conversion): the client
// hears from the job each time, and a quit, an abort, a lost client or a
// stop signal stops the step.
bool keep_client_informed(DRIVER_JOB& job) {
    const DRIVER_STATE& state = job.state;
    job.client.report_app_status(state.current_cpu_time, state.last_checkpoint_time, state.fraction_done);
    const CLIENT_FLAGS flags = job.client.client_flags();
    return !flags.client_lost && !flags.quit_requested && !flags.abort_requested && !job.client.stop_signal();
}

// The launch was stopped for the client: nothing runs, so an abort only
// cleans up, and a quit leaves everything for the restart.
void leave_stopped_launch(DRIVER_JOB& job) {
    if (job.client.client_flags().abort_requested) {
        record_job_end(job, 194);
        job.machine.clean_up();
        job.client.finish(194);
        return;
    }
    job.client.temporary_exit(86400, nullptr, false);
}

}  // namespace

void end_failed_launch(const LAUNCH_FAILURE& failure, DRIVER_JOB& job) {
    // The clean-up comes before the checkpoint, so the saved status is the one left after it;
    // finish comes last, once everything is written.
    if (failure.is_final) {
        if (failure.clean_up) job.machine.clean_up();
        write_checkpoint(job.state.elapsed_time, job.state.current_cpu_time, job.machine.status());
        show_text(failure.text);
        if (failure.dump_logs) job.machine.dump_hypervisor_logs(true);
        job.client.finish(failure.code);
        return;
    }
    // Zero means that no process is known, so there is nothing to report.
    if (job.machine.status().process_id) report_vm_process(job);
    kavro_sleep(5);
    show_text(failure.text);
    job.client.temporary_exit(86400, failure.reason, false);
}

bool wait_until_online(DRIVER_JOB& job) {
    MACHINE& machine = job.machine;
    double deadline = monotonic_seconds() + 300;
    do {
        machine.poll(false);
        MACHINE_STATUS now = machine.status();
        // Told to stop while the machine comes up: off at once, not after the wait.
        if (leave_if_stopped_after_start(job)) return false;
        if (now.online && !now.restoring) break;
        // A service that does not answer would keep the wait to its end.
        if (now.not_answering) {
            leave_unanswering_hypervisor(job);
            return false;
        }
        if (now.hypervisor_failed) {
            leave_failed_hypervisor(job);
            return false;
        }
        kavro_sleep(1);
    } while (monotonic_seconds() <= deadline);

    machine.lower_process_priority();
    machine.poll(true);

    if (monotonic_seconds() >= deadline) {
        WRAPPER_PREFIX prefix;
        fprintf(stderr,
                "%s NOTE: VM failed to enter an online state within the timeout period.\n"
                "%s   This might be a temporary problem and so this job will be rescheduled for another time.\n",
                prefix.text, prefix.text);
        machine.reset_process_priority();
        machine.power_off();
        job.client.temporary_exit(86400, "VM Hypervisor failed to enter an online state in a timely fashion.",
                                  false);
        return false;
    }
    return true;
}

bool launch_machine(DRIVER_JOB& job) {
    if (leave_if_stopped_before_start(job)) return false;
    const bool restore = job.state.current_cpu_time > 0;
    job.machine.set_launch_watch([&job] { return keep_client_informed(job); });
    int retval = job.machine.launch(restore);
    job.machine.set_launch_watch(nullptr);
    if (retval == MACHINE_LAUNCH_STOPPED) {
        // Made or registered, not started: the next start carries on with it.
        leave_stopped_launch(job);
        return false;
    }
    if (retval) {
        // The last poll came before the start; the start's own error is only
        // in the machine's logs now, which the failure facts read.
        job.machine.refresh_logs();
        end_failed_launch(classify_launch_failure(retval, job.machine), job);
        return false;
    }

    if (restore && job.machine.status().checkpoint_missing) start_time_afresh(job.state);

    fprintf(stderr, "%s Reporting VM Process ID to KAVRO.\n", WRAPPER_PREFIX().text);
    report_vm_process(job);

    if (!wait_until_online(job)) return false;

    set_floppy_image(job);
    MACHINE_STATUS now = job.machine.status();
    set_web_graphics_url(job.config.pf_guest_port, now, job.client);
    set_remote_desktop_info(now, job.client);
    if (int saved = write_checkpoint(job.state.elapsed_time, job.state.current_cpu_time, now)) {
        log_state_not_saved(saved);
        job.machine.reset_process_priority();
        job.machine.power_off();
        job.client.temporary_exit(86400, STATE_NOT_SAVED_REASON, false);
        return false;
    }
    job.client.set_reread_app_info(true);
    return true;
}
