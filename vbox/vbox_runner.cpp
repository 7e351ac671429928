/*
 * Turns a VBoxManage command into a result code, with retries, deadlines and records. The public
 * run functions all lead to run_with_retries, which adds the tool's name and calls vbm_popen once
 * per attempt. That call splits the line, picks a deadline from the sub-command, starts the tool
 * and reads the result from the printed text. A kill is also noted in the thread's last_signal,
 * because ERR_FOPEN alone does not tell a killed tool from one that never started; it must be read
 * before the same thread runs the next command.
 */
#include "vbox/vbox_runner.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/clock.h"
#include "support/error_codes.h"
#include "support/file_util.h"
#include "vbox/vbox_command_line.h"
#include "machine/wrapper_prefix.h"
#include "vbox/vbox_spawn.h"
#include "vbox/vbox_tool_environment.h"

extern char** environ;

namespace {

// The closing space matters, since the arguments are appended directly. sub_command has to skip
// each word used here, or every prefixed command would be classed by the prefix.
const char TOOL_PREFIX[] = "VBoxManage -q ";
// Counts repetitions, not runs: the first attempt comes on top, which makes 6.
const int MAX_RETRIES = 5;

// Appends text to a slot file, opened and closed per record; a file that
// cannot be opened is skipped silently. kavro_fopen opens close-on-exec, so
// the descriptor does not leak into the tool or the VM it starts.
void append_to_file(const char* name, const std::string& text) {
    FILE* f = kavro_fopen(name, "a");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// One per thread, so commands run in parallel do not overwrite each other's signal. vbm_popen sets
// it to 0 at its start, so a value never outlives the next run.
thread_local int last_signal = 0;

// The sub-command: the first word after the tool's name and its options.
std::string sub_command(const std::string& arguments) {
    // For `VBoxManage -q snapshot "vm" take a` two words are skipped and "snapshot" is returned.
    // Words are cut at spaces without regard to quotes, which is enough as long as the sub-command
    // stands before the first quoted value. Empty or blank text gives "".
    size_t at = 0;
    for (;;) {
        size_t begin = arguments.find_first_not_of(' ', at);
        if (begin == std::string::npos) return "";
        size_t end = arguments.find(' ', begin);
        std::string word = arguments.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        at = end == std::string::npos ? arguments.size() : end;
        if (word == "VBoxManage" || word == "-q" || word == "--nologo") continue;
        return word;
    }
}

// Reads field `index` of the comma-separated list. With "2,5,10" and index 1, `begin` moves behind
// the first comma and 5 is read; with just "2" there is no such comma and the fallback stays.
double deadline_from_environment(size_t index, double fallback) {
    const char* text = getenv("GUESTPILOT_VBOXMANAGE_DEADLINES");
    if (!text) return fallback;
    std::string values = text;
    size_t begin = 0;
    for (size_t i = 0; i < index; ++i) {
        begin = values.find(',', begin);
        if (begin == std::string::npos) return fallback;
        ++begin;
    }
    char* end = nullptr;
    double value = strtod(values.c_str() + begin, &end);
    // An empty field or a word gives no number, so strtod does not advance. `!(value > 0)` is
    // written this way round to refuse NaN as well, for which every comparison is false; infinity
    // falls to the upper limit.
    if (end == values.c_str() + begin || !(value > 0) || value > fallback) return fallback;
    return value;
}

}  // namespace

// A sub-command in neither list, and an empty line, count as CONTROL. A new command that writes
// whole disks must be added to the slow list, or it is killed after 300 seconds by default.
VBM_COMMAND_CLASS vbm_command_class(const std::string& arguments) {
    std::string word = sub_command(arguments);
    for (const char* query : {"showvminfo", "list", "showhdinfo", "showmediuminfo", "debugvm", "--version",
                              "-v", "-V", "getextradata", "guestproperty", "metrics"}) {
        if (word == query) return VBM_COMMAND_CLASS::QUERY;
    }
    for (const char* slow : {"snapshot", "unregistervm", "closemedium", "clonemedium", "clonehd", "clonevm",
                             "discardstate"}) {
        if (word == slow) return VBM_COMMAND_CLASS::LONG;
    }
    return VBM_COMMAND_CLASS::CONTROL;
}

double vbm_deadline_seconds(VBM_COMMAND_CLASS command_class) {
    switch (command_class) {
        case VBM_COMMAND_CLASS::QUERY: return deadline_from_environment(0, VBM_QUERY_DEADLINE_SECONDS);
        case VBM_COMMAND_CLASS::CONTROL: return deadline_from_environment(1, VBM_CONTROL_DEADLINE_SECONDS);
        case VBM_COMMAND_CLASS::LONG: return deadline_from_environment(2, VBM_LONG_DEADLINE_SECONDS);
    }
    // Reached only with a value outside the enumeration.
    return VBM_CONTROL_DEADLINE_SECONDS;
}

int vbm_last_signal() { return last_signal; }

int vbm_result_from_output(const std::string& output) {
    int result = 0;
    size_t group = output.find("(0x");
    if (group != std::string::npos) {
        // Starts behind the parenthesis but keeps the "0x", which strtoull accepts in base 16.
        // "(0x80bb0007)" becomes 0x80bb0007, as a signed int -2135228409. Without a closing
        // parenthesis the rest of the text is taken, and the conversion stops at the first
        // character that is no hex digit.
        size_t start = group + 1;
        size_t end = output.find(')', start);
        std::string code = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Read as "%x" would (an optional 0x), kept to the low 32 bits.
        char* end_of_number = nullptr;
        unsigned long long value = strtoull(code.c_str(), &end_of_number, 16);
        if (end_of_number != code.c_str()) result = static_cast<int>(static_cast<uint32_t>(value));
    }
    // Comes last so that it wins over a code found above.
    if (contains(output, "RPC_S_SERVER_UNAVAILABLE")) result = VBOX_RESULT_RPC_SERVER_UNAVAILABLE;
    return result;
}

// The checks run in a fixed order: time-out, signal, failure to start, and only then the printed
// text. The text of a killed tool may hold no error code and would otherwise read as success.
int vbm_popen(const std::string& command, std::string& output) {
    output.clear();
    last_signal = 0;
    std::vector<std::string> args;
    int error = 0;
    if (!split_vbox_command_line(command, args) || args.empty()) {
        // A line that cannot be split, or is empty, starts no process and is reported on the same
        // path as a failed start.
        error = EINVAL;
    } else {
        int wait_status = 0;
        bool timed_out = false;
        double deadline = vbm_deadline_seconds(vbm_command_class(command));
        // The tool's exit status is not used: its printed result code decides.
        error = spawn_and_capture(args, vbox_tool_environment(environ), output, wait_status, deadline,
                                  timed_out);
        if (error == 0 && timed_out) {
            // Returning here keeps the time-out's own code; further down the kill would be seen as
            // a signal and become ERR_FOPEN.
            last_signal = SIGKILL;
            char prefix[256];
            fprintf(stderr, "%s vbm_popen: VBoxManage did not finish within %.0f seconds; it was killed\n",
                    vbox_msg_prefix(prefix, sizeof prefix), deadline);
            return VBOX_RESULT_TIMED_OUT;
        }
        // But a tool killed by a signal did not finish its command, whatever
        // it printed before: that is a failure, never a success.
        if (error == 0 && WIFSIGNALED(wait_status)) {
            last_signal = WTERMSIG(wait_status);
            char prefix[256];
            fprintf(stderr, "%s vbm_popen: VBoxManage was killed by signal %d\n",
                    vbox_msg_prefix(prefix, sizeof prefix), WTERMSIG(wait_status));
            return ERR_FOPEN;
        }
    }
    if (error != 0) {
        char prefix[256];
        fprintf(stderr, "%s vbm_popen popen failed! errno = %d\n", vbox_msg_prefix(prefix, sizeof prefix), error);
        return ERR_FOPEN;
    }
    return vbm_result_from_output(output);
}

void vbm_replay(const std::string& command) {
    append_to_file("vbox_replay.txt", command + "\n");
}

// The record is put together first and appended in one piece. `result` is written in signed
// decimal, so a locked session shows as -2135228409.
void vbm_trace(const std::string& command, const std::string& output, int result) {
    vbm_replay(command);
    char prefix[256];
    vbox_msg_prefix(prefix, sizeof prefix);
    std::string record;
    record.reserve(command.size() + output.size() + 64);
    record += prefix;
    record += "\nCommand: ";
    record += command;
    record += "\nExit Code: ";
    record += std::to_string(result);
    record += "\nOutput:\n";
    record += output;
    record += "\n";
    append_to_file("vbox_trace.txt", record);
}

namespace {

// Declared ahead because the public functions below call it before its definition.
int run_with_retries(std::string& command, std::string& output, const char* item, VBM_OPTIONS options,
                     const std::function<bool()>* took_effect);

}  // namespace

// Takes the command by value: the prefix is then added to a copy, and callers can pass a temporary
// string.
int vbm_run_step(std::string command, const char* item, VBM_OPTIONS options) {
    std::string output;
    return vbm_run(command, output, item, options);
}

int vbm_run_step_once(std::string command, const char* item, VBM_OPTIONS options,
                      const std::function<bool()>& took_effect) {
    std::string output;
    return run_with_retries(command, output, item, options, &took_effect);
}

// The null pointer means there is no way to ask whether a change was made, so failures are judged
// by their code alone.
int vbm_run(std::string& command, std::string& output, const char* item, VBM_OPTIONS options) {
    return run_with_retries(command, output, item, options, nullptr);
}

namespace {

int run_with_retries(std::string& command, std::string& output, const char* item, VBM_OPTIONS options,
                     const std::function<bool()>* took_effect) {
    const bool print_error = (options & VBM_PRINT_ERROR) != 0;
    const bool retry_failures = (options & VBM_RETRY_FAILURES) != 0;
    const bool trace = (options & VBM_UNTRACED) == 0;
    // Changes the caller's string, once and before the loop. A caller that runs the same string
    // again must set it anew, or the prefix would stand there twice.
    command = TOOL_PREFIX + command;
    int retries = 0;
    double delay = 1.0;
    std::string notes;
    int result = 0;
    bool unanswered = false;  // an attempt ran past its deadline or was killed
    for (;;) {
        result = vbm_popen(command, output);
        if (trace) vbm_trace(command, output, result);
        if (result == 0) break;
        // Stays set for the later attempts. If run 1 times out and the check says no, but
        // VirtualBox finishes the work afterwards, run 2 may answer "already exists"; the check is
        // then asked again and the step counts as done.
        if (result == VBOX_RESULT_TIMED_OUT || last_signal != 0) unanswered = true;
        // A command that did its work but answered too late: its repetition
        // would fail ("already exists") where the work is done.
        if (took_effect && unanswered && (*took_effect)()) {
            char prefix[256];
            fprintf(stderr, "%s NOTE: %s did not answer in time, but VirtualBox carried it out; going on.\n",
                    vbox_msg_prefix(prefix, sizeof prefix), item ? item : "a command");
            result = 0;
            break;
        }

        if (result == VBOX_RESULT_SESSION_LOCKED) {
            // The note is added for the first locked attempt only, so six of them leave one copy.
            if (!contains(notes, "Another VirtualBox management")) {
                notes += "Another VirtualBox management application has locked the session for\n";
                notes += "this VM. KAVRO cannot properly monitor this VM\n";
                notes += "and so this job will be aborted.\n\n";
            }
            // The first pause stays at 1 second, then they grow: 1, 2, 4, 8, 16. `delay` is never
            // set back, so another kind of failure following later waits as long as the last
            // pause.
            if (retries > 0) delay *= 2;
        }
        if (result == VBOX_RESULT_SERVICE_UNREACHABLE) {
            if (!contains(notes, "Unable to communicate with VirtualBox")) {
                notes += "Unable to communicate with VirtualBox.  VirtualBox may need to\n";
                notes += "be reinstalled.\n\n";
            }
            if (retries > 0) delay *= 2;
        }
        bool always_retried = result == VBOX_RESULT_SESSION_LOCKED || result == VBOX_RESULT_SERVICE_UNREACHABLE;
        if (!retry_failures && !always_retried) break;
        if (retries >= MAX_RETRIES) break;
        ++retries;
        kavro_sleep(delay);
    }
    if (result != 0 && print_error) {
        // Appended after the attempts were traced, so the notes reach the caller and the report
        // but not vbox_trace.txt.
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        char prefix[256];
        fprintf(stderr, "%s Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n",
                vbox_msg_prefix(prefix, sizeof prefix), item ? item : "", result,
                command.c_str(), output.c_str());
    }
    return result;
}

}  // namespace
