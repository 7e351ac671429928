// The machine operations against the VirtualBox stand-in: a whole life of a
// machine, and the failures the stand-in can inject.
//
// Each test runs in its own slot with its own VirtualBox home. Time goes
// through the fake clock; each of its sleeps also lets a few real
// milliseconds pass so the stand-in's guest process can make progress.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"
#include "vbox/testing/standin_fixture.h"
#include "vbox/vbox_machine.h"
#include "vbox/vbox_runner.h"
#include "support/testing/stderr_capture.h"


namespace {

// Alive and not a zombie, by /proc/<pid>/stat.
bool process_running(int pid) {
    std::string stat = TEMP_SLOT::read("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    return stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

}  // namespace

class MachineLifeTest : public STANDIN_MACHINE_TEST {
protected:
    void SetUp() override {
        STANDIN_MACHINE_TEST::SetUp();
        if (HasFatalFailure()) return;
        machine.vm_base_name = "kavro_life";
        machine.vm_description = "life";
        machine.vm_cpu_count = "1";
        machine.memory_size_mb = "256";
        machine.os_name = "Linux26_64";
        machine.disk_image_filename = "vm_image.vdi";
        machine.enable_network = true;
        machine.pf_guest_port = 80;
        capture_stderr();
        int rc = machine.initialize(facts);
        std::string log = captured_stderr();
        ASSERT_EQ(rc, 0) << log;
    }
    void TearDown() override {
        // Never leave a guest process behind, whatever the test did.
        if (machine.vm_pid > 0) kill(machine.vm_pid, SIGKILL);
        STANDIN_MACHINE_TEST::TearDown();
    }
};

TEST_F(MachineLifeTest, WholeLifeOfAMachine) {
    capture_stderr();
    ASSERT_EQ(machine.create_vm(), 0);
    std::string info = tool("showvminfo \"kavro_life\" --machinereadable");
    EXPECT_NE(info.find("nicbandwidthgroup1=\"kavro_life_net\""), std::string::npos) << info;
    EXPECT_NE(info.find("cableconnected1=\"on\""), std::string::npos) << info;
    EXPECT_GT(machine.pf_host_port, 0);

    ASSERT_EQ(machine.start(), 0);
    EXPECT_GT(machine.vm_pid, 0);
    machine.poll(true);
    EXPECT_TRUE(machine.online);

    // The cable of a running machine is switched through its session: its
    // settings are locked while it runs.
    EXPECT_NE(tool("modifyvm \"kavro_life\" --cableconnected1 off").find("(0x80bb0007)"), std::string::npos);
    EXPECT_EQ(machine.set_network_access(false), 0);
    EXPECT_TRUE(machine.network_suspended);
    EXPECT_NE(tool("showvminfo \"kavro_life\" --machinereadable").find("cableconnected1=\"off\""), std::string::npos);
    EXPECT_EQ(machine.set_network_access(true), 0);
    EXPECT_EQ(machine.set_network_throttle(512), 0);
    EXPECT_EQ(machine.set_cpu_throttle(50), 0);

    ASSERT_EQ(machine.pause(), 0);
    machine.poll(true);
    EXPECT_TRUE(machine.suspended);
    ASSERT_EQ(machine.resume(), 0);
    machine.poll(true);
    EXPECT_FALSE(machine.suspended);
    EXPECT_TRUE(machine.online);

    // Two checkpoints: only the newest snapshot stays.
    ASSERT_EQ(machine.create_snapshot(600.5), 0);
    ASSERT_EQ(machine.create_snapshot(1200), 0);
    std::string listing = tool("snapshot \"kavro_life\" list");
    EXPECT_EQ(listing.find("kavro_600"), std::string::npos) << listing;
    EXPECT_NE(listing.find("kavro_1200"), std::string::npos) << listing;

    ASSERT_EQ(machine.poweroff(), 0);
    EXPECT_FALSE(machine.online);
    ASSERT_EQ(machine.restore_snapshot(), 0);

    remove("vbox_trace.txt");
    machine.cleanup();
    std::string log = captured_stderr();
    EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
    // Every clean-up step succeeded, as the trace shows, but the bandwidth
    // group's removal: VirtualBox refuses it while the adapter uses the group
    // (ignored; unregistervm --delete removes the group with the machine).
    std::string trace = TEMP_SLOT::read("vbox_trace.txt");
    EXPECT_NE(trace.find("unregistervm"), std::string::npos) << trace;
    EXPECT_NE(trace.find("bandwidthctl \"kavro_life\" remove \"kavro_life_net\""), std::string::npos) << trace;
    size_t at = 0;
    while ((at = trace.find("\nExit Code: ", at)) != std::string::npos) {
        at += 12;
        std::string command = trace.substr(trace.rfind("Command:", at));
        if (command.find(" bandwidthctl ") != std::string::npos) continue;
        EXPECT_EQ(trace.compare(at, 2, "0\n"), 0) << command;
    }
    EXPECT_EQ(tool("list vms"), "");
    std::string hdds = tool("list hdds");
    EXPECT_EQ(hdds.find("vm_image.vdi"), std::string::npos) << hdds;
    EXPECT_NE(tool("showvminfo \"kavro_life\" --machinereadable").find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
}

TEST_F(MachineLifeTest, IgnoredPoweroffEndsInAKill) {
    script("ignore-poweroff\n");
    capture_stderr();
    ASSERT_EQ(machine.create_vm(), 0);
    ASSERT_EQ(machine.start(), 0);
    int pid = machine.vm_pid;
    machine.poll(false);
    ASSERT_TRUE(machine.online);
    // Let the five minutes pass in a few polls.
    real_pause_ms = 0;
    fake.clock.on_sleep([this](double) { fake.clock.advance(60); });
    EXPECT_EQ(machine.poweroff(), 0);
    std::string log = captured_stderr();
    EXPECT_NE(log.find(" VM did not power off when requested.\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" VM was successfully terminated.\n"), std::string::npos) << log;
    // The killed process is not our child: it counts as gone once it is a
    // zombie or has been reaped.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !process_running(pid);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);
    machine.vm_pid = 0;
}

TEST_F(MachineLifeTest, ServiceFailureDuringRestoreIsReported) {
    script("fail 1 RPC_S_SERVER_UNAVAILABLE snapshot * restorecurrent*\n");
    capture_stderr();
    ASSERT_EQ(machine.create_vm(), 0);
    int rc = machine.restore_snapshot();
    std::string log = captured_stderr();
    EXPECT_EQ(rc, static_cast<int>(0x800706BAu)) << log;
    EXPECT_EQ(log.find("Restore completed"), std::string::npos);
    // Not retried: one report, one traced run.
    EXPECT_NE(log.find("Error in restore current snapshot for VM: -2147023174"), std::string::npos) << log;
}

TEST_F(MachineLifeTest, LockedSessionIsRetriedWithGrowingPauses) {
    script("fail 2 0x80bb0007 modifyvm * --cpus *\n"
           "fail always 0x80080005 snapshot * take *\n");
    capture_stderr();
    ASSERT_EQ(machine.create_vm(), 0);
    std::vector<double> create_pauses = fake.clock.sleeps();
    ASSERT_GE(create_pauses.size(), 2u);
    EXPECT_EQ(create_pauses[0], 1.0);
    EXPECT_EQ(create_pauses[1], 2.0);

    ASSERT_EQ(machine.start(), 0);
    machine.poll(false);
    fake.clock.clear_sleeps();
    real_pause_ms = 0;
    int rc = machine.create_snapshot(60);
    std::string log = captured_stderr();
    EXPECT_EQ(rc, static_cast<int>(0x80080005u));
    std::vector<double> pauses = fake.clock.sleeps();
    EXPECT_EQ(pauses, std::vector<double>({1, 2, 4, 8, 16}));
    size_t first = log.find("Unable to communicate with VirtualBox.  VirtualBox may need to\n");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Unable to communicate with VirtualBox.", first + 1), std::string::npos) << log;
    // The failed take leaves the machine paused.
    EXPECT_TRUE(machine.suspended);
    machine.cleanup();
}

TEST_F(MachineLifeTest, StaleMachineHoldingTheDiskIsRemoved) {
    capture_stderr();
    ASSERT_EQ(machine.create_vm(), 0);

    // The same slot's disk, now for another job's machine.
    VBOX_MACHINE next;
    next.vm_base_name = "kavro_next";
    next.vm_cpu_count = "1";
    next.memory_size_mb = "256";
    next.os_name = "Linux26_64";
    next.disk_image_filename = "vm_image.vdi";
    ASSERT_EQ(next.initialize(facts), 0);
    ASSERT_TRUE(next.is_hdd_registered());
    EXPECT_EQ(next.deregister_stale_vm(), 0);
    EXPECT_NE(next.vm_name, "kavro_next");  // addressed by the old machine's UUID
    // The image itself still opens (a query registers it again); no machine holds it.
    std::string hdinfo = tool("showhdinfo \"" + slot.file("vm_image.vdi") + "\"");
    EXPECT_EQ(hdinfo.find("In use by VMs"), std::string::npos) << hdinfo;
    ASSERT_EQ(next.create_vm(), 0);
    EXPECT_EQ(next.vm_name, "kavro_next");
    std::string vms = tool("list vms");
    EXPECT_EQ(vms.find("kavro_life"), std::string::npos) << vms;
    EXPECT_NE(vms.find("kavro_next"), std::string::npos) << vms;
    next.deregister_vm(true);
    captured_stderr();
}
