/*
 * Drives cleanup, deregister_vm and deregister_stale_vm against a scripted VBoxManage and compares
 * the commands they issue. A test sets the machine's fields, registers replies by wildcard pattern
 * where it needs them, makes the call and reads the command lines back through traced(). Order
 * counts in these comparisons, because controllers and machine must be gone before the media are
 * closed. Captured stderr then tells a failure that is passed over from one that is reported.
 */
#include <gtest/gtest.h>

#include "vbox/testing/machine_fixture.h"
#include "support/testing/stderr_capture.h"


namespace {

// With this reply cleanup_snapshots issues its one list command and no deletions, so each expected
// trace holds a single snapshot line.
const char NO_SNAPSHOTS[] = "This machine does not have any snapshots\n";

}  // namespace

class DeregisterTest : public MachineTest {
protected:
    DeregisterTest() {
        // deregister_vm puts vm_name into its commands, so it has to hold the job's name that the
        // expected lines spell out.
        machine.vm_name = machine.vm_base_name;
        vbox.reply("* snapshot * list*", NO_SNAPSHOTS);
    }
};

// Turns every optional medium on to get the longest sequence. The plain disk image must not appear
// in it, as the ISO and cache disk take its place.
TEST_F(DeregisterTest, CleanupOfAContextualizedMachineDeletesItsMedia) {
    machine.enable_isocontextualization = true;
    machine.enable_cache_disk = true;
    machine.enable_floppyio = true;
    machine.iso_image_filename = "context.iso";
    machine.cache_disk_filename = "cache.vdi";
    machine.floppy_image_filename = "floppy.img";
    // Drops waits recorded during set-up, so that the check below sees only those of cleanup.
    fake.clock.clear_sleeps();
    capture_stderr();
    machine.cleanup();
    std::string log = captured_stderr();
    const std::string vm = "\"kavro_0123456789abcdef\"";
    const std::vector<std::string> expected = {
        "snapshot " + vm + " list ",
        "bandwidthctl " + vm + " remove \"kavro_0123456789abcdef_net\" ",
        "storagectl " + vm + " --name \"Hard Disk Controller\" --remove ",
        "storagectl " + vm + " --name \"Floppy Controller\" --remove ",
        "unregistervm " + vm + " --delete ",
        "closemedium dvd \"" + slot + "/context.iso\" --delete ",
        "closemedium disk \"" + slot + "/cache.vdi\" --delete ",
        "closemedium floppy \"" + slot + "/floppy.img\" --delete ",
    };
    // The whole vector is compared, so an extra, missing or reordered command fails the test. The
    // media lines end in --delete because cleanup passes true.
    EXPECT_EQ(traced(), expected);
    // The single entry is the five-second pause at the end of cleanup.
    EXPECT_EQ(fake.clock.sleeps(), std::vector<double>({5.0}));
    EXPECT_NE(log.find(" Powering off VM.\n"), std::string::npos);
    EXPECT_NE(log.find(" Deregistering VM.\n"), std::string::npos);
    EXPECT_NE(log.find(" Deregistering VM.\n"), std::string::npos);
    EXPECT_NE(log.find(" Removing network bandwidth throttle group from VM.\n"), std::string::npos) << log;
}

// With VirtualBox 4.2.0 there is no bandwidth group to remove.
TEST_F(DeregisterTest, FailuresNeitherStopNorReport) {
    machine.virtualbox_version = "4.2.0";
    // Both removals fail here, yet the trace below still runs on to closemedium and the return
    // value stays 0.
    vbox.reply("* storagectl *", "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n");
    vbox.reply("* unregistervm *", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    capture_stderr();
    EXPECT_EQ(machine.deregister_vm(false), 0);
    std::string log = captured_stderr();
    const std::string vm = "\"kavro_0123456789abcdef\"";
    // No --delete on the media.
    EXPECT_EQ(traced(), std::vector<std::string>({
                            "snapshot " + vm + " list ",
                            "storagectl " + vm + " --name \"Hard Disk Controller\" --remove ",
                            "unregistervm " + vm + " --delete ",
                            "closemedium disk \"" + slot + "/vm_image.vdi\" ",
                        }));
    // Quiet steps must not print an error report, although two of the commands failed.
    EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
    EXPECT_EQ(log.find("bandwidth"), std::string::npos) << log;

    // At the end of a job the plain disk image is closed with --delete.
    TEMP_SLOT fresh;
    // The disk line now names the new slot's path, which shows that the slot directory is looked
    // up on each call and not kept from the first.
    machine.deregister_vm(true);
    std::vector<std::string> lines = traced();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "closemedium disk \"" + fresh.path() + "/vm_image.vdi\" --delete ");
}

// VirtualBox refuses to remove a group the adapter still uses; the refusal is
// ignored and unregistervm --delete takes the group with the machine.
TEST_F(DeregisterTest, ARefusedBandwidthGroupRemovalIsIgnored) {
    vbox.reply("* bandwidthctl * remove *",
               "VBoxManage: error: The bandwidth group 'kavro_0123456789abcdef_net' is still in use\n"
               "VBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c)\n");
    capture_stderr();
    EXPECT_EQ(machine.deregister_vm(true), 0);
    std::string log = captured_stderr();
    std::vector<std::string> lines = traced();
    // The five are the snapshot list, bandwidthctl, storagectl, unregistervm and closemedium.
    // Index 1 is thus the refused removal, and index 3 shows that the machine is still
    // unregistered after it.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "bandwidthctl \"kavro_0123456789abcdef\" remove \"kavro_0123456789abcdef_net\" ");
    EXPECT_EQ(lines[3], "unregistervm \"kavro_0123456789abcdef\" --delete ");
    EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
}

TEST_F(DeregisterTest, StaleMachineHoldingTheDiskIsAddressedByItsUuid) {
    // Two UUIDs appear in this reply: the disk's own on the first line and the owner's in the
    // last. Only the owner's may end up in the commands.
    vbox.reply("* showhdinfo *",
               "UUID:           1f0e2d3c-4b5a-4697-8877-665544332211\n"
               "State:          created\n"
               "In use by VMs:  kavro_old (UUID: 0a1b2c3d-1111-4222-8333-944455556666)\n");
    EXPECT_EQ(machine.deregister_stale_vm(), 0);
    std::vector<std::string> lines = traced();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "showhdinfo \"" + slot + "/vm_image.vdi\" ");
    // Skips the first line, the query, and the last, closemedium, since both name the disk by
    // path. Those between address the machine and must carry the quoted UUID.
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_NE(lines[i].find("\"0a1b2c3d-1111-4222-8333-944455556666\""), std::string::npos) << lines[i];
    EXPECT_EQ(lines.back(), "closemedium disk \"" + slot + "/vm_image.vdi\" ");

    // Creation names the machine after the job again.
    vbox.forget_calls();
    // deregister_stale_vm leaves the UUID in vm_name, so create_vm has to put the base name back.
    ASSERT_EQ(machine.create_vm(), 0);
    EXPECT_EQ(machine.vm_name, machine.vm_base_name);
}

TEST_F(DeregisterTest, StaleDiskWithoutAMachineIsOnlyClosed) {
    machine.enable_floppyio = true;
    machine.floppy_image_filename = "floppy.img";
    machine.enable_isocontextualization = true;
    machine.iso_image_filename = "context.iso";
    // No "In use by VMs" line means no owner, so deregister_vm is not entered and no snapshot,
    // storagectl or unregistervm command may show up.
    vbox.reply("* showhdinfo *", "UUID:           1f0e2d3c-4b5a-4697-8877-665544332211\nState:          created\n");
    EXPECT_EQ(machine.deregister_stale_vm(), 0);
    EXPECT_EQ(traced(), std::vector<std::string>({
                            "showhdinfo \"" + slot + "/vm_image.vdi\" ",
                            "closemedium disk \"" + slot + "/vm_image.vdi\" ",
                            "closemedium floppy \"" + slot + "/floppy.img\" ",
                            "closemedium dvd \"" + slot + "/context.iso\" ",
                        }));
    // Without an owner vm_name is left as it was.
    EXPECT_EQ(machine.vm_name, machine.vm_base_name);

    // A failed disk query ends it there.
    TEMP_SLOT fresh;
    vbox.reply("* showhdinfo *", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    // The expected code is the one in the reply's text; as a signed int, 0x80004005 is
    // -2147467259.
    EXPECT_EQ(machine.deregister_stale_vm(), static_cast<int>(0x80004005u));
    // The failed query is repeated, and no closemedium follows it.
    EXPECT_EQ(traced().size(), 6u);
}
