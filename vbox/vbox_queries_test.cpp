/*
 * Checks the machine's queries one by one: a scripted reply goes in, and the result, the output
 * argument and the exact command line are compared. The commands are read back from the replay
 * file in a temporary slot, which is also the working directory. CPU time and exit status are
 * tested on real processes instead, and the floppy text on a real image file. Much of the
 * attention goes to failures: what is returned, what is reported, and whether the caller's
 * variable keeps its old value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest_floppy/floppy_io.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"
#include "vbox/testing/fake_vboxmanage.h"
#include "vbox/vbox_machine.h"
#include "support/testing/stderr_capture.h"

namespace {

using ::testing::HasSubstr;

class VboxQueriesTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the slot exists before the tool
    // and the machine and outlives them both.
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    FAKE_VBOXMANAGE tool;
    VBOX_MACHINE vm;

    void SetUp() override {
        vm.vm_base_name = "kavro_0123456789abcdef";
        vm.vm_name = vm.vm_base_name;
        vm.disk_image_filename = "vm_image.vdi";
    }
    // Gives the last line of the replay file. For "a\nb\n" the final newline is dropped and the
    // text after the remaining one is "b". With a single line rfind finds nothing, and npos + 1
    // wraps to 0, which takes the whole line. An empty file gives an empty string.
    std::string last_command() {
        std::string replay = TEMP_SLOT::read("vbox_replay.txt");
        if (!replay.empty()) replay.pop_back();
        return replay.substr(replay.rfind('\n') + 1);
    }
};

TEST_F(VboxQueriesTest, Registration) {
    const std::string not_found =
        "VBoxManage: error: Could not find a registered machine named 'kavro_0123456789abcdef'\n"
        "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap\n";
    // The last row's result is the code in the output's parentheses taken as a signed int, so it
    // is negative. reported says whether the failure is also written to stderr: "not found" is an
    // ordinary answer and stays silent.
    struct Case {
        std::string output;
        int result;
        bool reported;
    } cases[] = {
        {"name=\"kavro_0123456789abcdef\"\nVMState=\"poweroff\"\n", 0, false},
        {not_found, -161, false},
        // Success without the name line still counts as registered, reported.
        {"name=\"someone_else\"\n", 0, true},
        {"VBoxManage: error: Details: code E_ACCESSDENIED (0x80070005)\n", static_cast<int>(0x80070005u), true},
    };
    for (const Case& c : cases) {
        tool.reply(c.output);
        capture_stderr();
        EXPECT_EQ(vm.is_registered(), c.result) << c.output;
        std::string errors = captured_stderr();
        if (c.reported) {
            EXPECT_THAT(errors, HasSubstr(" Error in registration for VM: " + std::to_string(c.result) +
                                          "\nArguments:\nVBoxManage -q showvminfo \"kavro_0123456789abcdef\" "
                                          "--machinereadable \nOutput:\n" + c.output + "\n"));
        } else {
            EXPECT_EQ(errors, "") << c.output;
        }
    }
    // Four cases, four runs: a failed lookup is not tried again.
    EXPECT_EQ(tool.runs().size(), 4u);  // never retried
    // Addressed by the base name, not by vm_name (a stale VM's UUID, say).
    vm.vm_name = "9f3e2d41-0b6c-4a57-8e2f-6d1c0a9b8e77";
    tool.reply(not_found);
    vm.is_registered();
    EXPECT_EQ(last_command(), "VBoxManage -q showvminfo \"kavro_0123456789abcdef\" --machinereadable ");
}

TEST_F(VboxQueriesTest, DiskRegistration) {
    // Being attached to some other, older machine still counts as registered.
    tool.reply("UUID:           5c1f5b51\nIn use by VMs:  kavro_old (UUID: 9f3e2d41)\n");
    EXPECT_TRUE(vm.is_hdd_registered());
    EXPECT_EQ(last_command(), "VBoxManage -q showhdinfo \"" + slot.path() + "/vm_image.vdi\" ");
    tool.reply("VBoxManage: error: Could not find file for the medium (VERR_FILE_NOT_FOUND)\n"
               "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MediumWrap\n");
    EXPECT_FALSE(vm.is_hdd_registered());
    // This reply carries no result code, yet it too must count as not registered.
    tool.reply("Access Error: UUID {a} of the medium does not match the value {b}\n");
    EXPECT_FALSE(vm.is_hdd_registered());
}

TEST_F(VboxQueriesTest, BridgedInterfaceAndGuestAdditions) {
    std::string name = "unchanged";
    // Of two interfaces the first listed is taken, without the padding after its label.
    tool.reply("Name:            enp3s0\nGUID:            1\n\nName:            wlp2s0\n");
    EXPECT_EQ(vm.get_default_network_interface(name), 0);
    EXPECT_EQ(name, "enp3s0");
    EXPECT_EQ(last_command(), "VBoxManage -q list bridgedifs");

    name = "unchanged";
    // No output at all and a label with an empty value are both "not found". The name is checked
    // after the second, so neither of them may have touched it.
    tool.reply("");
    EXPECT_EQ(vm.get_default_network_interface(name), -161);
    tool.reply("Name:     \nGUID: 1\n");
    EXPECT_EQ(vm.get_default_network_interface(name), -161);
    EXPECT_EQ(name, "unchanged");

    std::string iso;
    tool.reply("Default Guest Additions ISO:     /opt/VBoxGuestAdditions.iso\n");
    EXPECT_EQ(vm.get_guest_additions(iso), 0);
    EXPECT_EQ(iso, "/opt/VBoxGuestAdditions.iso");
    EXPECT_EQ(last_command(), "VBoxManage -q list systemproperties");
}

TEST_F(VboxQueriesTest, NetworkCountersAreSummed) {
    tool.reply("<Statistics>\n<Counter c=\"100\" unit=\"bytes\" name=\"/Devices/E1000#0/ReceiveBytes\"/>\n"
               "<Counter c=\"200\" name=\"/Devices/E1000#1/ReceiveBytes\"/>\n<Counter c=\"300\"/>\n</Statistics>\n");
    // The third counter has no name and is added all the same: 100 + 200 + 300 = 600. The sum
    // relies on the tool's pattern to pick the counters and does not filter them again.
    double bytes = -1;
    EXPECT_EQ(vm.get_vm_network_bytes_received(bytes), 0);
    EXPECT_DOUBLE_EQ(bytes, 600);
    EXPECT_EQ(last_command(),
              "VBoxManage -q debugvm \"kavro_0123456789abcdef\" statistics --pattern \"/Devices/*/ReceiveBytes\" ");
    EXPECT_EQ(vm.get_vm_network_bytes_sent(bytes), 0);
    EXPECT_EQ(last_command(),
              "VBoxManage -q debugvm \"kavro_0123456789abcdef\" statistics --pattern \"/Devices/*/TransmitBytes\" ");

    // The pattern's asterisk reaches the tool as is: no shell expands it.
    EXPECT_EQ(tool.runs().back().back(), "/Devices/*/TransmitBytes");

    tool.reply("VBoxManage: error: Machine 'x' is not currently running (0x80bb0002)\n");
    // A failed command returns before the sum is stored, so the caller's earlier figure stays.
    bytes = 42;
    capture_stderr();
    EXPECT_EQ(vm.get_vm_network_bytes_sent(bytes), static_cast<int>(0x80bb0002u));
    captured_stderr();
    EXPECT_DOUBLE_EQ(bytes, 42);
}

TEST_F(VboxQueriesTest, CpuTimeNeverDecreases) {
    // The test stands in for the machine's process, as it can make its own CPU time grow. The
    // volatile variable keeps the loop from being optimised away.
    vm.vm_pid = getpid();
    // Burn a little CPU so the tree's time is above zero.
    volatile double x = 0;
    for (int i = 0; i < 20000000; ++i) x = x + i * 0.5;
    double seen = vm.get_vm_cpu_time();
    EXPECT_GT(seen, 0);
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    vm.vm_pid = child;  // gone now
    // The ended process has no larger time to offer, so the highest value seen so far is returned.
    EXPECT_DOUBLE_EQ(vm.get_vm_cpu_time(), seen);
}

TEST_F(VboxQueriesTest, ExitCodeIsTheRawWaitStatus) {
    // Starts at -1 to show that the method itself sets the status to 0 even when there is no
    // process.
    int status = -1;
    EXPECT_EQ(vm.get_vm_exit_code(status), 0);
    EXPECT_EQ(status, 0);  // no process known: nothing is waited for

    pid_t child = fork();
    // The exit code must not be 0 here. 3 gives a raw status of 3 * 256 = 768, which ends the loop
    // below, while a clean exit would look the same as a child still running.
    if (child == 0) _exit(3);
    vm.vm_pid = child;
    // The child may not have ended yet; keep asking (without sleeping).
    for (int i = 0; i < 1000000 && status == 0; ++i) vm.get_vm_exit_code(status);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The child can be reaped only once. A later call finds nothing to wait for and resets the
    // status to 0.
    vm.get_vm_exit_code(status);
    EXPECT_EQ(status, 0);  // already reaped: nothing more to report
}

TEST_F(VboxQueriesTest, FloppyTextReachesTheGuestOnlyWithAChannel) {
    // Sending needs both the channel and the option. Each is tried missing before the call that
    // has both succeeds.
    EXPECT_EQ(vm.write_floppy("user data"), 1);  // no channel at all
    vm.floppy.reset(new FloppyIO("floppy.img"));
    EXPECT_EQ(vm.write_floppy("user data"), 1);  // the job did not ask for one
    vm.enable_floppyio = true;
    EXPECT_EQ(vm.write_floppy("user data"), 0);
    vm.floppy.reset();  // closes the image
    // A second object on the same file plays the guest. It is opened so that the text already
    // written survives.
    FloppyIO guest("floppy.img", F_GUEST | F_NOCREATE | F_NOCLEAR);
    EXPECT_EQ(guest.receive(), "user data");
}

TEST_F(VboxQueriesTest, SlotDirectoryIsTheWorkingDirectory) {
    std::string path;
    EXPECT_TRUE(vm.get_slot_directory(path));
    EXPECT_EQ(path, slot.path());

    // A slot deeper than 255 characters is still the slot, not the root.
    std::string deep = slot.path();
    // Each step adds 36 characters and stops soon after 600: well past 255, yet within the 4096
    // bytes of the buffer. The folders are made one by one because mkdir does not create missing
    // parents.
    while (deep.size() < 600) {
        deep += "/a_rather_long_folder_name_of_a_slot";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep;
    }
    ASSERT_EQ(chdir(deep.c_str()), 0);
    EXPECT_TRUE(vm.get_slot_directory(path));
    EXPECT_EQ(path, deep);
    // Goes back to the top of the slot, so the fixture is not torn down from inside the deep
    // folder.
    ASSERT_EQ(chdir(slot.path().c_str()), 0);
}

}  // namespace
