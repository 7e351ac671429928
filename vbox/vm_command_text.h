// Small pieces shared by the machine operations that compose VBoxManage
// command lines and log lines (creation, run control, snapshots, removal).
#pragma once

#include <string>

#include "vbox/vbox_command_line.h"
#include "machine/wrapper_prefix.h"
#include "support/numbers.h"


// "{slot}/{name}" in double quotes, escaped.
inline std::string quoted_slot_path(const std::string& slot, const std::string& name) {
    return vbox_quoted(slot + "/" + name);
}
