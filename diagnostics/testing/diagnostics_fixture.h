// Test helpers for diagnostics: a fixture that gives each test a fresh
// diagnostics state in a temporary slot and puts standard output and error
// back where they were, and a way to run code in a child process whose
// standard error is captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "diagnostics/diagnostics.h"
#include "diagnostics/diagnostics_state.h"
#include "diagnostics/testing/diagnostics_state_reset.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fflush(stdout);
        fflush(stderr);
        saved_stdout_ = dup(STDOUT_FILENO);
        saved_stderr_ = dup(STDERR_FILENO);
        reset_diagnostics_state_for_tests();
    }
    void TearDown() override {
        restore_streams();
        close(saved_stdout_);
        close(saved_stderr_);
        reset_diagnostics_state_for_tests();
    }

    // Standard output and error back on the descriptors they had before the
    // test reopened them (the streams keep their descriptor numbers).
    void restore_streams() {
        fflush(stdout);
        fflush(stderr);
        dup2(saved_stdout_, STDOUT_FILENO);
        dup2(saved_stderr_, STDERR_FILENO);
        clearerr(stdout);
        clearerr(stderr);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        setbuf(stderr, nullptr);
    }

    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;

private:
    int saved_stdout_ = -1;
    int saved_stderr_ = -1;
};

struct CHILD_RESULT {
    bool exited = false;
    int exit_code = -1;
    int signal = 0;
    std::string err;  // everything the child wrote to descriptor 2
};

// Runs body in a forked child with descriptor 2 on a pipe; the child exits
// with 0 if body returns. Used for what ends or breaks the process.
inline CHILD_RESULT run_in_child(const std::function<void()>& body) {
    CHILD_RESULT result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        body();
        fflush(stderr);
        _exit(0);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}
