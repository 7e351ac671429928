// The host ports of a machine that already exists: a port saved by an earlier
// run (the state file) may have been taken by another program meanwhile. It
// is moved to a free one before the start, with a line, so the start does not
// fail on it.
#include <cstdio>

#include "machine/machine_codes.h"
#include "support/network.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"
#include "vbox/vm_command_text.h"

namespace {

// The name of the machine's NAT rule whose text after the name is `rule`
// (",tcp,127.0.0.1,HOST,,GUEST"); empty when there is none.
std::string nat_rule_name(const std::string& vm_name, const std::string& rule) {
    // A listing that fails is treated like one without a matching rule: the caller then skips the
    // delete and goes straight to adding the new rule.
    std::string command = "showvminfo " + vbox_quoted(vm_name) + " --machinereadable ";
    std::string output;
    if (vbm_run(command, output, "port forwarding rules", VBM_QUIET) != 0) return "";
    size_t at = 0;
    while ((at = output.find("Forwarding(", at)) != std::string::npos) {
        size_t open = output.find("=\"", at);
        size_t end = output.find('\n', at);
        at = end == std::string::npos ? output.size() : end;
        // `at` is already the end of this line, so a `="` found beyond it belongs to a later entry
        // and must not be used for this one.
        if (open == std::string::npos || open > at) continue;
        std::string value = output.substr(open + 2, at - open - 2);
        if (!value.empty() && value.back() == '"') value.pop_back();
        size_t comma = value.find(',');
        if (comma != std::string::npos && value.compare(comma, std::string::npos, rule) == 0)
            return value.substr(0, comma);
    }
    return "";
}

std::string loopback_rule(int host_port, int guest_port) {
    char rule[128];
    snprintf(rule, sizeof(rule), ",tcp,127.0.0.1,%d,,%d", host_port, guest_port);
    return rule;
}

}  // namespace

// A port of 0 means "not set" and is left out. The list may hold a port twice, when the main
// forward also stands in port_forwards.
std::vector<int> VBOX_MACHINE::ports_in_use() const {
    std::vector<int> ports;
    if (pf_host_port) ports.push_back(pf_host_port);
    if (remote_desktop_port) ports.push_back(remote_desktop_port);
    for (const PORT_FORWARD& forward : port_forwards)
        if (forward.host_port) ports.push_back(forward.host_port);
    return ports;
}

// Returns 0 when nothing had to move or the moves succeeded, else MACHINE_NO_FREE_PORT or the code
// of the failed step. Each port member changes only after VirtualBox accepted the new number.
int VBOX_MACHINE::move_taken_ports() {
    const bool forward = enable_network && pf_guest_port && pf_host_port && !is_port_free(pf_host_port);
    const bool desktop = enable_remotedesktop && remote_desktop_port && !is_port_free(remote_desktop_port);
    if (!forward && !desktop) return 0;
    // Taken before a port is looked for, and not at all when both ports can stay.
    port_choice_lock.acquire(virtualbox_home_directory);
    const std::string vm = vbox_quoted(vm_name);
    if (forward) {
        int port = 0;
        if (int rc = find_free_port(false, port, ports_in_use())) {
            fprintf(stderr, "%s ERROR: No free TCP port on this host for the port forward of the VM (%d).\n",
                    WRAPPER_PREFIX().text, rc);
            return MACHINE_NO_FREE_PORT;
        }
        fprintf(stderr, "%s NOTE: Host port %d of the port forward is in use by another program; forwarding host port %d to guest port %d instead.\n",
                WRAPPER_PREFIX().text, pf_host_port, port, pf_guest_port);
        // Looked up with the old host port, so this must come before pf_host_port changes.
        const std::string name = nat_rule_name(vm_name, loopback_rule(pf_host_port, pf_guest_port));
        if (!name.empty()) {
            if (int rc = vbm_run_step("modifyvm " + vm + " --natpf1 delete " + vbox_quoted(name) + " ",
                                      "remove port forwarding rule", VBM_CHECKED))
                return rc;
        }
        if (int rc = vbm_run_step("modifyvm " + vm + " --natpf1 " + vbox_quoted(loopback_rule(port, pf_guest_port)) + " ",
                                  "add updated port forwarding rule", VBM_CHECKED))
            return rc;
        // Compares with the old pf_host_port, so it has to run before the assignment below. Remote
        // forwards are passed over because the rule just replaced listens on 127.0.0.1.
        for (PORT_FORWARD& f : port_forwards)
            if (f.host_port == pf_host_port && f.guest_port == pf_guest_port && !f.is_remote) f.host_port = port;
        pf_host_port = port;
    }
    if (desktop) {
        int port = 0;
        // When the forward moved too, pf_host_port already holds its new port, so the list passed
        // here contains it.
        if (int rc = find_free_port(false, port, ports_in_use())) {
            fprintf(stderr, "%s ERROR: No free TCP port on this host for the remote desktop of the VM (%d).\n",
                    WRAPPER_PREFIX().text, rc);
            return MACHINE_NO_FREE_PORT;
        }
        fprintf(stderr, "%s NOTE: Remote desktop port %d is in use by another program; using port %d instead.\n",
                WRAPPER_PREFIX().text, remote_desktop_port, port);
        if (int rc = vbm_run_step("modifyvm " + vm + " --vrdeport " + std::to_string(port) + " ", "remote desktop",
                                  VBM_CHECKED))
            return rc;
        remote_desktop_port = port;
    }
    return 0;
}
