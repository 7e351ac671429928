#include "driver/launch.h"

#include <cstdio>

#include "driver/driver_job.h"
#include "driver/guest_handover.h"
#include "driver/launch_failure.h"
#include "driver/monitor_loop.h"
#include "driver/state_file.h"
#include "machine/wrapper_prefix.h"
#include "support/clock.h"

namespace {

void report_vm_process(DRIVER_JOB& job) {
    const DRIVER_STATE& state = job.state;
    job.client.report_app_status_aux(state.current_cpu_time, state.last_checkpoint_time, state.fraction_done,
                                     job.machine.status().process_id, state.bytes_sent, state.bytes_received);
}

void show_text(const char* text) {
    if (text) fprintf(stderr, "%s\n%s", WRAPPER_PREFIX().text, text);
}

}  // namespace

void end_failed_launch(const LAUNCH_FAILURE& failure, DRIVER_JOB& job) {
    if (failure.is_final) {
        if (failure.clean_up) job.machine.clean_up();
        write_checkpoint(job.state.elapsed_time, job.state.current_cpu_time, job.machine.status());
        show_text(failure.text);
        if (failure.dump_logs) job.machine.dump_hypervisor_logs(true);
        job.client.finish(failure.code);
        return;
    }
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
    int retval = job.machine.launch(job.state.current_cpu_time > 0);
    if (retval) {
        // The last poll came before the start; the start's own error is only
        // in the machine's logs now, which the failure facts read.
        job.machine.refresh_logs();
        end_failed_launch(classify_launch_failure(retval, job.machine), job);
        return false;
    }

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
