#include "driver/driver_phases.h"

#include <cstdio>

#include "client_runtime/app_init_data.h"
#include "client_runtime/runtime_options.h"
#include "client_runtime/runtime_startup.h"
#include "driver/checkpoint_offset.h"
#include "driver/command_line.h"
#include "driver/driver_state.h"
#include "driver/launch.h"
#include "driver/live_job_actions.h"
#include "driver/monitor_loop.h"
#include "driver/preparation.h"
#include "driver/startup_checks.h"
#include "machine/wrapper_prefix.h"
#include "support/clock.h"
#include "vbox/vbox_machine.h"

int start_client_runtime() {
    RUNTIME_OPTIONS options = RUNTIME_OPTIONS();
    options.holds_slot_lock = 1;
    options.watch_client = 1;
    options.accept_control_messages = 1;
    return kavro_init_options(options);
}

int run_guestpilot(int argc, const char* const* argv) {
    VBOX_MACHINE vm;
    APP_INIT_DATA aid;
    DRIVER_STATE state;

    bool register_only = false;
    apply_command_line(parse_command_line(argc, argv), state, register_only);
    vm.register_only = register_only;

    int retval = start_client_runtime();
    if (retval) {
        fprintf(stderr, "%s kavro_init_options() failed (%d)\n", WRAPPER_PREFIX().text, retval);
    }
    kavro_get_init_data(aid);

    fprintf(stderr, "%s guestpilot (%d.%d.%d): starting\n", WRAPPER_PREFIX().text, 7, 5, 26103);

    state.random_checkpoint_offset = draw_checkpoint_offset(checkpoint_offset_seed("vm_image.vdi", now_seconds()));
    fprintf(stderr, "%s Feature: Checkpoint interval offset (%d seconds)\n", WRAPPER_PREFIX().text,
            static_cast<int>(state.random_checkpoint_offset));
    if (state.trickle_period > 0) {
        fprintf(stderr, "%s Feature: Enabling trickle-ups (Interval: %f)\n", WRAPPER_PREFIX().text,
                state.trickle_period);
    }

    LIVE_JOB_ACTIONS actions(vm);
    if (!run_startup_checks(vm, aid, actions)) return 0;
    if (!prepare_machine(vm, aid, state, actions)) return 0;
    if (!launch_machine(vm, aid, state, actions)) return 0;
    run_monitor_loop(vm, aid, state, actions);
    return 0;
}
