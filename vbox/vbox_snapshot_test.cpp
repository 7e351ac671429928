/*
 * Checks taking, pruning and restoring snapshots by the command lines they cause. The fake answers
 * commands by pattern, a machine method runs, and the test compares its return value, the traced
 * lines in order and the messages on standard error. Some tests open a second temporary slot
 * halfway, so that the traced lines of the second part start from nothing.
 */
#include <gtest/gtest.h>

#include "vbox/testing/machine_fixture.h"
#include "support/testing/stderr_capture.h"


namespace {

// The "*" at the end marks the current snapshot, here the nested one. Pruning after a checkpoint
// keeps it and deletes the other.
const char TWO_SNAPSHOTS[] =
    "   Name: kavro_600 (UUID: aaaaaaaa-0000-4000-8000-000000000001)\n"
    "      Name: kavro_3599 (UUID: bbbbbbbb-0000-4000-8000-000000000002) *\n";
// Reads as 0x80004005, which the reports print as the signed value -2147467259.
const char FAILURE[] = "VBoxManage: error: Details: code E_FAIL (0x80004005), component SessionMachine\n";

}  // namespace

class SnapshotTest : public MachineTest {
protected:
    // The commands name the machine by vm_name, so it is set here before a test runs one.
    SnapshotTest() { machine.vm_name = machine.vm_base_name; }
};

// 3599.9 gives kavro_3599 because the seconds are cut off, not rounded. The order matters: the
// machine is paused for the take and resumed before pruning, so the deletes do not prolong the
// pause.
TEST_F(SnapshotTest, CheckpointTakesPrunesAndResumes) {
    vbox.reply("* snapshot * list*", TWO_SNAPSHOTS);
    vbox.reply("* showvminfo *", showvminfo("running"));
    capture_stderr();
    EXPECT_EQ(machine.create_snapshot(3599.9), 0);
    std::string log = captured_stderr();
    const std::vector<std::string> expected = {
        "controlvm \"kavro_0123456789abcdef\" pause",
        "snapshot \"kavro_0123456789abcdef\" take kavro_3599",
        "controlvm \"kavro_0123456789abcdef\" resume",
        "snapshot \"kavro_0123456789abcdef\" list ",
        "snapshot \"kavro_0123456789abcdef\" delete \"aaaaaaaa-0000-4000-8000-000000000001\" ",
    };
    // No showvminfo line is expected although it is answered above, as the state query stays out
    // of the trace.
    EXPECT_EQ(traced(), expected);
    EXPECT_TRUE(machine.online);
    EXPECT_FALSE(machine.suspended);
    EXPECT_NE(log.find(" Creating new snapshot for VM.\n"), std::string::npos);
    EXPECT_NE(log.find(" Deleting stale snapshot.\n"), std::string::npos);
    EXPECT_NE(log.find(" Checkpoint completed.\n"), std::string::npos) << log;
}

// A failed take returns before resume, and the caller relies on finding the machine still paused.
// Each traced line is searched because the take is retried and leaves several.
TEST_F(SnapshotTest, FailedTakeLeavesTheMachinePaused) {
    vbox.reply("* snapshot * take *", FAILURE);
    capture_stderr();
    EXPECT_EQ(machine.create_snapshot(10), static_cast<int>(0x80004005u));
    std::string log = captured_stderr();
    EXPECT_TRUE(machine.suspended);
    for (const std::string& line : traced()) EXPECT_EQ(line.find("resume"), std::string::npos) << line;
    EXPECT_EQ(log.find("Checkpoint completed"), std::string::npos);
    EXPECT_NE(log.find("Error in create new snapshot for VM: -2147467259"), std::string::npos) << log;
}

// Deletion runs from the deepest snapshot up. With delete_active set, u3 goes first, u2 fails and
// u1 is not tried.
TEST_F(SnapshotTest, CleanupDeletesBottomUpAndStopsAtTheFirstFailure) {
    const std::string vm = "snapshot \"kavro_0123456789abcdef\" ";
    vbox.reply("* snapshot * list*", "   Name: kavro_1 (UUID: u1)\n"
                                     "      Name: kavro_2 (UUID: u2)\n"
                                     "         Name: kavro_3 (UUID: u3) *\n");
    vbox.reply("* delete u2", FAILURE);
    capture_stderr();
    EXPECT_EQ(machine.cleanup_snapshots(true), static_cast<int>(0x80004005u));
    std::string log = captured_stderr();
    EXPECT_EQ(traced(), std::vector<std::string>({vm + "list ", vm + "delete \"u3\" ", vm + "delete \"u2\" "}));
    // Removal reports nothing of its own failures.
    EXPECT_EQ(log.find("Error in"), std::string::npos) << log;

    // While checkpointing, the same failure is reported.
    TEMP_SLOT fresh;
    capture_stderr();
    EXPECT_EQ(machine.cleanup_snapshots(false), static_cast<int>(0x80004005u));
    log = captured_stderr();
    // Without delete_active the current snapshot u3 is kept, so the first delete is u2, and its
    // failure ends the loop.
    EXPECT_EQ(traced(), std::vector<std::string>({vm + "list ", vm + "delete \"u2\" "}));
    EXPECT_NE(log.find("Error in delete stale snapshot for VM: -2147467259"), std::string::npos) << log;
}

// The text about having no snapshots holds no result code, so the listing counts as a success with
// nothing to delete, and the list command is the one line traced.
TEST_F(SnapshotTest, MachineWithoutSnapshotsOrListingFailure) {
    vbox.reply("* snapshot * list*", "This machine does not have any snapshots\n");
    EXPECT_EQ(machine.cleanup_snapshots(true), 0);
    EXPECT_EQ(traced().size(), 1u);

    TEMP_SLOT fresh;
    vbox.reply("* snapshot * list*", FAILURE);
    EXPECT_EQ(machine.cleanup_snapshots(false), static_cast<int>(0x80004005u));
    EXPECT_EQ(traced().size(), 1u);  // listing is not retried
}

// Progress text alone gives 0. The second reply has no "(0x" group, so its failure is found by the
// name RPC_S_SERVER_UNAVAILABLE.
TEST_F(SnapshotTest, RestoreReportsAServiceThatDiedDuringIt) {
    vbox.reply("* restorecurrent*", "Restoring snapshot 'kavro_600' (aaaa)\n0%...10%...20%...\n");
    capture_stderr();
    EXPECT_EQ(machine.restore_snapshot(), 0);
    std::string log = captured_stderr();
    EXPECT_NE(log.find(" Restore from previously saved snapshot.\n"), std::string::npos);
    EXPECT_NE(log.find(" Restore completed.\n"), std::string::npos);
    EXPECT_EQ(traced(), std::vector<std::string>({"snapshot \"kavro_0123456789abcdef\" restorecurrent "}));

    TEMP_SLOT fresh;
    vbox.reply("* restorecurrent*", "0%...\nVBoxManage: error: The RPC server is unavailable "
                                     "(RPC_S_SERVER_UNAVAILABLE)\n");
    capture_stderr();
    EXPECT_EQ(machine.restore_snapshot(), static_cast<int>(0x800706BAu));
    log = captured_stderr();
    EXPECT_EQ(log.find("Restore completed"), std::string::npos);
    // The restore is not asked to retry failures, and this code is not one of the two retried
    // regardless, so it runs once.
    EXPECT_EQ(traced().size(), 1u);
}
