// Recognising the hypervisor failures that the driver explains to the user.
// They read vm_log as the last poll left it. The host's faults are looked for
// only in the host's own words: the guest's lines can say anything.
#include <initializer_list>

#include "vbox/vbox_log_parse.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"

namespace {

bool log_holds(const std::string& log, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (log.find(name) != std::string::npos) return true;
    return false;
}

// Each classifier reads the whole tail (`log`) or only the host's part of it
// (`host`, host_part_of_log of the tail), so one cut serves them all.

// The guest's own report, so its lines count here.
bool guest_out_of_memory(const std::string& log) { return log_holds(log, {"EXIT_OUT_OF_MEMORY"}); }

// VERR_NO_LOW_MEMORY is the name newer VirtualBox releases print for a host
// that cannot give the VM its memory.
bool host_out_of_memory(const std::string& host) {
    return log_holds(host, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY"});
}

bool virtualization_unsupported(const std::string& host) {
    return log_holds(host, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool virtualization_in_use(const std::string& host) {
    return log_holds(host, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

// VERR_VMX_MSR_ALL_VMX_DISABLED is the newer name for VT-x disabled in the BIOS.
bool virtualization_disabled(const std::string& host) {
    return log_holds(host, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
                            "VERR_VMX_MSR_SMX_VMXON_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED"});
}

// The NAT engine could not bind a forward's host port, or the remote desktop
// server its port: another program holds it.
bool host_port_taken(const std::string& host) {
    return log_holds(host, {"VERR_NAT_REDIR_SETUP", "VERR_NET_ADDRESS_IN_USE"});
}

}  // namespace

bool VBOX_MACHINE::is_guest_out_of_memory() { return guest_out_of_memory(vm_log); }

bool VBOX_MACHINE::is_host_out_of_memory() { return host_out_of_memory(host_part_of_log(vm_log)); }

bool VBOX_MACHINE::is_virtualization_unsupported() { return virtualization_unsupported(host_part_of_log(vm_log)); }

bool VBOX_MACHINE::is_virtualization_in_use() { return virtualization_in_use(host_part_of_log(vm_log)); }

bool VBOX_MACHINE::is_virtualization_disabled() { return virtualization_disabled(host_part_of_log(vm_log)); }

bool VBOX_MACHINE::is_session_lock_error(int code) {
    return code == VBOX_RESULT_SESSION_LOCKED;
}

bool VBOX_MACHINE::is_host_port_taken() { return host_port_taken(host_part_of_log(vm_log)); }

// The driver asks every pass, and the tail rarely changes between two: the
// facts are worked out again only when its text differs from the one they
// came from (a comparison of at most 8 KB, not five scans).
MACHINE_FAILURE_FACTS VBOX_MACHINE::failure_facts() {
    if (classified.valid && classified.log == vm_log) return classified.facts;
    ++classified.scans;
    const std::string host = host_part_of_log(vm_log);
    MACHINE_FAILURE_FACTS facts;
    facts.virtualization_disabled = virtualization_disabled(host);
    facts.virtualization_unsupported = virtualization_unsupported(host);
    facts.virtualization_in_use = virtualization_in_use(host);
    facts.host_out_of_memory = host_out_of_memory(host);
    facts.guest_out_of_memory = guest_out_of_memory(vm_log);
    facts.host_port_taken = host_port_taken(host);
    classified.log = vm_log;
    classified.facts = facts;
    classified.valid = true;
    return facts;
}
