// VBOX_MACHINE as a MACHINE: what the driver sees of it.
#include <gtest/gtest.h>

#include <string>

#include "vbox/testing/machine_fixture.h"
#include "support/testing/stderr_capture.h"


namespace {

// Checks a VBOX_MACHINE through what its callers can observe: version acceptance, its description,
// failure facts drawn from log text, floppy calls and the status snapshot. The plain tests build a
// machine on the stack, set its public fields directly and ask one question of it. The fixture
// tests use the machine that MachineTest supplies, and one of them runs prepare and then create_vm
// before reading status. Status is read through the MACHINE base, the view the driver has.
TEST(VboxMachineAsMachine, VersionsWithKnownFaultsAreRefused) {
    struct Case {
        const char* version;
        bool supported;
    } cases[] = {
        {"7.0.18r162988", true}, {"", true},         {"4.2.6r82870", false},
        {"4.2.60r1", false},     {"4.2.18r88780", false}, {"4.3.0r91027", false}, {"4.3.10r93012", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        VBOX_MACHINE vm;
        vm.virtualbox_version = c.version;
        // A fresh refusal for each case, so the empty log_text expected of a supported version
        // can't be left over from an earlier refusal. An empty version string, meaning none was
        // read, counts as supported.
        VERSION_REFUSAL refusal;
        EXPECT_EQ(c.supported, vm.check_version(refusal));
        if (c.supported) {
            EXPECT_EQ("", refusal.log_text);
        } else {
            EXPECT_EQ("Incompatible version of VirtualBox detected. Please upgrade to a later version.",
                      refusal.log_text);
            EXPECT_EQ("Incompatible version of VirtualBox detected; please upgrade.", refusal.reason);
        }
    }
}

TEST(VboxMachineAsMachine, DescribesItselfByTheVersionItRead) {
    VBOX_MACHINE vm;
    EXPECT_EQ("", vm.describe());
    vm.virtualbox_version = "7.0.18r162988";
    EXPECT_EQ("VirtualBox 7.0.18r162988", vm.describe());
}

TEST(VboxMachineAsMachine, FailureFactsComeFromTheLogTail) {
    struct Case {
        const char* log;
        // A pointer to member lets one table name both the log text and the single flag it must
        // raise.
        bool MACHINE_FAILURE_FACTS::*fact;
    } cases[] = {
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", &MACHINE_FAILURE_FACTS::virtualization_disabled},
        {"VERR_SVM_NO_SVM", &MACHINE_FAILURE_FACTS::virtualization_unsupported},
        {"VERR_SVM_IN_USE", &MACHINE_FAILURE_FACTS::virtualization_in_use},
        {"VERR_NO_LOW_MEMORY", &MACHINE_FAILURE_FACTS::host_out_of_memory},
        {"Guest Log: EXIT_OUT_OF_MEMORY", &MACHINE_FAILURE_FACTS::guest_out_of_memory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        VBOX_MACHINE vm;
        vm.vm_log = std::string("00:00:01.000000 ") + c.log + "\n";
        MACHINE_FAILURE_FACTS facts = vm.failure_facts();
        // Checks all five flags for each log line, not just the expected one: VERR_SVM_IN_USE must
        // set virtualization_in_use and leave the other four false.
        for (const Case& other : cases) EXPECT_EQ(other.fact == c.fact, facts.*(other.fact)) << other.log;
    }
    VBOX_MACHINE quiet;
    quiet.vm_log = "00:00:01.000000 all well\n";
    MACHINE_FAILURE_FACTS none = quiet.failure_facts();
    for (const Case& c : cases) EXPECT_FALSE(none.*(c.fact)) << c.log;
}

// The driver asks every pass: an unchanged tail is classified once, and any
// change of its text (even in place, at the same length) is classified anew.
TEST(VboxMachineAsMachine, FailureFactsWorkedOutOncePerChangeOfTheTail) {
    VBOX_MACHINE vm;
    vm.vm_log = "00:00:01.000000 Power up failed (vrc=VERR_SVM_IN_USE)\n";
    // Fifty calls on the same text must give the same answer from a single scan.
    for (int pass = 0; pass < 50; ++pass) EXPECT_TRUE(vm.failure_facts().virtualization_in_use);
    EXPECT_EQ(vm.classified.scans, 1u);

    std::string same_length = vm.vm_log;
    // Swaps six characters for six, turning VERR_SVM_IN_USE into VERR_SVM_NO_SVM. A cache that
    // compared only the length would keep the old answer.
    same_length.replace(same_length.find("IN_USE"), 6, "NO_SVM");
    ASSERT_EQ(same_length.size(), vm.vm_log.size());
    vm.vm_log = same_length;
    MACHINE_FAILURE_FACTS facts = vm.failure_facts();
    EXPECT_FALSE(facts.virtualization_in_use);
    EXPECT_TRUE(facts.virtualization_unsupported);
    EXPECT_EQ(vm.classified.scans, 2u);

    // The guest's words never count as the host's, cached or not.
    vm.vm_log = "00:00:02.000000 VMMDev: Guest Log: VERR_SVM_IN_USE\n";
    // Three calls on the new text add one scan, bringing the count to 3. The error code that set
    // the flag earlier is ignored here because it follows "Guest Log:".
    for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(vm.failure_facts().virtualization_in_use);
    // Emptying the tail is a change too, so it costs the fourth scan and must not return earlier
    // facts.
    vm.vm_log.clear();
    EXPECT_FALSE(vm.failure_facts().virtualization_unsupported);
    EXPECT_EQ(vm.classified.scans, 4u);
}

TEST(VboxMachineAsMachine, WithoutAFloppyChannelNothingIsSentOrReceived) {
    VBOX_MACHINE vm;
    vm.enable_floppyio = true;  // but create_vm never made the image
    std::string text = "unchanged";
    EXPECT_EQ(1, vm.send_floppy("hello"));
    EXPECT_EQ(1, vm.receive_floppy(text));
    EXPECT_EQ("shared", vm.shared_folder_path());
}

class VboxMachineTest : public MachineTest {};

// What creation chooses (the web forward's host port, the controller for an
// ISO image) shows in the machine's status; the driver's configuration stays
// as the job file and the state file made it.
TEST_F(VboxMachineTest, CreationChoicesShowInTheStatusNotInTheDriversConfiguration) {
    MACHINE_CONFIG config;
    config.vm_base_name = machine.vm_base_name;
    config.vm_description = machine.vm_description;
    config.vm_cpu_count = "2";
    config.memory_size_mb = "2048";
    config.os_name = "Linux26_64";
    config.disk_image_filename = "vm_image.vdi";
    config.iso_image_filename = "vm_isocontext.iso";
    config.enable_isocontextualization = true;
    config.enable_network = true;
    // Only the guest side of the web forward is given. The host port stays 0 in config, which
    // leaves creation to pick one.
    config.pf_guest_port = 80;
    config.port_forwards = {{2222, 22, false}};
    MACHINE& seen = machine;
    seen.prepare(config);
    capture_stderr();
    ASSERT_EQ(machine.create_vm(), 0);
    captured_stderr();

    MACHINE_STATUS status = seen.status();
    EXPECT_NE(0, status.pf_host_port);
    // Stops the test if the count is wrong, since the lines below index both entries. The job's
    // 2222 to 22 forward comes first and the web forward to port 80 is added after it.
    ASSERT_EQ(2u, status.port_forwards.size());
    EXPECT_EQ(22, status.port_forwards[0].guest_port);
    EXPECT_EQ(80, status.port_forwards[1].guest_port);
    EXPECT_EQ(status.pf_host_port, status.port_forwards[1].host_port);
    EXPECT_EQ("sata", machine.vm_disk_controller_type);

    // The same values read from config must still be as they were before creation: no host port,
    // one forward and the default "ide" controller, although the machine itself now uses "sata".
    EXPECT_EQ(0, config.pf_host_port);
    EXPECT_EQ(1u, config.port_forwards.size());
    EXPECT_EQ("ide", config.vm_disk_controller_type);
    EXPECT_EQ("PIIX4", config.vm_disk_controller_model);
}

TEST_F(VboxMachineTest, StatusShowsWhatThePollLearned) {
    machine.online = true;
    machine.suspended = true;
    machine.network_suspended = true;
    machine.crashed = true;
    machine.restoring = true;
    machine.vm_pid = 4321;
    machine.remote_desktop_port = 5901;
    MACHINE_STATUS status = static_cast<MACHINE&>(machine).status();
    EXPECT_TRUE(status.online);
    EXPECT_TRUE(status.suspended);
    EXPECT_TRUE(status.network_suspended);
    EXPECT_TRUE(status.crashed);
    EXPECT_TRUE(status.restoring);
    // The one state flag here left unset, so a status that reported true for everything would
    // fail.
    EXPECT_FALSE(status.saving);
    EXPECT_EQ(4321, status.process_id);
    EXPECT_EQ(5901, status.remote_desktop_port);
}

}  // namespace

TEST(VboxMachineStatus, ThreeUnansweredStateQueriesInARowMeanNotAnswering) {
    const struct {
        int unanswered;
        bool not_answering;
    } cases[] = {{0, false}, {2, false}, {3, true}, {7, true}};
    for (const auto& c : cases) {
        VBOX_MACHINE machine;
        // Stands in for poll(), which adds one when a state query times out and resets the count
        // to 0 on any other query result. Passes that send no query leave it alone. Two timeouts
        // are still tolerated, the third flips not_answering, and higher counts keep it set.
        machine.unanswered_polls = c.unanswered;
        EXPECT_EQ(c.not_answering, static_cast<MACHINE&>(machine).status().not_answering) << c.unanswered;
    }
}
