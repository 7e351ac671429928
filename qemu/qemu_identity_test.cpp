// Proving a QEMU is this slot's before signalling it, and the sweep of QEMUs
// whose slot is gone. The processes are real children of the test (named as
// QEMU names itself); their /proc entries are made trees whose state and
// working directory lead to the real ones and whose command line is written
// by the test.
#include "qemu/qemu_identity.h"

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "qemu/qemu_process.h"
#include "qemu/testing/fake_qemu_process.h"
#include "support/testing/temp_slot.h"

namespace {

using namespace fake_qemu_process;

TEST(QemuIdentity, OnlyTheCommandLineThisProgramGivesQemuNamesTheSlotsMonitor) {
    struct CASE {
        std::string command_line;
        bool ours;
    } cases[] = {
        {OURS, true},
        {arguments({"qemu-system-x86_64", "-chardev", "socket,path=qemu/monitor.sock", "-pidfile", "qemu/qemu.pid"}),
         true},
        {arguments({"qemu-system-x86_64", "-chardev", "socket,id=m,path=qemu/monitor.sock"}), false},  // no pid file
        {arguments({"qemu-system-x86_64", "-pidfile", "qemu/qemu.pid"}), false},                      // no monitor
        {arguments({"qemu-system-x86_64", "-chardev", "socket,path=qemu/monitor.sock2", "-pidfile", "qemu/qemu.pid"}),
         false},
        {arguments({"qemu-system-x86_64", "-chardev", "socket,xpath=qemu/monitor.sock", "-pidfile", "qemu/qemu.pid"}),
         false},
        {arguments({"qemu-system-x86_64", "-chardev", "socket,path=/s/qemu/monitor.sock", "-pidfile",
                    "/s/qemu/qemu.pid"}),
         false},
        {arguments({"qemu-system-x86_64", "-chardev", "socket,path=qemu/monitor.sock", "-pidfile"}), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ours, names_slot_monitor(c.command_line)) << c.command_line;
}

bool still_running(pid_t pid) {
    int raw;
    return waitpid(pid, &raw, WNOHANG) == 0;
}

int ending_signal(pid_t pid) {
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid) return -1;
    return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
}

void end(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(QemuIdentity, OnlyAQemuInThisSlotWithThisSlotsCommandLineIsSignalled) {
    TEMP_SLOT slot;
    mkdir("other-slot", 0755);
    const pid_t here = fake_qemu(slot.path());
    const pid_t elsewhere = fake_qemu(slot.file("other-slot"));
    const pid_t planted = fake_qemu(slot.path());
    ASSERT_GT(here, 0);
    ASSERT_GT(elsewhere, 0);
    ASSERT_GT(planted, 0);
    make_proc_entry(here, OURS);
    make_proc_entry(elsewhere, OURS);  // another job's QEMU, as a reused pid would name it
    make_proc_entry(planted, arguments({"qemu-system-x86_64", "-display", "none"}));
    const std::string proc = slot.file("proc");

    EXPECT_TRUE(is_slot_qemu(here, ".", proc));
    EXPECT_FALSE(is_slot_qemu(elsewhere, ".", proc));
    EXPECT_TRUE(is_slot_qemu(elsewhere, "other-slot", proc));
    EXPECT_FALSE(is_slot_qemu(planted, ".", proc));
    EXPECT_FALSE(is_slot_qemu(getpid(), ".", proc));  // not a QEMU at all
    EXPECT_FALSE(is_slot_qemu(0, ".", proc));

    EXPECT_EQ(ESRCH, signal_slot_qemu(elsewhere, SIGTERM, ".", proc));
    EXPECT_EQ(ESRCH, signal_slot_qemu(planted, SIGTERM, ".", proc));
    EXPECT_TRUE(still_running(elsewhere));
    EXPECT_TRUE(still_running(planted));
    EXPECT_EQ(0, signal_slot_qemu(here, SIGTERM, ".", proc));
    EXPECT_EQ(SIGTERM, ending_signal(here));
    // Ended (and reaped), its id proves nothing any more.
    EXPECT_EQ(ESRCH, signal_slot_qemu(here, SIGTERM, ".", proc));
    end(elsewhere);
    end(planted);
}

TEST(QemuIdentity, TheSweepEndsOnlyThisProgramsQemuWhoseSlotWasRemoved) {
    TEMP_SLOT slot;
    mkdir("gone", 0755);
    mkdir("gone-too", 0755);
    mkdir("kept", 0755);
    const pid_t orphan = fake_qemu(slot.file("gone"));
    const pid_t strangers = fake_qemu(slot.file("gone-too"));
    const pid_t alive_slot = fake_qemu(slot.file("kept"));
    ASSERT_GT(orphan, 0);
    ASSERT_GT(strangers, 0);
    ASSERT_GT(alive_slot, 0);
    ASSERT_EQ(0, rmdir("gone"));
    ASSERT_EQ(0, rmdir("gone-too"));
    make_proc_entry(orphan, OURS);
    make_proc_entry(strangers, arguments({"qemu-system-x86_64", "-pidfile", "/run/vm.pid"}));  // the user's own VM
    make_proc_entry(alive_slot, OURS);

    EXPECT_EQ(std::vector<int>{orphan}, end_qemu_of_removed_slots(slot.file("proc")));
    EXPECT_EQ(SIGKILL, ending_signal(orphan));
    EXPECT_TRUE(still_running(strangers));
    EXPECT_TRUE(still_running(alive_slot));
    end(strangers);
    end(alive_slot);
}

}  // namespace
