// The one place that names a hypervisor: it makes the job's machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"

// Which machine runs the job, and how.
struct MACHINE_CHOICE {
    std::string hypervisor = "virtualbox";  // "virtualbox" or "qemu"
    std::string source;                     // "" (the default), "the job file" or "the command line"
    std::string acceleration = "auto";      // QEMU: "auto", "kvm" or "tcg"
};

// The command line's --hypervisor holds over the job file's <hypervisor>;
// with neither the job runs under VirtualBox. A value that names no
// hypervisor (or no acceleration mode) is passed over with a line in
// `notes` (the job file's own value is refused later, by its parser).
MACHINE_CHOICE choose_machine(const std::string& command_line_hypervisor, const std::string& job_file_hypervisor,
                              const std::string& command_line_acceleration, std::vector<std::string>& notes);

// The machine the choice names: VBOX_MACHINE (VBoxManage) or QEMU_MACHINE.
std::unique_ptr<MACHINE> make_machine(const MACHINE_CHOICE& choice = MACHINE_CHOICE());

// What VirtualBox's "--version" output says for a job file check: the
// version in `version`, and false when a job would be refused with it.
bool virtualbox_version_usable(const std::string& tool_output, std::string& version);

// For a job file check: what `acceleration` ("auto", "kvm", "tcg") gives on
// this host, in `text`; false when a job could not run with it (KVM forced,
// and /dev/kvm cannot be used).
bool describe_acceleration(const std::string& acceleration, std::string& text);
