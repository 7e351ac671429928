// Registering an existing machine definition and creating a new machine.
//
// Creation is a fixed sequence of named steps; each runs its commands in
// order, and a step whose failure ends creation returns that result at once.
// The machine stays registered as far as it got (the caller cleans up). The
// steps write what they choose (the disk controller, the web forward's host
// port, the remote desktop port) into this machine's own record only.
#include <cstdio>
#include <functional>

#include "guest_floppy/floppy_io.h"
#include "machine/machine_codes.h"
#include "support/error_codes.h"
#include "support/file_util.h"
#include "support/network.h"
#include "vbox/hw_accel_decision.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"
#include "vbox/vm_command_text.h"

namespace {

// Where the steps work: the slot and the machine's name, quoted.
struct CREATION {
    std::string slot;
    std::string vm;
};

// A command whose failure ends creation: its result.
int required(const std::string& command, const char* item) { return vbm_run_step(command, item, VBM_CHECKED); }

// A required command that must not be made twice: when an attempt went
// unanswered, `took_effect` tells whether VirtualBox made the change anyway.
int required_once(const std::string& command, const char* item, const std::function<bool()>& took_effect) {
    return vbm_run_step_once(command, item, VBM_CHECKED, took_effect);
}

// Whether the machine's machine-readable listing has a line that starts with
// `key_start` and holds `part` (false when the listing cannot be had).
bool listing_has(const CREATION& c, const std::string& key_start, const std::string& part) {
    std::string command = "showvminfo " + c.vm + " --machinereadable ";
    std::string output;
    if (vbm_run(command, output, "creation step check", VBM_QUIET) != 0) return false;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        if (line.compare(0, key_start.size(), key_start) == 0 && line.find(part) != std::string::npos) return true;
        at = end + 1;
    }
    return false;
}

std::function<bool()> machine_exists(const CREATION& c) {
    return [&c] {
        std::string command = "showvminfo " + c.vm + " --machinereadable ";
        std::string output;
        return vbm_run(command, output, "creation step check", VBM_QUIET) == 0;
    };
}

std::function<bool()> controller_exists(const CREATION& c, const std::string& name) {
    return [&c, name] { return listing_has(c, "storagecontrollername", "=\"" + name + "\""); };
}

// The medium at `controller`, port `port`, device 0 is `location`.
std::function<bool()> medium_attached(const CREATION& c, const std::string& controller, int port,
                                      const std::string& location) {
    return [&c, controller, port, location] {
        return listing_has(c, "\"" + controller + "-" + std::to_string(port) + "-0\"=", "\"" + location + "\"");
    };
}

// A command the machine works without; a failure shows only in the trace.
void optional(const std::string& command, const char* item) { vbm_run_step(command, item, VBM_QUIET); }

int log_accel_decision(int reasons) {
    if (reasons & HW_ACCEL_NO_CPU_EXTENSIONS)
        fprintf(stderr, "%s Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware acceleration support.\n", WRAPPER_PREFIX().text);
    if (reasons & HW_ACCEL_UNDER_HYPERVISOR)
        fprintf(stderr, "%s Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n", WRAPPER_PREFIX().text);
    if (reasons & HW_ACCEL_FAILED_BEFORE)
        fprintf(stderr, "%s Hardware acceleration failed with previous execution. Disabling VirtualBox hardware acceleration support.\n", WRAPPER_PREFIX().text);
    if (reasons & HW_ACCEL_LEGACY_FALLBACK)
        fprintf(stderr, "%s Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration support.\n%s NOTE: Upgrading to KAVRO 7.2.16 or better may re-enable hardware acceleration.\n",
                WRAPPER_PREFIX().text, WRAPPER_PREFIX().text);
    return reasons;
}

// The CPU count and memory size are placed without quotes. A bad value is
// the job's own fault and stays bad on every retry: a final failure, never
// the "please upgrade" temporary exit that ERR_INVALID_PARAMETER leads to.
int check_unquoted_values(VBOX_MACHINE& m, const CREATION&) {
    if (!has_only_digits(m.vm_cpu_count)) {
        fprintf(stderr, "%s ERROR: Invalid CPU count '%s' for VM.\n", WRAPPER_PREFIX().text, m.vm_cpu_count.c_str());
        return ERR_XML_PARSE;
    }
    if (!has_only_digits(m.memory_size_mb)) {
        fprintf(stderr, "%s ERROR: Invalid memory size '%s' for VM.\n", WRAPPER_PREFIX().text,
                m.memory_size_mb.c_str());
        return ERR_XML_PARSE;
    }
    return 0;
}

// An ISO image needs the SATA controller instead of the default IDE one.
int choose_disk_controller(VBOX_MACHINE& m, const CREATION&) {
    if (m.enable_isocontextualization && m.vm_disk_controller_model == "PIIX4") {
        fprintf(stderr, "%s Updating drive controller type and model for desired configuration.\n",
                WRAPPER_PREFIX().text);
        m.vm_disk_controller_type = "sata";
        m.vm_disk_controller_model = "IntelAHCI";
    }
    return 0;
}

int define_machine(VBOX_MACHINE& m, const CREATION& c) {
    if (int rc = required_once("createvm --name " + c.vm + " --basefolder " + vbox_quoted(c.slot) + " --ostype " +
                                   vbox_quoted(m.os_name) + " --register",
                               "create", machine_exists(c)))
        return rc;
    optional("modifyvm " + c.vm + " --description " + vbox_quoted(m.vm_description) + " ", "modifydescription");

    fprintf(stderr, "%s Setting CPU Count for VM. (%s)\n", WRAPPER_PREFIX().text, m.vm_cpu_count.c_str());
    if (int rc = required("modifyvm " + c.vm + " --cpus " + m.vm_cpu_count + " ", "modifycpu")) return rc;

    if (m.memory_size_mb.empty()) {
        // "--memory" without a value is refused by VBoxManage; the machine
        // keeps the default memory size of its OS type instead.
        fprintf(stderr, "%s NOTE: No memory size in the job file; the VM keeps VirtualBox's default.\n",
                WRAPPER_PREFIX().text);
    } else {
        fprintf(stderr, "%s Setting Memory Size for VM. (%sMB)\n", WRAPPER_PREFIX().text, m.memory_size_mb.c_str());
        if (int rc = required("modifyvm " + c.vm + " --memory " + m.memory_size_mb + " ", "modifymem")) return rc;
    }

    fprintf(stderr, "%s Setting Chipset Options for VM.\n", WRAPPER_PREFIX().text);
    if (int rc = required("modifyvm " + c.vm + " --acpi on --ioapic on ", "modifychipset")) return rc;

    fprintf(stderr, "%s Setting Boot Options for VM.\n", WRAPPER_PREFIX().text);
    return required("modifyvm " + c.vm + " --boot1 disk --boot2 dvd --boot3 none --boot4 none ", "modifyboot");
}

// The one network adapter, its cable unplugged until the network is wanted.
int add_network_adapter(VBOX_MACHINE& m, const CREATION& c) {
    if (!m.network_bridged_mode) {
        fprintf(stderr, "%s Setting Network Configuration for NAT.\n", WRAPPER_PREFIX().text);
        return required("modifyvm " + c.vm + " --nic1 nat --natdnsproxy1 on --cableconnected1 off ", "modifynetwork");
    }
    fprintf(stderr, "%s Setting Network Configuration for Bridged Mode.\n", WRAPPER_PREFIX().text);
    if (int rc = required("modifyvm " + c.vm + " --nic1 bridged --cableconnected1 off ", "set bridged mode"))
        return rc;
    // With no bridged interface the adapter name stays empty; VirtualBox decides.
    std::string interface_name;
    m.get_default_network_interface(interface_name);
    fprintf(stderr, "%s Setting Bridged Interface. (%s)\n", WRAPPER_PREFIX().text, interface_name.c_str());
    return required("modifyvm " + c.vm + " --bridgeadapter1 " + vbox_quoted(interface_name) + " ",
                    "set bridged interface");
}

// Devices the guest does not need; a failure here never ends creation.
int disable_unused_devices(VBOX_MACHINE&, const CREATION& c) {
    struct DEVICE {
        const char* log;
        const char* options;
        const char* item;
    };
    static const DEVICE devices[] = {
        {"USB Support", "--usb off", "modifyusb"},
        {"COM Port Support", "--uart1 off --uart2 off", "modifycom"},
        {"LPT Port Support", "--lpt1 off --lpt2 off", "modifylpt"},
        {"Audio Support", "--audio none", "modifyaudio"},
        {"Clipboard Support", "--clipboard disabled", "modifyclipboard"},
        {"Drag and Drop Support", "--draganddrop disabled", "modifydragdrop"},
    };
    for (const DEVICE& d : devices) {
        fprintf(stderr, "%s Disabling %s for VM.\n", WRAPPER_PREFIX().text, d.log);
        optional("modifyvm " + c.vm + " " + d.options + " ", d.item);
    }
    return 0;
}

int apply_acceleration_rules(VBOX_MACHINE& m, const CREATION& c) {
    HW_ACCEL_INPUT accel;
    if (!m.host_features_override.empty()) {
        accel.processor_features = m.host_features_override;
        accel.apply_client_rules = !m.skip_client_version_rules;
    } else {
        accel.processor_features = m.host_facts.processor_features;
    }
    accel.client_major = m.host_facts.client_major;
    accel.client_minor = m.host_facts.client_minor;
    accel.client_release = m.host_facts.client_release;
    accel.vm_extensions_disabled = m.host_facts.vm_extensions_disabled;
    accel.vm_cpu_count = m.vm_cpu_count;
    if (!log_accel_decision(hw_accel_disable_reasons(accel))) return 0;
    if (m.os_name.find("_64") != std::string::npos) {
        fprintf(stderr, "%s ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot support it.\n",
                WRAPPER_PREFIX().text);
        return ERR_INVALID_PARAMETER;
    }
    fprintf(stderr, "%s Disabling hardware acceleration support for virtualization.\n", WRAPPER_PREFIX().text);
    return required("modifyvm " + c.vm + " --hwvirtex off ", "VT-x/AMD-V support");
}

int add_storage_controllers(VBOX_MACHINE& m, const CREATION& c) {
    fprintf(stderr, "%s Adding storage controller to VM.\n", WRAPPER_PREFIX().text);
    std::string storage = "storagectl " + c.vm + " --name \"Hard Disk Controller\" --add " +
                          vbox_quoted(m.vm_disk_controller_type) + " --controller " +
                          vbox_quoted(m.vm_disk_controller_model) + " --hostiocache off ";
    if (m.vm_disk_controller_type == "sata" || m.vm_disk_controller_type == "SATA")
        storage += m.is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3" : "--sataportcount 3";
    if (int rc = required_once(storage, "add storage controller (fixed disk)",
                               controller_exists(c, "Hard Disk Controller")))
        return rc;
    if (!m.enable_floppyio) return 0;
    return required_once("storagectl " + c.vm + " --name \"Floppy Controller\" --add floppy ",
                         "add storage controller (floppy)", controller_exists(c, "Floppy Controller"));
}

std::string attach_to_disk_controller(const CREATION& c, int port, const char* type) {
    return "storageattach " + c.vm + " --storagectl \"Hard Disk Controller\" --port " + std::to_string(port) +
           " --device 0 --type " + type;
}

// The ISO image with the guest additions (and a cache disk), or the disk image.
int attach_media(VBOX_MACHINE& m, const CREATION& c) {
    if (!m.enable_isocontextualization) {
        fprintf(stderr, "%s Adding virtual disk drive to VM. (%s)\n", WRAPPER_PREFIX().text,
                m.disk_image_filename.c_str());
        return required_once(attach_to_disk_controller(c, 0, "hdd") + " --setuuid \"\" --medium " +
                                 quoted_slot_path(c.slot, m.disk_image_filename) + " ",
                             "storage attach (fixed disk)",
                             medium_attached(c, "Hard Disk Controller", 0, c.slot + "/" + m.disk_image_filename));
    }
    fprintf(stderr, "%s Adding virtual ISO 9660 disk drive to VM. (%s)\n", WRAPPER_PREFIX().text,
            m.iso_image_filename.c_str());
    if (int rc = required(attach_to_disk_controller(c, 0, "dvddrive") + " --medium " +
                              quoted_slot_path(c.slot, m.iso_image_filename) + " ",
                          "storage attach (ISO 9660 image)"))
        return rc;

    fprintf(stderr, "%s Adding VirtualBox Guest Additions to VM.\n", WRAPPER_PREFIX().text);
    if (int rc = required(attach_to_disk_controller(c, 2, "dvddrive") + " --medium " +
                              vbox_quoted(m.virtualbox_guest_additions) + " ",
                          "storage attach (guest additions image)"))
        return rc;

    if (!m.enable_cache_disk) return 0;
    fprintf(stderr, "%s Adding virtual cache disk drive to VM. (%s)\n", WRAPPER_PREFIX().text,
            m.cache_disk_filename.c_str());
    return required(attach_to_disk_controller(c, 1, "hdd") + " --setuuid \"\" --medium " +
                        quoted_slot_path(c.slot, m.cache_disk_filename) + " ",
                    "storage attach (cached disk)");
}

// The group that set_network_throttle later limits (VirtualBox 4.2 and later).
int add_bandwidth_group(VBOX_MACHINE& m, const CREATION& c) {
    if (!m.is_virtualbox_version_newer(4, 2, 0)) return 0;
    const std::string group = vbox_quoted(m.vm_name + "_net");
    fprintf(stderr, "%s Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n",
            WRAPPER_PREFIX().text);
    const std::string group_name = "'" + m.vm_name + "_net'";
    auto group_exists = [&c, group_name] {
        std::string command = "bandwidthctl " + c.vm + " list ";
        std::string output;
        return vbm_run(command, output, "creation step check", VBM_QUIET) == 0 &&
               output.find(group_name) != std::string::npos;
    };
    if (int rc = required_once("bandwidthctl " + c.vm + " add " + group + " --type network --limit 1024G ",
                               "network throttle group (add)", group_exists))
        return rc;
    // The group limits nothing until the adapter uses it. A failure is
    // reported by the runner; the machine still works without a throttle.
    vbm_run_step("modifyvm " + c.vm + " --nicbandwidthgroup1 " + group + " ", "network throttle group (attach)",
                 VBM_CHECKED);
    return 0;
}

int add_floppy(VBOX_MACHINE& m, const CREATION& c) {
    if (!m.enable_floppyio) return 0;
    m.floppy.reset(new FloppyIO(m.floppy_image_filename.c_str(), 0));
    if (!m.floppy->ready()) {
        fprintf(stderr, "%s Creating virtual floppy image failed.\n%s Error Code '%d' Error Message '%s'\n",
                WRAPPER_PREFIX().text, WRAPPER_PREFIX().text, m.floppy->error_code,
                m.floppy->error_message.c_str());
        return ERR_FWRITE;
    }
    fprintf(stderr, "%s Adding virtual floppy disk drive to VM.\n", WRAPPER_PREFIX().text);
    return required_once("storageattach " + c.vm + " --storagectl \"Floppy Controller\" --port 0 --device 0 --medium " +
                             quoted_slot_path(c.slot, m.floppy_image_filename) + " ",
                         "storage attach (floppy disk)",
                         medium_attached(c, "Floppy Controller", 0, c.slot + "/" + m.floppy_image_filename));
}

// No port to be had is a passing state of the host, never the job's fault.
int no_free_port(const char* what, int rc) {
    fprintf(stderr, "%s ERROR: No free TCP port on this host for %s of the VM (%d).\n", WRAPPER_PREFIX().text, what,
            rc);
    return MACHINE_NO_FREE_PORT;
}

// The web forward (on a free host port unless an earlier run chose one) and
// the job's own forwards, all on the NAT adapter.
int add_port_forwards(VBOX_MACHINE& m, const CREATION& c) {
    if (!m.enable_network) return 0;
    m.set_network_access(true);

    if (m.pf_guest_port) {
        PORT_FORWARD forward;
        forward.guest_port = m.pf_guest_port;
        forward.host_port = m.pf_host_port;
        forward.is_remote = false;
        if (!m.pf_host_port) {
            int port = 0;
            m.port_choice_lock.acquire(m.virtualbox_home_directory);
            if (int rc = find_free_port(false, port, m.ports_in_use())) return no_free_port("the port forward", rc);
            m.pf_host_port = port;
            forward.host_port = port;
        }
        m.port_forwards.push_back(forward);
    }

    for (const PORT_FORWARD& forward : m.port_forwards) {
        fprintf(stderr, "%s forwarding host port %d to guest port %d\n", WRAPPER_PREFIX().text, forward.host_port,
                forward.guest_port);
        char rule[128];
        snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", forward.is_remote ? "" : "127.0.0.1", forward.host_port,
                 forward.guest_port);
        // The rule's name is VirtualBox's choice; its text after the name is ours.
        if (int rc = required_once("modifyvm " + c.vm + " --natpf1 " + vbox_quoted(rule) + " ",
                                   "add updated port forwarding rule",
                                   [&c, text = std::string(rule) + "\""] { return listing_has(c, "Forwarding(", text); }))
            return rc;
    }
    return 0;
}

// Remote desktop on a free port, when the extension pack that serves it is there.
int add_remote_desktop(VBOX_MACHINE& m, const CREATION& c) {
    if (!m.enable_remotedesktop) return 0;
    fprintf(stderr, "%s Enabling remote desktop for VM.\n", WRAPPER_PREFIX().text);
    if (!m.is_extpack_installed()) {
        fprintf(stderr, "%s Required extension pack not installed, remote desktop not enabled.\n",
                WRAPPER_PREFIX().text);
        return 0;
    }
    int port = 0;
    m.port_choice_lock.acquire(m.virtualbox_home_directory);
    if (int rc = find_free_port(false, port, m.ports_in_use())) return no_free_port("the remote desktop", rc);
    m.remote_desktop_port = port;
    return required("modifyvm " + c.vm +
                        " --vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null --vrdeport " +
                        std::to_string(m.remote_desktop_port) + " ",
                    "remote desktop");
}

int add_shared_folder(VBOX_MACHINE& m, const CREATION& c) {
    if (!m.enable_shared_directory) return 0;
    fprintf(stderr, "%s Enabling shared directory for VM.\n", WRAPPER_PREFIX().text);
    return required_once("sharedfolder add " + c.vm + " --name \"shared\" --hostpath " + quoted_slot_path(c.slot, "shared"),
                         "enable shared dir",
                         [&c] { return listing_has(c, "SharedFolderNameMachineMapping", "=\"shared\""); });
}

// The last step: the mark that creation went through to its end. A machine
// found registered without it was left half-made (see run).
int mark_creation_complete(VBOX_MACHINE&, const CREATION& c) {
    return required("setextradata " + c.vm + " " + vbox_quoted(VBOX_CREATION_MARK_KEY) + " " +
                        vbox_quoted(VBOX_CREATION_MARK_VALUE) + " ",
                    "mark creation complete");
}

using CREATION_STEP = int (*)(VBOX_MACHINE&, const CREATION&);

// The steps of a new machine, in order.
const CREATION_STEP CREATION_STEPS[] = {
    check_unquoted_values, choose_disk_controller, define_machine,      add_network_adapter,
    disable_unused_devices, apply_acceleration_rules, add_storage_controllers, attach_media,
    add_bandwidth_group,   add_floppy,             add_port_forwards,    add_remote_desktop,
    add_shared_folder,     mark_creation_complete,
};

}  // namespace

bool VBOX_MACHINE::is_vm_file_present() {
    std::string slot;
    get_slot_directory(slot);
    std::string path = slot + "/" + vm_base_name + "/" + vm_base_name + ".vbox";
    return kavro_file_exists(path.c_str());
}

int VBOX_MACHINE::register_vm() {
    std::string slot;
    get_slot_directory(slot);

    vm_name = vm_base_name;
    fprintf(stderr, "%s Register VM. (%s, slot#%d) \n", WRAPPER_PREFIX().text, vm_name.c_str(), host_facts.slot);
    return required("registervm " + quoted_slot_path(slot, vm_name + "/" + vm_name + ".vbox") + " ", "register");
}

bool VBOX_MACHINE::is_half_made() {
    const std::string vm = vbox_quoted(vm_name);
    std::string command = "getextradata " + vm + " " + vbox_quoted(VBOX_CREATION_MARK_KEY) + " ";
    std::string output;
    // A question without an answer removes nothing.
    if (vbm_run(command, output, "creation mark", VBM_QUIET) != 0) return false;
    if (output.find("Value: " + std::string(VBOX_CREATION_MARK_VALUE)) != std::string::npos) return false;
    // A machine with a snapshot has run: it was made before the mark existed.
    // (Without snapshots the listing says so, with no result code.)
    command = "snapshot " + vm + " list ";
    if (vbm_run(command, output, "enumerate snapshot(s)", VBM_QUIET) != 0) return false;
    return output.find("does not have any snapshots") != std::string::npos;
}

int VBOX_MACHINE::create_vm() {
    CREATION creation;
    get_slot_directory(creation.slot);
    vm_name = vm_base_name;
    creation.vm = vbox_quoted(vm_name);
    fprintf(stderr, "%s Create VM. (%s, slot#%d) \n", WRAPPER_PREFIX().text, vm_name.c_str(), host_facts.slot);
    for (CREATION_STEP step : CREATION_STEPS) {
        if (int rc = step(*this, creation)) return rc;
    }
    return 0;
}
