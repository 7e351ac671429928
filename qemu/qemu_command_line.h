// The QEMU command line: an argument vector (never a shell line) built from
// what the job asks for.
//
// Values that come from outside (file names, the machine's name) are placed
// into QEMU's comma-separated option strings only through qemu_option_value,
// which doubles every comma as QEMU's option parser expects, or inside JSON
// (-blockdev), so a name such as "x,readonly=off" stays one value.
#pragma once

#include <string>
#include <vector>

#include "machine/job_options.h"

// How a job's disk controller type is built under QEMU (see docs/qemu.md).
struct QEMU_DISK_MAPPING {
    const char* controller_type;  // the job file's vm_disk_controller_type, lower case
    const char* controller;       // the controller device to add, or "" for the machine's own IDE
    const char* disk_device;      // the device that presents the disk
    const char* bus;              // the bus the disk joins
};

// The mapping for a controller type (case-insensitive). Unknown types get the
// IDE row and `known` is false so the caller can log it.
const QEMU_DISK_MAPPING& qemu_disk_mapping(const std::string& controller_type, bool& known);
const std::vector<QEMU_DISK_MAPPING>& qemu_disk_mappings();

// The network adapter every job gets: virtio-net, which Linux has driven
// since 2.6.25 (VirtualBox's "virtio" adapter). Not the Intel 82540EM
// (e1000): through the passt of Debian 12 connections the guest opens over
// it never carry data (see docs/qemu.md).
constexpr const char* QEMU_NETWORK_DEVICE = "virtio-net-pci";
// The adapter of the machines of earlier versions, with its boot ROM: the
// checkpoints of their disk copies hold its state.
constexpr const char* QEMU_LEGACY_NETWORK_DEVICE = "e1000";
constexpr const char* QEMU_NETDEV_ID = "net0";
// The node name of the machine's disk: the one snapshots are taken of.
constexpr const char* QEMU_DISK_NODE = "disk0";
// The tag a guest mounts the shared folder by: mount -t 9p -o trans=virtio,version=9p2000.L shared /mnt
constexpr const char* QEMU_SHARE_MOUNT_TAG = "shared";

// What the guest's network adapter is plugged into. Neither path lets the
// guest reach the host itself (see docs/qemu.md).
enum class QEMU_NETWORK {
    NONE,           // no adapter
    FORWARDS_ONLY,  // user networking with restrict=on: the port forwards and nothing else
    PASST,          // passt, over a connected socket QEMU inherits; the forwards are passt's
};

// The descriptor number a child is given its end of an inherited socket as.
constexpr int QEMU_INHERITED_FD = 3;

// The node names of the arm64 machine's UEFI firmware: its code (read only)
// and its variables (the slot's writable copy). Snapshots never cover them.
constexpr const char* QEMU_FIRMWARE_CODE_NODE = "firmware0";
constexpr const char* QEMU_FIRMWARE_VARS_NODE = "efivars0";

struct QEMU_LAUNCH {
    std::string binary = "qemu-system-x86_64";
    // "x86_64": the pc machine; "aarch64": the virt machine under UEFI, every
    // device on virtio (see docs/qemu.md).
    std::string guest_architecture = "x86_64";
    std::string firmware_code;     // aarch64: the firmware's code, opened read only
    std::string firmware_vars;     // aarch64: the writable copy of its variables in the slot
    std::string name;              // shown in QEMU's own messages and process title
    bool use_kvm = false;          // else TCG
    std::string memory_size_mb;    // digits only
    int cpu_count = 1;
    std::string disk_image;        // the qcow2 overlay in the slot
    std::string disk_controller_type = "ide";
    std::string floppy_image;      // empty: no floppy
    std::string shared_folder;     // empty: no share
    // "mapped-xattr" (the default) or "mapped-file" on file systems without
    // user extended attributes. Both keep a guest's owners, modes and device
    // files as metadata: nothing setuid or special is ever made on the host.
    std::string share_security_model = "mapped-xattr";
    QEMU_NETWORK network = QEMU_NETWORK::NONE;
    std::string network_device = QEMU_NETWORK_DEVICE;
    bool network_boot_rom = false;  // only for a disk copy made with the legacy adapter
    std::vector<PORT_FORWARD> port_forwards;  // FORWARDS_ONLY: placed on QEMU's line
    // A VNC console on this Unix socket (in the owner-only folder); empty: no
    // display server at all.
    std::string vnc_socket;
    // QEMU's seccomp filter; off only for a QEMU built without it.
    bool sandbox = true;
    std::string serial_log;        // the guest's serial console, written as a file
    std::string monitor_socket;    // QMP, a path relative to the slot
    std::string pid_file;
};

// Doubles every comma so QEMU reads `value` as one option value.
std::string qemu_option_value(const std::string& value);

// The sandbox option this program runs QEMU with, for the probe that asks
// whether the installed QEMU has one.
extern const char* const QEMU_SANDBOX_OPTION;

// Builds the argument vector (argv[0] is the binary). 0, or -1 with `error`
// set when a field cannot be placed (memory not a whole number, no disk,
// a port out of range, a path that is empty where one is needed, an
// architecture it has no machine for).
int compose_qemu_command_line(const QEMU_LAUNCH& launch, std::vector<std::string>& args, std::string& error);
