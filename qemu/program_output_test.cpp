#include "qemu/program_output.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/testing/fake_clock.h"

namespace {

TEST(ProgramOutput, BothStreamsInOrderAndTheWaitStatus) {
    std::string output;
    int status = 0;
    ASSERT_EQ(0, run_program({"/bin/sh", "-c", "echo one; echo two >&2; echo $GP_X; exit 4"}, {"GP_X=three"},
                             output, status));
    EXPECT_EQ("one\ntwo\nthree\n", output);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(4, WEXITSTATUS(status));
}

TEST(ProgramOutput, OutputIsBoundedAndTheToolStillEnds) {
    std::string output;
    int status = 0;
    // The 300000 bytes exceed what a pipe holds by default, so the shell can finish only if the
    // surplus is still read; the final "done" falls beyond the 1000 bytes kept.
    ASSERT_EQ(0, run_program({"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; echo done >&2"}, {},
                             output, status, 1000));
    EXPECT_EQ(std::string(1000, 'x'), output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProgramOutput, AProgramThatCannotStart) {
    std::string output;
    int status = 0;
    EXPECT_EQ(ENOENT, run_program({"/nonexistent/qemu-img"}, {}, output, status));
    EXPECT_EQ(EINVAL, run_program({}, {}, output, status));
}

TEST(ProgramOutput, TheChildRunsUnderItsMemoryAndCpuLimits) {
    PROGRAM_LIMITS limits;
    limits.address_space = 512ull << 20;
    limits.cpu_seconds = 7;
    std::string output;
    PROGRAM_RESULT result;
    ASSERT_EQ(0, run_bounded_program({"/bin/sh", "-c", "ulimit -v; ulimit -t"}, {}, limits, output, result));
    EXPECT_EQ("524288\n7\n", output);
    EXPECT_TRUE(result.succeeded());
    ASSERT_EQ(0, run_bounded_program({"/bin/sh", "-c", "exit 3"}, {}, limits, output, result));
    EXPECT_FALSE(result.succeeded());
}

// Both ways a tool is cut short, on the fake clock: it is killed and reaped.
TEST(ProgramOutput, AToolIsKilledAtItsDeadlineOrWhenTheCallerSaysStop) {
    for (bool deadline : {true, false}) {
        FAKE_CLOCK_SCOPE clock;
        PROGRAM_LIMITS limits;
        int asked = 0;
        if (deadline) {
            limits.wall_seconds = 30;
        } else {
            limits.keep_going = [&asked] { return ++asked < 3; };
        }
        std::string output;
        PROGRAM_RESULT result;
        // The tool closes its output: the fake clock moves only while nothing is left to read.
        ASSERT_EQ(0, run_bounded_program({"/bin/sh", "-c", "echo started; exec sleep 1000 >/dev/null 2>&1"}, {}, limits,
                                         output, result));
        EXPECT_EQ("started\n", output);
        EXPECT_EQ(deadline ? PROGRAM_END::TIMED_OUT : PROGRAM_END::STOPPED, result.end);
        ASSERT_TRUE(WIFSIGNALED(result.wait_status));
        EXPECT_EQ(SIGKILL, WTERMSIG(result.wait_status));
        EXPECT_FALSE(result.succeeded());
        // Seconds of the test's clock, which only the run's own waits move:
        // the run ends a few of its waits (the kill and the reaping) after
        // the deadline, or after the third question.
        const std::vector<double> waits = clock.clock.sleeps();
        ASSERT_FALSE(waits.empty());
        const double longest_wait = *std::max_element(waits.begin(), waits.end());
        if (deadline) {
            EXPECT_GE(result.seconds, 30);
            EXPECT_LE(result.seconds, 30 + 5 * longest_wait);
        } else {
            EXPECT_EQ(3, asked);  // once a second
            EXPECT_GE(result.seconds, 3);
            EXPECT_LE(result.seconds, 3 + 5 * longest_wait);
        }
    }
}

}  // namespace
