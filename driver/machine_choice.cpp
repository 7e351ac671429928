#include "driver/machine_choice.h"

#include "vbox/vbox_machine.h"
#include "vbox/version_parse.h"

std::unique_ptr<MACHINE> make_machine() { return std::unique_ptr<MACHINE>(new VBOX_MACHINE()); }

bool virtualbox_version_usable(const std::string& tool_output, std::string& version) {
    VBOX_MACHINE probe;  // runs no command: only its version rules are asked
    probe.virtualbox_version = version = version_from_output(tool_output);
    VERSION_REFUSAL refusal;
    return probe.check_version(refusal);
}
