/*
 * Turns the argument array into a COMMAND_LINE and builds the texts that go with it: the help, the
 * log lines and the notice of unknown arguments. Parsing prints nothing. Unusable values become
 * lines in `ignored` and unrecognised words are gathered in unknown_arguments, so the caller can
 * report both once it knows where its output goes. A bad value never stops the scan; the field
 * falls back to the value it has when the option is absent.
 */
#include "driver/command_line.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/wrapper_prefix.h"

namespace {

// A thread count the machine can be given: a finite number above 0 whose
// rounded-up value fits an int. Anything else counts as not given.
double thread_count_or_zero(const char* text, std::vector<std::string>& ignored) {
    // strtod leaves `end` at the first character it did not use. An empty text (end == text) and a
    // tail, as in "4x", therefore both fail, while "1.5" passes.
    char* end = nullptr;
    double value = strtod(text, &end);
    bool number = end != text && *end == '\0';
    // The range test uses the rounded-up value, but the fraction itself is returned: 0.5 stays
    // 0.5, 2147483647 passes and 2147483648 does not.
    if (number && std::isfinite(value) && value > 0 && std::ceil(value) <= static_cast<double>(INT_MAX)) {
        return value;
    }
    ignored.push_back(std::string("--nthreads '") + text +
                      "' is not a usable thread count; ignored, the count is chosen as without it");
    return 0;
}

// Seconds between periodic trickle-ups; a negative or non-numeric value means none.
double trickle_period_or_zero(const char* text, std::vector<std::string>& ignored) {
    // atof gives 0 when the text has no leading number, so a word in place of the period switches
    // trickle-ups off without a line in `ignored`.
    double value = atof(text);
    if (std::isnan(value) || value < 0) {
        ignored.push_back(std::string("--trickle '") + text + "' is not a period; trickle-ups off");
        return 0;
    }
    return value;
}

}  // namespace

// The project version CMake gives the build.
const char* const GUESTPILOT_VERSION = GUESTPILOT_PROJECT_VERSION;

// A test looks for each option both here and in docs/man/guestpilot.1, so a new option goes into
// both texts and into that test's list.
std::string usage_text() {
    return "usage: guestpilot [--trickle SECONDS] [--nthreads N] [--vmimage N] [--register_only]\n"
           "                  [--hypervisor virtualbox|qemu] [--acceleration auto|kvm|tcg]\n"
           "       guestpilot --check-job [--hypervisor NAME] [--acceleration M] [FILE]\n"
           "       guestpilot --help | --version\n"
           "\n"
           "Runs one job of the KAVRO platform in a virtual machine. The client starts it in the\n"
           "job's slot directory, which holds vbox_job.xml, init_data.xml and the disk image; the\n"
           "log goes to stderr.txt there. Without init_data.xml it runs standalone, by hand.\n"
           "\n"
           "  --trickle SECONDS  send a trickle-up with the run time every SECONDS of run time\n"
           "  --nthreads N       give the machine N virtual CPUs (rounded up)\n"
           "  --vmimage N        use the disk image vm_image_N.vdi (under a client)\n"
           "  --register_only    create or register the machine, then remove it again and end\n"
           "                     with -108 (this deletes the disk image, as every end of a job)\n"
           "  --hypervisor NAME  run the machine under virtualbox or qemu, whatever the job file says\n"
           "  --acceleration M   under QEMU: auto (KVM where it works, else TCG), kvm or tcg\n"
           "  --check-job [FILE] read a job file (default vbox_job.xml) as a job would, print the\n"
           "                     options in effect and every warning with its line, check the\n"
           "                     chosen hypervisor's tools on this host; writes nothing, runs no job\n"
           "  --help             print this text\n"
           "  --version          print the version\n"
           "\n"
           "Exit status of --check-job: 0 the job file is usable, 1 the job would end at once\n"
           "(the reason is printed), 2 the file is usable but this host lacks what the job needs.\n"
           "See guestpilot(1) for the slot files, the exit statuses of a job and the environment.\n";
}

COMMAND_LINE parse_command_line(int argc, const char* const* argv) {
    COMMAND_LINE options;
    // Which arguments were options or their values; the rest are unknown.
    std::vector<bool> used(argc > 0 ? static_cast<size_t>(argc) : 0, false);
    // Needed because job_file_to_check already holds a default: its content cannot tell whether a
    // file was named.
    bool job_file_given = false;
    for (int i = 1; i < argc; i++) {
        // The same-pass comparisons are deliberate: an option whose value is
        // another option's name is read both ways, as users' scripts expect.
        if (!strcmp(argv[i], "--trickle")) {
            used[i] = true;
            // Leaves the whole scan, which loses nothing, since this is the last argument.
            if (i + 1 >= argc) break;
            // The increment moves the loop's own index, so the comparisons further down see the
            // value. The order of the blocks therefore matters: "--trickle --nthreads 4" gives 4
            // threads, but in "--nthreads --trickle 5" the comparison with "--trickle" is already
            // past, and "5" ends up unknown.
            options.trickle_period = trickle_period_or_zero(argv[++i], options.ignored);
            used[i] = true;
        }
        if (!strcmp(argv[i], "--nthreads")) {
            used[i] = true;
            if (i + 1 >= argc) break;
            options.requested_threads = thread_count_or_zero(argv[++i], options.ignored);
            used[i] = true;
        }
        if (!strcmp(argv[i], "--vmimage")) {
            used[i] = true;
            if (i + 1 >= argc) break;
            // A text without a number gives 0, the same index as without the option.
            options.disk_image_index = atoi(argv[++i]);
            used[i] = true;
        }
        if (!strcmp(argv[i], "--hypervisor")) {
            used[i] = true;
            if (i + 1 >= argc) break;
            // Stored without a check against the known names; run_guestpilot hands it to
            // choose_machine or check_job_file.
            options.hypervisor = argv[++i];
            used[i] = true;
        }
        if (!strcmp(argv[i], "--acceleration")) {
            used[i] = true;
            if (i + 1 >= argc) break;
            options.acceleration = argv[++i];
            used[i] = true;
        }
        if (!strcmp(argv[i], "--register_only")) {
            options.register_only = true;
            used[i] = true;
        }
        if (!strcmp(argv[i], "--help")) options.show_help = used[i] = true;
        if (!strcmp(argv[i], "--version")) options.show_version = used[i] = true;
        if (!strcmp(argv[i], "--check-job")) {
            options.check_job = used[i] = true;
            // A next argument that starts with "-" is left for the following pass, where it is
            // read as an option in its own right.
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                options.job_file_to_check = argv[++i];
                used[i] = job_file_given = true;
            }
        }
    }
    // Starts at 1, so the program's name is never reported as unknown.
    for (int i = 1; i < argc; i++) {
        if (!used[i]) options.unknown_arguments.push_back(argv[i]);
    }
    if (options.check_job && !job_file_given) {
        // "--check-job --hypervisor qemu FILE": the file came after other options.
        for (auto at = options.unknown_arguments.begin(); at != options.unknown_arguments.end(); ++at) {
            if (at->empty() || (*at)[0] == '-') continue;
            options.job_file_to_check = *at;
            // The name is copied out before the erase destroys it, and the loop must end here
            // because erase invalidates `at`. Removing it also keeps the checked file out of the
            // unknown arguments.
            options.unknown_arguments.erase(at);
            break;
        }
    }
    return options;
}

// The hypervisor and acceleration are not copied: they are used earlier, when the machine is
// chosen.
void apply_command_line(const COMMAND_LINE& options, DRIVER_STATE& state, bool& register_only) {
    state.trickle_period = options.trickle_period;
    state.requested_threads = options.requested_threads;
    state.disk_image_index = options.disk_image_index;
    register_only = options.register_only;
}

void log_ignored_options(const COMMAND_LINE& options) {
    for (const std::string& line : options.ignored) {
        fprintf(stderr, "%s NOTE: %s\n", WRAPPER_PREFIX().text, line.c_str());
    }
}

std::string ignored_arguments_notice(const std::vector<std::string>& unknown_arguments) {
    if (unknown_arguments.empty()) return "";
    // Bounded, and nothing the terminal would act on (escape sequences).
    const size_t MAX_SHOWN = 200;
    std::string shown;
    for (const std::string& argument : unknown_arguments) {
        // Tested before an argument is added, so the text can pass the limit by one argument: from
        // at most 200 characters, a space, two quotes, 200 characters and "..." make 406, and the
        // closing " ..." makes 410.
        if (shown.size() > MAX_SHOWN) {
            shown += " ...";
            break;
        }
        if (!shown.empty()) shown += " ";
        shown += "'";
        for (char c : argument.substr(0, MAX_SHOWN)) {
            // Plain char may be signed; without the conversion the bytes of a UTF-8 letter would
            // be negative, compare below 0x20 and turn into "?".
            unsigned char u = static_cast<unsigned char>(c);
            shown += u < 0x20 || u == 0x7f ? '?' : c;
        }
        if (argument.size() > MAX_SHOWN) shown += "...";
        shown += "'";
    }
    // Counts the arguments given, not those shown, so a shortened list still reads as plural.
    const bool one = unknown_arguments.size() == 1;
    return "ignoring " + shown + (one ? " (not an option)" : " (not options)") +
           "; guestpilot --help lists the options";
}

bool tell_of_ignored_arguments(bool input_is_terminal, bool standalone) { return input_is_terminal && standalone; }
