// Removing the machine and its media from VirtualBox's registry.
#include <cstdio>

#include "support/clock.h"
#include "vbox/host_query_parse.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"
#include "vbox/vm_command_text.h"

namespace {

// Every removal runs without an error report; a failure shows only in the trace.
void remove_quietly(const std::string& command, const char* item) {
    // The step's result is dropped here, so no caller can stop on a failed removal.
    vbm_run_step(command, item, VBM_QUIET);
}

}  // namespace

// Takes the machine apart from the inside out: snapshots, bandwidth group, controllers, the
// machine itself, then its media. VirtualBox won't close a medium that is still attached to a
// machine, so the closemedium calls have to come last. No step's result is looked at, and the
// return value is 0 even when commands fail.
int VBOX_MACHINE::deregister_vm(bool delete_media) {
    std::string slot;
    get_slot_directory(slot);
    const std::string vm = vbox_quoted(vm_name);
    // Governs the closemedium calls only; unregistervm below gets --delete in either case. With
    // false the media leave the registry but closemedium keeps their files.
    const std::string media_option = delete_media ? "--delete " : "";

    fprintf(stderr, "%s Deregistering VM.\n", WRAPPER_PREFIX().text);
    // Snapshots hang differencing images on the disk, and VirtualBox won't close a medium that has
    // children.
    cleanup_snapshots(true);

    // VirtualBox may refuse while the adapter still uses the group ("still in
    // use"); the result is ignored, as unregistervm --delete removes the group
    // with the machine's settings either way.
    if (is_virtualbox_version_newer(4, 2, 0)) {
        // The comparison is strict, so 4.2.0 itself skips this step.
        fprintf(stderr, "%s Removing network bandwidth throttle group from VM.\n", WRAPPER_PREFIX().text);
        remove_quietly("bandwidthctl " + vm + " remove " + vbox_quoted(vm_name + "_net") + " ",
                       "network throttle group (remove)");
    }

    fprintf(stderr, "%s Removing storage controller(s) from VM.\n", WRAPPER_PREFIX().text);
    // Removing a controller detaches its media. A disk still attached at unregistervm --delete
    // would be deleted with the machine, whatever delete_media says.
    remove_quietly("storagectl " + vm + " --name \"Hard Disk Controller\" --remove ",
                   "deregister storage controller (fixed disk)");
    if (enable_floppyio)
        remove_quietly("storagectl " + vm + " --name \"Floppy Controller\" --remove ",
                       "deregister storage controller (floppy disk)");

    fprintf(stderr, "%s Removing VM from VirtualBox.\n", WRAPPER_PREFIX().text);
    remove_quietly("unregistervm " + vm + " --delete ", "delete VM");

    // Either the ISO, with an optional cache disk, or the plain disk image is closed;
    // enable_cache_disk has no effect without enable_isocontextualization.
    if (enable_isocontextualization) {
        fprintf(stderr, "%s Removing virtual ISO 9660 disk from VirtualBox.\n", WRAPPER_PREFIX().text);
        remove_quietly("closemedium dvd " + quoted_slot_path(slot, iso_image_filename) + " " + media_option,
                       "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            fprintf(stderr, "%s Removing virtual cache disk from VirtualBox.\n", WRAPPER_PREFIX().text);
            remove_quietly("closemedium disk " + quoted_slot_path(slot, cache_disk_filename) + " " + media_option,
                           "remove virtual cache disk");
        }
    } else {
        fprintf(stderr, "%s Removing virtual disk drive from VirtualBox.\n", WRAPPER_PREFIX().text);
        remove_quietly("closemedium disk " + quoted_slot_path(slot, disk_image_filename) + " " + media_option,
                       "remove virtual disk");
    }

    if (enable_floppyio) {
        fprintf(stderr, "%s Removing virtual floppy disk from VirtualBox.\n", WRAPPER_PREFIX().text);
        remove_quietly("closemedium floppy " + quoted_slot_path(slot, floppy_image_filename) + " " + media_option,
                       "remove virtual floppy disk");
    }
    return 0;
}

// Clears what an earlier machine left registered for this slot's disk. If showhdinfo names an
// owner, that whole machine goes through deregister_vm; otherwise only the media are closed. No
// closemedium on either path carries --delete.
int VBOX_MACHINE::deregister_stale_vm() {
    std::string slot;
    get_slot_directory(slot);

    std::string command = "showhdinfo " + quoted_slot_path(slot, disk_image_filename) + " ";
    std::string output;
    int rc = vbm_run(command, output, "get HDD info", VBM_CHECKED);
    // After a failed query it is unknown whether a machine holds the disk, so nothing is closed
    // and the caller gets the code.
    if (rc) return rc;

    std::string owner;
    if (hdinfo_owner_uuid(output, owner)) {
        // The machine that holds the disk is addressed by its UUID until
        // create_vm or run sets the name back.
        vm_name = owner;
        return deregister_vm(false);
    }

    vbm_run_step("closemedium disk " + quoted_slot_path(slot, disk_image_filename) + " ", "remove virtual disk", VBM_QUIET);
    if (enable_floppyio)
        vbm_run_step("closemedium floppy " + quoted_slot_path(slot, floppy_image_filename) + " ",
                   "remove virtual floppy disk", VBM_QUIET);
    if (enable_isocontextualization) {
        // These two run in a different mode from the disk and floppy above, but their results are
        // dropped all the same.
        vbm_run_step("closemedium dvd " + quoted_slot_path(slot, iso_image_filename) + " ",
                   "remove virtual ISO 9660 disk", VBM_RETRY_FAILURES);
        if (enable_cache_disk)
            vbm_run_step("closemedium disk " + quoted_slot_path(slot, cache_disk_filename) + " ",
                       "remove virtual cache disk", VBM_RETRY_FAILURES);
    }
    return 0;
}

// Power has to go off first, as VirtualBox won't unregister a running machine.
void VBOX_MACHINE::cleanup() {
    poweroff();
    deregister_vm(true);
    kavro_sleep(5);
}
