/*
 * Uses small shell commands to check the order of the merged streams, the output bound and the
 * errors for programs that cannot start.
 */
#include "qemu/program_output.h"

#include <cerrno>
#include <sys/wait.h>

#include <gtest/gtest.h>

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

}  // namespace
