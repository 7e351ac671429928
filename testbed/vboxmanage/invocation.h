// One run of the stand-in: its arguments, the locked registry, the script,
// and the ways to print what VirtualBox prints (normal text on standard
// output, "VBoxManage: error: " lines on standard error).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testbed/vboxmanage/registry.h"
#include "testbed/vboxmanage/script.h"

namespace standin {

// Result codes the stand-in prints in its "Details: code" lines.
constexpr uint32_t VBOX_E_OBJECT_NOT_FOUND = 0x80BB0001u;
constexpr uint32_t VBOX_E_INVALID_VM_STATE = 0x80BB0002u;
constexpr uint32_t VBOX_E_FILE_ERROR = 0x80BB0004u;
constexpr uint32_t VBOX_E_INVALID_OBJECT_STATE = 0x80BB0007u;
constexpr uint32_t VBOX_E_OBJECT_IN_USE = 0x80BB000Cu;
constexpr uint32_t NS_ERROR_FAILURE = 0x80004005u;
constexpr uint32_t E_INVALIDARG = 0x80070057u;
constexpr uint32_t CO_E_SERVER_EXEC_FAILURE = 0x80080005u;

// Exit statuses of VBoxManage.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_SYNTAX = 2;

struct INVOCATION {
    std::vector<std::string> args;  // after the global options (-q)
    std::string home;
    std::string executable;         // absolute path of this program
    REGISTRY_SESSION* session = nullptr;
    SCRIPT script;
    bool german = false;
    std::string printed;            // everything printed, for the call log
    std::vector<std::string> notes; // "# " lines before this call's entry in the call log

    REGISTRY& registry() { return session->registry; }
    void touch() { session->changed = true; }

    // Standard output, as is.
    void print(const std::string& text);
    // One "VBoxManage: error: " line on standard error.
    void error_line(const std::string& text);
    // The three-line COM error: message, Details with the code, Context.
    int com_error(const std::string& message, uint32_t code, const std::string& component,
                  const std::string& interface_name, const std::string& context,
                  int line, const std::string& file);
    // A usage error (exit status 2, no result code), as VirtualBox's option
    // parser reports it.
    int syntax_error(const std::string& text);
    // The English text, or its German translation when the host speaks German.
    std::string tr(const std::string& english) const;

    // Common refusals.
    int machine_not_found(const std::string& name, const std::string& file, int line,
                          const std::string& expression = "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())");
    int machine_locked(const MACHINE& machine, const std::string& file, int line);
    int not_running(const MACHINE& machine);
    int medium_not_found(const std::string& location);

    // The machine named by argument `index`, with its state refreshed (a
    // guest process that is gone makes it "poweroff" or "aborted").
    MACHINE* machine_argument(size_t index);
};

// The symbolic name VirtualBox prints for a result code.
std::string result_code_name(uint32_t code);

// True when LC_ALL, LC_MESSAGES or LANG (the first one set) names German.
bool locale_is_german();

// Brings a running or paused machine's state up to date with its guest
// process: gone after a clean power-off -> "poweroff", otherwise "aborted".
// Returns true when the state changed.
bool refresh_machine_state(const std::string& home, MACHINE* machine);
// Whether the guest process `pid` started at `start_token` still runs.
bool guest_alive(int pid, const std::string& start_token);
// Field 22 of /proc/<pid>/stat (the start time), empty when unreadable.
std::string process_start_token(int pid);

double wall_seconds();

}  // namespace standin
