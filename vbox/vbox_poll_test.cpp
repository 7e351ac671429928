#include <gtest/gtest.h>

#include <sys/wait.h>

#include "vbox/testing/machine_fixture.h"
#include "support/testing/stderr_capture.h"


class PollTest : public MachineTest {
protected:
    PollTest() { machine.vm_name = machine.vm_base_name; }
};

TEST_F(PollTest, StatesSetTheFlags) {
    struct CASE { const char* state; bool online, suspended, saving, restoring, crashed; };
    const CASE cases[] = {
        {"running", 1, 0, 0, 0, 0},
        {"paused", 1, 1, 0, 0, 0},
        {"deletingsnapshotlivepaused", 1, 0, 0, 0, 0},
        {"saving", 1, 0, 1, 0, 0},
        {"restoring", 1, 0, 0, 1, 0},
        {"gurumeditation", 0, 0, 0, 0, 1},
        {"poweroff", 0, 0, 0, 0, 0},
    };
    for (const CASE& c : cases) {
        // Start from the opposite of what is expected, so every flag must be set.
        machine.online = !c.online;
        machine.suspended = !c.suspended;
        machine.saving = !c.saving;
        machine.restoring = !c.restoring;
        machine.crashed = !c.crashed;
        vbox.reply("* showvminfo *", showvminfo(c.state));
        machine.poll(false);
        EXPECT_EQ(machine.online, c.online) << c.state;
        EXPECT_EQ(machine.suspended, c.suspended) << c.state;
        EXPECT_EQ(machine.saving, c.saving) << c.state;
        EXPECT_EQ(machine.restoring, c.restoring) << c.state;
        EXPECT_EQ(machine.crashed, c.crashed) << c.state;
    }
    // The query addresses the machine by name, and is never traced.
    ASSERT_FALSE(vbox.call_lines().empty());
    EXPECT_EQ(vbox.call_lines()[0], "showvminfo kavro_0123456789abcdef --machinereadable");
    EXPECT_TRUE(replay_lines().empty());
    EXPECT_FALSE(TEMP_SLOT::exists("vbox_trace.txt"));
}

TEST_F(PollTest, StateChangesAreLoggedOnceAndOnlyWhenAsked) {
    vbox.reply("* showvminfo *", showvminfo("running"));
    capture_stderr();
    machine.poll(true);
    machine.poll(true);
    std::string log = captured_stderr();
    const std::string change = " VM state change detected. (old = 'poweroff', new = 'running')\n";
    size_t first = log.find(change);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(change, first + 1), std::string::npos) << log;

    // Without log_state the remembered state stays where it was.
    vbox.reply("* showvminfo *", showvminfo("paused"));
    capture_stderr();
    machine.poll(false);
    EXPECT_EQ(captured_stderr().find("state change"), std::string::npos);
    EXPECT_EQ(machine.last_reported_state, "running");

    vbox.reply("* showvminfo *", showvminfo("poweroff"));
    capture_stderr();
    machine.poll(true);
    log = captured_stderr();
    EXPECT_NE(log.find(" VM is no longer is a running state. It is in 'poweroff'.\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" VM state change detected. (old = 'running', new = 'poweroff')\n"), std::string::npos) << log;
}

TEST_F(PollTest, FailedQueryKeepsTheLastKnownState) {
    machine.online = true;
    machine.suspended = true;
    const char* outputs[] = {
        "VBoxManage: error: Details: code E_FAIL (0x80004005), component SessionMachine\n",
        "name=\"kavro_0123456789abcdef\"\nmemory=2048\n",  // no state line
    };
    for (const char* output : outputs) {
        vbox.reply("* showvminfo *", output);
        capture_stderr();
        machine.poll(true);
        std::string log = captured_stderr();
        EXPECT_TRUE(machine.online) << output;
        EXPECT_TRUE(machine.suspended) << output;
        EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
    }
}

TEST_F(PollTest, RefreshesTheLogTailAndEchoesGuestLinesOnce) {
    // The log of a machine an earlier run started: its lines were echoed then.
    write_vm_log("00:00:01.000000 Process ID: 4141\n"
                 "00:09:00.000000 VMMDev: Guest Log: 00:08:59.000 earlier machine\n");
    vbox.reply("* showvminfo *", "VBoxManage: error: (0x80004005)\n");
    capture_stderr();
    machine.poll(false);
    EXPECT_NE(machine.vm_log.find("Process ID: 4141"), std::string::npos);
    // This run starts the machine; VirtualBox has not begun the new log yet.
    machine.start_reached = true;
    machine.log_before_start = log_identity(machine.vm_base_name + "/Logs/VBox.log");
    machine.poll(false);
    // Now it has: the old log is renamed and the new one's stamps start low.
    std::string folder = machine.vm_base_name + "/Logs/";
    ASSERT_EQ(rename((folder + "VBox.log").c_str(), (folder + "VBox.log.1").c_str()), 0);
    write_vm_log("00:00:01.000000 Process ID: 4242\n"
                 "00:00:05.100000 VMMDev: Guest Log: 00:00:00.000 vboxservice started\n");
    machine.poll(false);
    machine.poll(false);
    std::string log = captured_stderr();
    EXPECT_NE(machine.vm_log.find("Process ID: 4242"), std::string::npos);
    EXPECT_EQ(log.find("earlier machine"), std::string::npos) << log;
    const std::string echoed = " Guest Log: 00:00:00.000 vboxservice started\n";
    size_t first = log.find(echoed);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(echoed, first + 1), std::string::npos) << log;
}

TEST_F(PollTest, NotesAMachineProcessThatIsGone) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    machine.vm_pid = child;
    vbox.reply("* showvminfo *", showvminfo("running"));
    capture_stderr();
    machine.poll(false);
    std::string log = captured_stderr();
    EXPECT_NE(log.find(" Status Report: virtualbox/vboxheadless is no longer running.\n"), std::string::npos) << log;
    EXPECT_TRUE(machine.online);
}
