// The program's command line.
#pragma once

#include <string>
#include <vector>

#include "driver/driver_state.h"

// What the command line asks for. Any argument that is not an option is ignored.
struct COMMAND_LINE {
    double trickle_period = 0;      // "--trickle <seconds>"
    double requested_threads = 0;   // "--nthreads <count>"
    int disk_image_index = 0;       // "--vmimage <index>"
    bool register_only = false;     // "--register_only"
    // Set by a project's app version; they hold over the job file.
    std::string hypervisor;         // "--hypervisor virtualbox|qemu"
    std::string acceleration;       // "--acceleration auto|kvm|tcg" (QEMU)
    // For a person at a terminal; each of these runs no job.
    bool show_help = false;         // "--help"
    bool show_version = false;      // "--version"
    bool check_job = false;         // "--check-job [FILE]"
    std::string job_file_to_check = "vbox_job.xml";
    // Values that were ignored, one log line each without the prefix (logged
    // once standard error goes to the slot).
    std::vector<std::string> ignored;
    // The arguments that are neither options nor an option's value, in order
    // (a run ignores them; a person at a terminal is told, see
    // ignored_arguments_notice).
    std::vector<std::string> unknown_arguments;
};

// The program's version, as "--version" prints it and the start-up line writes it.
extern const char* const GUESTPILOT_VERSION;

// The text "--help" prints.
std::string usage_text();

// Scans argv[1..argc-1]. Each pass compares the current argument with the four
// options in turn; an option that takes a value steps onto the next argument and
// reads it, and the later comparisons of that pass look at the value (so
// "--trickle --register_only" reads 0 as the period and also sets
// register_only). A value option given as the last argument reads nothing.
// "--check-job" takes the next argument as the file to check unless it starts
// with "-"; failing that, the first argument that is no option and no value
// and does not start with "-" (so "--check-job --hypervisor qemu FILE" checks
// FILE); without one the slot's vbox_job.xml is checked.
// A "--nthreads" that is not a positive number within int is ignored (as if
// absent); a negative (or "nan") "--trickle" means no trickle-ups. Both leave
// a line in `ignored`.
COMMAND_LINE parse_command_line(int argc, const char* const* argv);

// Copies the options into the driver state (register_only goes to the machine).
void apply_command_line(const COMMAND_LINE& options, DRIVER_STATE& state, bool& register_only);

// Writes the lines of `ignored` with the wrapper's prefix.
void log_ignored_options(const COMMAND_LINE& options);

// The one line for a person who started a standalone run from a terminal
// with arguments that are not options: which were ignored and where help is.
// "" when there are none. Control characters are shown as "?", and a long
// list is cut.
std::string ignored_arguments_notice(const std::vector<std::string>& unknown_arguments);

// Whether that line is shown: only to a person, that is when standard input
// is a terminal and no client started the run; a client's run keeps ignoring
// unknown arguments without a word.
bool tell_of_ignored_arguments(bool input_is_terminal, bool standalone);
