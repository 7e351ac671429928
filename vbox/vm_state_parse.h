// Reading the machine state out of `showvminfo --machinereadable` output, and
// what each state means for the controller's flags.
#pragma once

#include <string>

// The flags a state sets. Every state not in the table clears all five and has
// `known` false.
struct VM_STATE_FLAGS {
    bool online = false;
    bool suspended = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool known = false;
};

// Finds the VMState="..." line of the output and puts its value in `state`.
// Only a line that begins with VMState=" counts, so a quoted value elsewhere
// (a description, for one) cannot pose as the state. Returns false, with
// `state` unchanged, when there is no such line.
bool parse_vm_state(const std::string& showvminfo_output, std::string& state);

// The value of the line `key`="value" of the same output, with the same rule
// (only a line that begins with the key counts). Returns false, with `value`
// unchanged, when there is no such line. (cableconnected1="on", ...)
bool parse_machinereadable_value(const std::string& showvminfo_output, const std::string& key,
                                 std::string& value);

// The flags of one state ("running", "paused", "aborted", ...).
VM_STATE_FLAGS vm_state_flags(const std::string& state);

// Whether `log_text` (machine log lines) holds a state line of VirtualBox's,
// "<time stamp> Console: Machine state changed to '<name>'", that ends after
// offset `from` (so the bytes from `from` on are the ones not looked at
// before). Whatever state it names: the name is left to the state query.
// A guest log line quoting the text does not count.
bool has_state_change_line(const std::string& log_text, size_t from);
