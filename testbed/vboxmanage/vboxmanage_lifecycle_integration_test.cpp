// A machine's whole life through the stand-in, with the outputs checked
// against the formats VirtualBox prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "testbed/vboxmanage/testing/standin_test_helpers.h"

namespace standin_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The argument vectors of the call log, one text per invocation.
std::vector<std::string> logged_commands(const std::string& home) {
    std::vector<std::string> commands;
    std::istringstream in(TEMP_SLOT::read(home + "/vboxmanage-calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        // Log lines without the "argv: " prefix are passed over, so the result has one entry per
        // argument line, in call order.
        if (line.compare(0, 6, "argv: ") != 0) continue;
        // The end position is counted from the start of the line, so the six characters of the
        // prefix are taken off to get a length. In `argv: "-q" "list" | exit: 0` the separator is
        // found at 17, which leaves 11 characters: `"-q" "list"`.
        commands.push_back(line.substr(6, line.find(" | exit: ") - 6));
    }
    return commands;
}

// Keeps the order of the listing, which the lifecycle test relies on: index 0 is the older
// snapshot, index 1 its child. The pattern's outer parentheses are group 1, so the bare UUID is
// group 2.
std::vector<std::string> snapshot_uuids(const std::string& listing) {
    std::vector<std::string> uuids;
    std::regex line("(UUID: ([0-9a-f-]{36}))");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), line); it != std::sregex_iterator(); ++it) {
        uuids.push_back((*it)[2]);
    }
    return uuids;
}

class StandinLifecycle : public StandinTest {};

// The steps build on each other: the pid, the snapshot UUIDs and the call log gathered on the way
// are checked again after power-off and removal. Adding or moving a call before the end of
// create_vm shifts the log indexes checked at the bottom.
TEST_F(StandinLifecycle, CreateRunCheckpointStopAndRemove) {
    // The guest's log lines and its CPU load are what the later checks wait for.
    script("guest-log-interval 0.2\nguest-cpu-percent 50\n");
    const std::string vm = "kavro_life";
    // This has to stay the first call, because the last part of the test expects it at index 0 of
    // the log.
    EXPECT_THAT(vbm({"showvminfo", vm, "--machinereadable"}).output,
                HasSubstr("VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"));

    RUN created = vbm({"createvm", "--name", vm, "--basefolder", slot.path(), "--ostype", "Linux26_64", "--register"});
    EXPECT_TRUE(std::regex_match(created.output,
                                 std::regex("Virtual machine 'kavro_life' is created and registered\\.\nUUID: "
                                            "[0-9a-f-]{36}\nSettings file: '" + slot.path() +
                                            "/kavro_life/kavro_life\\.vbox'\n")))
        << created.output;
    EXPECT_TRUE(TEMP_SLOT::exists(slot.file(vm + "/" + vm + ".vbox")));
    // create_vm makes a machine of the same name, so the one registered by hand has to go first.
    vbm({"unregistervm", vm, "--delete"});
    // A fatal assertion inside create_vm only returns from create_vm; the macro makes this test
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));

    RUN info = vbm({"showvminfo", vm, "--machinereadable"});
    EXPECT_EQ(0, info.status);
    EXPECT_THAT(info.output, HasSubstr("name=\"kavro_life\"\n"));
    EXPECT_EQ("poweroff", field(info.output, "VMState"));
    // The leading line break ties the match to the start of a line. "\ncpus=" is six characters
    // long, so the one digit after it is read.
    EXPECT_EQ("2", info.output.substr(info.output.find("\ncpus=") + 6, 1));
    EXPECT_THAT(info.output, HasSubstr("Forwarding(0)=\"tcp_" + forward_port + "_80,tcp,127.0.0.1," + forward_port + ",,80\""));
    EXPECT_THAT(vbm({"showhdinfo", slot.file("vm_image.vdi")}).output,
                HasSubstr("In use by VMs:  kavro_life (UUID: "));

    RUN started = vbm({"startvm", vm, "--type", "headless"});
    EXPECT_EQ("Waiting for VM \"kavro_life\" to power on...\nVM \"kavro_life\" has been successfully started.\n",
              started.output);
    EXPECT_EQ("running", state(vm));
    // Kept for the whole test: the CPU checks use it, and after the power-off it shows that this
    // very process is gone.
    int pid = vm_pid(vm);
    ASSERT_TRUE(process_alive(pid));
    EXPECT_TRUE(std::regex_search(vm_log(vm), std::regex("^\\d\\d:\\d\\d:\\d\\d\\.\\d{6} ")));
    EXPECT_TRUE(eventually([&] { return vm_log(vm).find("Guest Log:") != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return cpu_ticks(pid) > 0; }));

    // Paused, the guest does no work.
    ASSERT_EQ(0, vbm({"controlvm", vm, "pause"}).status);
    EXPECT_EQ("paused", state(vm));
    // The baseline is read only after the log shows the pause, so work done before that is not
    // counted against the paused guest.
    EXPECT_TRUE(eventually([&] { return vm_log(vm).find("changed to 'Paused'") != std::string::npos; }));
    long long paused_ticks = cpu_ticks(pid);
    kavro_sleep(0.4);  // not a wait for something: shows the paused guest does NO work within a bound
    // One tick of slack. At the usual 100 ticks a second, a guest busy at 50 percent would use
    // about 20 in 0.4 s.
    EXPECT_LE(cpu_ticks(pid) - paused_ticks, 1);

    RUN first = vbm({"snapshot", vm, "take", "kavro_100"});
    // A search anchored at the end allows other output before the line with the UUID.
    EXPECT_TRUE(std::regex_search(first.output, std::regex("Snapshot taken\\. UUID: [0-9a-f-]{36}\n$")))
        << first.output;
    ASSERT_EQ(0, vbm({"controlvm", vm, "resume"}).status);
    EXPECT_EQ("running", state(vm));
    long long running_ticks = cpu_ticks(pid);
    EXPECT_TRUE(eventually([&] { return cpu_ticks(pid) > running_ticks; }));
    // Taken while the machine runs, so restoring it later gives a saved state and not a
    // powered-off one.
    ASSERT_EQ(0, vbm({"snapshot", vm, "take", "kavro_200"}).status);

    RUN listing = vbm({"snapshot", vm, "list"});
    // The child is indented three spaces more than its parent, and the asterisk marks the current
    // snapshot.
    EXPECT_TRUE(std::regex_match(listing.output,
                                 std::regex("   Name: kavro_100 \\(UUID: [0-9a-f-]{36}\\)\n"
                                            "      Name: kavro_200 \\(UUID: [0-9a-f-]{36}\\) \\*\n")))
        << listing.output;
    std::vector<std::string> uuids = snapshot_uuids(listing.output);
    ASSERT_EQ(2u, uuids.size());
    ASSERT_EQ(0, vbm({"snapshot", vm, "delete", uuids[0]}).status);
    // With its parent deleted, kavro_200 moves up to the first level but keeps its UUID and its
    // current mark.
    EXPECT_EQ("   Name: kavro_200 (UUID: " + uuids[1] + ") *\n", vbm({"snapshot", vm, "list"}).output);

    RUN received = vbm({"debugvm", vm, "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
    EXPECT_THAT(received.output, HasSubstr("<Counter c=\""));
    EXPECT_THAT(received.output, Not(HasSubstr("TransmitBytes")));
    EXPECT_EQ(0, vbm({"controlvm", vm, "cpuexecutioncap", "50"}).status);
    EXPECT_EQ(0, vbm({"bandwidthctl", vm, "set", vm + "_net", "--limit", "512K"}).status);

    ASSERT_EQ(0, vbm({"controlvm", vm, "poweroff"}).status);
    EXPECT_EQ("poweroff", state(vm));
    // Checked without waiting, so the process must have ended by the time poweroff returns.
    EXPECT_FALSE(process_alive(pid));
    EXPECT_THAT(vm_log(vm), HasSubstr("Console: Machine state changed to 'PoweredOff'"));

    // The checkpoint taken while running comes back as a saved machine.
    RUN restored = vbm({"snapshot", vm, "restorecurrent"});
    EXPECT_THAT(restored.output, HasSubstr("Restoring snapshot 'kavro_200' (" + uuids[1] + ")"));
    EXPECT_EQ("saved", state(vm));
    ASSERT_EQ(0, vbm({"startvm", vm, "--type", "headless"}).status);
    EXPECT_EQ("running", state(vm));
    // The second start moves the log of the first one aside under the suffix .1.
    EXPECT_TRUE(TEMP_SLOT::exists(slot.file(vm + "/Logs/VBox.log.1")));
    ASSERT_EQ(0, vbm({"controlvm", vm, "poweroff"}).status);

    // Removal as a job's clean-up does it.
    std::vector<std::vector<std::string>> removal = {
        {"snapshot", vm, "delete", uuids[1]},
        {"bandwidthctl", vm, "remove", vm + "_net"},
        {"storagectl", vm, "--name", "Hard Disk Controller", "--remove"},
        {"storagectl", vm, "--name", "Floppy Controller", "--remove"},
        {"unregistervm", vm, "--delete"},
        {"closemedium", "disk", slot.file("vm_image.vdi"), "--delete"},
        {"closemedium", "floppy", slot.file("vm_floppy.img"), "--delete"},
    };
    // The order matters: the snapshot, bandwidth group and controllers go before the machine, and
    // the media are closed last, once nothing uses them. A failed step does not stop the loop, so
    // each failing step shows up by name.
    for (const auto& step : removal) {
        RUN run = vbm(step);
        EXPECT_EQ(0, run.status) << step[0] << ": " << run.output;
    }
    EXPECT_THAT(vbm({"snapshot", vm, "list"}).output, HasSubstr("VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_FALSE(TEMP_SLOT::exists(slot.file(vm)));
    EXPECT_FALSE(TEMP_SLOT::exists(slot.file("vm_image.vdi")));
    EXPECT_FALSE(TEMP_SLOT::exists(slot.file("vm_floppy.img")));
    EXPECT_THAT(vbm({"showhdinfo", slot.file("vm_image.vdi")}).output, HasSubstr("VBOX_E_FILE_ERROR (0x80bb0004)"));

    std::vector<std::string> commands = logged_commands(home);
    ASSERT_GE(commands.size(), 8u);
    // The "-q" was not among the arguments passed to vbm; it stands in front of them in the log.
    EXPECT_EQ("\"-q\" \"showvminfo\" \"kavro_life\" \"--machinereadable\"", commands[0]);
    // Calls 0 to 2 are the lookup, createvm and unregistervm above, so index 9 is the seventh call
    // made by create_vm.
    EXPECT_EQ("\"-q\" \"storageattach\" \"kavro_life\" \"--storagectl\" \"Hard Disk Controller\" \"--port\" \"0\" "
              "\"--device\" \"0\" \"--type\" \"hdd\" \"--setuuid\" \"\" \"--medium\" \"" +
                  slot.file("vm_image.vdi") + "\"",
              commands[9]);
}

TEST_F(StandinLifecycle, StoppedMachineComesBackThroughItsSettingsFile) {
    const std::string vm = "kavro_again";
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));
    // Without --delete the settings file stays on disk, which is what registervm reads next.
    ASSERT_EQ(0, vbm({"unregistervm", vm}).status);
    EXPECT_THAT(vbm({"showvminfo", vm, "--machinereadable"}).output, HasSubstr("VBOX_E_OBJECT_NOT_FOUND"));
    ASSERT_EQ(0, vbm({"registervm", slot.file(vm + "/" + vm + ".vbox")}).status);
    RUN info = vbm({"showvminfo", vm, "--machinereadable"});
    EXPECT_EQ("poweroff", field(info.output, "VMState"));
    // The disk attachment and the shared folder were set before the machine was unregistered, so
    // they can only have come back through the settings file.
    EXPECT_THAT(info.output, HasSubstr("\"Hard Disk Controller-0-0\"=\"" + slot.file("vm_image.vdi") + "\""));
    EXPECT_THAT(info.output, HasSubstr("SharedFolderPathMachineMapping1=\"" + slot.file("shared") + "\""));
    // Registering the same file a second time is refused, since the machine is already known.
    EXPECT_THAT(vbm({"registervm", slot.file(vm + "/" + vm + ".vbox")}).output, HasSubstr("(0x80bb000c)"));
}

TEST_F(StandinLifecycle, GuestReceivesTheFloppyAndWritesItsScriptedFiles) {
    script("guest-file 0.1 progress.txt 0.25\\n0.5\\n\n"
           "guest-file 0.2 results/done.txt finished\n"
           "floppy-copy from_floppy.txt\n");
    const std::string vm = "kavro_guest";
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));
    ASSERT_EQ(0, vbm({"startvm", vm, "--type", "headless"}).status);
    // The host side of the channel writes the user data after the launch.
    std::string image = TEMP_SLOT::read("vm_floppy.img");
    std::string data = "<app_init_data>user data</app_init_data>";
    // Replaces as many characters as it inserts, so the image keeps its size and the byte set next
    // stays at its offset.
    image.replace(0, data.size(), data);
    // The host sets this byte to 1 along with the data, and the check below waits for it to return
    // to 0 after the floppy is read.
    image[28670] = 1;
    TEMP_SLOT::write("vm_floppy.img", image);

    // These paths are relative, so they depend on the working directory being the slot.
    EXPECT_TRUE(eventually([] { return TEMP_SLOT::read("shared/from_floppy.txt") == "<app_init_data>user data</app_init_data>"; }));
    EXPECT_TRUE(eventually([] { return TEMP_SLOT::read("vm_floppy.img")[28670] == 0; }));
    EXPECT_TRUE(eventually([] { return TEMP_SLOT::read("shared/progress.txt") == "0.25\n0.5\n"; }));
    EXPECT_TRUE(eventually([] { return TEMP_SLOT::read("shared/results/done.txt") == "finished"; }));
}

// Twelve processes change the same machine at once. If two of them read the old settings and both
// wrote them back, one rule would be lost and the check by name would fail.
TEST_F(StandinLifecycle, ParallelInvocationsKeepEveryChange) {
    const std::string vm = "kavro_parallel";
    ASSERT_NO_FATAL_FAILURE(create_vm(vm));
    std::vector<pid_t> children;
    for (int i = 0; i < 12; ++i) {
        pid_t child = fork();
        if (child == 0) {
            // Each child has its own rule name and host port, such as rule3 with 9003, so no two
            // rules clash.
            std::string rule = "rule" + std::to_string(i) + ",tcp,," + std::to_string(9000 + i) + ",,22";
            RUN add = vbm({"modifyvm", vm, "--natpf1", rule});
            RUN look = vbm({"showvminfo", vm, "--machinereadable"});
            // _exit skips the destructors and test framework shutdown that the child inherited,
            // which would otherwise act on the parent's slot.
            _exit(add.status == 0 && look.status == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    // All children are reaped before the final look, so no change is still under way when the
    // rules are read.
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    RUN info = vbm({"showvminfo", vm, "--machinereadable"});
    for (int i = 0; i < 12; ++i) {
        EXPECT_THAT(info.output, HasSubstr("\"rule" + std::to_string(i) + ",tcp,," + std::to_string(9000 + i)));
    }
    // Two calls per child make 24. The other 13 are the showvminfo just above and the 12 made by
    // create_vm, so a changed create_vm needs a new count here.
    EXPECT_EQ(13u + 12u * 2u, logged_commands(home).size());
}

}  // namespace
}  // namespace standin_testing
