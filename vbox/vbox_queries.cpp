// Queries about the machine and the host: registration, the disk, the bridged
// interface, the guest additions image, network counters, CPU time, exit status.
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "support/error_codes.h"
#include "support/process_table.h"
#include "vbox/debugvm_stats_parse.h"
#include "vbox/host_query_parse.h"
#include "vbox/vbox_command_line.h"
#include "vbox/vbox_machine.h"
#include "machine/wrapper_prefix.h"
#include "vbox/vbox_runner.h"

namespace {

// Runs a listing and takes the value after `label`: the command's result when
// the value is not empty, else -161 with `value` unchanged.
int query_labelled_value(const char* arguments, const char* item, const char* label, std::string& value) {
    std::string command = arguments;
    std::string output;
    int retval = vbm_run(command, output, item, VBM_CHECKED);
    std::string found;
    if (!find_labelled_value(output, label, found) || found.empty()) return ERR_NOT_FOUND;
    value = found;
    return retval;
}

int sum_network_counter(const std::string& vm_name, const char* pattern, const char* item, double& bytes) {
    std::string command = "debugvm " + vbox_quoted(vm_name) + " statistics --pattern " + vbox_quoted(pattern) + " ";
    std::string output;
    int retval = vbm_run(command, output, item, VBM_CHECKED);
    if (retval) return retval;
    bytes = sum_statistics_counters(output);
    return 0;
}

}  // namespace

int VBOX_MACHINE::is_registered() {
    std::string command = "showvminfo " + vbox_quoted(vm_base_name) + " --machinereadable ";
    std::string output;
    int retval = vbm_run(command, output, "registration detection", VBM_QUIET);
    if (retval == ERR_TIMEOUT) return ERR_TIMEOUT;
    if (vminfo_says_not_found(output)) return ERR_NOT_FOUND;
    if (retval == 0 && vminfo_names_machine(output, vm_base_name)) return 0;
    char prefix[256];
    fprintf(stderr, "%s Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n",
            vbox_msg_prefix(prefix, sizeof prefix), retval, command.c_str(), output.c_str());
    return retval;
}

bool VBOX_MACHINE::is_hdd_registered() {
    std::string slot;
    get_slot_directory(slot);
    std::string command = "showhdinfo " + vbox_quoted(slot + "/" + disk_image_filename) + " ";
    std::string output;
    if (vbm_run(command, output, "hdd registration", VBM_QUIET)) return false;
    return hdinfo_says_registered(output);
}

int VBOX_MACHINE::get_default_network_interface(std::string& name) {
    return query_labelled_value("list bridgedifs", "default interface", "Name:", name);
}

int VBOX_MACHINE::get_guest_additions(std::string& path) {
    return query_labelled_value("list systemproperties", "guest additions", "Default Guest Additions ISO:", path);
}

int VBOX_MACHINE::get_vm_network_bytes_received(double& bytes) {
    return sum_network_counter(vm_name, "/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

int VBOX_MACHINE::get_vm_network_bytes_sent(double& bytes) {
    return sum_network_counter(vm_name, "/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

double VBOX_MACHINE::get_vm_cpu_time() {
    double seconds = process_tree_cpu_seconds(vm_pid);
    if (seconds > vm_cpu_time) vm_cpu_time = seconds;
    return vm_cpu_time;
}

int VBOX_MACHINE::get_vm_exit_code(int& status) {
    status = 0;
    // Without a known process there is nothing to wait for (a wait for 0 would
    // reap any child of this program's process group).
    if (vm_pid <= 0) return 0;
    int wait_status = 0;
    if (waitpid(vm_pid, &wait_status, WNOHANG) > 0) status = wait_status;
    return 0;
}

// Paths get the 4096 bytes that paths have everywhere else: with a shorter
// buffer a deep slot would read as empty, and every image, log copy and
// machine folder would be taken from the file-system root instead.
bool VBOX_MACHINE::get_slot_directory(std::string& path) {
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer)) {
        path = buffer;
    } else {
        path.clear();
    }
    return !path.empty();
}
