// Registering an existing machine definition and creating a new machine.
#include <cstdio>

#include "client_runtime/app_init_data.h"
#include "support/error_codes.h"
#include "guest_floppy/floppy_io.h"
#include "support/file_util.h"
#include "support/network.h"
#include "vbox/hw_accel_decision.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"
#include "vbox/vm_command_text.h"

namespace {

// One creation command; every one of them is traced.
int run_step(std::string command, const char* item, bool print_error, bool retry) {
    std::string output;
    return vbm_run(command, output, item, print_error, retry, true);
}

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

}  // namespace

bool VBOX_MACHINE::is_vm_file_present() {
    std::string slot;
    get_slot_directory(slot);
    std::string path = slot + "/" + vm_base_name + "/" + vm_base_name + ".vbox";
    return kavro_file_exists(path.c_str());
}

int VBOX_MACHINE::register_vm() {
    APP_INIT_DATA aid;
    kavro_get_init_data(aid);
    std::string slot;
    get_slot_directory(slot);

    vm_name = vm_base_name;
    fprintf(stderr, "%s Register VM. (%s, slot#%d) \n", WRAPPER_PREFIX().text, vm_name.c_str(), aid.slot);
    return run_step("registervm " + quoted_slot_path(slot, vm_name + "/" + vm_name + ".vbox") + " ",
                    "register", true, true);
}

// The steps of a new machine, in order. A step whose failure ends creation
// returns its result at once; the machine stays registered as far as it got
// (the caller cleans up).
int VBOX_MACHINE::create_vm() {
    APP_INIT_DATA aid;
    kavro_get_init_data(aid);
    std::string slot;
    get_slot_directory(slot);
    int rc;

    vm_name = vm_base_name;
    fprintf(stderr, "%s Create VM. (%s, slot#%d) \n", WRAPPER_PREFIX().text, vm_name.c_str(), aid.slot);
    const std::string vm = vbox_quoted(vm_name);

    // The CPU count and memory size are placed without quotes.
    if (!has_only_digits(vm_cpu_count) || !has_only_digits(memory_size_mb)) {
        fprintf(stderr, "%s ERROR: Invalid CPU count '%s' or memory size '%s' for VM.\n", WRAPPER_PREFIX().text,
                vm_cpu_count.c_str(), memory_size_mb.c_str());
        return ERR_INVALID_PARAMETER;
    }

    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        fprintf(stderr, "%s Updating drive controller type and model for desired configuration.\n", WRAPPER_PREFIX().text);
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAHCI";
    }

    rc = run_step("createvm --name " + vm + " --basefolder " + vbox_quoted(slot) + " --ostype " +
                      vbox_quoted(os_name) + " --register",
                  "create", true, true);
    if (rc) return rc;

    run_step("modifyvm " + vm + " --description " + vbox_quoted(vm_description) + " ", "modifydescription", false,
             false);

    fprintf(stderr, "%s Setting CPU Count for VM. (%s)\n", WRAPPER_PREFIX().text, vm_cpu_count.c_str());
    rc = run_step("modifyvm " + vm + " --cpus " + vm_cpu_count + " ", "modifycpu", true, true);
    if (rc) return rc;

    fprintf(stderr, "%s Setting Memory Size for VM. (%sMB)\n", WRAPPER_PREFIX().text, memory_size_mb.c_str());
    rc = run_step("modifyvm " + vm + " --memory " + memory_size_mb + " ", "modifymem", true, true);
    if (rc) return rc;

    fprintf(stderr, "%s Setting Chipset Options for VM.\n", WRAPPER_PREFIX().text);
    rc = run_step("modifyvm " + vm + " --acpi on --ioapic on ", "modifychipset", true, true);
    if (rc) return rc;

    fprintf(stderr, "%s Setting Boot Options for VM.\n", WRAPPER_PREFIX().text);
    rc = run_step("modifyvm " + vm + " --boot1 disk --boot2 dvd --boot3 none --boot4 none ", "modifyboot", true,
                  true);
    if (rc) return rc;

    if (network_bridged_mode) {
        fprintf(stderr, "%s Setting Network Configuration for Bridged Mode.\n", WRAPPER_PREFIX().text);
        rc = run_step("modifyvm " + vm + " --nic1 bridged --cableconnected1 off ", "set bridged mode", true, true);
        if (rc) return rc;

        // With no bridged interface the adapter name stays empty; VirtualBox decides.
        std::string interface_name;
        get_default_network_interface(interface_name);
        fprintf(stderr, "%s Setting Bridged Interface. (%s)\n", WRAPPER_PREFIX().text, interface_name.c_str());
        rc = run_step("modifyvm " + vm + " --bridgeadapter1 " + vbox_quoted(interface_name) + " ",
                      "set bridged interface", true, true);
        if (rc) return rc;
    } else {
        fprintf(stderr, "%s Setting Network Configuration for NAT.\n", WRAPPER_PREFIX().text);
        rc = run_step("modifyvm " + vm + " --nic1 nat --natdnsproxy1 on --cableconnected1 off ", "modifynetwork",
                      true, true);
        if (rc) return rc;
    }

    // Devices the guest does not need; a failure here never ends creation.
    fprintf(stderr, "%s Disabling USB Support for VM.\n", WRAPPER_PREFIX().text);
    run_step("modifyvm " + vm + " --usb off ", "modifyusb", false, false);
    fprintf(stderr, "%s Disabling COM Port Support for VM.\n", WRAPPER_PREFIX().text);
    run_step("modifyvm " + vm + " --uart1 off --uart2 off ", "modifycom", false, false);
    fprintf(stderr, "%s Disabling LPT Port Support for VM.\n", WRAPPER_PREFIX().text);
    run_step("modifyvm " + vm + " --lpt1 off --lpt2 off ", "modifylpt", false, false);
    fprintf(stderr, "%s Disabling Audio Support for VM.\n", WRAPPER_PREFIX().text);
    run_step("modifyvm " + vm + " --audio none ", "modifyaudio", false, false);
    fprintf(stderr, "%s Disabling Clipboard Support for VM.\n", WRAPPER_PREFIX().text);
    run_step("modifyvm " + vm + " --clipboard disabled ", "modifyclipboard", false, false);
    fprintf(stderr, "%s Disabling Drag and Drop Support for VM.\n", WRAPPER_PREFIX().text);
    run_step("modifyvm " + vm + " --draganddrop disabled ", "modifydragdrop", false, false);

    HW_ACCEL_INPUT accel;
    if (!host_features_override.empty()) {
        accel.processor_features = host_features_override;
        accel.apply_client_rules = !skip_client_version_rules;
    } else {
        accel.processor_features = aid.host_info.p_features;
    }
    accel.client_major = aid.major_version;
    accel.client_minor = aid.minor_version;
    accel.client_release = aid.release;
    accel.vm_extensions_disabled = aid.vm_extensions_disabled;
    accel.vm_cpu_count = vm_cpu_count;
    if (log_accel_decision(hw_accel_disable_reasons(accel))) {
        if (os_name.find("_64") == std::string::npos) {
            fprintf(stderr, "%s Disabling hardware acceleration support for virtualization.\n", WRAPPER_PREFIX().text);
            rc = run_step("modifyvm " + vm + " --hwvirtex off ", "VT-x/AMD-V support", true, true);
            if (rc) return rc;
        } else {
            fprintf(stderr, "%s ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot support it.\n",
                    WRAPPER_PREFIX().text);
            return ERR_INVALID_PARAMETER;
        }
    }

    fprintf(stderr, "%s Adding storage controller to VM.\n", WRAPPER_PREFIX().text);
    std::string storage = "storagectl " + vm + " --name \"Hard Disk Controller\" --add " +
                          vbox_quoted(vm_disk_controller_type) + " --controller " +
                          vbox_quoted(vm_disk_controller_model) + " --hostiocache off ";
    if (vm_disk_controller_type == "sata" || vm_disk_controller_type == "SATA")
        storage += is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3" : "--sataportcount 3";
    rc = run_step(storage, "add storage controller (fixed disk)", true, true);
    if (rc) return rc;

    if (enable_floppyio) {
        rc = run_step("storagectl " + vm + " --name \"Floppy Controller\" --add floppy ",
                      "add storage controller (floppy)", true, true);
        if (rc) return rc;
    }

    if (enable_isocontextualization) {
        fprintf(stderr, "%s Adding virtual ISO 9660 disk drive to VM. (%s)\n", WRAPPER_PREFIX().text,
                iso_image_filename.c_str());
        rc = run_step("storageattach " + vm +
                          " --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type dvddrive --medium " +
                          quoted_slot_path(slot, iso_image_filename) + " ",
                      "storage attach (ISO 9660 image)", true, true);
        if (rc) return rc;

        fprintf(stderr, "%s Adding VirtualBox Guest Additions to VM.\n", WRAPPER_PREFIX().text);
        rc = run_step("storageattach " + vm +
                          " --storagectl \"Hard Disk Controller\" --port 2 --device 0 --type dvddrive --medium " +
                          vbox_quoted(virtualbox_guest_additions) + " ",
                      "storage attach (guest additions image)", true, true);
        if (rc) return rc;

        if (enable_cache_disk) {
            fprintf(stderr, "%s Adding virtual cache disk drive to VM. (%s)\n", WRAPPER_PREFIX().text,
                    cache_disk_filename.c_str());
            rc = run_step("storageattach " + vm +
                              " --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type hdd --setuuid \"\" --medium " +
                              quoted_slot_path(slot, cache_disk_filename) + " ",
                          "storage attach (cached disk)", true, true);
            if (rc) return rc;
        }
    } else {
        fprintf(stderr, "%s Adding virtual disk drive to VM. (%s)\n", WRAPPER_PREFIX().text,
                disk_image_filename.c_str());
        rc = run_step("storageattach " + vm +
                          " --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd --setuuid \"\" --medium " +
                          quoted_slot_path(slot, disk_image_filename) + " ",
                      "storage attach (fixed disk)", true, true);
        if (rc) return rc;
    }

    if (is_virtualbox_version_newer(4, 2, 0)) {
        const std::string group = vbox_quoted(vm_name + "_net");
        fprintf(stderr, "%s Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n",
                WRAPPER_PREFIX().text);
        rc = run_step("bandwidthctl " + vm + " add " + group + " --type network --limit 1024G ",
                      "network throttle group (add)", true, true);
        if (rc) return rc;
        // The group limits nothing until the adapter uses it. A failure is
        // reported by the runner; the machine still works without a throttle.
        run_step("modifyvm " + vm + " --nicbandwidthgroup1 " + group + " ", "network throttle group (attach)", true,
                 true);
    }

    if (enable_floppyio) {
        floppy.reset(new FloppyIO(floppy_image_filename.c_str(), 0));
        if (!floppy->ready()) {
            fprintf(stderr, "%s Creating virtual floppy image failed.\n%s Error Code '%d' Error Message '%s'\n",
                    WRAPPER_PREFIX().text, WRAPPER_PREFIX().text, floppy->error_code, floppy->error_message.c_str());
            return ERR_FWRITE;
        }
        fprintf(stderr, "%s Adding virtual floppy disk drive to VM.\n", WRAPPER_PREFIX().text);
        rc = run_step("storageattach " + vm + " --storagectl \"Floppy Controller\" --port 0 --device 0 --medium " +
                          quoted_slot_path(slot, floppy_image_filename) + " ",
                      "storage attach (floppy disk)", true, true);
        if (rc) return rc;
    }

    if (enable_network) {
        set_network_access(true);

        if (pf_guest_port) {
            PORT_FORWARD forward;
            forward.guest_port = pf_guest_port;
            forward.host_port = pf_host_port;
            forward.is_remote = false;
            if (!pf_host_port) {
                int port = 0;
                rc = find_free_port(false, port);
                if (rc) return rc;
                pf_host_port = port;
                forward.host_port = port;
            }
            port_forwards.push_back(forward);
        }

        for (const PORT_FORWARD& forward : port_forwards) {
            fprintf(stderr, "%s forwarding host port %d to guest port %d\n", WRAPPER_PREFIX().text, forward.host_port,
                    forward.guest_port);
            char rule[128];
            snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", forward.is_remote ? "" : "127.0.0.1", forward.host_port,
                     forward.guest_port);
            rc = run_step("modifyvm " + vm + " --natpf1 " + vbox_quoted(rule) + " ",
                          "add updated port forwarding rule", true, true);
            if (rc) return rc;
        }
    }

    if (enable_remotedesktop) {
        fprintf(stderr, "%s Enabling remote desktop for VM.\n", WRAPPER_PREFIX().text);
        if (is_extpack_installed()) {
            int port = 0;
            rc = find_free_port(false, port);
            if (rc) return rc;
            remote_desktop_port = port;
            rc = run_step("modifyvm " + vm +
                              " --vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null --vrdeport " +
                              std::to_string(remote_desktop_port) + " ",
                          "remote desktop", true, true);
            if (rc) return rc;
        } else {
            fprintf(stderr, "%s Required extension pack not installed, remote desktop not enabled.\n",
                    WRAPPER_PREFIX().text);
        }
    }

    if (enable_shared_directory) {
        fprintf(stderr, "%s Enabling shared directory for VM.\n", WRAPPER_PREFIX().text);
        return run_step("sharedfolder add " + vm + " --name \"shared\" --hostpath " +
                            quoted_slot_path(slot, "shared"),
                        "enable shared dir", true, true);
    }
    return 0;
}
