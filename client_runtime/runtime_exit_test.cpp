// The three exits: markers, the lock file, exit statuses and the last report.
#include "client_runtime/runtime_exit.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <string>

#include "client_runtime/runtime_setup.h"
#include "client_runtime/shm_channels.h"
#include "client_runtime/testing/startup_test_fixture.h"
#include "client_runtime/timer_tick.h"

namespace {

using RuntimeExit = StartupTest;

// Holds the slot lock as a started runtime would.
void start_holding_the_lock(const RUNTIME_OPTIONS& options) {
    // kavro_exit unlocks only when this option is set and the lock object is locked, so both are
    // put in place here.
    runtime_state().options = options;
    acquire_slot_lock();
    // A failed ASSERT returns from this helper only; the calling test still goes on.
    ASSERT_TRUE(slot_lock().locked);
}

TEST_F(RuntimeExit, FinishWithZeroLeavesTheMarkerAndRemovesTheLock) {
    start_holding_the_lock(self_managed_preset());
    // EXPECT_EXIT runs the call in a child process: the parent keeps its own runtime state, but
    // sees the files the child writes or removes in the slot.
    EXPECT_EXIT(kavro_finish(0), testing::ExitedWithCode(0), "\\): called kavro_finish\\(0\\)\n");
    EXPECT_TRUE(TEMP_SLOT::exists("kavro_finish_called"));
    EXPECT_EQ(TEMP_SLOT::read("kavro_finish_called"), "");
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_lockfile"));
}

TEST_F(RuntimeExit, FinishWithAFailureLeavesNoMarker) {
    start_holding_the_lock(self_managed_preset());
    EXPECT_EXIT(kavro_finish(3), testing::ExitedWithCode(3), "called kavro_finish\\(3\\)");
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_finish_called"));
    // The marker depends on the status, the unlock does not, so a failed job gives up the slot
    // too.
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_lockfile"));
}

TEST_F(RuntimeExit, FinishWithoutTheSlotLockLeavesNoMarker) {
    runtime_state().options = RUNTIME_OPTIONS{0, 1, 1, 1, 1, 0, 0};
    EXPECT_EXIT(kavro_finish(0), testing::ExitedWithCode(0), "");
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_finish_called"));
}

// The timer sends one last report (fraction done 1) during the 2 s pause.
TEST_F(RuntimeExit, FinishGivesTheTimerTimeForALastReport) {
    // The mapping must be shared: the report is sent in the child process, and a private mapping
    // would keep it from the parent's try_receive below.
    void* shared = mmap(nullptr, SHM_CHANNELS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* channels = static_cast<SHM_CHANNELS*>(shared);
    reset_channels(*channels);
    runtime_state().options = kavro_init_preset();
    runtime_state().channels = channels;
    runtime_state().base_cpu_time = 2;
    // No timer thread is started here. The tick runs inside kavro_finish's own sleep, after it has
    // set fraction_done to 1 and finish_requested, which is why the report below shows
    // 1.000000e+00.
    fake.clock.on_sleep([](double) { timer_tick(); });
    EXPECT_EXIT(kavro_finish(0), testing::ExitedWithCode(0), "");
    char buffer[SHM_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(try_receive(channels->status, buffer));
    EXPECT_STREQ(buffer,
                 "<current_cpu_time>2.000000e+00</current_cpu_time>\n"
                 "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
                 "<fraction_done>1.000000e+00</fraction_done>\n");
    runtime_state().channels = nullptr;
    munmap(shared, SHM_CHANNELS_SIZE);
}

TEST_F(RuntimeExit, TemporaryExitMarker) {
    // A null reason drops the notice line even when is_notice is true. An empty reason still
    // writes its own line, giving "0\n\n", but is logged in the short form without a colon.
    const struct {
        int delay;
        const char* reason;
        bool is_notice;
        const char* content;
        const char* logged;
    } cases[] = {
        {300, "VM is busy", true, "300\nVM is busy\nnotice\n", "called kavro_temporary_exit\\(300\\): VM is busy\n"},
        {300, nullptr, true, "300\n", "called kavro_temporary_exit\\(300\\)\n"},
        {60, "later", false, "60\nlater\n", "called kavro_temporary_exit\\(60\\): later\n"},
        {0, "", false, "0\n\n", "called kavro_temporary_exit\\(0\\)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        start_holding_the_lock(self_managed_preset());
        EXPECT_EXIT(kavro_temporary_exit(c.delay, c.reason, c.is_notice), testing::ExitedWithCode(0), c.logged);
        EXPECT_EQ(TEMP_SLOT::read("kavro_temporary_exit"), c.content);
        EXPECT_FALSE(TEMP_SLOT::exists("kavro_lockfile"));
        // The unlock happened in the child, so the parent's lock object still counts as locked
        // until the fixture is reset for the next case.
        reset();
    }
}

TEST_F(RuntimeExit, TemporaryExitThatCannotWriteItsMarkerReturns) {
    // A folder of the marker's name makes the fopen for writing fail, so the call returns in this
    // process and needs no EXPECT_EXIT.
    ASSERT_EQ(mkdir("kavro_temporary_exit", 0755), 0);
    EXPECT_EQ(kavro_temporary_exit(300, "reason", false), -108);
}

TEST_F(RuntimeExit, ExitWithoutTheLockOptionKeepsTheLockFile) {
    start_holding_the_lock(self_managed_preset());
    // Cleared only after the lock was taken: kavro_exit tests the option first, so the file stays
    // although the lock is held.
    runtime_state().options.holds_slot_lock = 0;
    EXPECT_EXIT(kavro_exit(7), testing::ExitedWithCode(7), "");
    EXPECT_TRUE(TEMP_SLOT::exists("kavro_lockfile"));
}

}  // namespace
