// The files a QEMU machine keeps in the slot, and the disk copy made there.
//
// Everything lives in one owner-only folder, "qemu", so the monitor socket
// (owner-only as well) cannot be reached by other users even while QEMU is
// between binding it and this program tightening its mode. All paths are
// relative to the slot: the socket path stays far below the 108-byte limit of
// a socket address however deep the slot is.
#pragma once

#include <string>
#include <vector>

constexpr const char* QEMU_SLOT_FOLDER = "qemu";
constexpr const char* QEMU_MONITOR_SOCKET = "qemu/monitor.sock";
constexpr const char* QEMU_PID_FILE = "qemu/qemu.pid";
constexpr const char* QEMU_SERIAL_LOG = "qemu/serial.log";   // the guest log
constexpr const char* QEMU_SERIAL_LOG_OLD = "qemu/serial.log.old";  // its earlier part, once cut
constexpr const char* QEMU_VNC_SOCKET = "qemu/vnc.sock";     // the console, for a job with the remote desktop
constexpr const char* QEMU_PASST_LOG = "qemu/passt.log";     // the messages of passt, the guest's network
constexpr const char* QEMU_STDERR_LOG = "qemu/stderr.log";   // the hypervisor log
constexpr const char* QEMU_DISK_COPY = "qemu/disk.qcow2";
// Present once KVM failed this job's guest: later runs start under TCG.
constexpr const char* QEMU_KVM_FAILED_FILE = "qemu/kvm-failed";
// The network adapter the disk copy's machine has, written as the copy is
// made. A copy without it was made by an earlier version, whose machines had
// an e1000 with its boot ROM: its checkpoints restore only into that.
constexpr const char* QEMU_ADAPTER_FILE = "qemu/network-adapter";

// Creates `path` as a folder only this user may enter (mode 0700), or makes an
// existing one so. 0; -1 with `why` set when the entry is a link, not a
// folder, or belongs to another user.
int make_private_folder(const std::string& path, std::string& why);

// The format QEMU must read an image as, from its name: "vdi", or "raw" for
// ".img" and ".raw". "" for other kinds, which are refused: formats that may
// name other files (a qcow2 backing file, a VMDK extent) would let a job read
// host files into its disk.
std::string source_image_format(const std::string& filename);

// qemu-img's arguments that copy `source` (read only, its format given, never
// probed) into a new qcow2 image `target`.
std::vector<std::string> convert_image_arguments(const std::string& qemu_img, const std::string& source,
                                                 const std::string& format, const std::string& target);
