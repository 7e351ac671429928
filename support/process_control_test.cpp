/*
 * Runs the signal, wait and start helpers on real child processes and reads the outcome back from
 * their wait status. Pauses go through a fake clock that records them, and where a pause has to
 * give a child time to end, a hook on it blocks until one has. Children must be reaped before a
 * test ends: terminate_descendants and until_a_child_ends look at all children of the test
 * process, so a leftover would disturb later tests.
 */
#include "support/process_control.h"

#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"

namespace {

// A child that waits for signals until killed; `ignore_term` makes it shrug
// off SIGTERM. Returns once the child is ready.
pid_t idle_child(bool ignore_term = false) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Must come before the ready byte, or a SIGTERM sent by the test could arrive while it
        // still kills the child.
        if (ignore_term) signal(SIGTERM, SIG_IGN);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        // Never leaves this loop, so the child cannot run on into the tests.
        for (;;) pause();
    }
    // With the parent's write end closed, the read below sees end of file instead of blocking when
    // the child dies early or fork has failed; both then give -1.
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) pid = -1;
    close(ready[0]);
    return pid;
}

// Blocks until some child has ended, without reaping it; lets a fake-clock
// pause stand for "time enough for the child to go".
void until_a_child_ends() {
    siginfo_t info;
    // WNOWAIT leaves the zombie for the code under test to reap. Without any child the call fails
    // at once rather than blocking.
    waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
}

// Reaps the child; -1 when it ended by itself instead of by a signal.
int terminating_signal(pid_t pid) {
    int status = wait_for_exit_status(pid);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

}  // namespace

TEST(SingleProcess, KillAliveAndWait) {
    pid_t child = idle_child();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(process_is_alive(child));
    EXPECT_EQ(kill_process(child), 0);
    EXPECT_EQ(terminating_signal(child), SIGKILL);
    EXPECT_FALSE(process_is_alive(child));  // vanished once reaped
    EXPECT_EQ(kill_process(child), -164);
    EXPECT_EQ(wait_for_exit_status(child), -1);  // no longer a child

    pid_t quitter = fork();
    // _exit skips the exit handlers and stdio buffers that the child has copied from the test
    // process.
    if (quitter == 0) _exit(7);
    int status = wait_for_exit_status(quitter);
    ASSERT_TRUE(WIFEXITED(status));
    // The raw status is 7 shifted left by eight bits, 1792, so it must be unpacked before
    // comparing.
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(SingleProcess, AnEndedProcessNotYetReapedIsNotAlive) {
    pid_t quitter = fork();
    if (quitter == 0) _exit(0);
    ASSERT_GT(quitter, 0);
    until_a_child_ends();  // a zombie now: ended, not reaped
    // Signal 0 still reaches a zombie, so this probe alone would call it alive; the state letter
    // in its stat file decides.
    EXPECT_EQ(kill(quitter, 0), 0);
    EXPECT_FALSE(process_is_alive(quitter));
    wait_for_exit_status(quitter);
}

TEST(SingleProcess, AProcessWeMayNotSignalCountsAsAlive) {
    // Root may signal init: the child drops to the unprivileged uid 65534 first.
    if (getuid() == 0 && !getpwuid(65534)) GTEST_SKIP() << "skipped as root: root may signal every process, and there is no user 65534 to become";
    pid_t pid = fork();
    if (pid == 0) {
        // As an unprivileged user, init exists but may not be signalled (EPERM).
        if (getuid() == 0 && setuid(65534) != 0) _exit(2);
        // The result travels in the exit status, since a failed EXPECT in the child would not be
        // counted in the parent. 2 means the uid could not be dropped.
        _exit(process_is_alive(1) ? 0 : 1);
    }
    int status = wait_for_exit_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SingleProcess, PauseAndContinue) {
    pid_t child = idle_child();
    int status;
    pause_or_continue_process(child, false);
    // WUNTRACED reports the stop without reaping the child, and waiting for it makes sure the stop
    // has happened before SIGCONT is sent.
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status));
    pause_or_continue_process(child, true);
    ASSERT_EQ(waitpid(child, &status, WCONTINUED), child);
    EXPECT_TRUE(WIFCONTINUED(status));
    kill_process(child);
    wait_for_exit_status(child);
}

TEST(CpuTimes, OwnAndPerProcess) {
    double before = -1;
    ASSERT_EQ(own_cpu_seconds(before), 0);
    EXPECT_GE(before, 0);
    double after = before;
    // volatile keeps the compiler from removing the loops that use up CPU time.
    volatile unsigned long spin = 0;
    while (after <= before) {  // getrusage counts in microseconds
        for (int i = 0; i < 100000; ++i) spin = spin + i;
        own_cpu_seconds(after);
    }
    EXPECT_GT(after, before);
    // /proc counts in clock ticks (10 ms): spend a few of them, then the
    // process's own entry must show CPU time (0 is also what a failed read gives).
    while (after < before + 0.05) {
        for (int i = 0; i < 100000; ++i) spin = spin + i;
        own_cpu_seconds(after);
    }
    EXPECT_GT(process_cpu_seconds(getpid()), 0);

    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Reaping removes the /proc entry; a zombie would still have a stat file to read.
    wait_for_exit_status(gone);
    EXPECT_EQ(process_cpu_seconds(gone), 0);
}

TEST(Descendants, PauseAndContinueEveryOne) {
    std::vector<pid_t> children = {idle_child(), idle_child()};
    int status;
    // The list leaves out the calling process, which would otherwise stop itself here.
    pause_or_continue_descendants(false);
    for (pid_t c : children) {
        ASSERT_EQ(waitpid(c, &status, WUNTRACED), c);
        EXPECT_TRUE(WIFSTOPPED(status));
    }
    pause_or_continue_descendants(true);
    for (pid_t c : children) {
        ASSERT_EQ(waitpid(c, &status, WCONTINUED), c);
        EXPECT_TRUE(WIFCONTINUED(status));
        kill_process(c);
        wait_for_exit_status(c);
    }
}

TEST(Descendants, TerminateAllWithoutWaiting) {
    FAKE_CLOCK_SCOPE fake;
    std::vector<pid_t> children = {idle_child(), idle_child()};
    terminate_descendants(0);
    EXPECT_TRUE(fake.clock.sleeps().empty());
    for (pid_t c : children) EXPECT_EQ(terminating_signal(c), SIGTERM);
}

TEST(Descendants, TerminateAChildAndWaitForIt) {
    FAKE_CLOCK_SCOPE fake;
    // Each pause lasts until a child has ended, and returns at once when there is none left.
    fake.clock.on_sleep([](double) { until_a_child_ends(); });
    pid_t child = idle_child();
    terminate_descendants(child);
    std::vector<double> sleeps = fake.clock.sleeps();
    // The poll that reaps the child still counts it as waitable, so at least one pause follows. If
    // the child is already gone at the first poll, the second finds nothing: one pause. If it is
    // still running then, the second poll reaps it and the third finds nothing: two pauses.
    EXPECT_GE(sleeps.size(), 1u);
    EXPECT_LE(sleeps.size(), 2u);
    for (double s : sleeps) EXPECT_EQ(s, 1);
    // The waits reaped it.
    EXPECT_FALSE(process_is_alive(child));
}

TEST(Descendants, AStubbornChildIsWaitedForTenSeconds) {
    FAKE_CLOCK_SCOPE fake;
    pid_t stubborn = idle_child(true);
    terminate_descendants(stubborn);
    // The child is still waitable at each of the ten polls, so each is followed by a pause. The
    // SIGTERMs sent after the last one are ignored too, which is why it is still alive below.
    EXPECT_EQ(fake.clock.sleeps(), std::vector<double>(10, 1.0));
    EXPECT_TRUE(process_is_alive(stubborn));
    kill_process(stubborn);
    EXPECT_EQ(terminating_signal(stubborn), SIGKILL);
}

TEST(StartProgram, RunsInTheGivenDirectory) {
    TEMP_SLOT slot;
    mkdir("work", 0700);
    TEMP_SLOT::write("work/marker", "");
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("test -f marker"),
                    nullptr};
    int pid = 0;
    ASSERT_EQ(start_program("work", "/bin/sh", 3, argv, 0, pid), 0);
    int status = wait_for_exit_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The same command without a directory must fail, which shows that the first success came from
    // entering "work".
    ASSERT_EQ(start_program(nullptr, "/bin/sh", 3, argv, 0, pid), 0);
    status = wait_for_exit_status(pid);
    EXPECT_NE(WEXITSTATUS(status), 0);  // no marker in the slot itself
}

TEST(StartProgram, FailuresEndTheChildWithAFailureStatus) {
    TEMP_SLOT slot;
    char* argv[] = {const_cast<char*>("x"), nullptr};
    struct CASE { const char* directory; const char* path; };
    const CASE cases[] = {{"missing_dir", "/bin/true"}, {nullptr, "/no/such/program"}};
    for (const CASE& c : cases) {
        int pid = 0;
        // Still 0, because fork succeeded; the failure happens later in the child and shows only
        // in its exit status.
        ASSERT_EQ(start_program(c.directory, c.path, 1, argv, 0, pid), 0) << c.path;
        int status = wait_for_exit_status(pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.path;
        // The child exits with the low byte of errno, and ENOENT fits into it unchanged.
        EXPECT_EQ(WEXITSTATUS(status), ENOENT) << c.path;
    }
}

TEST(StartProgram, WaitingReportsAProgramThatEndedAtOnce) {
    FAKE_CLOCK_SCOPE fake;
    // Makes sure the program has ended when the parent takes its single look after the pause.
    fake.clock.on_sleep([](double) { until_a_child_ends(); });
    char* argv[] = {const_cast<char*>("true"), nullptr};
    // A marker value: pid is written only on success, so it must come back untouched.
    int pid = -7;
    EXPECT_EQ(start_program(nullptr, "/bin/true", 1, argv, 0.5, pid), -1);
    EXPECT_EQ(pid, -7);
    // The pause is 3 seconds whatever the wait value, here 0.5; that value only switches the check
    // on.
    EXPECT_EQ(fake.clock.sleeps(), (std::vector<double>{3}));
    // start_program has already reaped the child, so this returns at once; -1 stands for any
    // child.
    wait_for_exit_status(-1);
}

TEST(StartProgram, WaitingKeepsAProgramThatRuns) {
    FAKE_CLOCK_SCOPE fake;
    // Thirty seconds outlast the check, as the recorded pause takes no real time.
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    int pid = 0;
    ASSERT_EQ(start_program(nullptr, "/bin/sleep", 2, argv, 1, pid), 0);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(fake.clock.sleeps(), (std::vector<double>{3}));
    kill_process(pid);
    EXPECT_EQ(terminating_signal(pid), SIGKILL);
}
