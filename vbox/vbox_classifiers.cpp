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

}  // namespace

// The guest's own report, so its lines count here.
bool VBOX_MACHINE::is_guest_out_of_memory() {
    return log_holds(vm_log, {"EXIT_OUT_OF_MEMORY"});
}

// VERR_NO_LOW_MEMORY is the name newer VirtualBox releases print for a host
// that cannot give the VM its memory.
bool VBOX_MACHINE::is_host_out_of_memory() {
    return log_holds(host_part_of_log(vm_log), {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY"});
}

bool VBOX_MACHINE::is_virtualization_unsupported() {
    return log_holds(host_part_of_log(vm_log), {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_MACHINE::is_virtualization_in_use() {
    return log_holds(host_part_of_log(vm_log), {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

// VERR_VMX_MSR_ALL_VMX_DISABLED is the newer name for VT-x disabled in the BIOS.
bool VBOX_MACHINE::is_virtualization_disabled() {
    return log_holds(host_part_of_log(vm_log), {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
                              "VERR_VMX_MSR_SMX_VMXON_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED"});
}

bool VBOX_MACHINE::is_session_lock_error(int code) {
    return code == VBOX_RESULT_SESSION_LOCKED;
}

// The NAT engine could not bind a forward's host port, or the remote desktop
// server its port: another program holds it.
bool VBOX_MACHINE::is_host_port_taken() {
    return log_holds(host_part_of_log(vm_log), {"VERR_NAT_REDIR_SETUP", "VERR_NET_ADDRESS_IN_USE"});
}
