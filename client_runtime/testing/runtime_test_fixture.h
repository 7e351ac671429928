// Test fixture for the runtime's tick-level tests: a fresh runtime state
// connected to channels in this process's memory, a temporary slot and the
// fake clock. The timer tick is driven by the test, never by a thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "client_runtime/app_init_data.h"
#include "client_runtime/client_status.h"
#include "client_runtime/runtime_options.h"
#include "client_runtime/runtime_state.h"
#include "client_runtime/testing/runtime_state_reset.h"
#include "client_runtime/shm_channels.h"
#include "client_runtime/timer_tick.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"

class RuntimeTickTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_runtime_state_for_tests();
        kavro_app_init_data = APP_INIT_DATA();
        kavro_app_init_data.fraction_done_end = 1.0;
        publish_init_data_to_timer();
        reset_channels(channels_storage);
        use_options(RUNTIME_OPTIONS{0, 1, 1, 0, 0, 0, 0});
        runtime_state().channels = channels;
        runtime_state().heartbeat_deadline = 300;
    }
    void TearDown() override { reset_runtime_state_for_tests(); }

    void use_options(const RUNTIME_OPTIONS& options) { runtime_state().options = options; }
    // The job driver's choice: record requests, act on nothing.
    void recording_only() { use_options(RUNTIME_OPTIONS{1, 1, 1, 0, 0, 0, 0}); }
    // kavro_init's choice: the runtime acts on the requests itself.
    void enforcing() { use_options(kavro_init_preset()); }

    // Runs n ticks; false as soon as one of them ends the timer thread.
    bool tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            if (!timer_tick()) return false;
        }
        return true;
    }
    // Ticks up to and including the next whole second.
    bool tick_to_whole_second() {
        do {
            if (!timer_tick()) return false;
        } while (runtime_state().tick_count % 10 != 0);
        return true;
    }

    void send_control(const char* text) { ASSERT_TRUE(try_send(channels->control, text)); }
    void send_heartbeat(const char* text) { ASSERT_TRUE(try_send(channels->heartbeat, text)); }
    // The waiting message of a channel the client reads, or "" when none.
    static std::string take(SHM_CHANNEL& slot) {
        char buffer[SHM_CHANNEL_TEXT_SIZE];
        return try_receive(slot, buffer) ? std::string(buffer) : std::string();
    }

    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    SHM_CHANNELS channels_storage;
    SHM_CHANNELS* channels = &channels_storage;
};
