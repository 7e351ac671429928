/*
 * Drives the run control of VBOX_MACHINE (start, power-off, pause, resume, cable and throttles)
 * against a scripted VBoxManage and a fake clock, so waits of minutes pass without real delay. A
 * test sets the machine's public fields to the state a poll would have left, scripts replies,
 * captures stderr around the call, then compares the result, the traced commands and the recorded
 * sleeps. Sleep hooks change the world in the middle of a wait, which is how a log line appears or
 * a process ends while the code is polling. Where a process matters, a real forked child takes its
 * part, so signals and nice values are checked against the kernel.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vbox/testing/machine_fixture.h"
#include "support/testing/stderr_capture.h"


namespace {

// A child that only waits to be signalled, standing in for the VM's process.
struct WAITING_CHILD {
    // Filled by fork in the constructor; tests copy it into machine.vm_pid so that the code under
    // test signals this child.
    pid_t pid;
    // Set once waitpid has collected the child. From then on the kernel may give the id to another
    // process, so the destructor must not signal it.
    bool reaped = false;
    WAITING_CHILD() {
        pid = fork();
        if (pid == 0) {
            // pause returns after a handled signal, hence the loop: the child must never fall out
            // of the constructor and run the test's code a second time.
            for (;;) ::pause();
        }
    }
    ~WAITING_CHILD() {
        if (reaped) return;
        // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows is sure to
        // return, and no zombie outlives the test.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // True when the child was ended by SIGKILL (reaps it).
    bool was_killed() {
        int status = 0;
        // Blocks until the child ends, so call it only after something should have killed it; on a
        // child still waiting it would hang the test.
        if (waitpid(pid, &status, 0) != pid) return false;
        reaped = true;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
};

// The tests expect the hexadecimal code in such a text back as the step's result: 0x80bb0007 read
// as a signed 32-bit int is -2135228409.
const char LOCK_ERROR[] =
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component Machine\n";
const char FAILURE[] = "VBoxManage: error: Details: code E_FAIL (0x80004005), component ConsoleWrap\n";

}  // namespace

class ControlTest : public MachineTest {
protected:
    // The commands name the machine by vm_name, while start looks for the log under vm_base_name.
    // The two are made equal here, so write_vm_log's folder and the expected command lines carry
    // the same name.
    ControlTest() { machine.vm_name = machine.vm_base_name; }
};

TEST_F(ControlTest, StartWaitsForTheProcessIdInTheLog) {
    // The hypervisor writes its log a little after startvm returns.
    int waits = 0;
    // start sleeps before it looks, so a log written during the third sleep is found by the third
    // look: three sleeps of one second, and no fourth.
    fake.clock.on_sleep([&](double) {
        if (++waits == 3) write_vm_log("00:00:00.912372 Process ID: 4242\n00:00:00.912373 Package type: X\n");
    });
    capture_stderr();
    EXPECT_EQ(machine.start(), 0);
    std::string log = captured_stderr();
    EXPECT_EQ(machine.vm_pid, 4242);
    EXPECT_EQ(fake.clock.sleeps(), std::vector<double>(3, 1.0));
    EXPECT_EQ(traced(), std::vector<std::string>({"startvm \"kavro_0123456789abcdef\" --type headless"}));
    EXPECT_NE(log.find(" Successfully started VM. (PID = '4242')\n"), std::string::npos) << log;
}

// The loop gives up when the count exceeds 45, and it counts after sleeping, so the 46th sleep is
// the last. The result is ERR_TIMEOUT, although startvm itself succeeded.
TEST_F(ControlTest, StartGivesUpAfterFortySixWaits) {
    machine.headless = false;
    capture_stderr();
    EXPECT_EQ(machine.start(), -182);
    std::string log = captured_stderr();
    EXPECT_EQ(machine.vm_pid, 0);
    EXPECT_EQ(fake.clock.sleeps(), std::vector<double>(46, 1.0));
    EXPECT_EQ(traced(), std::vector<std::string>({"startvm \"kavro_0123456789abcdef\""}));
    EXPECT_NE(log.find(" VM failed to start.\n"), std::string::npos) << log;
}

// start runs its command with VBM_PRINT_ERROR, which gives one attempt, unlike the VBM_CHECKED
// steps further down that are tried six times. The process id wait is entered only on success, so
// no sleep is recorded either.
TEST_F(ControlTest, StartFailureIsNotRetriedAndDoesNotWait) {
    vbox.reply("* startvm *", "VBoxManage: error: VT-x is disabled in the BIOS for all CPU modes "
                              "(VERR_VMX_MSR_ALL_VMX_DISABLED)\n" + std::string(FAILURE));
    capture_stderr();
    EXPECT_EQ(machine.start(), static_cast<int>(0x80004005u));
    std::string log = captured_stderr();
    EXPECT_TRUE(fake.clock.sleeps().empty());
    EXPECT_EQ(traced().size(), 1u);
    EXPECT_NE(log.find("Error in start VM for VM: -2147467259"), std::string::npos) << log;
    EXPECT_NE(log.find(" VM failed to start.\n"), std::string::npos) << log;
}

TEST_F(ControlTest, PoweroffOfAMachineThatIsNotOnlineSendsNothing) {
    EXPECT_EQ(machine.poweroff(), 0);
    EXPECT_TRUE(vbox.calls().empty());
}

TEST_F(ControlTest, PoweroffWaitsUntilTheMachineStops) {
    machine.online = true;
    vbox.reply("* showvminfo *", showvminfo("running"));
    int waits = 0;
    // The loop polls before each sleep: running, sleep, running, sleep, then poweroff. That makes
    // two sleeps for three polls.
    fake.clock.on_sleep([&](double) {
        if (++waits == 2) vbox.reply("* showvminfo *", showvminfo("poweroff"));
    });
    capture_stderr();
    EXPECT_EQ(machine.poweroff(), 0);
    std::string log = captured_stderr();
    EXPECT_FALSE(machine.online);
    EXPECT_EQ(fake.clock.sleeps(), std::vector<double>(2, 1.0));
    // The state polls made during the wait do not show up in traced(), so the power-off stands
    // alone here.
    EXPECT_EQ(traced(), std::vector<std::string>({"controlvm \"kavro_0123456789abcdef\" poweroff"}));
    EXPECT_NE(log.find(" Powering off VM.\n"), std::string::npos);
    EXPECT_NE(log.find(" Successfully powered off VM.\n"), std::string::npos) << log;
}

TEST_F(ControlTest, PoweroffOfAMachineStoppedByAGuruMeditationStopsItsLivingProcess) {
    WAITING_CHILD vm_process;
    machine.vm_pid = vm_process.pid;
    machine.crashed = true;  // as a poll that saw "gurumeditation" leaves it
    // The first poll after the command already reports poweroff, which clears crashed and ends the
    // wait before any kill is considered.
    vbox.reply("* showvminfo *", showvminfo("poweroff"));
    capture_stderr();
    EXPECT_EQ(machine.poweroff(), 0);
    std::string log = captured_stderr();
    EXPECT_EQ(traced(), std::vector<std::string>({"controlvm \"kavro_0123456789abcdef\" poweroff"}));
    EXPECT_FALSE(machine.crashed);
    EXPECT_EQ(waitpid(vm_process.pid, nullptr, WNOHANG), 0);  // not killed: VirtualBox stopped it
    EXPECT_NE(log.find(" Successfully powered off VM.\n"), std::string::npos) << log;
}

// A machine that never came on line because VirtualBox left its state
// queries unanswered: the power-off goes out, and its process tells the rest.
TEST_F(ControlTest, PoweroffOfAMachineWhoseStateWentUnansweredWatchesItsProcess) {
    struct CASE {
        const char* name;
        bool process_ends;  // on the first pause after the power-off
        const char* line;
    } cases[] = {
        {"the process ends", true, " Successfully powered off VM.\n"},
        {"the process stays", false, " VM was successfully terminated.\n"},
    };
    // All rounds share one slot, so the trace keeps growing; the number of rounds so far is the
    // number of commands it should hold.
    size_t runs = 0;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        WAITING_CHILD vm_process;
        machine.vm_pid = vm_process.pid;
        machine.online = false;
        // With online and crashed both false, a non-zero count together with a living process is
        // what sends poweroff down its unanswered branch instead of returning at once.
        machine.unanswered_polls = MACHINE_STATUS::UNANSWERED_POLL_LIMIT;
        int pauses = 0;
        // The hook refers to this round's child and counter, so each round has to install its own.
        fake.clock.on_sleep([&](double) {
            if (++pauses == 1 && c.process_ends) {
                kill(vm_process.pid, SIGKILL);
                // Collects the child as well: a killed process that nobody has waited for keeps
                // its id as a zombie and could still pass for alive.
                vm_process.was_killed();
            }
        });
        capture_stderr();
        machine.poweroff();
        std::string log = captured_stderr();
        // One command a power-off: the queries are not asked again.
        ASSERT_EQ(++runs, traced().size());
        EXPECT_EQ("controlvm \"kavro_0123456789abcdef\" poweroff", traced().back());
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        if (!c.process_ends) {
            EXPECT_EQ(10, pauses);  // ten seconds to end, then the kill
            EXPECT_TRUE(vm_process.was_killed());
        }
    }
}

TEST_F(ControlTest, PoweroffOfAnAbortedMachineSendsNothing) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Reaping frees the id, so the machine holds the number of a process that no longer exists.
    // That is what separates this case from the guru meditation above: crashed is set in both, but
    // only a living process makes poweroff act.
    waitpid(gone, nullptr, 0);
    machine.vm_pid = gone;
    machine.crashed = true;
    EXPECT_EQ(machine.poweroff(), 0);
    EXPECT_TRUE(vbox.calls().empty());
}

TEST_F(ControlTest, IgnoredPoweroffEndsInAKillAfterFiveMinutes) {
    WAITING_CHILD vm_process;
    machine.vm_pid = vm_process.pid;
    machine.online = true;
    vbox.reply("* showvminfo *", showvminfo("running"));
    // Each one-second pause stands for half a minute, so the wait takes ten polls.
    int pauses = 0;
    // The sleep itself adds one second to these 29. After ten pauses the clock stands exactly at
    // the 300 second deadline, which the loop still counts as inside, so an eleventh pause
    // follows.
    fake.clock.on_sleep([&](double) {
        ++pauses;
        fake.clock.advance(29);
    });
    capture_stderr();
    EXPECT_EQ(machine.poweroff(), 0);
    std::string log = captured_stderr();
    // Killed after the first pause that takes the wait past five minutes (the
    // eleventh of half a minute), not later.
    EXPECT_EQ(11, pauses);
    EXPECT_TRUE(vm_process.was_killed());
    EXPECT_NE(log.find(" VM did not power off when requested.\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" VM was successfully terminated.\n"), std::string::npos) << log;
}

TEST_F(ControlTest, FailedPoweroffWithoutAProcessIdSendsNoSignal) {
    // Process id 0 would mean our own process group: no signal may go out.
    machine.online = true;
    vbox.reply("* controlvm * poweroff", FAILURE);
    capture_stderr();
    // The command failed, so the wait is skipped with online still true. Without a process id the
    // kill is replaced by ERR_KILL, the -164 expected here.
    EXPECT_EQ(machine.poweroff(), -164);
    std::string log = captured_stderr();
    EXPECT_TRUE(fake.clock.sleeps().empty());
    EXPECT_NE(log.find(" VM did not power off when requested.\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" VM was NOT successfully terminated.\n"), std::string::npos) << log;
}

TEST_F(ControlTest, PauseAndResumeKeepTheSuspendedFlag) {
    WAITING_CHILD vm_process;
    machine.vm_pid = vm_process.pid;
    capture_stderr();
    EXPECT_EQ(machine.pause(), 0);
    EXPECT_TRUE(machine.suspended);
    EXPECT_EQ(machine.resume(), 0);
    EXPECT_FALSE(machine.suspended);
    // Read after resume, which raises the nice value. Going back down to 0 may be refused to an
    // unprivileged process, so the resets are checked further down by their messages.
    EXPECT_EQ(getpriority(PRIO_PROCESS, vm_process.pid), 10);

    // A pause that fails leaves the flag, but the priority was reset first.
    vbox.reply("* controlvm * pause", FAILURE);
    EXPECT_NE(machine.pause(), 0);
    std::string log = captured_stderr();
    EXPECT_FALSE(machine.suspended);
    std::vector<std::string> expected = {"controlvm \"kavro_0123456789abcdef\" pause",
                                         "controlvm \"kavro_0123456789abcdef\" resume"};
    // The failing pause is sent once and then retried five times, which with the first pause and
    // the resume makes eight lines.
    expected.insert(expected.end(), 6, "controlvm \"kavro_0123456789abcdef\" pause");
    EXPECT_EQ(traced(), expected);
    size_t restoring = 0, lowering = 0;
    // Stepping one past each hit keeps find from returning it again. Two messages for two pause
    // calls show that the reset happens once a call, not once an attempt.
    for (size_t at = 0; (at = log.find(" Restoring VM Process priority.\n", at)) != std::string::npos; ++at) ++restoring;
    for (size_t at = 0; (at = log.find(" Lowering VM Process priority.\n", at)) != std::string::npos; ++at) ++lowering;
    EXPECT_EQ(restoring, 2u);
    EXPECT_EQ(lowering, 1u);
}

// To setpriority, process id 0 means the caller, so without the guard these calls would change the
// nice value of the test program itself.
TEST_F(ControlTest, PriorityIsLeftAloneWithoutAProcess) {
    capture_stderr();
    machine.lower_vm_process_priority();
    machine.reset_vm_process_priority();
    EXPECT_EQ(captured_stderr(), "");
}

TEST_F(ControlTest, NetworkCableUsesTheSessionWhileTheMachineRuns) {
    struct CASE { bool online; bool enabled; const char* command; const char* label; };
    const CASE cases[] = {
        {false, true, "modifyvm \"kavro_0123456789abcdef\" --cableconnected1 on ", "enable network"},
        {false, false, "modifyvm \"kavro_0123456789abcdef\" --cableconnected1 off ", "disable network"},
        {true, true, "controlvm \"kavro_0123456789abcdef\" setlinkstate1 on", "enable network"},
        {true, false, "controlvm \"kavro_0123456789abcdef\" setlinkstate1 off", "disable network"},
    };
    for (const CASE& c : cases) {
        // A new slot starts with an empty trace, so each round can compare the whole of it with
        // its one command.
        TEMP_SLOT fresh;
        machine.online = c.online;
        // Starts at the opposite of the expected value, so the check below fails if the call does
        // not write the flag.
        machine.network_suspended = c.enabled;
        capture_stderr();
        EXPECT_EQ(machine.set_network_access(c.enabled), 0);
        std::string log = captured_stderr();
        EXPECT_EQ(machine.network_suspended, !c.enabled);
        EXPECT_EQ(traced(), std::vector<std::string>({c.command}));
        EXPECT_NE(log.find(c.enabled ? " Enabling network access for VM.\n" : " Disabling network access for VM.\n"),
                  std::string::npos);
    }
}

// The flag is set before the command runs and is not taken back on failure: it records what was
// asked for, not what VirtualBox accepted.
TEST_F(ControlTest, FailedCableChangeStillRecordsTheRequest) {
    machine.online = true;
    vbox.reply("* setlinkstate1 *", LOCK_ERROR);
    capture_stderr();
    EXPECT_EQ(machine.set_network_access(false), static_cast<int>(0x80BB0007u));
    std::string log = captured_stderr();
    EXPECT_TRUE(machine.network_suspended);
    EXPECT_EQ(traced().size(), 6u);
    // Five doubling waits between six attempts, 31 fake seconds in all, before the error is handed
    // back.
    EXPECT_EQ(fake.clock.sleeps(), std::vector<double>({1, 2, 4, 8, 16}));
    EXPECT_NE(log.find("Error in disable network for VM: -2135228409"), std::string::npos) << log;
}

// VirtualBox 4.2.0 and older throttle through the adapter's speed, which a
// running machine refuses: "no limit" is not sent there at all, while later
// versions get it to lift an earlier limit.
TEST_F(ControlTest, NoLimitReachesOnlyVersionsNewerThan420) {
    struct CASE { const char* version; int kilobytes; size_t commands; };
    const CASE cases[] = {
        {"4.2.0", 0, 0}, {"4.1.34", 0, 0}, {"4.2.0", 300, 1}, {"4.2.2", 0, 1}, {"7.0.18r162988", 0, 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.kilobytes);
        TEMP_SLOT fresh;
        machine.virtualbox_version = c.version;
        capture_stderr();
        // Calls through the base class, so the version rule has to be reached from the MACHINE
        // interface too.
        MACHINE& as_driver_sees_it = machine;
        EXPECT_EQ(as_driver_sees_it.set_bandwidth_limit(c.kilobytes), 0);
        std::string log = captured_stderr();
        EXPECT_EQ(traced().size(), c.commands);
        EXPECT_EQ(log.find("Setting network throttle") != std::string::npos, c.commands > 0) << log;
    }
}

TEST_F(ControlTest, ThrottlesFollowTheVersionAndTheLimit) {
    struct CASE { const char* version; int kilobytes; const char* command; const char* log; };
    const CASE cases[] = {
        {"4.3.12", 0, "bandwidthctl \"kavro_0123456789abcdef\" set \"kavro_0123456789abcdef_net\" --limit 1024G ",
         " Setting network throttle for VM. (1024GB)\n"},
        {"4.3.12", 512, "bandwidthctl \"kavro_0123456789abcdef\" set \"kavro_0123456789abcdef_net\" --limit 512K ",
         " Setting network throttle for VM. (512KB)\n"},
        {"4.2.0", 0, "modifyvm \"kavro_0123456789abcdef\" --nicspeed1 0 ", " Setting network throttle for VM. (1024GB)\n"},
        {"4.2.0", 300, "modifyvm \"kavro_0123456789abcdef\" --nicspeed1 300 ",
         " Setting network throttle for VM. (300KB)\n"},
    };
    for (const CASE& c : cases) {
        TEMP_SLOT fresh;
        machine.virtualbox_version = c.version;
        capture_stderr();
        EXPECT_EQ(machine.set_network_throttle(c.kilobytes), 0);
        std::string log = captured_stderr();
        EXPECT_EQ(traced(), std::vector<std::string>({c.command})) << c.version << " " << c.kilobytes;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }

    TEMP_SLOT fresh;
    capture_stderr();
    // The machine is not online here, yet the command is a controlvm one: unlike the cable, the
    // CPU cap does not choose its command by that flag.
    EXPECT_EQ(machine.set_cpu_throttle(75), 0);
    std::string log = captured_stderr();
    EXPECT_EQ(traced(), std::vector<std::string>({"controlvm \"kavro_0123456789abcdef\" cpuexecutioncap 75 "}));
    EXPECT_NE(log.find(" Setting CPU throttle for VM. (75%)\n"), std::string::npos) << log;
}
