/*
 * Runs one VBoxManage command line from start to exit status. The global options are stripped
 * first, then a short registry session counts any delay the script orders, and a second session
 * carries the real work: a scripted failure if one matches, otherwise the handler found in the
 * command table. Both sessions share the INVOCATION, whose session pointer must be set before
 * anything touches the registry. After the command come the service log, the registry save and,
 * last, the call log, which therefore records the final status and all the text printed. A guest
 * process start branches off before any of this.
 */
#include "testbed/vboxmanage/dispatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/guest_process.h"
#include "testbed/vboxmanage/invocation.h"
#include "testbed/vboxmanage/text_util.h"

namespace standin {

namespace {

// Ties a command word to its handler; the handler's return value becomes the exit status of the
// process.
struct COMMAND {
    const char* name;
    int (*handler)(INVOCATION&);
};

// The names are distinct, so the order of entries does not matter. Two names may share a handler,
// as showhdinfo and showmediuminfo do.
const COMMAND kCommands[] = {
    {"list", command_list},
    {"showvminfo", command_showvminfo},
    {"showhdinfo", command_showhdinfo},
    {"showmediuminfo", command_showhdinfo},
    {"debugvm", command_debugvm},
    {"createvm", command_createvm},
    {"registervm", command_registervm},
    {"unregistervm", command_unregistervm},
    {"modifyvm", command_modifyvm},
    {"setextradata", command_setextradata},
    {"getextradata", command_getextradata},
    {"storagectl", command_storagectl},
    {"storageattach", command_storageattach},
    {"closemedium", command_closemedium},
    {"bandwidthctl", command_bandwidthctl},
    {"sharedfolder", command_sharedfolder},
    {"startvm", command_startvm},
    {"controlvm", command_controlvm},
    {"snapshot", command_snapshot},
};

std::string own_executable(const char* argv0) {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink does not terminate the buffer, so the string is built from the returned length. The
    // fallback below serves only when /proc gives no answer.
    if (n > 0) return std::string(path, static_cast<size_t>(n));
    return absolute_path(argv0);
}

// The failure a script line orders for this command line, printed as
// VirtualBox would print it. Returns true when the command must fail.
bool scripted_failure(INVOCATION& inv) {
    std::string line;
    // Joins the arguments with single spaces. Global options are already gone, so "-q startvm x"
    // is matched as "startvm x".
    for (size_t i = 0; i < inv.args.size(); ++i) line += (i ? " " : "") + inv.args[i];
    for (const SCRIPTED_FAILURE& f : inv.script.failures) {
        if (!glob_match(f.pattern, line)) continue;
        int& used = inv.registry().failure_counts[f.key];
        // A negative count never runs out. With a count of 2, the uses 0 and 1 fail the command;
        // the third call finds used at 2 and moves on, so a later matching entry can still apply.
        if (f.count >= 0 && used >= f.count) continue;
        ++used;
        // Marks the registry as changed so that the new count is saved. It also makes the service
        // log record this command, although it fails.
        inv.touch();
        std::string machine = inv.args.size() > 1 ? inv.args[1] : "";
        // The argument may be a UUID; the messages below then show the machine's name. An argument
        // that matches no machine is printed as given.
        if (MACHINE* m = inv.registry().find_machine(machine)) machine = m->name;
        if (f.rpc_text) {
            inv.error_line("Failed to create the VirtualBox object!");
            inv.error_line("Code RPC_S_SERVER_UNAVAILABLE - The RPC server is unavailable. (extended info not available)");
            inv.error_line("Most likely, the VirtualBox COM server is not running or failed to start.");
        } else if (f.code == CO_E_SERVER_EXEC_FAILURE) {
            inv.error_line("Failed to create the VirtualBox object!");
            inv.error_line("Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info not available)");
            inv.error_line("Most likely, the VirtualBox COM server is not running or failed to start.");
        } else if (f.code == VBOX_E_INVALID_OBJECT_STATE) {
            // Indexing the first argument is valid because the caller rules out an empty list
            // before calling, and a version request puts "--version" in it.
            if (inv.args[0] == "startvm") {
                inv.com_error("The machine '" + machine + "' is already locked by a session (or being locked or unlocked)",
                              f.code, "MachineWrap", "IMachine",
                              "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                              "progress.asOutParam())",
                              727, "VBoxManageMisc.cpp");
            } else {
                inv.com_error("The machine '" + machine + "' is already locked for a session (or being unlocked)", f.code,
                              "MachineWrap", "IMachine", "LockMachine(a->session, LockType_Write)", 462,
                              "VBoxManageModifyVM.cpp");
            }
        } else {
            inv.com_error("The operation '" + inv.args[0] + "' failed", f.code, "MachineWrap", "IMachine", "", 0, "");
        }
        return true;
    }
    return false;
}

// The delay a script line orders for this command line: 0 for none, -1 for
// a hang, else seconds (with `after_work` set when the command answers late
// after doing its work). Counts the use in the registry.
double scripted_delay(INVOCATION& inv, bool* after_work) {
    *after_work = false;
    std::string line;
    for (size_t i = 0; i < inv.args.size(); ++i) line += (i ? " " : "") + inv.args[i];
    for (const SCRIPTED_DELAY& d : inv.script.delays) {
        if (!glob_match(d.pattern, line)) continue;
        // Delays and failures keep their use counts in the same map, told apart only by their
        // keys.
        int& used = inv.registry().failure_counts[d.key];
        if (d.count >= 0 && used >= d.count) continue;
        ++used;
        inv.touch();
        *after_work = d.after_work;
        // Any negative length becomes the single value -1, which the caller tests as a hang. A
        // length of 0 is still counted as a use but waits for nothing.
        return d.seconds < 0 ? -1 : d.seconds;
    }
    return 0;
}

// Sleeps in pieces; a signal (the caller's kill) ends the process anyway.
void wait_seconds(double seconds) {
    double end = wall_seconds() + seconds;
    for (;;) {
        double left = end - wall_seconds();
        if (left <= 0) return;
        // Sleeps at most one second at a time, so 2.5 seconds become about 1, 1 and 0.5. The
        // remainder is worked out anew from the clock each round, so a sleep that ends early does
        // not shorten the total.
        usleep(static_cast<useconds_t>((left > 1 ? 1 : left) * 1e6));
    }
}

// Finds the result code for the call log in the printed text. The RPC message is tested first
// because it shows its code by name, without a hexadecimal group.
std::string printed_code(const std::string& printed) {
    if (contains(printed, "RPC_S_SERVER_UNAVAILABLE")) return "0x800706ba";
    size_t at = printed.find("(0x");
    if (at == std::string::npos) return "0x00000000";
    size_t end = printed.find(')', at);
    // Drops both parentheses: "(0x80080005)" gives "0x80080005". Without a closing one, the rest
    // of the text is taken.
    return printed.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

void append_call_log(const std::string& home, int argc, char** argv, int status, const std::string& printed,
                     const std::vector<std::string>& notes) {
    std::string line;
    for (const std::string& note : notes) line += "# " + note + "\n";
    line += "argv:";
    // Logs the raw arguments from index 1, so global options such as -q appear here although the
    // handlers never see them.
    for (int i = 1; i < argc; ++i) line += " " + quote_argument(argv[i]);
    line += " | exit: " + std::to_string(status) + " | code: " + printed_code(printed) + "\n";
    int fd = open((home + "/vboxmanage-calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // The notes and the entry go out in one write to a file opened for appending, which keeps them
    // together when several invocations log at once. Logging is best effort: an error here does
    // not alter the exit status.
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

// VirtualBox's service log, which the program copies when a job fails: a
// header when it is new, then one line per command that changes something.
void append_service_log(const INVOCATION& inv, bool changed) {
    std::string path = inv.home + "/VBoxSVC.log";
    bool fresh = !file_exists(path);
    // An existing log gets nothing from a command that changed nothing, while a missing one is
    // created with its header even then.
    if (!fresh && !changed) return;
    double now = wall_seconds();
    // The first 11 characters of an ISO timestamp are the date and its separator; up to 15
    // characters of the time are kept.
    std::string stamp = iso_time(now, true).substr(11, 15);
    std::string text;
    if (fresh) {
        int major = 0, minor = 0, release = 0;
        script_version_numbers(inv.script, &major, &minor, &release);
        char first[160];
        snprintf(first, sizeof first, "%s main     VirtualBox XPCOM Server %d.%d.%d linux.amd64 release log\n",
                 stamp.c_str(), major, minor, release);
        text += first;
        text += stamp + " main     Log opened " + iso_time(now, true) + "\n";
        text += stamp + " main     Home directory: '" + inv.home + "'\n";
    }
    if (changed && !inv.args.empty()) {
        std::string what = inv.args[0];
        if (inv.args.size() > 1) what += " " + inv.args[1];
        text += stamp + " SVCHelper " + what + "\n";
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

// Used as a printf format, so it must hold exactly one %s. The text takes about 120 characters and
// the version at most 31, which fits the caller's 256-byte buffer.
const char kLogo[] =
    "Oracle VM VirtualBox Command Line Management Interface Version %s\n"
    "(C) 2005-2023 Oracle Corporation\n"
    "All rights reserved.\n\n";

}  // namespace

int vboxmanage_main(int argc, char** argv) {
    // Must come before any session is opened: the guest outlives the command that starts it and
    // has its own argument layout, which the option loop below would misread.
    if (argc >= 2 && strcmp(argv[1], kGuestModeOption) == 0) return run_guest_process(argc, argv);

    INVOCATION inv;
    inv.home = virtualbox_home();
    inv.executable = own_executable(argv[0]);
    bool quiet = false, version = false;
    int first = 1;
    // Stops at the first word that is not a global option. In "-q list -v" only -q is taken, and
    // the handler receives "list" and "-v".
    for (; first < argc; ++first) {
        std::string a = argv[first];
        if (a == "-q" || a == "--nologo") quiet = true;
        else if (a == "-v" || a == "--version" || a == "-V") version = true;
        else break;
    }
    for (int i = first; i < argc; ++i) inv.args.push_back(argv[i]);

    // Replaces whatever followed, so script patterns see a version request as "--version" however
    // it was spelled.
    if (version) inv.args = {"--version"};

    // A scripted delay is counted under the lock, then waited out without it.
    double late_seconds = 0;
    {
        // This session must end before the next one opens, since an flock held through one
        // descriptor also blocks a second descriptor in the same process. If it cannot be opened,
        // the delay is skipped and the second attempt reports the problem.
        REGISTRY_SESSION session;
        std::string problem;
        if (session.open(inv.home, &problem)) {
            inv.session = &session;
            inv.script = load_script(inv.home);
            bool after_work = false;
            double delay = scripted_delay(inv, &after_work);
            if (after_work) {
                // A late answer is not waited for here; the length is kept until the command has
                // run and been saved.
                late_seconds = delay;
                delay = 0;
            }
            // The second session reads the registry from disk again, so a use that is not saved
            // here would be forgotten and the delay would repeat.
            session.save();
            // The session is about to go out of scope, and the invocation must not keep a pointer
            // to it.
            inv.session = nullptr;
            if (delay < 0) {
                std::vector<std::string> notes = inv.script.problems;
                notes.push_back("hung for " + std::to_string(static_cast<long long>(inv.script.hang_seconds)) + " s");  // whole seconds
                session.release();
                wait_seconds(inv.script.hang_seconds);
                // Written after the wait, so a caller that kills the hung process leaves no entry.
                // Nothing was printed, hence the empty text and the code 0x00000000.
                append_call_log(inv.home, argc, argv, EXIT_FAILED, "", notes);
                return EXIT_FAILED;
            }
            if (delay > 0) {
                session.release();
                wait_seconds(delay);
            }
        }
    }

    REGISTRY_SESSION session;
    std::string problem;
    if (!session.open(inv.home, &problem)) {
        fprintf(stderr, "VBoxManage: error: Failed to create the VirtualBox object!\n"
                        "VBoxManage: error: Code NS_ERROR_FAILURE (0x80004005) - %s\n",
                problem.c_str());
        return EXIT_FAILED;
    }
    inv.session = &session;
    // Loaded again along with the registry, so edits made during a delay take effect. It replaces
    // the earlier copy, so script problems are not noted twice.
    inv.script = load_script(inv.home);
    inv.german = inv.script.translations && locale_is_german();

    int status = EXIT_OK;
    if (version) {
        // A version request prints no logo and can be made to fail by the script like any other
        // command.
        status = scripted_failure(inv) ? EXIT_FAILED : command_version(inv);
    } else {
        if (!quiet) {
            int major = 0, minor = 0, release = 0;
            script_version_numbers(inv.script, &major, &minor, &release);
            char logo[256];
            char number[32];
            snprintf(number, sizeof number, "%d.%d.%d", major, minor, release);
            snprintf(logo, sizeof logo, kLogo, number);
            inv.print(logo);
        }
        if (inv.args.empty()) {
            status = inv.syntax_error("No command given");
        } else if (scripted_failure(inv)) {
            status = EXIT_FAILED;
        } else {
            const COMMAND* command = nullptr;
            for (const COMMAND& c : kCommands) {
                if (inv.args[0] == c.name) command = &c;
            }
            status = command ? command->handler(inv) : inv.syntax_error("Invalid command '" + inv.args[0] + "'");
        }
    }
    // Reads the changed flag before the save, and runs while the registry is still locked, so two
    // invocations do not both write the header of a new log.
    append_service_log(inv, session.changed);
    // Saves after a failed command too, because a scripted failure has raised its count. A save
    // error overrides the command's own status.
    if (!session.save()) {
        inv.error_line("Failed to save the settings of the registry (VERR_WRITE_ERROR)");
        status = EXIT_FAILED;
    }
    std::vector<std::string> notes = inv.script.problems;
    notes.insert(notes.end(), inv.notes.begin(), inv.notes.end());
    if (late_seconds > 0) {
        // Done, and saved; the answer (still in the output buffer) comes late,
        // or never when the caller's deadline kills the process first.
        session.release();
        wait_seconds(late_seconds);
        // The cast drops the fraction: 2.9 seconds are noted as 2.
        notes.push_back("answered " + std::to_string(static_cast<long long>(late_seconds)) + " s late");
    }
    append_call_log(inv.home, argc, argv, status, inv.printed, notes);
    return status;
}

}  // namespace standin
