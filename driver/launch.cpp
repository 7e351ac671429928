#include "driver/launch.h"

#include <cstdio>

#include "client_runtime/app_init_data.h"
#include "driver/guest_handover.h"
#include "driver/job_actions.h"
#include "driver/launch_failure.h"
#include "driver/state_file.h"
#include "machine/wrapper_prefix.h"
#include "support/clock.h"
#include "vbox/vbox_machine.h"

namespace {

void report_vm_process(const VBOX_MACHINE& vm, const DRIVER_STATE& state, JOB_ACTIONS& actions) {
    actions.report_app_status_aux(state.current_cpu_time, state.last_checkpoint_time, state.fraction_done,
                                  vm.vm_pid, state.bytes_sent, state.bytes_received);
}

void show_text(const char* text) {
    if (text) fprintf(stderr, "%s\n%s", WRAPPER_PREFIX().text, text);
}

}  // namespace

void end_failed_launch(const LAUNCH_FAILURE& failure, VBOX_MACHINE& vm, DRIVER_STATE& state,
                       JOB_ACTIONS& actions) {
    if (failure.is_final) {
        if (failure.clean_up) actions.cleanup();
        write_checkpoint(state.elapsed_time, state.current_cpu_time, vm);
        show_text(failure.text);
        if (failure.dump_logs) actions.dump_hypervisor_logs(true);
        actions.finish(failure.code);
        return;
    }
    if (vm.vm_pid) report_vm_process(vm, state, actions);
    kavro_sleep(5);
    show_text(failure.text);
    actions.temporary_exit(86400, failure.reason, false);
}

bool wait_until_online(VBOX_MACHINE& vm, JOB_ACTIONS& actions) {
    double deadline = now_seconds() + 300;
    do {
        actions.poll(false);
        if (vm.online && !vm.restoring) break;
        kavro_sleep(1);
    } while (now_seconds() <= deadline);

    actions.lower_vm_process_priority();
    actions.poll(true);

    if (now_seconds() >= deadline) {
        WRAPPER_PREFIX prefix;
        fprintf(stderr,
                "%s NOTE: VM failed to enter an online state within the timeout period.\n"
                "%s   This might be a temporary problem and so this job will be rescheduled for another time.\n",
                prefix.text, prefix.text);
        actions.reset_vm_process_priority();
        actions.poweroff();
        actions.temporary_exit(86400, "VM Hypervisor failed to enter an online state in a timely fashion.", false);
        return false;
    }
    return true;
}

bool launch_machine(VBOX_MACHINE& vm, const APP_INIT_DATA& aid, DRIVER_STATE& state, JOB_ACTIONS& actions) {
    int retval = actions.run(state.current_cpu_time > 0);
    if (retval) {
        // The last poll came before the start; the start's own error is only
        // in the VM log now, and the classifiers read vm_log.
        actions.refresh_vm_log();
        end_failed_launch(classify_launch_failure(retval, vm), vm, state, actions);
        return false;
    }

    fprintf(stderr, "%s Reporting VM Process ID to KAVRO.\n", WRAPPER_PREFIX().text);
    report_vm_process(vm, state, actions);

    if (!wait_until_online(vm, actions)) return false;

    set_floppy_image(aid, vm, actions);
    set_web_graphics_url(vm, actions);
    set_remote_desktop_info(vm, actions);
    write_checkpoint(state.elapsed_time, state.current_cpu_time, vm);
    actions.set_reread_app_info(true);
    return true;
}
