#include "qemu/qemu_command_line.h"

#include <strings.h>

#include <nlohmann/json.hpp>

using nlohmann::json;

// The table is built once and lives until the program ends, so references to its rows stay valid.
// The IDE row must stay first because it is the fallback. Where a controller is added, its id has
// to match the bus: "id=ahci0" provides "ahci0.0", which the disk then joins.
const std::vector<QEMU_DISK_MAPPING>& qemu_disk_mappings() {
    // The pc machine (i440FX) has a PIIX IDE controller of its own; the others
    // are added. Every row is a device that stock Linux kernels drive.
    static const std::vector<QEMU_DISK_MAPPING> table = {
        {"ide", "", "ide-hd", "ide.0"},
        {"sata", "ich9-ahci,id=ahci0", "ide-hd", "ahci0.0"},
        {"scsi", "lsi53c895a,id=scsi0", "scsi-hd", "scsi0.0"},
        {"sas", "virtio-scsi-pci,id=scsi0", "scsi-hd", "scsi0.0"},
        {"virtio-scsi", "virtio-scsi-pci,id=scsi0", "scsi-hd", "scsi0.0"},
        {"pcie", "", "nvme,serial=guestpilot0", ""},
    };
    return table;
}

// Always sets `known` and always returns a usable row, so a caller that ignores the flag silently
// gets IDE for a misspelt type.
const QEMU_DISK_MAPPING& qemu_disk_mapping(const std::string& controller_type, bool& known) {
    const auto& table = qemu_disk_mappings();
    for (const auto& row : table) {
        if (strcasecmp(row.controller_type, controller_type.c_str()) == 0) {
            known = true;
            return row;
        }
    }
    known = false;
    return table.front();
}

std::string qemu_option_value(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        out += c;
        if (c == ',') out += ',';
    }
    return out;
}

// Looks only at the characters, with no conversion: an empty text, a sign, a space or a suffix
// such as "256M" fails, and so does anything longer than nine digits.
static bool digits_only(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

static bool valid_port(int port) { return port > 0 && port < 65536; }

const char* const QEMU_SANDBOX_OPTION = "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny";

static std::string blockdev_file(const std::string& format, const char* node, const std::string& filename,
                                 bool direct, bool read_only = false) {
    json file = {{"driver", "file"}, {"filename", filename}};
    if (direct) file["cache"] = {{"direct", true}, {"no-flush", false}};
    if (read_only) file["read-only"] = true;
    json node_options = {{"driver", format}, {"node-name", node}, {"file", file}};
    if (read_only) node_options["read-only"] = true;
    // The copy made in the slot has no backing file; whatever its header were
    // to claim, QEMU opens no other file for it.
    if (format == "qcow2") node_options["backing"] = nullptr;
    return node_options.dump(-1, ' ', false, json::error_handler_t::replace);
}

int compose_qemu_command_line(const QEMU_LAUNCH& launch, std::vector<std::string>& args, std::string& error) {
    args.clear();
    if (!digits_only(launch.memory_size_mb) || launch.memory_size_mb == "0") {
        error = "invalid memory size '" + launch.memory_size_mb + "'";
        return -1;
    }
    if (launch.cpu_count < 1 || launch.cpu_count > 255) {
        error = "invalid CPU count " + std::to_string(launch.cpu_count);
        return -1;
    }
    if (launch.disk_image.empty() || launch.monitor_socket.empty() || launch.serial_log.empty() ||
        launch.pid_file.empty()) {
        error = "a disk image, monitor socket, serial log and pid file are needed";
        return -1;
    }
    for (const auto& forward : launch.port_forwards) {
        if (!valid_port(forward.host_port) || !valid_port(forward.guest_port)) {
            error = "invalid port forward " + std::to_string(forward.host_port) + " -> " +
                    std::to_string(forward.guest_port);
            return -1;
        }
    }

    const bool arm = launch.guest_architecture == "aarch64";
    if (!arm && launch.guest_architecture != "x86_64") {
        error = "no machine for a guest of architecture '" + launch.guest_architecture + "'";
        return -1;
    }
    if (arm && (launch.firmware_code.empty() || launch.firmware_vars.empty())) {
        error = "the arm64 machine needs its firmware's code and a copy of its variables";
        return -1;
    }

    auto add = [&](std::initializer_list<std::string> items) { args.insert(args.end(), items); };
    add({launch.binary});
    // No configuration from /etc/qemu or the user's files; only the devices
    // listed here: nothing QEMU would add by default (a CD-ROM, a second
    // network card, a parallel port) reaches the guest.
    add({"-no-user-config", "-nodefaults"});
    // The system calls QEMU never needs to run a guest are refused: no new
    // programs, no privileges gained, no scheduler or affinity changes.
    if (launch.sandbox) add({"-sandbox", QEMU_SANDBOX_OPTION});
    if (arm) {
        // Guest memory stays out of core dumps here too. The interrupt
        // controller is the newest the accelerator has (GICv3 under TCG, the
        // host's under KVM); the firmware is on the board's two flash chips.
        add({"-machine",
             std::string("virt,gic-version=max,dump-guest-core=off,pflash0=") + QEMU_FIRMWARE_CODE_NODE +
                 ",pflash1=" + QEMU_FIRMWARE_VARS_NODE,
             "-accel", launch.use_kvm ? "kvm" : "tcg", "-cpu", launch.use_kvm ? "host" : "max"});
        add({"-blockdev", blockdev_file("raw", QEMU_FIRMWARE_CODE_NODE, launch.firmware_code, false, true)});
        add({"-blockdev", blockdev_file("raw", QEMU_FIRMWARE_VARS_NODE, launch.firmware_vars, false)});
    } else {
        // Guest memory stays out of core dumps (it is the job's, and large).
        add({"-machine", "pc,dump-guest-core=off", "-accel", launch.use_kvm ? "kvm" : "tcg"});
        // No hibernation. Suspend to RAM stays: without it a Linux guest idles
        // itself (suspend-to-idle) where nothing can wake it, while a guest in
        // QEMU's suspended state is seen and woken at once.
        add({"-global", "PIIX4_PM.disable_s4=1"});
    }
    if (!launch.name.empty()) add({"-name", "guest=" + qemu_option_value(launch.name)});
    add({"-m", launch.memory_size_mb, "-smp", std::to_string(launch.cpu_count)});

    add({"-blockdev", blockdev_file("qcow2", QEMU_DISK_NODE, launch.disk_image, false)});
    if (arm) {
        // virt has no IDE or SATA of its own: the disk is always virtio.
        add({"-device", std::string("virtio-blk-pci,drive=") + QEMU_DISK_NODE + ",bootindex=0"});
    } else {
        bool known = false;
        const QEMU_DISK_MAPPING& disk = qemu_disk_mapping(launch.disk_controller_type, known);
        if (*disk.controller) add({"-device", disk.controller});
        std::string disk_device = std::string(disk.disk_device) + ",drive=" + QEMU_DISK_NODE;
        if (*disk.bus) disk_device += std::string(",bus=") + disk.bus;
        add({"-device", disk_device + ",bootindex=0"});
    }

    if (!launch.floppy_image.empty()) {
        // The guest and this program exchange messages through the image:
        // no host cache may hold a write back from either side.
        add({"-blockdev", blockdev_file("raw", "floppy0", launch.floppy_image, true)});
        // virt has no floppy controller: the same image is a small disk, which
        // the guest finds by its size.
        add({"-device", std::string(arm ? "virtio-blk-pci" : "floppy,unit=0") + ",drive=floppy0,write-cache=off"});
    }
    if (!launch.shared_folder.empty()) {
        add({"-fsdev", "local,id=share0,path=" + qemu_option_value(launch.shared_folder) +
                           ",security_model=" + qemu_option_value(launch.share_security_model) +
                           ",multidevs=remap"});
        add({"-device", std::string("virtio-9p-pci,fsdev=share0,mount_tag=") + QEMU_SHARE_MOUNT_TAG});
    }
    if (launch.network != QEMU_NETWORK::NONE) {
        std::string netdev;
        if (launch.network == QEMU_NETWORK::PASST) {
            netdev = std::string("stream,id=") + QEMU_NETDEV_ID + ",addr.type=fd,addr.str=" +
                     std::to_string(QEMU_INHERITED_FD);
        } else {
            // restrict=on: nothing the guest sends leaves QEMU, and the host's
            // own services (10.0.2.2) are not there; only the forwards come in.
            netdev = std::string("user,id=") + QEMU_NETDEV_ID + ",restrict=on";
            for (const auto& forward : launch.port_forwards) {
                netdev += ",hostfwd=tcp:" + std::string(forward.is_remote ? "" : "127.0.0.1") + ":" +
                          std::to_string(forward.host_port) + "-:" + std::to_string(forward.guest_port);
            }
        }
        // romfile=: no boot ROM on the card; the guest boots from its disk.
        add({"-netdev", netdev, "-device",
             qemu_option_value(launch.network_device) + ",netdev=" + QEMU_NETDEV_ID +
                 (launch.network_boot_rom ? "" : ",romfile=")});
    }
    if (!arm) add({"-vga", "std"});
    // virt has no display of its own: a screen only for the remote desktop.
    else if (!launch.vnc_socket.empty()) add({"-device", "virtio-gpu-pci"});
    add({"-display", "none"});
    if (!launch.vnc_socket.empty()) add({"-vnc", "unix:" + qemu_option_value(launch.vnc_socket)});
    // append=on: the file can be cut short while QEMU writes it (the console is
    // kept to a bounded size), and QEMU's writes go on at its new end.
    add({"-chardev", "file,id=serial0,path=" + qemu_option_value(launch.serial_log) + ",append=on", "-serial",
         "chardev:serial0"});
    add({"-chardev", "socket,id=monitor0,path=" + qemu_option_value(launch.monitor_socket) + ",server=on,wait=off",
         "-mon", "chardev=monitor0,mode=control"});
    add({"-pidfile", launch.pid_file, "-no-reboot"});
    return 0;
}
