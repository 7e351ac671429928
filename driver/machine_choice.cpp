#include "driver/machine_choice.h"

#include "vbox/vbox_machine.h"
#include "vbox/version_parse.h"

std::unique_ptr<MACHINE> make_machine() { return std::unique_ptr<MACHINE>(new VBOX_MACHINE()); }

std::string virtualbox_version_from_output(const std::string& output) { return version_from_output(output); }

bool virtualbox_version_usable(const std::string& version, VERSION_REFUSAL& refusal) {
    VBOX_MACHINE machine;
    machine.virtualbox_version = version;
    return machine.check_version(refusal);
}
