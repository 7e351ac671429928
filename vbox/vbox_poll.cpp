// The once-a-second look at the machine: its state flags, the tail of its
// log and the guest's new log lines.
#include <cstdio>

#include "support/process_control.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"
#include "vbox/vm_command_text.h"
#include "vbox/vm_state_parse.h"

void VBOX_MACHINE::poll(bool log_state) {
    if (vm_pid && !process_is_alive(vm_pid))
        fprintf(stderr, "%s Status Report: virtualbox/vboxheadless is no longer running.\n", WRAPPER_PREFIX().text);

    // Untraced and without retries of its own: this runs about once a second.
    std::string command = "showvminfo " + vbox_quoted(vm_name) + " --machinereadable ";
    std::string output;
    std::string state;
    int rc = vbm_run(command, output, "VM state", VBM_UNTRACED);
    if (rc == 0 && parse_vm_state(output, state)) {
        VM_STATE_FLAGS flags = vm_state_flags(state);
        online = flags.online;
        suspended = flags.suspended;
        saving = flags.saving;
        restoring = flags.restoring;
        crashed = flags.crashed;
        if (!flags.known && log_state)
            fprintf(stderr, "%s VM is no longer is a running state. It is in '%s'.\n", WRAPPER_PREFIX().text,
                    state.c_str());
        if (log_state && state != last_reported_state) {
            fprintf(stderr, "%s VM state change detected. (old = '%s', new = '%s')\n", WRAPPER_PREFIX().text,
                    last_reported_state.c_str(), state.c_str());
            last_reported_state = state;
        }
    }

    get_vm_log(vm_log, true);
    dump_guest_log_entries();
}
