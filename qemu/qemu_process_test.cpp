/*
 * Runs the process helpers against real short-lived children and, for the stat parsing, against a
 * made-up proc tree. The spawn tests start a shell or a sleep, then learn its fate by a blocking
 * wait or by polling, and whichever call sees the end also reaps the child. Files go by relative
 * names, so the helpers, the children and TEMP_SLOT have to agree on the working directory.
 */
#include "qemu/qemu_process.h"

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process_control.h"
#include "support/testing/temp_slot.h"

namespace {

// Decodes the raw status into the same fields poll_child fills, but blocks instead of returning
// while the child still runs.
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

TEST(QemuProcess, TheChildGetsItsOwnGroupNoInputAndAnOwnerOnlyErrorLog) {
    TEMP_SLOT slot;
    int pid = 0;
    // The exact log text checked below carries the proof: "out" is lost to /dev/null, read meets
    // end of file at once so "read-something" is missing, and field 5 of stat, the process group,
    // equals the shell's own id.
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
    // The slash skips the PATH search, so ENOENT comes from the failed execve through the report
    // pipe, and pid keeps the 0 set on entry.
    EXPECT_EQ(ENOENT, spawn_in_own_group({"/nonexistent/qemu-system-x86_64"}, "err.log", pid));
    EXPECT_EQ(0, pid);
    EXPECT_EQ(EINVAL, spawn_in_own_group({}, "err.log", pid));
}

TEST(QemuProcess, PollingSeesRunningExitedAndKilled) {
    TEMP_SLOT slot;
    int pid = 0;
    ASSERT_EQ(0, spawn_in_own_group({"/bin/sleep", "100"}, "err.log", pid));
    EXPECT_TRUE(poll_child(pid).running);
    EXPECT_EQ("running", poll_child(pid).describe());
    kill(pid, SIGKILL);
    CHILD_STATUS status;
    // A failed wait leaves running at its default true, so without the test of known this loop
    // would never end.
    do status = poll_child(pid);  // the kill lands at once; no clock involved
    while (status.running && status.known);
    EXPECT_FALSE(status.exited);
    EXPECT_EQ(SIGKILL, status.signal);
    EXPECT_EQ("killed by signal 9", status.describe());
    EXPECT_FALSE(poll_child(pid).known);  // reaped: no longer ours
    EXPECT_FALSE(poll_child(0).known);
}

// QEMU dies with the program that started it, however that program ends
// (here: SIGKILL of the starting process), and nothing is left to find.
TEST(QemuProcess, AChildStartedOnTheMainThreadEndsWithItsParent) {
    TEMP_SLOT slot;
    // Orphans come to this process, so their end can be waited for.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    int report[2];
    ASSERT_EQ(0, pipe(report));
    // The forked process has a single thread, which is its main one, so the spawn inside it ties
    // the sleeper to it.
    pid_t parent = fork();
    if (parent == 0) {
        int pid = 0;
        if (spawn_in_own_group({"/bin/sleep", "100"}, "err.log", pid) != 0) _exit(1);
        if (write(report[1], &pid, sizeof(pid)) != sizeof(pid)) _exit(1);
        for (;;) pause();
    }
    // With this copy open, the read below would block for ever if the forked process exited
    // without writing an id.
    close(report[1]);
    int child = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(child)), read(report[0], &child, sizeof(child)));
    close(report[0]);
    kill(parent, SIGKILL);
    // Has to come before the wait for the sleeper, which becomes this process's child only once
    // its own parent has died.
    waitpid(parent, nullptr, 0);
    int raw = 0;
    EXPECT_EQ(child, waitpid(child, &raw, 0));  // blocks until it is gone: no clock involved
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << raw;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(QemuProcess, AnOpenFileIsKnownByDeviceAndInodeNotByName) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("disk.qcow2", "x");
    const int fd = open("disk.qcow2", O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat open_file;
    ASSERT_EQ(0, fstat(fd, &open_file));
    EXPECT_EQ(1, process_has_file_open(getpid(), open_file.st_dev, open_file.st_ino));
    // The open descriptor keeps the old inode in use, so the new file cannot be given the same
    // number.
    unlink("disk.qcow2");
    TEMP_SLOT::write("disk.qcow2", "x");  // a new file of the same name
    struct stat by_name;
    ASSERT_EQ(0, stat("disk.qcow2", &by_name));
    EXPECT_EQ(0, process_has_file_open(getpid(), by_name.st_dev, by_name.st_ino));
    EXPECT_EQ(-1, process_has_file_open(0, by_name.st_dev, by_name.st_ino));
    close(fd);
}

TEST(QemuProcess, PidFilesHoldOnlyAPositiveNumber) {
    TEMP_SLOT slot;
    // The last entry has eleven digits and is refused by the nine-digit limit before it could
    // overflow an int.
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
    // The name runs from the first '(' to the last ')', so the fifth entry yields "a)
    // (qemu-system", which lacks the prefix.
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
        // From the second round on both directories exist and mkdir fails harmlessly; only the
        // stat file changes.
        mkdir("proc", 0755);
        mkdir("proc/4242", 0755);
        TEMP_SLOT::write("proc/4242/stat", c.stat);
        EXPECT_EQ(c.is_qemu, is_qemu_process(4242, slot.file("proc"))) << c.stat;
    }
    EXPECT_FALSE(is_qemu_process(4243, slot.file("proc")));
    EXPECT_FALSE(is_qemu_process(getpid()));
}

}  // namespace
