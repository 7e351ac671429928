// run: from whatever VirtualBox knows of the job's machine to a running one.
#include <cstdio>

#include "machine/machine_codes.h"
#include "support/error_codes.h"
#include "vbox/vbox_command_line.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"
#include "vbox/vm_state_parse.h"
#include "machine/wrapper_prefix.h"

namespace {

// Whether the first adapter's cable is disconnected, as the machine's settings
// hold it now. Unknown (the query failed) counts as disconnected.
bool cable_disconnected(const std::string& vm_name) {
    std::string command = "showvminfo " + vbox_quoted(vm_name) + " --machinereadable ";
    std::string output, cable;
    if (vbm_run(command, output, "network state", VBM_QUIET) != 0) return true;
    return !parse_machinereadable_value(output, "cableconnected1", cable) || cable != "on";
}

}  // namespace

int VBOX_MACHINE::run(bool do_restore_snapshot) {
    // Ports chosen while creating the machine are bound by its start (or
    // free again after a failure): the next job may choose from then on.
    struct RELEASE_PORTS {
        PORT_CHOICE_LOCK& lock;
        ~RELEASE_PORTS() { lock.release(); }
    } release_ports{port_choice_lock};
    // Until the start, a failure leaves no evidence in the machine log.
    vm_log.clear();
    vm_log_tail.valid = false;
    bool created = false;
    int retval = is_registered();
    if (retval == ERR_TIMEOUT) return MACHINE_REGISTRATION_TIMEOUT;
    vm_name = vm_base_name;
    if (retval == ERR_NOT_FOUND) {
        if (is_vm_file_present()) {
            retval = register_vm();
            if (retval) return retval;
        } else {
            if (is_hdd_registered()) {
                retval = deregister_stale_vm();
                if (retval) return retval;
            }
            retval = create_vm();
            if (retval) return retval;
            created = true;
        }
    }
    // Any other answer (0, or a failure already reported) counts as registered.
    if (!created && is_half_made()) {
        // An earlier run was stopped between createvm and the last creation
        // step: the machine may lack its disk or controllers. The job's media
        // stay (closed, not deleted); the machine is made again.
        fprintf(stderr, "%s NOTE: The VM was left half-made by an earlier run; removing it and creating it again.\n",
                WRAPPER_PREFIX().text);
        // (One made by an older version may still run: it must stop first.)
        poll(false);
        if (online && poweroff()) return ERR_PROCESS_NOT_EXITED;
        deregister_vm(false);
        retval = create_vm();
        if (retval) return retval;
        created = true;
    }

    // Also for register_only: the clean-up that follows acts on this name,
    // and powers the machine off first if an earlier run left it running.
    vm_name = vm_base_name;

    if (register_only) {
        poll(false);
        return ERR_FOPEN;
    }

    // Still running from an earlier run of the program: stop it first.
    poll(false);
    if (online) {
        if (poweroff()) return ERR_PROCESS_NOT_EXITED;
    }

    // Made and registered, nothing changed yet: a stop asked for meanwhile
    // ends here, and the next start carries on with this machine.
    if (stop_requested && stop_requested()) return MACHINE_LAUNCH_STOPPED;

    if (do_restore_snapshot) {
        retval = restore_snapshot();
        if (retval) return retval;
    }
    // A machine of an earlier run keeps its cable as that run left it (pulled
    // while the client suspended the network, and kept so by a quit), or as
    // its restored snapshot holds it. network_suspended follows it, so the
    // loop's network step connects it again, or disconnects it while the
    // client asks for that. A machine created just now has its cable plugged in.
    if (enable_network && (!created || do_restore_snapshot)) network_suspended = cable_disconnected(vm_name);

    if (stop_requested && stop_requested()) return MACHINE_LAUNCH_STOPPED;
    // A port saved by an earlier run may be another program's by now.
    retval = move_taken_ports();
    if (retval) return retval;

    retval = start();
    if (retval) {
        // The driver explains a failed launch from vm_log (VT-x disabled, no
        // memory...), and the last poll came before the start: read the log
        // the failed power-up left.
        read_launch_log();
    }
    return retval;
}
