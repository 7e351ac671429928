// The one place that names a hypervisor: it makes the job's machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "support/host_architecture.h"

// Which machine runs the job, and how.
struct MACHINE_CHOICE {
    std::string hypervisor = "virtualbox";  // "virtualbox" or "qemu"
    std::string source;                     // "" (the default), "the job file" or "the command line"
    std::string acceleration = "auto";      // QEMU: "auto", "kvm" or "tcg"
    std::string guest_architecture = "x86_64";  // QEMU: the job file's, read ahead
};

// The command line's --hypervisor holds over the job file's <hypervisor>;
// with neither the job runs under VirtualBox. A value that names no
// hypervisor (or no acceleration mode) is passed over with a line in
// `notes` (the job file's own value is refused later, by its parser).
MACHINE_CHOICE choose_machine(const std::string& command_line_hypervisor, const std::string& job_file_hypervisor,
                              const std::string& command_line_acceleration, std::vector<std::string>& notes);

// The job file's guest_architecture for the machine to find its emulator by
// (`job_file_value` as read ahead; a value the parser refuses later counts as
// the default, x86_64).
void choose_guest_architecture(MACHINE_CHOICE& choice, const std::string& job_file_value);

// The machine the choice names: VBOX_MACHINE (VBoxManage) or QEMU_MACHINE.
std::unique_ptr<MACHINE> make_machine(const MACHINE_CHOICE& choice = MACHINE_CHOICE());

// The QEMU system emulator a guest of `guest_architecture` needs
// (qemu-system-x86_64, qemu-system-aarch64).
std::string qemu_emulator_for(const std::string& guest_architecture);

// The firmware a guest of `guest_architecture` boots from, as a job finds it
// (an aarch64 guest's UEFI code and variables; none for x86_64, whose
// machine has its own): false with `missing` naming what to install.
bool find_guest_firmware(const std::string& guest_architecture, std::string& code, std::string& vars,
                         std::string& missing);

// What VirtualBox's "--version" output says for a job file check: the
// version in `version`, and false when a job would be refused with it.
bool virtualbox_version_usable(const std::string& tool_output, std::string& version);

// For a job file check: what `acceleration` ("auto", "kvm", "tcg") gives on
// this host (of architecture `host`) for a guest of `guest_architecture`, in
// `text`; false when a job could not run with it (KVM forced, and /dev/kvm
// cannot be used). A guest of another architecture is emulated whatever is asked.
bool describe_acceleration(const std::string& acceleration, std::string& text,
                           const std::string& guest_architecture = "x86_64",
                           const std::string& host = host_architecture());
