// Run control: starting the machine and finding its process, power-off,
// pause and resume, the process's nice value, the network cable and the
// network and CPU throttles.
#include <sys/resource.h>

#include <cstdio>

#include "machine/machine_codes.h"
#include "support/clock.h"
#include "support/error_codes.h"
#include "support/process_control.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"
#include "vbox/vm_command_text.h"
#include "vbox/vm_process_id_parse.h"

namespace {

// How long start waits for the machine log to name the hypervisor's process.
constexpr int PROCESS_ID_WAITS = 45;
// How long poweroff waits for VirtualBox to stop the machine before killing it.
constexpr double POWEROFF_TIMEOUT = 300;
// How long the process of a machine whose state is unknown is given to end
// after its power-off, before it is killed.
constexpr double UNKNOWN_STATE_EXIT_WAIT = 10;

}  // namespace

int VBOX_MACHINE::start() {
    fprintf(stderr, "%s Starting VM.\n", WRAPPER_PREFIX().text);
    start_reached = true;
    log_before_start = log_identity(vm_base_name + "/Logs/VBox.log");
    std::string command = "startvm " + vbox_quoted(vm_name);
    if (headless) command += " --type headless";
    int rc = vbm_run_step(command, "start VM", VBM_PRINT_ERROR);
    state_queries.machine_started();
    if (rc != 0 && vbm_last_signal() != 0) {
        // Killed from outside while it started the machine: whether the
        // machine came up is for VirtualBox to say.
        poll(false);
        if (online) {
            fprintf(stderr, "%s VBoxManage was interrupted while starting the VM, but the VM is running.\n",
                    WRAPPER_PREFIX().text);
            rc = 0;
        } else {
            fprintf(stderr, "%s VBoxManage was interrupted while starting the VM, and the VM is not running.\n",
                    WRAPPER_PREFIX().text);
            rc = VM_START_INTERRUPTED;
        }
    }
    if (rc == 0) {
        int waits = 0;
        while (true) {
            kavro_sleep(1);
            ++waits;
            get_vm_process_id();
            if (vm_pid) break;
            if (waits > PROCESS_ID_WAITS) {
                rc = ERR_TIMEOUT;
                break;
            }
        }
    }
    if (rc == 0)
        fprintf(stderr, "%s Successfully started VM. (PID = '%d')\n", WRAPPER_PREFIX().text, vm_pid);
    else
        fprintf(stderr, "%s VM failed to start.\n", WRAPPER_PREFIX().text);
    return rc;
}

int VBOX_MACHINE::get_vm_process_id() {
    // Brings the slot copy of the log up to date (reading only its tail), then
    // looks for the line block by block: the guest can make the log huge.
    std::string tail;
    int rc = get_vm_log(tail, true);
    if (rc) return rc;
    std::string slot;
    get_slot_directory(slot);
    return find_vm_process_id(slot + "/VBox.log", vm_pid);
}

int VBOX_MACHINE::poweroff() {
    fprintf(stderr, "%s Powering off VM.\n", WRAPPER_PREFIX().text);
    // A machine stopped by a guru meditation is not online, but its process
    // lives and holds the machine: it is powered off like a running one.
    const bool stuck = !online && crashed && vm_pid && process_is_alive(vm_pid);
    // One never seen online because its state queries went unanswered may
    // well be running.
    if (!online && !stuck && unanswered_polls > 0 && vm_pid && process_is_alive(vm_pid))
        return poweroff_unanswering();
    if (!online && !stuck) return 0;

    int rc = vbm_run_step("controlvm " + vbox_quoted(vm_name) + " poweroff", "poweroff VM", VBM_PRINT_ERROR);
    state_queries.control_action();
    if (rc == 0) {
        double deadline = monotonic_seconds() + POWEROFF_TIMEOUT;
        do {
            poll(false);
            if (!online && !saving && !crashed) break;
            // A service that does not answer will not report the power-off
            // either: end the machine's process instead of waiting on.
            if (unanswered_polls >= MACHINE_STATUS::UNANSWERED_POLL_LIMIT) break;
            kavro_sleep(1);
        } while (monotonic_seconds() <= deadline);
    }

    if (online || crashed) {
        fprintf(stderr, "%s VM did not power off when requested.\n", WRAPPER_PREFIX().text);
        // A signal to process id 0 would reach our own process group.
        int killed = vm_pid ? kill_process(vm_pid) : ERR_KILL;
        if (killed)
            fprintf(stderr, "%s VM was NOT successfully terminated.\n", WRAPPER_PREFIX().text);
        else
            fprintf(stderr, "%s VM was successfully terminated.\n", WRAPPER_PREFIX().text);
        return killed;
    }
    fprintf(stderr, "%s Successfully powered off VM.\n", WRAPPER_PREFIX().text);
    return 0;
}

// VirtualBox does not answer state queries, so it will not say when the
// machine is off either: the machine's process tells.
int VBOX_MACHINE::poweroff_unanswering() {
    vbm_run_step("controlvm " + vbox_quoted(vm_name) + " poweroff", "poweroff VM", VBM_PRINT_ERROR);
    state_queries.control_action();
    const double deadline = monotonic_seconds() + UNKNOWN_STATE_EXIT_WAIT;
    while (process_is_alive(vm_pid) && monotonic_seconds() < deadline) kavro_sleep(1);
    if (!process_is_alive(vm_pid)) {
        fprintf(stderr, "%s Successfully powered off VM.\n", WRAPPER_PREFIX().text);
        return 0;
    }
    fprintf(stderr, "%s VM did not power off when requested.\n", WRAPPER_PREFIX().text);
    const int killed = kill_process(vm_pid);
    fprintf(stderr, killed ? "%s VM was NOT successfully terminated.\n" : "%s VM was successfully terminated.\n",
            WRAPPER_PREFIX().text);
    return killed;
}

int VBOX_MACHINE::pause() {
    reset_vm_process_priority();
    int rc = vbm_run_step("controlvm " + vbox_quoted(vm_name) + " pause", "pause VM", VBM_CHECKED);
    state_queries.control_action();
    if (rc == 0) suspended = true;
    return rc;
}

int VBOX_MACHINE::resume() {
    lower_vm_process_priority();
    int rc = vbm_run_step("controlvm " + vbox_quoted(vm_name) + " resume", "resume VM", VBM_CHECKED);
    state_queries.control_action();
    if (rc == 0) suspended = false;
    return rc;
}

void VBOX_MACHINE::lower_vm_process_priority() {
    if (!vm_pid) return;
    setpriority(PRIO_PROCESS, vm_pid, 10);
    fprintf(stderr, "%s Lowering VM Process priority.\n", WRAPPER_PREFIX().text);
}

void VBOX_MACHINE::reset_vm_process_priority() {
    if (!vm_pid) return;
    setpriority(PRIO_PROCESS, vm_pid, 0);
    fprintf(stderr, "%s Restoring VM Process priority.\n", WRAPPER_PREFIX().text);
}

int VBOX_MACHINE::set_network_access(bool enabled) {
    network_suspended = !enabled;
    if (enabled)
        fprintf(stderr, "%s Enabling network access for VM.\n", WRAPPER_PREFIX().text);
    else
        fprintf(stderr, "%s Disabling network access for VM.\n", WRAPPER_PREFIX().text);
    const char* item = enabled ? "enable network" : "disable network";
    // A running machine's settings are locked by its session, so the cable is
    // switched through the session; before the start it is a setting.
    std::string command = online
        ? "controlvm " + vbox_quoted(vm_name) + " setlinkstate1 " + (enabled ? "on" : "off")
        : "modifyvm " + vbox_quoted(vm_name) + " --cableconnected1 " + (enabled ? "on " : "off ");
    state_queries.control_action();
    return vbm_run_step(command, item, VBM_CHECKED);
}

int VBOX_MACHINE::set_network_throttle(int kilobytes) {
    if (kilobytes)
        fprintf(stderr, "%s Setting network throttle for VM. (%dKB)\n", WRAPPER_PREFIX().text, kilobytes);
    else
        fprintf(stderr, "%s Setting network throttle for VM. (1024GB)\n", WRAPPER_PREFIX().text);
    state_queries.control_action();
    const std::string vm = vbox_quoted(vm_name);
    if (!is_virtualbox_version_newer(4, 2, 0))
        return vbm_run_step("modifyvm " + vm + " --nicspeed1 " + std::to_string(kilobytes) + " ", "network throttle", VBM_CHECKED);
    const std::string group = vbox_quoted(vm_name + "_net");
    if (kilobytes)
        return vbm_run_step("bandwidthctl " + vm + " set " + group + " --limit " + std::to_string(kilobytes) + "K ",
                          "network throttle (set)", VBM_CHECKED);
    return vbm_run_step("bandwidthctl " + vm + " set " + group + " --limit 1024G ",
                      "network throttle (set default value)", VBM_CHECKED);
}

int VBOX_MACHINE::set_bandwidth_limit(int kilobytes) {
    if (!kilobytes && !is_virtualbox_version_newer(4, 2, 0)) return 0;
    return set_network_throttle(kilobytes);
}

int VBOX_MACHINE::set_cpu_throttle(int percent) {
    fprintf(stderr, "%s Setting CPU throttle for VM. (%d%%)\n", WRAPPER_PREFIX().text, percent);
    state_queries.control_action();
    return vbm_run_step("controlvm " + vbox_quoted(vm_name) + " cpuexecutioncap " + std::to_string(percent) + " ",
                      "CPU throttle", VBM_CHECKED);
}
