/*
 * Runs the process functions against real, short-lived children and against small files written
 * into a temporary slot. The spawn tests let a shell line report its own surroundings through its
 * error log and exit status. For is_qemu_process() a made-up proc tree stands in for /proc, so no
 * QEMU is needed.
 */
#include "qemu/qemu_process.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process_control.h"
#include "support/testing/temp_slot.h"

namespace {

// Decodes the raw status by the same rules as poll_child(), but blocks. It reaps the child, so
// poll_child() cannot be asked about it afterwards.
CHILD_STATUS wait_until_ended(int pid) {
    // A blocking wait: the child is a short shell line, not a clock.
    int raw = wait_for_exit_status(pid);
    CHILD_STATUS status;
    status.running = false;
    status.exited = WIFEXITED(raw);
    status.exit_code = status.exited ? WEXITSTATUS(raw) : 0;
    status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return status;
}

// The shell's "read" meets the end of /dev/null and fails, so "read-something" must be absent, as
// must "out". Field 5 of the stat line is the process group, which equals the shell's own id when
// it leads its group.
TEST(QemuProcess, TheChildGetsItsOwnGroupNoInputAndAnOwnerOnlyErrorLog) {
    TEMP_SLOT slot;
    int pid = 0;
    ASSERT_EQ(0, spawn_in_own_group({"/bin/sh", "-c",
                                     "echo out; echo err >&2; read x && echo read-something >&2;"
                                     "[ $(cut -d' ' -f5 /proc/$$/stat) -eq $$ ] && echo own-group >&2; exit 3"},
                                    "err.log", pid));
    CHILD_STATUS status = wait_until_ended(pid);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(3, status.exit_code);
    EXPECT_EQ("err\nown-group\n", TEMP_SLOT::read("err.log"));
    struct stat st;
    ASSERT_EQ(0, stat("err.log", &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(QemuProcess, AMissingProgramIsReportedBeforeAnythingRuns) {
    TEMP_SLOT slot;
    int pid = 0;
    EXPECT_EQ(ENOENT, spawn_in_own_group({"/nonexistent/qemu-system-x86_64"}, "err.log", pid));
    EXPECT_EQ(0, pid);
    EXPECT_EQ(EINVAL, spawn_in_own_group({}, "err.log", pid));
}

TEST(QemuProcess, PollingSeesRunningExitedAndKilled) {
    TEMP_SLOT slot;
    int pid = 0;
    ASSERT_EQ(0, spawn_in_own_group({"/bin/sleep", "100"}, "err.log", pid));
    // Looking at a running child uses nothing up, so it can be polled repeatedly.
    EXPECT_TRUE(poll_child(pid).running);
    EXPECT_EQ("running", poll_child(pid).describe());
    kill(pid, SIGKILL);
    CHILD_STATUS status;
    do status = poll_child(pid);  // the kill lands at once; no clock involved
    while (status.running && status.known);
    // A killed child has no exit code: the signal is set and exited stays false.
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(SIGKILL, status.signal);
    EXPECT_EQ("killed by signal 9", status.describe());
    EXPECT_FALSE(poll_child(pid).known);  // reaped: no longer ours
    EXPECT_FALSE(poll_child(0).known);
}

// The minus sign and the letter are not digits, and eleven digits exceed the limit of nine, so
// those rows all give 0, as an empty file does.
TEST(QemuProcess, PidFilesHoldOnlyAPositiveNumber) {
    TEMP_SLOT slot;
    struct CASE {
        const char* content;
        int pid;
    } cases[] = {{"1234\n", 1234}, {"77", 77}, {"", 0}, {"12a\n", 0}, {"-5\n", 0}, {"99999999999\n", 0}};
    for (const auto& c : cases) {
        TEMP_SLOT::write("qemu.pid", c.content);
        EXPECT_EQ(c.pid, read_pid_file("qemu.pid")) << c.content;
    }
    EXPECT_EQ(0, read_pid_file("missing.pid"));
}

TEST(QemuProcess, OnlyALiveQemuCountsAsOurs) {
    TEMP_SLOT slot;
    struct CASE {
        const char* stat;
        bool is_qemu;
    } cases[] = {
        {"4242 (qemu-system-x86) S 1 4242", true},
        {"4242 (qemu-system-x86) R 1 4242", true},
        {"4242 (qemu-system-x86) Z 1 4242", false},
        {"4242 (bash) S 1 4242", false},
        {"4242 (a) (qemu-system) S", false},
        {"garbage", false},
    };
    for (const auto& c : cases) {
        // From the second row on the folders exist already; the failing mkdir is ignored.
        mkdir("proc", 0755);
        mkdir("proc/4242", 0755);
        TEMP_SLOT::write("proc/4242/stat", c.stat);
        EXPECT_EQ(c.is_qemu, is_qemu_process(4242, slot.file("proc"))) << c.stat;
    }
    EXPECT_FALSE(is_qemu_process(4243, slot.file("proc")));
    // Uses the real /proc: this test is alive, but its name is not QEMU's.
    EXPECT_FALSE(is_qemu_process(getpid()));
}

}  // namespace
