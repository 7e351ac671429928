/*
 * Joins the driver's interface to the machine's own record: configuration and host facts are
 * copied in, a status record is copied out, and floppy text passes through when a channel exists.
 * The version check works on the text stored in virtualbox_version.
 */
#include "vbox/vbox_machine.h"

#include "guest_floppy/floppy_io.h"

// Also needs FloppyIO complete, as a constructor may have to destroy members already built.
VBOX_MACHINE::VBOX_MACHINE() = default;

// Defined here, where FloppyIO is complete, so that `floppy` can be deleted.
VBOX_MACHINE::~VBOX_MACHINE() = default;

int VBOX_MACHINE::write_floppy(const std::string& text) {
    if (enable_floppyio && floppy) {
        int sent = floppy->send(text);
        // A non-negative result from send becomes 0, which keeps 1 free to mean that there is no
        // channel.
        return sent < 0 ? sent : 0;
    }
    return 1;
}

int VBOX_MACHINE::receive_floppy(std::string& text) {
    if (!enable_floppyio || !floppy) return 1;
    int length = floppy->receive(&text);
    return length < 0 ? length : 0;
}

int VBOX_MACHINE::initialize(const MACHINE_HOST_FACTS& facts) {
    host_facts = facts;
    return initialize();
}

std::string VBOX_MACHINE::describe() {
    if (virtualbox_version.empty()) return std::string();
    return "VirtualBox " + virtualbox_version;
}

bool VBOX_MACHINE::check_version(VERSION_REFUSAL& refusal) {
    const std::string& v = virtualbox_version;
    // A substring search, so a suffix after the number does not hide it; an empty version passes.
    bool faulty = v.find("4.2.6") != std::string::npos || v.find("4.2.18") != std::string::npos ||
                  v.find("4.3.0") != std::string::npos;
    if (!faulty) return true;
    refusal.log_text = "Incompatible version of VirtualBox detected. Please upgrade to a later version.";
    refusal.reason = "Incompatible version of VirtualBox detected; please upgrade.";
    return false;
}

void VBOX_MACHINE::prepare(const MACHINE_CONFIG& config) {
    // Assigns the inherited configuration part only; run state such as online and vm_pid stays.
    static_cast<MACHINE_CONFIG&>(*this) = config;
    // What a poll or the clean-up addresses before the launch (a restart that
    // only completes an earlier run's clean-up); the launch sets it again.
    vm_name = vm_base_name;
}

// Reports the fields as they were last set and queries nothing itself.
MACHINE_STATUS VBOX_MACHINE::status() {
    MACHINE_STATUS now;
    now.online = online;
    now.suspended = suspended;
    now.network_suspended = network_suspended;
    now.crashed = crashed;
    now.saving = saving;
    now.restoring = restoring;
    now.process_id = vm_pid;
    now.pf_host_port = pf_host_port;
    now.remote_desktop_port = remote_desktop_port;
    now.checkpoint_missing = checkpoint_missing;
    now.port_forwards = port_forwards;
    now.not_answering = unanswered_polls >= MACHINE_STATUS::UNANSWERED_POLL_LIMIT;
    return now;
}
