// Small pieces shared by the machine operations that compose VBoxManage
// command lines and log lines (creation, run control, snapshots, removal).
#pragma once

#include <string>

#include "vbox/vbox_command_line.h"
#include "machine/wrapper_prefix.h"

// True when `text` holds nothing but decimal digits: what may be placed in a
// command line without quotes, where a blank would add an argument. (An empty
// value adds none; VirtualBox then reports the missing value itself.)
inline bool has_only_digits(const std::string& text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "{slot}/{name}" in double quotes, escaped.
inline std::string quoted_slot_path(const std::string& slot, const std::string& name) {
    return vbox_quoted(slot + "/" + name);
}
