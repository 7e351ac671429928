// Why a QEMU machine failed to start, from QEMU's standard error (or from the
// error that kept the program from running at all).
#pragma once

#include <string>

enum class QEMU_START_FAILURE {
    NONE,               // nothing recognised
    MISSING_BINARY,     // the program could not be run
    NO_USABLE_KVM,      // KVM absent or not permitted
    KVM_HELD,           // KVM present but refused to make a machine (another hypervisor holds VT-x/AMD-V)
    NOT_ENOUGH_MEMORY,  // the guest's memory could not be allocated
    UNREADABLE_IMAGE,   // a disk or floppy image could not be opened or is not what it claims
    IMAGE_TOO_LARGE,    // the disk image claims more than the job's disk bound
    DISK_FULL,          // the slot's disk filled up while the disk copy was made
    PREPARATION_TIMED_OUT,  // making the disk copy ran past its deadline
};

const char* qemu_start_failure_name(QEMU_START_FAILURE failure);

// The failure QEMU's or qemu-img's messages show.
QEMU_START_FAILURE classify_qemu_failure(const std::string& stderr_text);
// ENOENT, EACCES and ENOEXEC from starting the program mean MISSING_BINARY.
QEMU_START_FAILURE classify_spawn_error(int error_number);

// Whether QEMU's messages hold only what a run that went well prints too (the
// address of its VNC console, the end on the signal that stopped it), or
// nothing: nothing there is worth a dump at the end of a clean run.
bool qemu_messages_are_informational(const std::string& stderr_text);
