/*
 * Produces the messages and exit statuses of one command run and keeps the stored machine state in
 * step with the guest processes. Output goes to stdout or stderr and is also appended to printed,
 * so that string holds both streams in the order they were written. The refusal helpers build on
 * com_error or error_line and return the exit status for the caller to pass on. machine_argument
 * looks a machine up and then calls refresh_machine_state, which weighs marker files under the
 * home directory against the process recorded by pid and start token; a change marks the session
 * as changed for a later save.
 */
#include "testbed/vboxmanage/invocation.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "testbed/vboxmanage/text_util.h"

namespace standin {

double wall_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

void INVOCATION::print(const std::string& text) {
    fputs(text.c_str(), stdout);
    // Flushed at once, because stdout is buffered when it is a pipe or a file and could otherwise
    // arrive after stderr text that was written later.
    fflush(stdout);
    printed += text;
}

void INVOCATION::error_line(const std::string& text) {
    // The prefix goes through tr; the message itself stays as the caller wrote it, also on a
    // German host.
    std::string line = tr("VBoxManage: error: ") + text + "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
    printed += line;
}

int INVOCATION::com_error(const std::string& message, uint32_t code, const std::string& component,
                          const std::string& interface_name, const std::string& context, int line,
                          const std::string& file) {
    char details[256];
    // snprintf cuts the line at 255 characters instead of overrunning the buffer. The code appears
    // as a name and as eight hex digits, so 0x80BB0001 gives "code VBOX_E_OBJECT_NOT_FOUND
    // (0x80bb0001)".
    snprintf(details, sizeof details, "Details: code %s (0x%08x), component %s, interface %s, callee nsISupports",
             result_code_name(code).c_str(), code, component.c_str(), interface_name.c_str());
    error_line(message);
    error_line(details);
    if (!context.empty()) {
        error_line("Context: \"" + context + "\" at line " + std::to_string(line) + " of file " + file);
    }
    return EXIT_FAILED;
}

int INVOCATION::syntax_error(const std::string& text) {
    std::string out = "\nSyntax error: " + text + "\n";
    fputs(out.c_str(), stderr);
    fflush(stderr);
    printed += out;
    return EXIT_SYNTAX;
}

int INVOCATION::machine_not_found(const std::string& name, const std::string& file, int line,
                                  const std::string& expression) {
    return com_error("Could not find a registered machine named '" + name + "'",
                     VBOX_E_OBJECT_NOT_FOUND, "VirtualBoxWrap", "IVirtualBox", expression, line, file);
}

int INVOCATION::machine_locked(const MACHINE& machine, const std::string& file, int line) {
    return com_error("The machine '" + machine.name +
                         "' is already locked for a session (or being unlocked)",
                     VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
                     "LockMachine(a->session, LockType_Write)", line, file);
}

int INVOCATION::not_running(const MACHINE& machine) {
    error_line("Machine '" + machine.name + "' is not currently running");
    return EXIT_FAILED;
}

int INVOCATION::medium_not_found(const std::string& location) {
    return com_error("Could not find file for the medium '" + location + "' (VERR_FILE_NOT_FOUND)",
                     VBOX_E_FILE_ERROR, "MediumWrap", "IMedium",
                     "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                     "fForceNewUuidOnOpen, pMedium.asOutParam())",
                     187, "VBoxManageDisk.cpp");
}

// Null stands for a missing argument as well as for an unknown machine; a caller that must tell
// them apart has to check args itself. The result points into the registry's vector, so adding or
// removing machines can invalidate it.
MACHINE* INVOCATION::machine_argument(size_t index) {
    if (index >= args.size()) return nullptr;
    MACHINE* machine = registry().find_machine(args[index]);
    if (machine && refresh_machine_state(home, machine)) touch();
    return machine;
}

std::string INVOCATION::tr(const std::string& english) const {
    if (!german) return english;
    // VirtualBox's labels as a German host prints them.
    static const std::map<std::string, std::string> table = {
        {"VBoxManage: error: ", "VBoxManage: Fehler: "},
        {"Host Information:", "Host-Informationen:"},
        {"Host time: ", "Host-Zeit: "},
        {"Processor online count: ", "Anzahl der Prozessoren online: "},
        {"Processor count: ", "Anzahl der Prozessoren: "},
        {"Processor#%u speed: ", "Prozessor#%u Geschwindigkeit: "},
        {"Processor#%u description: ", "Prozessor#%u Beschreibung: "},
        {"Memory size: ", "Speichergröße: "},
        {"Memory available: ", "Verfügbarer Speicher: "},
        {"Operating system: ", "Betriebssystem: "},
        {"Operating system version: ", "Version des Betriebssystems: "},
        {"Default machine folder:          ", "Standard-Ordner für VMs:          "},
        {"Default Guest Additions ISO:     ", "Standard-ISO der Gasterweiterungen: "},
        {"This machine does not have any snapshots", "Diese VM hat keine Sicherungspunkte"},
        {"Extension Packs: ", "Erweiterungspakete: "},
    };
    // The whole text must match a key. Labels with %u are looked up as format strings, before the
    // number is filled in; with the number already in place they would come back in English.
    auto it = table.find(english);
    return it == table.end() ? english : it->second;
}

std::string result_code_name(uint32_t code) {
    switch (code) {
        case VBOX_E_OBJECT_NOT_FOUND: return "VBOX_E_OBJECT_NOT_FOUND";
        case VBOX_E_INVALID_VM_STATE: return "VBOX_E_INVALID_VM_STATE";
        case 0x80BB0003u: return "VBOX_E_VM_ERROR";
        case VBOX_E_FILE_ERROR: return "VBOX_E_FILE_ERROR";
        case 0x80BB0005u: return "VBOX_E_IPRT_ERROR";
        case 0x80BB0006u: return "VBOX_E_PDM_ERROR";
        case VBOX_E_INVALID_OBJECT_STATE: return "VBOX_E_INVALID_OBJECT_STATE";
        case VBOX_E_OBJECT_IN_USE: return "VBOX_E_OBJECT_IN_USE";
        case NS_ERROR_FAILURE: return "NS_ERROR_FAILURE";
        case E_INVALIDARG: return "E_INVALIDARG";
        case CO_E_SERVER_EXEC_FAILURE: return "CO_E_SERVER_EXEC_FAILURE";
        case 0x800706BAu: return "RPC_S_SERVER_UNAVAILABLE";
        case 0x80004002u: return "E_NOINTERFACE";
        case 0x80070005u: return "E_ACCESSDENIED";
        // Codes without a case share this name, so the hex digits in the Details line are what
        // tells them apart.
        default: return "NS_ERROR_UNEXPECTED";
    }
}

bool locale_is_german() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv(name);
        // The first variable that is set and not empty decides, even when it is not German:
        // LC_ALL=en_US.UTF-8 with LANG=de_DE.UTF-8 gives false.
        if (value && *value) return starts_with(value, "de_") || std::string(value) == "de";
    }
    return false;
}

std::string process_start_token(int pid) {
    std::string stat;
    if (pid <= 0 || !read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return "";
    // The command name may hold blanks and ")"; fields follow the last ")".
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::vector<std::string> fields;
    std::string field;
    // Starting at close + 2 skips the ")" and the blank after it. The loop runs one step past the
    // last character so that the final field is pushed too.
    for (size_t i = close + 2; i <= stat.size(); ++i) {
        if (i == stat.size() || stat[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += stat[i];
        }
    }
    // fields[0] is field 3 (state); the start time is field 22.
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return "";
    return fields[19];
}

bool guest_alive(int pid, const std::string& start_token) {
    // kill takes 0 and negative numbers as process groups, so they must not reach it.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and tests whether the pid can be signalled. Pids are reused, so
    // the start token has to match as well.
    if (kill(pid, 0) != 0) return false;
    std::string token = process_start_token(pid);
    return !token.empty() && token == start_token;
}

bool refresh_machine_state(const std::string& home, MACHINE* machine) {
    if (!machine->has_session()) return false;
    // A guest that powered itself off says so before its process has ended.
    const bool powered_off = file_exists(exit_marker_path(home, machine->uuid));
    if (!powered_off && guest_alive(machine->pid, machine->pid_start)) {
        // A living guest whose state changed by itself (a guru meditation, a
        // pause of VirtualBox's own) leaves the new state for the next command.
        std::string state_marker = state_marker_path(home, machine->uuid);
        std::string state;
        if (machine->state != "running" || !read_file(state_marker, &state)) return false;
        // The marker is removed before its content is checked, so it is used once; text other than
        // the two known states is dropped without a change.
        unlink(state_marker.c_str());
        state = trim(state);
        if (state != "gurumeditation" && state != "paused") return false;
        machine->state = state;
        machine->state_changed_at = wall_seconds();
        return true;
    }
    // From here on the session is over. Both markers go, or a leftover one would be taken for news
    // about this machine's next guest process.
    unlink(state_marker_path(home, machine->uuid).c_str());
    std::string marker = exit_marker_path(home, machine->uuid);
    std::string how;
    read_file(marker, &how);
    unlink(marker.c_str());
    // Trimming lets "poweroff" with a trailing newline count as a clean end; any other content
    // means "aborted".
    machine->state = trim(how) == "poweroff" ? "poweroff" : "aborted";
    machine->state_changed_at = wall_seconds();
    machine->pid = 0;
    machine->pid_start.clear();
    return true;
}

}  // namespace standin
