/*
 * Checks that output from stdio, the raw descriptor and a forked child lands in one capture in
 * order, and that collecting it ends the capture.
 */
#include "support/testing/stderr_capture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

TEST(StderrCapture, TakesStreamDescriptorAndChildOutputInOrderAndRestores) {
    capture_stderr();
    fprintf(stderr, "one\n");
    ssize_t ignored = write(STDERR_FILENO, "two\n", 4);
    (void)ignored;
    pid_t child = fork();
    if (child == 0) {
        fprintf(stderr, "three\n");
        // _exit skips the exit handlers and stdio flushing that the child inherited from the test
        // process.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ("one\ntwo\nthree\n", captured_stderr());

    capture_stderr();
    EXPECT_EQ("", captured_stderr()) << "each capture starts empty";
    EXPECT_EQ("", captured_stderr()) << "without a capture there is nothing";
}

}  // namespace
