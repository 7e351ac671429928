/*
 * Takes one process from its arguments to the end of its job. Options that only print or check
 * something are answered first; otherwise a machine is chosen, a DRIVER_JOB is built around it,
 * and that one object passes through the startup checks, preparation, launch and the monitor loop.
 * Messages that arise before the runtime is started are held back and written to the log
 * afterwards.
 */
#include "driver/driver_phases.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client_runtime/app_init_data.h"
#include "client_runtime/runtime_options.h"
#include "client_runtime/runtime_startup.h"
#include "driver/checkpoint_offset.h"
#include "driver/job_check.h"
#include "driver/command_line.h"
#include "driver/driver_job.h"
#include "driver/job_file.h"
#include "driver/launch.h"
#include "driver/live_client_link.h"
#include "driver/machine_choice.h"
#include "driver/monitor_loop.h"
#include "driver/preparation.h"
#include "driver/startup_checks.h"
#include "driver/stop_signals.h"
#include "driver/terminal_notice.h"
#include "machine/wrapper_prefix.h"
#include "support/clock.h"
#include "support/file_util.h"

int start_client_runtime() {
    // The parentheses matter: for a plain struct they set the fields not named below to zero
    // instead of leaving them indeterminate.
    RUNTIME_OPTIONS options = RUNTIME_OPTIONS();
    options.holds_slot_lock = 1;
    options.watch_client = 1;
    options.accept_control_messages = 1;
    return kavro_init_options(options);
}

int run_guestpilot(int argc, const char* const* argv) {
    COMMAND_LINE options = parse_command_line(argc, argv);
    // When several of these options are given, help goes before version and version before the job
    // check. All three return before the signal handlers are installed and the runtime is started.
    if (options.show_help) {
        fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (options.show_version) {
        printf("guestpilot %s\n", GUESTPILOT_VERSION);
        return 0;
    }
    if (options.check_job) return check_job_file(options.job_file_to_check, options.hypervisor, options.acceleration);

    // The machine is chosen before anything else, so every phase talks to the one that runs the job.
    std::vector<std::string> choice_notes;
    // The notes are collected, not printed, because the log is not set up yet; they are written
    // after the "starting" line.
    const MACHINE_CHOICE choice =
        choose_machine(options.hypervisor, read_job_hypervisor(), options.acceleration, choice_notes);
    std::unique_ptr<MACHINE> machine = make_machine(choice);
    LIVE_CLIENT_LINK client;
    // DRIVER_JOB holds only references to the machine and the client. Both are declared before it,
    // so they are destroyed after it.
    std::unique_ptr<DRIVER_JOB> job(new DRIVER_JOB(*machine, client));
    DRIVER_STATE& state = job->state;

    bool register_only = false;
    apply_command_line(options, state, register_only);
    job->config.register_only = register_only;

    install_stop_signal_handlers();
    // Comes before the runtime is started, since the log then takes over standard error and a
    // person is reached through tell_terminal.
    keep_terminal();
    int retval = start_client_runtime();
    if (retval) {
        fprintf(stderr, "%s kavro_init_options() failed (%d)\n", WRAPPER_PREFIX().text, retval);
    }
    kavro_get_init_data(job->aid);
    // A person at a terminal who mistyped an option learns it before the job
    // runs; a client's run ignores unknown arguments without a word.
    if (tell_of_ignored_arguments(isatty(STDIN_FILENO) == 1, kavro_is_standalone())) {
        const std::string notice = ignored_arguments_notice(options.unknown_arguments);
        // The notice goes to one place only: the kept terminal if there is one, otherwise the log.
        if (!notice.empty() && has_terminal()) tell_terminal(notice);
        if (!notice.empty() && !has_terminal()) fprintf(stderr, "%s NOTE: %s\n", WRAPPER_PREFIX().text, notice.c_str());
    }
    if (kavro_is_standalone() && has_terminal()) {
        char cwd[4096];
        std::string where = getcwd(cwd, sizeof(cwd)) ? std::string(cwd) + "/stderr.txt" : "stderr.txt";
        // A file that exists although the run is standalone was found but not accepted, so the two
        // cases get different words.
        const char* why = kavro_file_exists("init_data.xml") ? "init_data.xml could not be used" : "no init_data.xml here";
        tell_terminal(std::string(why) + ": running the job standalone; the log goes to " + where);
    } else {
        release_terminal();
    }

    fprintf(stderr, "%s guestpilot (%s): starting\n", WRAPPER_PREFIX().text, GUESTPILOT_VERSION);
    for (const std::string& note : choice_notes) fprintf(stderr, "%s NOTE: %s\n", WRAPPER_PREFIX().text, note.c_str());
    if (!choice.source.empty()) {
        fprintf(stderr, "%s Hypervisor: %s (chosen by %s)\n", WRAPPER_PREFIX().text,
                machine->hypervisor_name().c_str(), choice.source.c_str());
    }
    if (choice.hypervisor == "qemu")
        fprintf(stderr, "%s Acceleration asked for: %s\n", WRAPPER_PREFIX().text, choice.acceleration.c_str());
    log_ignored_options(options);

    // Drawn once, before any phase runs, so the offset stays the same for the whole run: 0 to 599
    // seconds.
    state.random_checkpoint_offset = draw_checkpoint_offset(checkpoint_offset_seed("vm_image.vdi", now_seconds()));
    fprintf(stderr, "%s Feature: Checkpoint interval offset (%d seconds)\n", WRAPPER_PREFIX().text,
            static_cast<int>(state.random_checkpoint_offset));
    if (state.trickle_period > 0) {
        fprintf(stderr, "%s Feature: Enabling trickle-ups (Interval: %f)\n", WRAPPER_PREFIX().text,
                state.trickle_period);
    }

    // A phase that gives false ends the run before the next one starts. The 0 is not the job's
    // result: the live client's finish and temporary_exit end the process from inside a phase.
    if (!run_startup_checks(*job)) return 0;
    if (!prepare_machine(*job)) return 0;
    if (!launch_machine(*job)) return 0;
    run_monitor_loop(*job);
    return 0;
}
