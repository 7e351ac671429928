// run and the command runner against the VirtualBox stand-in: every road
// from what VirtualBox knows of the job's machine to a started one, and the
// failures the runner meets on the way.
//
// Each test has its own slot and VirtualBox home. Time goes through the fake
// clock; each of its sleeps also lets a few real milliseconds pass so the
// stand-in's guest process makes progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine_codes.h"
#include "support/testing/fake_clock.h"
#include "support/testing/port_search_scope.h"
#include "support/testing/temp_slot.h"
#include "vbox/testing/standin_fixture.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"
#include "support/testing/stderr_capture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Runs `action` with standard error captured (into `log` when given), so
// that a failed assertion afterwards never leaves a capture open.
template <class ACTION>
auto quietly(ACTION action, std::string* log = nullptr) {
    capture_stderr();
    auto result = action();
    std::string text = captured_stderr();
    if (log) *log = text;
    return result;
}

class LaunchTest : public STANDIN_MACHINE_TEST {
protected:
    void SetUp() override {
        STANDIN_MACHINE_TEST::SetUp();
        if (HasFatalFailure()) return;
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
        facts.slot = 4;
        prepare(machine, "kavro_launch");
    }
    void TearDown() override {
        // Never leave a guest process behind, whatever the test did.
        for (int pid : guests_) kill(pid, SIGKILL);
        STANDIN_MACHINE_TEST::TearDown();
    }

    void prepare(VBOX_MACHINE& vm, const std::string& name) {
        vm.vm_base_name = name;
        vm.vm_description = "launch test";
        vm.vm_cpu_count = "1";
        vm.memory_size_mb = "256";
        vm.os_name = "Linux26_64";
        vm.disk_image_filename = "vm_image.vdi";
        std::string log;
        ASSERT_EQ(quietly([&] { return vm.initialize(facts); }, &log), 0) << log;
    }
    // Remembers a started machine's process so TearDown can end it.
    void track(const VBOX_MACHINE& vm) {
        if (vm.vm_pid > 0) guests_.push_back(vm.vm_pid);
    }
    // The traced command lines (without the tool prefix) that start with `words`.
    static std::vector<std::string> traced(const std::string& words) {
        std::vector<std::string> found;
        for (const std::string& line : lines_of(TEMP_SLOT::read("vbox_replay.txt"))) {
            std::string args = line.compare(0, 14, "VBoxManage -q ") == 0 ? line.substr(14) : line;
            if (args.compare(0, words.size(), words) == 0) found.push_back(args);
        }
        return found;
    }
    static void forget_trace() {
        remove("vbox_replay.txt");
        remove("vbox_trace.txt");
    }
    // Whether the machine's VBox.log comes to hold `line` within 30 s: the
    // stand-in's guest writes it on the real clock, in a process of its own.
    static bool machine_log_holds(VBOX_MACHINE& vm, const std::string& line) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::string text;
            quietly([&] { return vm.get_vm_log(text, true); });
            if (text.find(line) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    SAVED_ENV saved_lc_all_{"LC_ALL"};
    SAVED_ENV saved_lc_messages_{"LC_MESSAGES"};
    SAVED_ENV saved_lang_{"LANG"};

private:
    std::vector<int> guests_;
};

TEST_F(LaunchTest, FreshSlotCreatesAndStartsTheMachine) {
    std::string log;
    int rc = quietly([&] { return machine.run(false); }, &log);
    track(machine);

    ASSERT_EQ(rc, 0) << log;
    EXPECT_GT(machine.vm_pid, 0);
    EXPECT_EQ(machine.vm_name, "kavro_launch");
    EXPECT_EQ(traced("createvm --name \"kavro_launch\"").size(), 1u);
    EXPECT_EQ(traced("startvm \"kavro_launch\" --type headless").size(), 1u);
    EXPECT_TRUE(traced("registervm").empty());
    machine.poll(false);
    EXPECT_TRUE(machine.online);

    quietly([&] {
        machine.cleanup();
        return 0;
    });
    EXPECT_EQ(tool("list vms"), "");
}

TEST_F(LaunchTest, ExistingDefinitionIsRegisteredNotCreated) {
    ASSERT_EQ(quietly([&] { return machine.create_vm(); }), 0);

    // VirtualBox forgets the machine but its definition stays in the slot.
    tool("unregistervm \"kavro_launch\"");
    ASSERT_THAT(tool("showvminfo \"kavro_launch\" --machinereadable"), HasSubstr("VBOX_E_OBJECT_NOT_FOUND"));
    forget_trace();

    VBOX_MACHINE again;
    prepare(again, "kavro_launch");
    std::string log;
    int rc = quietly([&] { return again.run(false); }, &log);
    track(again);

    ASSERT_EQ(rc, 0) << log;
    EXPECT_THAT(log, HasSubstr(" Register VM. (kavro_launch, slot#4) \n"));
    EXPECT_EQ(traced("registervm \"" + slot.path() + "/kavro_launch/kavro_launch.vbox\" ").size(), 1u);
    EXPECT_TRUE(traced("createvm").empty());
    EXPECT_EQ(traced("startvm").size(), 1u);
}

TEST_F(LaunchTest, StaleMachineHoldingTheDiskIsRemovedFirst) {
    // An earlier job's machine still holds the slot's disk image.
    VBOX_MACHINE earlier;
    prepare(earlier, "kavro_earlier");
    ASSERT_EQ(quietly([&] { return earlier.create_vm(); }), 0);

    std::string disk = tool("showhdinfo \"" + slot.file("vm_image.vdi") + "\" ");
    ASSERT_THAT(disk, HasSubstr("kavro_earlier (UUID: "));
    forget_trace();

    std::string log;
    int rc = quietly([&] { return machine.run(false); }, &log);
    track(machine);

    ASSERT_EQ(rc, 0) << log;
    // The stale machine is addressed by its UUID, then the new one is made.
    std::vector<std::string> unregister = traced("unregistervm ");
    ASSERT_EQ(unregister.size(), 1u);
    EXPECT_THAT(unregister[0], Not(HasSubstr("kavro_earlier")));
    EXPECT_EQ(traced("createvm --name \"kavro_launch\"").size(), 1u);
    std::string vms = tool("list vms");
    EXPECT_THAT(vms, Not(HasSubstr("kavro_earlier")));
    EXPECT_THAT(vms, HasSubstr("kavro_launch"));
    EXPECT_EQ(machine.vm_name, "kavro_launch");
}

// An earlier run stopped right after createvm left a machine without its
// controller or disk: it is removed and made again, the job's disk kept. A
// machine with the mark, or with a snapshot (made before the mark existed),
// is used as it is.
TEST_F(LaunchTest, AHalfMadeMachineIsRemovedAndCreatedAgain) {
    ASSERT_THAT(tool("createvm --name \"kavro_launch\" --basefolder \"" + slot.path() +
                     "\" --ostype \"Linux26_64\" --register"),
                HasSubstr("is created and registered"));
    std::string log;
    int rc = quietly([&] { return machine.run(false); }, &log);
    track(machine);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_THAT(log, HasSubstr(" NOTE: The VM was left half-made by an earlier run; removing it and creating it again.\n"));
    EXPECT_EQ(traced("unregistervm \"kavro_launch\" --delete").size(), 1u);
    EXPECT_EQ(traced("createvm --name \"kavro_launch\"").size(), 1u);
    std::string info = tool("showvminfo \"kavro_launch\" --machinereadable");
    EXPECT_THAT(info, HasSubstr("\"Hard Disk Controller-0-0\"=\"" + slot.file("vm_image.vdi") + "\""));
    EXPECT_TRUE(TEMP_SLOT::exists("vm_image.vdi"));
    EXPECT_THAT(tool("getextradata \"kavro_launch\" \"guestpilot/creation\""), HasSubstr("Value: complete"));
    ASSERT_EQ(quietly([&] { return machine.poweroff(); }), 0);

    // Complete now: the next start uses it.
    forget_trace();
    VBOX_MACHINE again;
    prepare(again, "kavro_launch");
    rc = quietly([&] { return again.run(false); }, &log);
    track(again);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_THAT(log, Not(HasSubstr("half-made")));
    EXPECT_TRUE(traced("createvm").empty());
    ASSERT_EQ(quietly([&] { return again.create_snapshot(30); }), 0);
    ASSERT_EQ(quietly([&] { return again.poweroff(); }), 0);

    // Without the mark but with a snapshot: it has run, it stays.
    tool("setextradata \"kavro_launch\" \"guestpilot/creation\"");
    forget_trace();
    VBOX_MACHINE older;
    prepare(older, "kavro_launch");
    rc = quietly([&] { return older.run(true); }, &log);
    track(older);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_THAT(log, Not(HasSubstr("half-made")));
    EXPECT_TRUE(traced("createvm").empty());
    EXPECT_THAT(log, HasSubstr(" Restore completed.\n"));
}

TEST_F(LaunchTest, MachineLeftRunningIsPoweredOffBeforeTheStart) {
    ASSERT_EQ(quietly([&] { return machine.run(false); }), 0);
    track(machine);

    forget_trace();

    // The program starts again: a new object that does not know the process.
    VBOX_MACHINE restarted;
    prepare(restarted, "kavro_launch");
    std::string log;
    int rc = quietly([&] { return restarted.run(false); }, &log);
    track(restarted);

    ASSERT_EQ(rc, 0) << log;
    EXPECT_THAT(log, HasSubstr(" Successfully powered off VM.\n"));
    std::vector<std::string> order;
    for (const std::string& line : lines_of(TEMP_SLOT::read("vbox_replay.txt")))
        if (line.find(" poweroff") != std::string::npos || line.find("startvm") != std::string::npos) order.push_back(line);
    ASSERT_EQ(order.size(), 2u);
    EXPECT_THAT(order[0], HasSubstr("controlvm \"kavro_launch\" poweroff"));
    EXPECT_THAT(order[1], HasSubstr("startvm \"kavro_launch\""));
}

TEST_F(LaunchTest, MachineLeftRunningThatWillNotStopFailsTheLaunch) {
    ASSERT_EQ(quietly([&] { return machine.run(false); }), 0);
    track(machine);

    script("ignore-poweroff\n");
    forget_trace();

    VBOX_MACHINE restarted;
    prepare(restarted, "kavro_launch");
    real_pause_ms = 0;
    fake.clock.on_sleep([this](double) { fake.clock.advance(60); });
    std::string log;
    int rc = quietly([&] { return restarted.run(false); }, &log);

    // Its process is unknown to this run, so no signal can end it.
    EXPECT_EQ(rc, -149) << log;
    EXPECT_THAT(log, HasSubstr(" VM did not power off when requested.\n"));
    EXPECT_TRUE(traced("startvm").empty());
}

TEST_F(LaunchTest, RegisterOnlyStopsAfterRegistration) {
    machine.register_only = true;
    capture_stderr();
    int rc = machine.run(false);
    captured_stderr();
    EXPECT_EQ(rc, -108);
    EXPECT_THAT(tool("showvminfo \"kavro_launch\" --machinereadable"), HasSubstr("VMState=\"poweroff\""));
    EXPECT_TRUE(traced("startvm").empty());
    EXPECT_EQ(machine.vm_pid, 0);
}

// A machine an earlier run left registered and running: register_only neither
// registers nor creates, and the clean-up after it must act on that machine.
TEST_F(LaunchTest, RegisterOnlyWithARegisteredMachineActsOnIt) {
    ASSERT_EQ(quietly([&] { return machine.run(false); }), 0);
    track(machine);

    VBOX_MACHINE again;
    prepare(again, "kavro_launch");
    again.register_only = true;
    EXPECT_EQ(quietly([&] { return again.run(false); }), -108);
    EXPECT_EQ(again.vm_name, "kavro_launch");
    quietly([&] {
        again.cleanup();
        return 0;
    });
    EXPECT_THAT(tool("list vms"), Not(HasSubstr("\"kavro_launch\"")));
}

TEST_F(LaunchTest, RestoredMachineWithNetworkGetsItsCableBack) {
    machine.enable_network = true;
    ASSERT_EQ(quietly([&] { return machine.run(false); }), 0);
    track(machine);
    machine.poll(false);
    // Checkpointed while the client had the network suspended.
    ASSERT_EQ(quietly([&] { return machine.set_network_access(false); }), 0);
    ASSERT_EQ(quietly([&] { return machine.create_snapshot(120); }), 0);
    ASSERT_EQ(quietly([&] { return machine.poweroff(); }), 0);

    VBOX_MACHINE restarted;
    prepare(restarted, "kavro_launch");
    restarted.enable_network = true;
    std::string log;
    int rc = quietly([&] { return restarted.run(true); }, &log);
    track(restarted);

    ASSERT_EQ(rc, 0) << log;
    EXPECT_THAT(log, HasSubstr(" Restore completed.\n"));
    EXPECT_THAT(tool("showvminfo \"kavro_launch\" --machinereadable"), HasSubstr("cableconnected1=\"off\""));
    // So the loop's network step connects it again.
    EXPECT_TRUE(restarted.network_suspended);
    restarted.poll(false);
    ASSERT_EQ(restarted.set_network_access(true), 0);
    EXPECT_THAT(tool("showvminfo \"kavro_launch\" --machinereadable"), HasSubstr("cableconnected1=\"on\""));

    // A checkpoint taken with the cable connected comes back connected, and
    // is known to be, so a client that now asks for no network gets it cut.
    ASSERT_EQ(quietly([&] { return restarted.create_snapshot(240); }), 0);
    ASSERT_EQ(quietly([&] { return restarted.poweroff(); }), 0);
    VBOX_MACHINE connected;
    prepare(connected, "kavro_launch");
    connected.enable_network = true;
    rc = quietly([&] { return connected.run(true); }, &log);
    track(connected);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_FALSE(connected.network_suspended);

    // Without networking there is no cable to reconnect.
    ASSERT_EQ(quietly([&] { return connected.poweroff(); }), 0);
    VBOX_MACHINE offline;
    prepare(offline, "kavro_launch");
    rc = quietly([&] { return offline.run(true); }, &log);
    track(offline);

    ASSERT_EQ(rc, 0) << log;
    EXPECT_FALSE(offline.network_suspended);
}

// A job that quit before its first checkpoint starts again without a
// restore; the cable its client had pulled stays pulled in the machine's
// settings, and network_suspended must say so for the loop to plug it in.
TEST_F(LaunchTest, RestartWithoutRestoreKnowsAPulledCable) {
    machine.enable_network = true;
    ASSERT_EQ(quietly([&] { return machine.run(false); }), 0);
    track(machine);
    machine.poll(false);
    ASSERT_EQ(quietly([&] { return machine.set_network_access(false); }), 0);
    ASSERT_EQ(quietly([&] { return machine.poweroff(); }), 0);
    ASSERT_THAT(tool("showvminfo \"kavro_launch\" --machinereadable"), HasSubstr("cableconnected1=\"off\""));

    VBOX_MACHINE restarted;
    prepare(restarted, "kavro_launch");
    restarted.enable_network = true;
    std::string log;
    int rc = quietly([&] { return restarted.run(false); }, &log);
    track(restarted);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_TRUE(restarted.network_suspended);

    // Plugged in again (as the loop does), the next restart knows that too.
    restarted.poll(false);
    ASSERT_EQ(restarted.set_network_access(true), 0);
    ASSERT_EQ(quietly([&] { return restarted.poweroff(); }), 0);
    VBOX_MACHINE again;
    prepare(again, "kavro_launch");
    again.enable_network = true;
    rc = quietly([&] { return again.run(false); }, &log);
    track(again);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_FALSE(again.network_suspended);
}

// restorecurrent of a machine without snapshots prints no result code: it
// is no failure, but nothing was restored, and the driver must know it.
TEST_F(LaunchTest, ARestoreWithoutASnapshotSaysSoAndStartsAfresh) {
    ASSERT_EQ(quietly([&] { return machine.create_vm(); }), 0);
    VBOX_MACHINE restarted;
    prepare(restarted, "kavro_launch");
    std::string log;
    int rc = quietly([&] { return restarted.run(true); }, &log);
    track(restarted);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_THAT(log, HasSubstr(" No snapshot to restore; the machine starts afresh.\n"));
    EXPECT_THAT(log, Not(HasSubstr("Restore completed.")));
    EXPECT_TRUE(restarted.status().checkpoint_missing);

    ASSERT_EQ(quietly([&] { return restarted.create_snapshot(60); }), 0);
    ASSERT_EQ(quietly([&] { return restarted.poweroff(); }), 0);
    VBOX_MACHINE again;
    prepare(again, "kavro_launch");
    rc = quietly([&] { return again.run(true); }, &log);
    track(again);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_THAT(log, HasSubstr(" Restore completed.\n"));
    EXPECT_FALSE(again.status().checkpoint_missing);
}

// A port another program took since the earlier run chose it: the restart
// moves the forward and the remote desktop to free ports and says so, and the
// machine starts on them. The machine's two ports are never one.
TEST_F(LaunchTest, SavedPortsTakenMeanwhileAreMovedBeforeTheStart) {
    machine.enable_network = true;
    machine.pf_guest_port = 80;
    machine.enable_remotedesktop = true;
    ASSERT_EQ(quietly([&] { return machine.run(false); }), 0);
    track(machine);
    const int web = machine.pf_host_port, desktop = machine.remote_desktop_port;
    ASSERT_GT(web, 0);
    ASSERT_GT(desktop, 0);
    EXPECT_NE(web, desktop);
    ASSERT_EQ(quietly([&] { return machine.poweroff(); }), 0);

    // Another program listens on both ports now (once the powered-off
    // machine's process has let them go).
    if (machine.vm_pid > 0) kill(machine.vm_pid, SIGKILL);
    std::vector<int> listeners;
    for (int port : {web, desktop}) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int bound = -1;
        for (int tries = 0; tries < 100 && bound != 0; ++tries) {
            bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            if (bound != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(bound, 0) << port;
        ASSERT_EQ(listen(fd, 1), 0);
        listeners.push_back(fd);
    }
    VBOX_MACHINE restarted;
    prepare(restarted, "kavro_launch");
    restarted.enable_network = true;
    restarted.pf_guest_port = 80;
    restarted.enable_remotedesktop = true;
    restarted.pf_host_port = web;  // as the state file gives them
    restarted.remote_desktop_port = desktop;
    std::string log;
    int rc = quietly([&] { return restarted.run(false); }, &log);
    track(restarted);
    for (int fd : listeners) close(fd);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_NE(restarted.pf_host_port, web);
    EXPECT_NE(restarted.remote_desktop_port, desktop);
    EXPECT_NE(restarted.pf_host_port, restarted.remote_desktop_port);
    EXPECT_THAT(log, HasSubstr(" NOTE: Host port " + std::to_string(web) +
                               " of the port forward is in use by another program; forwarding host port " +
                               std::to_string(restarted.pf_host_port) + " to guest port 80 instead.\n"));
    EXPECT_THAT(log, HasSubstr(" NOTE: Remote desktop port " + std::to_string(desktop) +
                               " is in use by another program; using port " +
                               std::to_string(restarted.remote_desktop_port) + " instead.\n"));
    std::string info = tool("showvminfo \"kavro_launch\" --machinereadable");
    EXPECT_THAT(info, HasSubstr(",tcp,127.0.0.1," + std::to_string(restarted.pf_host_port) + ",,80\""));
    EXPECT_THAT(info, Not(HasSubstr(",tcp,127.0.0.1," + std::to_string(web) + ",,80\"")));
    EXPECT_THAT(info, HasSubstr("vrdeports=\"" + std::to_string(restarted.remote_desktop_port) + "\""));
}

// A port taken between the check and the start (the start fails on it) is a
// passing state of the host, not the job's fault.
TEST_F(LaunchTest, AStartThatFailsOnATakenPortSaysSo) {
    machine.enable_network = true;
    machine.pf_guest_port = 80;
    ASSERT_EQ(quietly([&] { return machine.create_vm(); }), 0);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(machine.pf_host_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    std::string log;
    int rc = quietly([&] { return machine.start(); }, &log);
    if (rc) quietly([&] { machine.read_launch_log(); return 0; });
    close(fd);
    ASSERT_NE(rc, 0) << log;
    EXPECT_TRUE(machine.failure_facts().host_port_taken) << machine.vm_log;
}

// A host without a free TCP port for the machine, on creation (the forward,
// the remote desktop) or on a restart whose saved port another program holds:
// the launch hands the driver MACHINE_NO_FREE_PORT and starts nothing.
TEST_F(LaunchTest, NoFreePortOnTheHostReachesTheDriverAsItsOwnCode) {
    struct CASE {
        const char* name;
        bool forward;       // else the remote desktop
        bool saved_taken;   // the machine exists, its saved port is held by another program
        const char* what;
    } cases[] = {
        {"the forward of a new machine", true, false, "the port forward"},
        {"the remote desktop of a new machine", false, false, "the remote desktop"},
        {"a saved forward port taken meanwhile", true, true, "the port forward"},
        {"a saved desktop port taken meanwhile", false, true, "the remote desktop"},
    };
    int n = 0;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        forget_trace();
        TEMP_SLOT::write("vm_image.vdi", std::string(4096, '\0'));  // the last case's clean-up removed it
        VBOX_MACHINE vm;
        prepare(vm, "kavro_no_port_" + std::to_string(n++));
        vm.enable_network = c.forward;
        vm.pf_guest_port = c.forward ? 80 : 0;
        vm.enable_remotedesktop = !c.forward;
        // Another program's listener on a port the system chose.
        int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ASSERT_EQ(listen(held, 1), 0);
        const int taken = ntohs(address.sin_port);
        if (c.saved_taken) {
            if (c.forward) vm.pf_host_port = taken;  // made on it by the earlier run
            std::string made;
            ASSERT_EQ(quietly([&] { return vm.create_vm(); }, &made), 0) << made;
            if (!c.forward) vm.remote_desktop_port = taken;  // as the state file gives it
        }
        std::string log;
        int rc = 0;
        {
            NO_FREE_PORT_SCOPE no_port;
            MACHINE& as_the_driver_sees_it = vm;
            rc = quietly([&] { return as_the_driver_sees_it.launch(false); }, &log);
            EXPECT_GE(NO_FREE_PORT_SCOPE::searches(), 1);
        }
        track(vm);
        close(held);
        EXPECT_EQ(rc, MACHINE_NO_FREE_PORT) << log;
        EXPECT_THAT(log, HasSubstr(std::string(" ERROR: No free TCP port on this host for ") + c.what +
                                   " of the VM (-180).\n"));
        EXPECT_TRUE(traced("startvm").empty());
        quietly([&] {
            vm.cleanup();
            return 0;
        });
    }
}

TEST_F(LaunchTest, FailedRestoreIsReturnedAndNothingStarts) {
    ASSERT_EQ(quietly([&] { return machine.create_vm(); }), 0);
    ASSERT_EQ(quietly([&] { return machine.create_snapshot(60); }), 0);
    script("fail 1 RPC_S_SERVER_UNAVAILABLE snapshot * restorecurrent*\n");
    forget_trace();

    VBOX_MACHINE restarted;
    prepare(restarted, "kavro_launch");
    std::string log;
    int rc = quietly([&] { return restarted.run(true); }, &log);

    EXPECT_EQ(rc, static_cast<int>(0x800706BAu)) << log;
    EXPECT_THAT(log, HasSubstr(" Error in restore current snapshot for VM: -2147023174\n"));
    EXPECT_EQ(traced("snapshot \"kavro_launch\" restorecurrent ").size(), 1u);  // not retried
    EXPECT_TRUE(traced("startvm").empty());
}

// A stop asked for while the machine was made ends the launch before any
// restore or start; the machine stays registered for the next start.
TEST_F(LaunchTest, AStopAskedForDuringCreationEndsBeforeTheStart) {
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "with a checkpoint" : "a first start");
        forget_trace();
        VBOX_MACHINE stopped;
        prepare(stopped, "kavro_launch");
        stopped.stop_requested = [] { return true; };
        std::string log;
        int rc = quietly([&] { return stopped.run(restore); }, &log);
        EXPECT_EQ(rc, MACHINE_LAUNCH_STOPPED) << log;
        EXPECT_EQ(traced("createvm --name \"kavro_launch\"").size(), restore ? 0u : 1u);
        EXPECT_TRUE(traced("snapshot").empty());
        EXPECT_TRUE(traced("startvm").empty());
        EXPECT_THAT(tool("list vms"), HasSubstr("\"kavro_launch\""));
    }
}

// A failed power-up leaves its reason in VBox.log; after run the classifiers
// see it, the newer VirtualBox names included.
TEST_F(LaunchTest, StartFailuresAreClassified) {
    enum { DISABLED = 1, UNSUPPORTED = 2, IN_USE = 4, HOST_OOM = 8 };
    struct Case {
        const char* status;
        int expected;
    } cases[] = {
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", DISABLED}, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", DISABLED},
        {"VERR_SVM_DISABLED", DISABLED},             {"VERR_VMX_NO_VMX", UNSUPPORTED},
        {"VERR_SVM_NO_SVM", UNSUPPORTED},            {"VERR_VMX_IN_VMX_ROOT_MODE", IN_USE},
        {"VERR_SVM_IN_USE", IN_USE},                 {"VERR_NO_LOW_MEMORY", HOST_OOM},
        {"VERR_EM_NO_MEMORY", HOST_OOM},
    };
    for (const Case& c : cases) {
        script(std::string("start-fails ") + c.status + "\n");
        VBOX_MACHINE vm;
        prepare(vm, std::string("kavro_") + c.status);
        TEMP_SLOT::write("disk_" + std::string(c.status) + ".vdi", std::string(4096, '\0'));
        vm.disk_image_filename = "disk_" + std::string(c.status) + ".vdi";
        capture_stderr();
        int rc = vm.run(false);
        track(vm);
        std::string log = captured_stderr();
        EXPECT_NE(rc, 0) << c.status;
        EXPECT_THAT(log, HasSubstr(" VM failed to start.\n")) << c.status;
        int found = (vm.is_virtualization_disabled() ? DISABLED : 0) |
                    (vm.is_virtualization_unsupported() ? UNSUPPORTED : 0) |
                    (vm.is_virtualization_in_use() ? IN_USE : 0) | (vm.is_host_out_of_memory() ? HOST_OOM : 0);
        EXPECT_EQ(found, c.expected) << c.status << "\n" << vm.vm_log;
        EXPECT_FALSE(vm.is_session_lock_error(rc)) << c.status;
    }
}

TEST_F(LaunchTest, SessionLockIsRetriedUntilItClears) {
    script("fail 2 0x80bb0007 modifyvm kavro_launch --cpus *\n");
    std::string log;
    int rc = quietly([&] { return machine.create_vm(); }, &log);

    ASSERT_EQ(rc, 0) << log;
    EXPECT_EQ(traced("modifyvm \"kavro_launch\" --cpus 1 ").size(), 3u);
    std::vector<double> sleeps = fake.clock.sleeps();
    ASSERT_GE(sleeps.size(), 2u);
    EXPECT_EQ(std::vector<double>(sleeps.begin(), sleeps.begin() + 2), (std::vector<double>{1, 2}));
    EXPECT_THAT(log, Not(HasSubstr("Error in modifycpu")));
}

TEST_F(LaunchTest, PersistentSessionLockIsReportedOnceWithItsNote) {
    script("fail always 0x80bb0007 modifyvm kavro_launch --cpus *\n");
    std::string log;
    int rc = quietly([&] { return machine.create_vm(); }, &log);

    EXPECT_EQ(rc, static_cast<int>(0x80BB0007u));
    EXPECT_TRUE(machine.is_session_lock_error(rc));
    EXPECT_EQ(traced("modifyvm \"kavro_launch\" --cpus 1 ").size(), 6u);
    EXPECT_EQ(fake.clock.sleeps(), (std::vector<double>{1, 2, 4, 8, 16}));
    size_t report = log.find(" Error in modifycpu for VM: -2135228409\n");
    ASSERT_NE(report, std::string::npos) << log;
    EXPECT_EQ(log.find(" Error in modifycpu for VM:", report + 1), std::string::npos);
    EXPECT_THAT(log, HasSubstr("\nNotes:\n\nAnother VirtualBox management application has locked the session for\n"));
}

TEST_F(LaunchTest, UnreachableServiceIsRetriedAndExplained) {
    script("fail always 0x80080005 list hostinfo*\n");
    std::string message;
    capture_stderr();
    bool ready = machine.is_system_ready(message);
    std::string log = captured_stderr();
    EXPECT_FALSE(ready);
    EXPECT_EQ(traced("list hostinfo").size(), 6u);
    EXPECT_EQ(fake.clock.sleeps(), (std::vector<double>{1, 2, 4, 8, 16}));
    EXPECT_THAT(log, HasSubstr(" Error in host info for VM: -2146959355\n"));
    EXPECT_THAT(log, HasSubstr("Unable to communicate with VirtualBox.  VirtualBox may need to\nbe reinstalled.\n"));
}

TEST_F(LaunchTest, GermanHostStillGivesEnglishTexts) {
    script("translations on\n");
    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    // The stand-in itself speaks German to a German host...
    ASSERT_EQ(system("LC_MESSAGES= VBoxManage list hostinfo | grep -q Anzahl"), 0);

    // ...but the program runs it with English messages.
    VBOX_MACHINE vm;
    prepare(vm, "kavro_launch");
    EXPECT_EQ(vm.virtualbox_guest_additions, std::string(getenv("GUESTPILOT_BUILD_DIR")) +
                                                 "/testbed/vboxmanage/share/VBoxGuestAdditions.iso");
    std::string message;
    capture_stderr();
    bool ready = vm.is_system_ready(message);
    std::string log = captured_stderr();
    EXPECT_TRUE(ready) << log;
    EXPECT_EQ(quietly([&] { return vm.create_vm(); }), 0);
    EXPECT_EQ(quietly([&] { return vm.cleanup_snapshots(false); }), 0);
}

TEST_F(LaunchTest, WarningsBeforeTheVersionAreSkipped) {
    script("version 7.0.18r162988\n"
           "version-warning WARNING: Environment variable LOGNAME or USER does not correspond to effective user id.\n");
    VBOX_MACHINE vm;
    prepare(vm, "kavro_launch");
    EXPECT_EQ(vm.virtualbox_version, "7.0.18r162988");
    EXPECT_TRUE(vm.is_virtualbox_version_newer(7, 0, 17));
    EXPECT_FALSE(vm.is_virtualbox_version_newer(7, 0, 18));
}

// Job values a shell would act on reach VirtualBox unchanged, as single
// arguments, and nothing else runs: in the description, the OS type, the
// image file names and the slot folder itself.
TEST_F(LaunchTest, HostileJobValuesAreSingleArguments) {
    const std::string folder = "slot $(touch pwned1) `touch pwned2`; \"q\" \\";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chdir(folder.c_str()), 0);  // TEMP_SLOT goes back at the end
    machine.vm_description = "x\" `touch pwned3` $(touch pwned4); touch pwned5 \\ \n end";
    machine.os_name = "Linux26_64\"; touch pwned6; echo \"";
    machine.disk_image_filename = "disk $(touch pwned7) `x` \"q\".vdi";
    TEMP_SLOT::write(machine.disk_image_filename, std::string(4096, '\0'));
    std::string log;
    int rc = quietly([&] { return machine.run(false); }, &log);
    track(machine);
    ASSERT_EQ(rc, 0) << log;
    EXPECT_EQ(traced("createvm ").size(), 1u);
    for (const char* name : {"pwned1", "pwned2", "pwned3", "pwned4", "pwned5", "pwned6", "pwned7"}) {
        EXPECT_FALSE(TEMP_SLOT::exists(name)) << name;
        EXPECT_FALSE(TEMP_SLOT::exists(slot.file(name))) << name;
    }
    std::string info = tool("showvminfo \"kavro_launch\" --machinereadable");
    EXPECT_THAT(info, HasSubstr(folder + "/" + machine.disk_image_filename)) << info;
    EXPECT_TRUE(machine.is_hdd_registered());
    std::string slot_path;
    machine.get_slot_directory(slot_path);
    EXPECT_EQ(slot_path, slot.file(folder));
}

}  // namespace

// Remote desktop is enabled wherever VirtualBox can serve it: the Oracle pack
// under its old and new names, or VirtualBox's own server from 7.2.6; never
// with only a third-party pack or none before 7.2.6.
TEST_F(LaunchTest, RemoteDesktopFollowsTheVersionAndThePacks) {
    struct Case {
        const char* version;
        const char* pack;
        bool enabled;
    } cases[] = {
        {"5.0.40r115130", "oracle", true}, {"6.1.50r161033", "oracle", true}, {"6.1.50r161033", "vnc", false},
        {"6.1.50r161033", "none", false},  {"7.0.20r163906", "oracle", true}, {"7.1.4r165100", "oracle", true},
        {"7.2.4r170995", "oracle", true},  {"7.2.4r170995", "none", false},   {"7.2.6r172322", "oracle", true},
        {"7.2.6r172322", "none", true},    {"7.2.8r173730", "vnc", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        script(std::string("version ") + c.version + "\nextpack " + c.pack + "\n");
        VBOX_MACHINE vm;
        prepare(vm, "kavro_rdp_" + std::to_string(++n));
        vm.enable_remotedesktop = true;
        std::string disk = "disk_rdp_" + std::to_string(n) + ".vdi";
        TEMP_SLOT::write(disk, std::string(4096, '\0'));
        vm.disk_image_filename = disk;
        forget_trace();
        std::string log;
        ASSERT_EQ(quietly([&] { return vm.create_vm(); }, &log), 0) << c.version << " " << c.pack << "\n" << log;
        bool enabled = !traced("modifyvm \"" + vm.vm_base_name + "\" --vrde on").empty();
        EXPECT_EQ(enabled, c.enabled) << c.version << " " << c.pack << "\n" << log;
        EXPECT_EQ(vm.remote_desktop_port > 0, c.enabled) << c.version << " " << c.pack;
        if (!c.enabled) {
            EXPECT_THAT(log, HasSubstr("Required extension pack not installed, remote desktop not enabled."));
        }
    }
}

// The program starts again while its machine runs: the lines the earlier run
// echoed are not repeated, and the new machine's lines are echoed from its
// start although its uptime is below the old one's.
TEST_F(LaunchTest, GuestLinesAfterARestartAreTheNewMachinesFromItsStart) {
    script("guest-log-interval 0.1\n");
    ASSERT_EQ(quietly([&] { return machine.run(false); }), 0);
    track(machine);
    ASSERT_TRUE(machine_log_holds(machine, "main     uptime 1 s\n"));
    std::string first_log;
    quietly(
        [&] {
            for (int i = 0; i < 3; ++i) {
                machine.poll(false);
                fake.clock.advance(1);
            }
            return 0;
        },
        &first_log);
    ASSERT_THAT(first_log, HasSubstr("main     uptime 1 s\n"));

    VBOX_MACHINE restarted;
    prepare(restarted, "kavro_launch");
    std::string log;
    int rc = quietly([&] { return restarted.run(false); }, &log);
    track(restarted);
    ASSERT_EQ(rc, 0) << log;
    // The new machine's log (the old one was rotated away by its start).
    ASSERT_TRUE(machine_log_holds(restarted, "main     guest started\n"));
    std::string polled;
    quietly(
        [&] {
            for (int i = 0; i < 3; ++i) restarted.poll(false);
            return 0;
        },
        &polled);
    log += polled;

    size_t start = log.find(" Successfully started VM.");
    ASSERT_NE(start, std::string::npos) << log;
    EXPECT_EQ(log.rfind("Guest Log:", start), std::string::npos) << "an earlier machine's line echoed again:\n" << log;
    size_t first_line = log.find("main     guest started\n", start);
    EXPECT_NE(first_line, std::string::npos) << log;
    EXPECT_EQ(log.find("main     guest started\n", first_line + 1), std::string::npos) << log;
}
