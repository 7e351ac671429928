// Test fixture for start-up and exit tests: a fresh runtime state and init
// data record, a temporary slot, the fake clock, and diagnostics marked
// initialised without redirecting anything.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client_runtime/app_init_data.h"
#include "client_runtime/runtime_state.h"
#include "client_runtime/testing/runtime_state_reset.h"
#include "client_runtime/slot_lock.h"
#include "diagnostics/diagnostics.h"
#include "support/file_lock.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The runtime initialises diagnostics only when nobody did; this keeps
        // standard error where the test can capture it.
        if (!kavro_diagnostics_initialized()) kavro_diagnostics_init(0, "stdout", "stderr");
        reset();
    }
    void TearDown() override {
        release();
        reset_runtime_state_for_tests();
    }

    // Back to a runtime that never started (the slot's files stay).
    void reset() {
        release();
        reset_runtime_state_for_tests();
        kavro_app_init_data = APP_INIT_DATA();
    }

    void release() {
        if (slot_lock().locked || slot_lock().fd >= 0) slot_lock().unlock(SLOT_LOCK_FILE);
    }

    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
};

// Another process that holds a lock file until the holder is destroyed.
class LOCK_HOLDER {
public:
    explicit LOCK_HOLDER(const char* path) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            LOCK_FILE lock;
            char byte = lock.lock(path) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &byte, 1);
            (void)!read(release_[0], &byte, 1);
            _exit(0);
        }
        char byte = 0;
        (void)!read(ready[0], &byte, 1);
        close(ready[0]);
        close(ready[1]);
        EXPECT_EQ(byte, 'y') << "the holder could not take the lock";
    }
    ~LOCK_HOLDER() {
        if (pid_ <= 0) return;
        char byte = 'x';
        (void)!write(release_[1], &byte, 1);
        int status;
        waitpid(pid_, &status, 0);
        close(release_[0]);
        close(release_[1]);
    }
    LOCK_HOLDER(const LOCK_HOLDER&) = delete;
    LOCK_HOLDER& operator=(const LOCK_HOLDER&) = delete;

private:
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
};
