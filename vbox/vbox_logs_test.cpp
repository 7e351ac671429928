/*
 * Runs the machine's log readers, guest echo, failure dump and failure classifiers on files and
 * strings made by the tests, without VirtualBox. The fixture gives each test a temporary slot and
 * a fresh machine whose log is kavro_t/Logs/VBox.log; the readers copy it to VBox.log in the slot
 * and return text from that copy. Tests that look at messages put capture_stderr before the call
 * and captured_stderr after it. The classifier test needs no files, since it sets vm_log directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/testing/temp_slot.h"
#include "vbox/vbox_machine.h"
#include "support/testing/stderr_capture.h"

namespace {

using ::testing::HasSubstr;

// A log of numbered lines, `size` bytes long, ending with a line feed.
std::string numbered_log(size_t size) {
    std::string log;
    // The seconds run on past 59, which does no harm because these tests only compare the text.
    for (int i = 0; log.size() < size; ++i) log += "00:00:" + std::to_string(i) + ".000000 line " + std::to_string(i) + "\n";
    // The resize usually cuts the last line short, and the line feed then overwrites its final
    // byte, so the length stays exactly `size`. A size of 0 is not allowed, as back() needs a
    // character.
    log.resize(size);
    log.back() = '\n';
    return log;
}

class VboxLogsTest : public ::testing::Test {
protected:
    // Declared before `vm`, so the slot is set up before the machine is constructed and outlives
    // it.
    TEMP_SLOT slot;
    VBOX_MACHINE vm;

    void SetUp() override {
        vm.vm_base_name = "kavro_t";
        mkdir("kavro_t", 0755);
        mkdir("kavro_t/Logs", 0755);
    }
    std::string read_vm_log(bool tail) {
        std::string text;
        EXPECT_EQ(vm.get_vm_log(text, tail), 0);
        return text;
    }
};

TEST_F(VboxLogsTest, TailStartsAtALineAndSmallLogsComeWhole) {
    struct Case {
        size_t size;
        const char* what;
    } cases[] = {{20000, "large"}, {7999, "at the limit"}, {8100, "just above"}, {100, "small"}};
    // One machine serves all four sizes, so the slot copy has to follow a log that is replaced by
    // a shorter or a longer one between reads.
    for (const Case& c : cases) {
        std::string log = numbered_log(c.size);
        TEMP_SLOT::write("kavro_t/Logs/VBox.log", log);
        // For 20000 bytes the last 8192 are read and the partial first line is dropped. For 8100
        // the whole log is read, but it exceeds 7999, so its 22-byte first line goes too and 8078
        // bytes remain.
        std::string tail = read_vm_log(true);
        ASSERT_LE(tail.size(), 8192u) << c.what;
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << c.what;
        if (c.size <= 7999) {
            EXPECT_EQ(tail, log) << c.what;
        } else {
            // The byte just before the tail must be a line feed, which proves that the tail starts
            // at a line.
            EXPECT_EQ(log[log.size() - tail.size() - 1], '\n') << c.what;
            EXPECT_GT(tail.size(), 8192u - 200) << c.what;  // only the first partial line goes
        }
        EXPECT_EQ(read_vm_log(false), log) << c.what;
        // Trimming applies only to the returned text; the copy in the slot stays whole.
        EXPECT_EQ(TEMP_SLOT::read("VBox.log"), log) << c.what;
    }
}

TEST_F(VboxLogsTest, CopyGrowsWithTheLogAcrossPolls) {
    TEMP_SLOT::write("kavro_t/Logs/VBox.log", "00:00:01.000000 one\n");
    EXPECT_EQ(read_vm_log(true), "00:00:01.000000 one\n");
    // Appending keeps the same file and its first 20 bytes, as a running machine's log would, so
    // the second read must return both lines with neither lost nor repeated.
    FILE* f = fopen("kavro_t/Logs/VBox.log", "a");
    fputs("00:00:02.000000 two\n", f);
    fclose(f);
    EXPECT_EQ(read_vm_log(true), "00:00:01.000000 one\n00:00:02.000000 two\n");
    EXPECT_EQ(TEMP_SLOT::read("VBox.log"), "00:00:01.000000 one\n00:00:02.000000 two\n");
}

TEST_F(VboxLogsTest, StaleCopyIsUsedWhenTheLogIsGone) {
    // Only the slot copy exists here. Updating it from the missing log fails, and get_vm_log warns
    // and falls back to what the copy holds.
    TEMP_SLOT::write("VBox.log", "earlier copy\n");
    std::string text;
    capture_stderr();
    EXPECT_EQ(vm.get_vm_log(text, true), 0);
    std::string errors = captured_stderr();
    EXPECT_EQ(text, "earlier copy\n");
    EXPECT_THAT(errors, HasSubstr(" WARNING: Stale VirtualBox VM Log used.\n"));

    remove("VBox.log");
    // The marker shows that get_vm_log returns its error before it touches the caller's text.
    text = "unchanged";
    capture_stderr();
    EXPECT_EQ(vm.get_vm_log(text, true), -161);
    errors = captured_stderr();
    EXPECT_EQ(text, "unchanged");
    EXPECT_THAT(errors, HasSubstr(" WARNING: Stale VirtualBox VM Log Not Found.\n"));
}

TEST_F(VboxLogsTest, SystemAndTraceLogs) {
    mkdir("home", 0755);
    vm.virtualbox_home_directory = slot.path() + "/home";
    TEMP_SLOT::write("home/VBoxSVC.log", "service log\n");
    std::string text;
    EXPECT_EQ(vm.get_system_log(text, true), 0);
    EXPECT_EQ(text, "service log\n");
    EXPECT_EQ(TEMP_SLOT::read("VBoxSVC.log"), "service log\n");

    // The copy must go as well as the source, because get_system_log would otherwise serve the one
    // made by the call above.
    vm.virtualbox_home_directory = slot.path() + "/nowhere";
    remove("VBoxSVC.log");
    capture_stderr();
    EXPECT_EQ(vm.get_system_log(text, true), -161);
    std::string errors = captured_stderr();
    EXPECT_THAT(errors, HasSubstr(" WARNING: Stale VirtualBox System Log used.\n"));
    EXPECT_THAT(errors, HasSubstr(" WARNING: Stale VirtualBox System Log Not Found.\n"));

    capture_stderr();
    EXPECT_EQ(vm.get_trace_log(text, true), -161);
    // The trace file is read in place with no source to copy from, so its absence is reported by
    // the code alone, without a warning.
    EXPECT_EQ(captured_stderr(), "");
    TEMP_SLOT::write("vbox_trace.txt", numbered_log(9000));
    EXPECT_EQ(vm.get_trace_log(text, true), 0);
    EXPECT_LE(text.size(), 8192u);
}

TEST_F(VboxLogsTest, GuestLinesAreEchoedOnceAcrossPolls) {
    // Without this flag dump_guest_log_entries returns at once and echoes nothing.
    vm.start_reached = true;
    vm.vm_log =
        "00:00:14.521032 VMMDev: Guest Log: 06:10:33.089339 main     started\n"
        "00:00:14.521117 ASSERT_GUEST_LOGREL other\n";
    capture_stderr();
    vm.dump_guest_log_entries();
    vm.dump_guest_log_entries();
    // The stamp is newer than the last echoed one, 14.521032. The line at 14.521117 has no guest
    // label, so it never moved that mark.
    vm.vm_log += "00:00:14.521118 VMMDev: Guest Log: later\n";
    vm.dump_guest_log_entries();
    std::string errors = captured_stderr();
    EXPECT_THAT(errors, HasSubstr("): Guest Log: 06:10:33.089339 main     started\n"));
    EXPECT_THAT(errors, HasSubstr("): Guest Log: later\n"));
    // Three calls give two lines in total: the first call echoes one, the second none and the
    // third the added one.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2);
}

// The log a launch failure is explained from is the one this run's start
// began; an earlier run's log (and its slot copy) is no evidence.
TEST_F(VboxLogsTest, LaunchLogIsOnlyTheOneThisRunsStartBegan) {
    const char earlier[] = "00:00:01.000000 Power up failed (vrc=VERR_VMX_IN_VMX_ROOT_MODE)\n";
    TEMP_SLOT::write("kavro_t/Logs/VBox.log", earlier);
    TEMP_SLOT::write("VBox.log", earlier);
    capture_stderr();
    // An old value must be cleared, not kept: read_launch_log swaps in an empty string whenever
    // the log does not belong to this start.
    vm.vm_log = "stale";
    vm.read_launch_log();  // startvm not reached
    EXPECT_EQ(vm.vm_log, "");

    vm.start_reached = true;
    vm.log_before_start = log_identity("kavro_t/Logs/VBox.log");
    vm.read_launch_log();  // startvm failed before VirtualBox began a log
    EXPECT_EQ(vm.vm_log, "");

    // Renaming keeps the earlier file in existence, so the file system cannot give its inode to
    // the log written below.
    ASSERT_EQ(rename("kavro_t/Logs/VBox.log", "kavro_t/Logs/VBox.log.1"), 0);
    vm.read_launch_log();  // no log at all: the slot copy is an earlier run's
    EXPECT_EQ(vm.vm_log, "");

    TEMP_SLOT::write("kavro_t/Logs/VBox.log", "00:00:01.000000 Power up failed (vrc=VERR_SVM_DISABLED)\n");
    vm.read_launch_log();
    captured_stderr();
    EXPECT_THAT(vm.vm_log, HasSubstr("VERR_SVM_DISABLED"));
    EXPECT_TRUE(vm.is_virtualization_disabled());
    // The earlier log held VERR_VMX_IN_VMX_ROOT_MODE, which counts as in use, so false here shows
    // that none of its text reached vm_log.
    EXPECT_FALSE(vm.is_virtualization_in_use());
}

TEST_F(VboxLogsTest, HypervisorDump) {
    mkdir("home", 0755);
    vm.virtualbox_home_directory = slot.path() + "/home";
    TEMP_SLOT::write("home/VBoxSVC.log", "SVC\n");
    TEMP_SLOT::write("kavro_t/Logs/VBox.log", "VM\n");
    TEMP_SLOT::write("vbox_trace.txt", "TRACE\n");
    // The dump reads into strings of its own, so the text kept from the last poll must survive it.
    vm.vm_log = "kept";
    capture_stderr();
    vm.dump_hypervisor_logs(true);
    std::string errors = captured_stderr();
    EXPECT_EQ(errors,
              "\n    Hypervisor System Log:\n\nSVC\n\n    VM Execution Log:\n\nVM\n\n    VM Trace Log:\n\nTRACE\n");
    EXPECT_EQ(vm.vm_log, "kept");

    capture_stderr();
    // With the logs left out and no VM process set, the status stays 0 and nothing is printed.
    vm.dump_hypervisor_logs(false);
    EXPECT_EQ(captured_stderr(), "");

    // A VM process that ended with a status adds its exit code line.
    pid_t child = fork();
    // _exit ends the child without running the test program's exit handlers or flushing its copied
    // output buffers.
    if (child == 0) _exit(3);
    siginfo_t info;
    // Waiting here ensures the child has ended before the dump asks for its status, and WNOWAIT
    // leaves that status to be collected by get_vm_exit_code.
    waitid(P_PID, child, &info, WEXITED | WNOWAIT);  // ended, not yet reaped
    vm.vm_pid = child;
    capture_stderr();
    vm.dump_hypervisor_logs(false);
    // The raw wait status holds the exit code in its second byte: 3 * 256 = 768, or 0x300.
    EXPECT_EQ(captured_stderr(), "\n    VM Exit Code: 768 (0x300)\n\n");
}

TEST(VboxClassifiers, RecogniseTheirFailuresOnly) {
    // One bit for each classifier lets a single comparison also catch one that answers when it
    // should not: HOST_OOM with IN_USE would give 10 instead of 2.
    enum { GUEST_OOM = 1, HOST_OOM = 2, UNSUPPORTED = 4, IN_USE = 8, DISABLED = 16 };
    struct Case {
        const char* log;
        int expected;
    } cases[] = {
        {"", 0},
        {"Console: Machine state changed to 'Running'\n", 0},
        {"EXIT_OUT_OF_MEMORY", GUEST_OOM},
        {"rc=VERR_EM_NO_MEMORY", HOST_OOM},
        {"Power up failed (vrc=VERR_NO_MEMORY, rc=E_FAIL)", HOST_OOM},
        {"Failed to allocate memory (VERR_NO_LOW_MEMORY)", HOST_OOM},
        {"VT-x is not available (VERR_VMX_NO_VMX)", UNSUPPORTED},
        {"AMD-V is not available (VERR_SVM_NO_SVM)", UNSUPPORTED},
        {"VERR_VMX_IN_VMX_ROOT_MODE", IN_USE},
        {"VERR_SVM_IN_USE", IN_USE},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", DISABLED},
        {"AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)", DISABLED},
        {"VERR_VMX_MSR_VMXON_DISABLED", DISABLED},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", DISABLED},
        {"VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)", DISABLED},
        // What the guest writes is its own: only its out-of-memory report counts.
        {"00:00:09.000000 VMMDev: Guest Log: 00:00:08.9 main Error: VERR_NO_MEMORY\n", 0},
        {"00:00:09.000000 VMMDev: Guest Log: main VERR_VMX_NO_VMX VERR_SVM_IN_USE VERR_SVM_DISABLED\n", 0},
        {"00:00:09.000000 VMMDev: Guest Log: kernel Out of memory EXIT_OUT_OF_MEMORY\n", GUEST_OOM},
        {"00:00:09.000000 VMMDev: Guest Log: main starting\n00:00:10.000000 Power up failed (vrc=VERR_NO_MEMORY)\n",
         HOST_OOM},
    };
    for (const Case& c : cases) {
        // A new machine for each case keeps one log's text from affecting the next.
        VBOX_MACHINE vm;
        vm.vm_log = c.log;
        int found = (vm.is_guest_out_of_memory() ? GUEST_OOM : 0) | (vm.is_host_out_of_memory() ? HOST_OOM : 0) |
                    (vm.is_virtualization_unsupported() ? UNSUPPORTED : 0) |
                    (vm.is_virtualization_in_use() ? IN_USE : 0) | (vm.is_virtualization_disabled() ? DISABLED : 0);
        EXPECT_EQ(found, c.expected) << c.log;
    }
    VBOX_MACHINE vm;
    // The code does not fit a positive int, so it is written unsigned and cast, giving
    // -2135228409, the form in which an int result carries it.
    EXPECT_TRUE(vm.is_session_lock_error(static_cast<int>(0x80BB0007u)));
    EXPECT_FALSE(vm.is_session_lock_error(static_cast<int>(0x80080005u)));
    EXPECT_FALSE(vm.is_session_lock_error(0));
}

}  // namespace
