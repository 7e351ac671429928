/*
 * Settles which hypervisor, acceleration and guest architecture a job gets, and builds the machine
 * from that choice. choose_machine starts the choice, choose_guest_architecture may then change
 * its architecture, and make_machine reads the result. The remaining functions answer questions
 * about emulator, firmware, version and acceleration without a job's machine. No state is kept
 * here between calls.
 */
#include "driver/machine_choice.h"

#include <cstdlib>

#include "driver/job_file.h"
#include "qemu/arm_firmware.h"
#include "qemu/kvm_acceleration.h"
#include "qemu/qemu_machine.h"
#include "qemu/qemu_tools.h"
#include "vbox/vbox_machine.h"
#include "vbox/version_parse.h"

namespace {

bool names_hypervisor(const std::string& name) { return name == "virtualbox" || name == "qemu"; }

}  // namespace

MACHINE_CHOICE choose_machine(const std::string& command_line_hypervisor, const std::string& job_file_hypervisor,
                              const std::string& command_line_acceleration, std::vector<std::string>& notes) {
    MACHINE_CHOICE choice;
    if (names_hypervisor(job_file_hypervisor)) {
        choice.hypervisor = job_file_hypervisor;
        choice.source = "the job file";
    }
    // Looked at after the job file so that it overwrites that choice. With "xen" here and "qemu"
    // in the job file, qemu stays and one note is added.
    if (names_hypervisor(command_line_hypervisor)) {
        choice.hypervisor = command_line_hypervisor;
        choice.source = "the command line";
    } else if (!command_line_hypervisor.empty()) {
        notes.push_back("--hypervisor must be 'virtualbox' or 'qemu', not '" + command_line_hypervisor +
                        "'; it is ignored.");
    }
    ACCEL_MODE mode = ACCEL_MODE::AUTO;
    if (!command_line_acceleration.empty()) {
        if (parse_accel_mode(command_line_acceleration, mode)) {
            // Stores the mode's own spelling, so "KVM" becomes "kvm"; a refused value leaves
            // "auto".
            choice.acceleration = accel_mode_name(mode);
        } else {
            notes.push_back("--acceleration must be 'auto', 'kvm' or 'tcg', not '" + command_line_acceleration +
                            "'; it is ignored.");
        }
    }
    return choice;
}

void choose_guest_architecture(MACHINE_CHOICE& choice, const std::string& job_file_value) {
    if (is_guest_architecture(job_file_value)) choice.guest_architecture = job_file_value;
}

std::unique_ptr<MACHINE> make_machine(const MACHINE_CHOICE& choice) {
    if (choice.hypervisor == "qemu") {
        QEMU_MACHINE_OPTIONS options;
        parse_accel_mode(choice.acceleration, options.acceleration);
        options.guest_architecture = choice.guest_architecture;
        // An unset variable gives null, and the options then keep their own default folder.
        const char* firmware = getenv(ARM_FIRMWARE_FOLDER_VARIABLE);
        if (firmware) options.firmware_folder = firmware;
        return std::unique_ptr<MACHINE>(new QEMU_MACHINE(options));
    }
    return std::unique_ptr<MACHINE>(new VBOX_MACHINE());
}

std::string qemu_emulator_for(const std::string& guest_architecture) {
    return qemu_system_program(guest_architecture);
}

bool find_guest_firmware(const std::string& guest_architecture, std::string& code, std::string& vars,
                         std::string& missing) {
    code.clear();
    vars.clear();
    // Other guests succeed with both paths empty, and `missing` is not written for them.
    if (guest_architecture != "aarch64") return true;
    const char* folder = getenv(ARM_FIRMWARE_FOLDER_VARIABLE);
    const ARM_FIRMWARE firmware = find_arm_firmware(folder ? folder : "");
    code = firmware.code;
    vars = firmware.vars;
    missing = firmware.missing;
    return missing.empty();
}

bool virtualbox_version_usable(const std::string& tool_output, std::string& version) {
    VBOX_MACHINE probe;  // runs no command: only its version rules are asked
    // The version is filled in even when it is refused: "4.3.0\n" gives "4.3.0" and false.
    probe.virtualbox_version = version = version_from_output(tool_output);
    VERSION_REFUSAL refusal;
    return probe.check_version(refusal);
}

bool describe_acceleration(const std::string& acceleration, std::string& text, const std::string& guest_architecture,
                           const std::string& host) {
    ACCEL_MODE mode = ACCEL_MODE::AUTO;
    parse_accel_mode(acceleration, mode);
    // Comes before the mode is looked at, so even a forced "kvm" returns true for an aarch64 guest
    // on an x86_64 host.
    if (!guest_fits_host(guest_architecture, host)) {
        text = "tcg: the " + guest_architecture + " guest is emulated on this " + host +
               " host (many times slower than KVM)";
        return true;
    }
    // Returns before the probe, since software emulation does not depend on /dev/kvm.
    if (mode == ACCEL_MODE::TCG) {
        text = "tcg (software emulation)";
        return true;
    }
    const KVM_DEVICE device = probe_kvm_device("/dev/kvm", host);
    text = std::string(accel_mode_name(mode)) + ": /dev/kvm is " + kvm_device_text(device);
    if (mode == ACCEL_MODE::AUTO) text += device == KVM_DEVICE::USABLE ? " (KVM where it runs the guest, else TCG)" : " (TCG)";
    // Only a forced "kvm" can fail here; "auto" falls back to TCG when the device is not usable.
    return mode != ACCEL_MODE::KVM || device == KVM_DEVICE::USABLE;
}
