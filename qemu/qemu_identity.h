// Which QEMU processes are this slot's, and which were left behind by jobs
// whose slot is gone.
//
// A process id proves nothing on its own: ids are reused (after a reboot a pid
// file may name another job's QEMU) and the slot's files are within reach of
// whatever else runs as this user. A QEMU counts as this slot's only when
//   - it is a live qemu-system process running as this user,
//   - its working directory is the slot (the same directory by device and
//     inode, not a path that reads alike), and
//   - its command line names the slot's monitor socket and pid file the way
//     this program starts QEMU (relative to the slot).
// Signals are sent through a pidfd opened before the proof, so the process
// proven is the process signalled even if its id is reused meanwhile (where
// the kernel has no pidfds, right after the proof).
#pragma once

#include <string>
#include <vector>

// True when the NUL-separated arguments (as /proc/PID/cmdline holds them) are
// a command line this program gives QEMU: a "path=qemu/monitor.sock" option and
// "-pidfile qemu/qemu.pid".
bool names_slot_monitor(const std::string& command_line);

// Whether process `pid` is this slot's QEMU (above). `slot` is the slot
// directory ("." in the program); `proc_root` is "/proc" outside tests.
bool is_slot_qemu(int pid, const std::string& slot = ".", const std::string& proc_root = "/proc");

// Sends `signal` to `pid` when, and only when, it is proven this slot's QEMU.
// 0 when sent; ESRCH when it is not proven (or gone); else the errno value.
int signal_slot_qemu(int pid, int signal, const std::string& slot = ".", const std::string& proc_root = "/proc");

// Ends with SIGKILL every QEMU of this user that this program started (its
// command line, above) and whose working directory has been removed: the slot
// of a job that the client gave up, whose supervisor died without taking QEMU
// with it. Nothing will ever supervise or find it again. The ids ended.
std::vector<int> end_qemu_of_removed_slots(const std::string& proc_root = "/proc");
