/*
 * Turns the result of a failed launch into a LAUNCH_FAILURE through one chain of early returns:
 * some result codes first, then the facts read from the machine, then the late result checks and a
 * catch-all. The first match wins, so the order of the rows is part of the behaviour. Two small
 * builders fill in the temporary and the final shape, and a few rows adjust what they return.
 * Nothing here touches the client or stops the machine; end_failed_launch carries out what the
 * struct says.
 */
#include "driver/launch_failure.h"

#include "machine/machine.h"
#include "machine/machine_codes.h"

namespace {

// Shared by the rows for a registration timeout, a machine left running and a session lock, so the
// client gets the same reason for all three.
const char* const CLEAN_UP_REASON = "VM environment needed to be cleaned up.";

// The launch test compares this text in full, so a change of wording has to be made there too.
const char* const BIOS_NOTE =
    "   NOTE: KAVRO has detected that your computer's processor supports hardware acceleration for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

// The defaults of LAUNCH_FAILURE describe a final failure, so is_final has to be cleared here. The
// code stays 0 because a temporary end hands the client a reason, not a status. A null text is
// allowed: show_text then prints nothing.
LAUNCH_FAILURE temporary(const char* text, const char* reason) {
    LAUNCH_FAILURE failure;
    failure.is_final = false;
    failure.clean_up = false;
    failure.text = text;
    failure.reason = reason;
    return failure;
}

// Leans on the defaults: is_final and clean_up stay true and dump_logs stays false. A row that
// wants the machine kept or the logs printed changes the returned struct. The reason stays null,
// as a final end does not read it.
LAUNCH_FAILURE final_failure(const char* text, int code) {
    LAUNCH_FAILURE failure;
    failure.text = text;
    failure.code = code;
    return failure;
}

}  // namespace

LAUNCH_FAILURE classify_launch_failure(int result, MACHINE& machine) {
    if (result == MACHINE_REGISTRATION_TIMEOUT) {
        return temporary(
            "    KAVRO will be notified that it needs to clean up the environment.\n"
            "    This is a temporary problem and so this job will be rescheduled for another time.\n",
            CLEAN_UP_REASON);
    }
    if (result == ERR_PROCESS_NOT_EXITED) {
        return temporary(
            "   NOTE: VM was already running.\n"
            "    KAVRO will be notified that it needs to clean up the environment.\n"
            "    This might be a temporary problem and so this job will be rescheduled for another time.\n",
            CLEAN_UP_REASON);
    }
    // Has to stay ahead of the facts: with virtualization_unsupported also set, this row gives a
    // retry, while the fact alone would end the job and clean the machine up.
    if (result == VM_START_INTERRUPTED) {
        return temporary(
            "   NOTE: VirtualBox was interrupted while starting the VM.\n"
            "    This might be a temporary problem and so this job will be rescheduled for another time.\n",
            "VM Hypervisor was interrupted while starting the VM.");
    }
    // No text, so the user's log gets nothing from this row and the explanation travels only in
    // the client's reason.
    if (result == ERR_INVALID_PARAMETER) return temporary(nullptr, "Please upgrade KAVRO to the latest version.");
    // Also ahead of the facts, so a virtualization_disabled seen at the same time cannot replace
    // this text with the BIOS note.
    if (result == MACHINE_SERVICE_UNAVAILABLE) {
        LAUNCH_FAILURE failure = final_failure(
            "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
            "    operation and this job cannot be recovered.\n",
            ERR_EXEC);
        // The one final row that keeps the machine: end_failed_launch then skips clean_up() but
        // still saves the state and finishes.
        failure.clean_up = false;
        return failure;
    }
    // Read once, so the rows below judge the same set of facts. The caller must have refreshed the
    // logs before, or the error of the failed start is not among them.
    MACHINE_FAILURE_FACTS facts = machine.failure_facts();
    // Finishes with ERR_EXEC whatever the result was: a start that returned -1 ends as -148. The
    // next row passes the result on instead, so -1 stays -1.
    if (facts.virtualization_disabled) return final_failure(BIOS_NOTE, ERR_EXEC);
    if (facts.virtualization_unsupported) {
        return final_failure(
            "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured to require\n"
            "    hardware acceleration for virtual machines, but your processor does not support the required feature.\n"
            "    Please report this issue to the project so that it can be addresssed.\n",
            result);
    }
    if (facts.virtualization_in_use) {
        return temporary(
            "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware acceleration\n"
            "    for virtual machines feature in exclusive mode.\n",
            "Forign VM Hypervisor locked hardware acceleration features.");
    }
    if (facts.host_out_of_memory) {
        return temporary(
            "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual machine.\n"
            "    This might be a temporary problem and so this job will be rescheduled for another time.\n",
            "VM Hypervisor was unable to allocate enough memory to start VM.");
    }
    // Final, unlike kvm_held below: a KVM that cannot be used ends the job, one held by another
    // hypervisor only postpones it.
    if (facts.kvm_unusable) {
        return final_failure(
            "   NOTE: QEMU was told to use KVM, but KVM cannot be used on this host (no /dev/kvm, or no access\n"
            "    to it). Please report this issue to the project so that it can be addressed.\n",
            ERR_EXEC);
    }
    if (facts.kvm_held) {
        return temporary(
            "   NOTE: KVM would not create a virtual machine for QEMU: another hypervisor holds the hardware\n"
            "    acceleration for virtual machines feature in exclusive mode.\n",
            "Forign VM Hypervisor locked hardware acceleration features.");
    }
    if (facts.memory_refused) {
        return temporary(
            "   NOTE: QEMU has failed to allocate enough memory to start the configured virtual machine.\n"
            "    This might be a temporary problem and so this job will be rescheduled for another time.\n",
            "VM Hypervisor was unable to allocate enough memory to start VM.");
    }
    if (facts.program_missing) {
        return temporary(
            "   NOTE: A program QEMU needs could not be run.\n"
            "    This might be a temporary problem and so this job will be rescheduled for another time.\n",
            "Detection of VM Hypervisor failed.");
    }
    if (facts.image_too_large) {
        return final_failure(
            "   NOTE: The job's disk image claims a larger disk than the job may use; the job cannot run.\n", result);
    }
    if (facts.disk_full) {
        return temporary(
            "   NOTE: The disk filled up while the job's disk was prepared.\n"
            "    This might be a temporary problem and so this job will be rescheduled for another time.\n",
            "Not enough free disk space to prepare the VM's disk, restarting later.");
    }
    if (facts.preparation_timed_out) {
        return temporary(
            "   NOTE: Preparing the job's disk took too long.\n"
            "    This might be a temporary problem and so this job will be rescheduled for another time.\n",
            "Preparing the VM's disk took too long, restarting later.");
    }
    // The code is fixed to ERR_FOPEN, and the logs are printed in addition to the text.
    if (facts.image_unreadable) {
        LAUNCH_FAILURE failure = final_failure(
            "   NOTE: QEMU could not read the job's disk image; the job cannot run.\n", ERR_FOPEN);
        failure.dump_logs = true;
        return failure;
    }
    // A result code again, but below the facts: if a fact is set as well, the fact decides.
    if (result == MACHINE_NO_FREE_PORT) {
        return temporary(
            "   NOTE: No free TCP port was found on this host for the VM's port forward or remote desktop.\n"
            "    This might be a temporary problem and so this job will be rescheduled for another time.\n",
            "No free host port for the VM, restarting later.");
    }
    if (facts.host_port_taken) {
        return temporary(
            "   NOTE: A host port of the VM's port forward or remote desktop is in use by another program.\n"
            "    This might be a temporary problem and so this job will be rescheduled for another time.\n",
            "A host port the VM needs is in use, restarting later.");
    }
    // The machine itself judges the code, so this file needs no knowledge of which values mean a
    // session lock.
    if (machine.is_session_lock_error(result)) {
        return temporary(
            "   NOTE: VM session lock error encountered.\n"
            "    KAVRO will be notified that it needs to clean up the environment.\n"
            "    This might be a temporary problem and so this job will be rescheduled for another time.\n",
            CLEAN_UP_REASON);
    }
    // Without a text the dumped logs are the only explanation the user gets, and the raw result
    // becomes the finishing status: -108 ends as -108.
    LAUNCH_FAILURE failure = final_failure(nullptr, result);
    failure.dump_logs = true;
    return failure;
}
