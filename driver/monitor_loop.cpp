#include "driver/monitor_loop.h"

#include <sys/wait.h>

#include <climits>
#include <cmath>
#include <cstdio>

#include "client_runtime/app_init_data.h"
#include "driver/job_actions.h"
#include "driver/side_channels.h"
#include "driver/state_file.h"
#include "driver/throttles.h"
#include "machine/wrapper_prefix.h"
#include "support/clock.h"
#include "support/file_util.h"
#include "vbox/vbox_machine.h"

namespace {

const int DAY = 86400;
const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";

// The machine has gone off line: find out why and end the job accordingly.
void leave_stopped_machine(VBOX_MACHINE& vm, DRIVER_STATE& state, JOB_ACTIONS& actions) {
    if (vm.is_host_out_of_memory()) {
        WRAPPER_PREFIX prefix;
        fprintf(stderr,
                "%s NOTE: VirtualBox has failed to allocate enough memory to continue.\n"
                "%s   This might be a temporary problem and so this job will be rescheduled for another time.\n",
                prefix.text, prefix.text);
        actions.reset_vm_process_priority();
        actions.poweroff();
        actions.temporary_exit(DAY, "VM Hypervisor was unable to allocate enough memory.", false);
        return;
    }
    bool crashed = vm.crashed;
    actions.cleanup();
    // A zero duration never counts as premature: such jobs end when the guest stops.
    if (crashed || vm.job_duration > state.elapsed_time) {
        fprintf(stderr, "%s VM Premature Shutdown Detected.\n", WRAPPER_PREFIX().text);
        actions.dump_hypervisor_logs(true);
        int wait_status = 0;
        actions.get_vm_exit_code(wait_status);
        int status = exit_status_from_wait_status(wait_status);
        actions.finish(status ? status : 194);
        return;
    }
    fprintf(stderr, "%s Virtual machine exited.\n", WRAPPER_PREFIX().text);
    actions.dump_hypervisor_logs(false);
    actions.finish(0);
}

// A pause or resume that VirtualBox refuses because another session holds the
// machine cannot be retried from here; reschedule the job.
bool give_up_on_session_lock(VBOX_MACHINE& vm, int retval, const char* what, JOB_ACTIONS& actions) {
    if (!retval || !vm.is_session_lock_error(retval)) return false;
    fprintf(stderr, "%s ERROR: VM task failed to %s, rescheduling task for a later time.\n",
            WRAPPER_PREFIX().text, what);
    actions.poweroff();
    actions.temporary_exit(DAY, UNMANAGEABLE, false);
    return true;
}

void write_status_report(const VBOX_MACHINE& vm, const APP_INIT_DATA& aid, const DRIVER_STATE& state) {
    if (vm.job_duration) {
        fprintf(stderr, "%s Status Report: Job Duration: '%f'\n", WRAPPER_PREFIX().text, vm.job_duration);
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
bool take_checkpoint_if_due(VBOX_MACHINE& vm, DRIVER_STATE& state, JOB_ACTIONS& actions) {
    double due = vm.minimum_checkpoint_interval + state.last_checkpoint_time + state.random_checkpoint_offset;
    if (state.elapsed_time < due) return false;
    if (!actions.time_to_checkpoint()) return false;
    if (state.random_checkpoint_offset > 0) state.random_checkpoint_offset = 0;
    int retval = actions.create_snapshot(state.elapsed_time);
    if (retval) {
        fprintf(stderr, "%s ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)\n",
                WRAPPER_PREFIX().text, retval);
        actions.poweroff();
        actions.temporary_exit(DAY, UNMANAGEABLE, false);
        return true;
    }
    state.last_checkpoint_time = state.elapsed_time;
    write_checkpoint(state.elapsed_time, state.current_cpu_time, vm);
    // Completing the checkpoint would end the process at once on a quit or an
    // abort that came in meanwhile, leaving the machine running; the next pass
    // takes the regular quit or abort path instead.
    CLIENT_FLAGS flags = actions.client_flags();
    if (!flags.quit_requested && !flags.abort_requested) actions.checkpoint_completed();
    return false;
}

// The init data's checkpoint period in whole seconds, for the log. The value
// comes from the client's file: "nan" or one beyond the int range must not
// reach the conversion, whose result would be undefined.
int whole_seconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    if (seconds >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (seconds <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(seconds);
}

void apply_preference_change(APP_INIT_DATA& aid, JOB_ACTIONS& actions) {
    actions.set_reread_app_info(false);
    fprintf(stderr, "%s Preference change detected\n", WRAPPER_PREFIX().text);
    actions.reread_init_data(aid);
    set_throttles(aid.global_preferences, actions);
    fprintf(stderr, "%s Checkpoint Interval is now %d seconds.\n", WRAPPER_PREFIX().text,
            whole_seconds(aid.checkpoint_period));
}

void write_output_marker() {
    FILE* f = kavro_fopen("output", "w");
    if (!f) return;
    fputs("Work Unit completed!\n", f);
    fclose(f);
}

// Steps of a pass that run only while the client lets the job run. Returns
// true when the job ended.
bool run_unsuspended_steps(VBOX_MACHINE& vm, APP_INIT_DATA& aid, DRIVER_STATE& state, JOB_ACTIONS& actions,
                           const CLIENT_FLAGS& flags) {
    if (vm.suspended) {
        if (give_up_on_session_lock(vm, actions.resume(), "resume", actions)) return true;
    }

    if (state.loop_count % 10 == 0) {
        state.current_cpu_time = actions.get_vm_cpu_time() + state.starting_cpu_time;
        check_trickle_triggers(vm, actions);
        if (!vm.completion_trigger_file.empty() && check_completion_trigger(vm, state, actions)) return true;
    }

    if (vm.job_duration) {
        state.fraction_done = state.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done(state.fraction_done, vm);
    }
    if (state.fraction_done > 1) state.fraction_done = 1;

    actions.report_app_status(state.current_cpu_time, state.last_checkpoint_time, state.fraction_done);

    if (state.elapsed_time - state.last_status_report_time >= 6000) {
        state.last_status_report_time = state.elapsed_time;
        write_status_report(vm, aid, state);
    }

    if (take_checkpoint_if_due(vm, state, actions)) return true;

    if (state.trickle_period) check_trickle_period(state, actions);

    if (flags.reread_app_info) apply_preference_change(aid, actions);

    if (vm.job_duration && state.elapsed_time > vm.job_duration) {
        actions.cleanup();
        if (vm.enable_cern_dataformat) write_output_marker();
        actions.finish(0);
        return true;
    }
    return false;
}

void follow_network_requests(VBOX_MACHINE& vm, const CLIENT_FLAGS& flags, JOB_ACTIONS& actions) {
    if (!vm.enable_network) return;
    if (flags.suspend_network && !vm.network_suspended) {
        actions.set_network_access(false);
    } else if (!flags.suspend_network && vm.network_suspended) {
        actions.set_network_access(true);
    }
}

void poll_network_counters(VBOX_MACHINE& vm, const APP_INIT_DATA& aid, DRIVER_STATE& state,
                           JOB_ACTIONS& actions) {
    if (!aid.global_preferences.daily_xfer_limit_mb || !vm.enable_network || vm.suspended) return;
    if (--state.network_poll_countdown > 0) return;
    state.network_poll_countdown = 600;
    double bytes = 0;
    if (actions.get_vm_network_bytes_sent(bytes) == 0 && bytes != state.bytes_sent) {
        state.bytes_sent = bytes;
        state.report_pending = true;
    }
    bytes = 0;
    if (actions.get_vm_network_bytes_received(bytes) == 0 && bytes != state.bytes_received) {
        state.bytes_received = bytes;
        state.report_pending = true;
    }
}

}  // namespace

double pass_duration(double pass_start, double now) {
    double t = now - pass_start;
    if (t < 0 || t > 60) t = 0;
    return t;
}

double pace_pass(double pass_start) {
    double t = pass_duration(pass_start, now_seconds());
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

PASS_RESULT monitor_pass(VBOX_MACHINE& vm, APP_INIT_DATA& aid, DRIVER_STATE& state, JOB_ACTIONS& actions) {
    double pass_start = now_seconds();
    state.loop_count++;

    actions.poll(true);
    CLIENT_FLAGS flags = actions.client_flags();

    if (flags.client_lost || flags.quit_requested) {
        actions.reset_vm_process_priority();
        actions.poweroff();
        actions.temporary_exit(DAY, nullptr, false);
        return PASS_ENDED;
    }
    if (flags.abort_requested) {
        actions.reset_vm_process_priority();
        actions.cleanup();
        actions.dump_hypervisor_logs(true);
        actions.finish(194);
        return PASS_ENDED;
    }
    if (!vm.online) {
        leave_stopped_machine(vm, state, actions);
        return PASS_ENDED;
    }
    if (vm.is_guest_out_of_memory()) {
        fprintf(stderr, "%s ERROR: VM reports there is not enough memory to finish the task.\n",
                WRAPPER_PREFIX().text);
        actions.reset_vm_process_priority();
        actions.dump_hypervisor_logs(true);
        actions.poweroff();
        actions.finish(205);
        return PASS_ENDED;
    }

    if (flags.suspended) {
        if (!vm.suspended && give_up_on_session_lock(vm, actions.pause(), "pause", actions)) return PASS_ENDED;
    } else if (run_unsuspended_steps(vm, aid, state, actions, flags)) {
        return PASS_ENDED;
    }

    follow_network_requests(vm, flags, actions);
    poll_network_counters(vm, aid, state, actions);

    if (state.report_pending) {
        int retval = actions.report_app_status_aux(state.elapsed_time, state.last_checkpoint_time,
                                                   state.fraction_done, vm.vm_pid, state.bytes_sent,
                                                   state.bytes_received);
        if (retval == 0) state.report_pending = false;
    }

    double counted = pace_pass(pass_start);
    if (!actions.client_flags().suspended && !vm.suspended) state.elapsed_time += counted;
    return PASS_CONTINUE;
}

void run_monitor_loop(VBOX_MACHINE& vm, APP_INIT_DATA& aid, DRIVER_STATE& state, JOB_ACTIONS& actions) {
    while (monitor_pass(vm, aid, state, actions) == PASS_CONTINUE) {
    }
}
