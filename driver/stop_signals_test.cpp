/*
 * Raises real signals in the test process to check which one is recorded and how the client link
 * reports it. The fixture brackets each test, because signal actions and the recorded number are
 * process-wide and would otherwise leak into the next test.
 */
#include "driver/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "driver/live_client_link.h"
#include "support/testing/stderr_capture.h"

namespace {

// Restores the two signals' actions and forgets what was received.
class StopSignals : public ::testing::Test {
protected:
    // A null new action only reads the current one, which the destructor puts back.
    StopSignals() {
        sigaction(SIGTERM, nullptr, &term_);
        sigaction(SIGINT, nullptr, &interrupt_);
        clear_stop_signal();
    }
    ~StopSignals() override {
        sigaction(SIGTERM, &term_, nullptr);
        sigaction(SIGINT, &interrupt_, nullptr);
        clear_stop_signal();
    }

private:
    struct sigaction term_, interrupt_;
};

TEST_F(StopSignals, TheFirstSignalIsRecordedAndTheProcessGoesOn) {
    install_stop_signal_handlers();
    EXPECT_EQ(0, stop_signal_received());
    // raise returns only after the handler has run, so the flag can be checked at once.
    raise(SIGINT);
    EXPECT_EQ(SIGINT, stop_signal_received());
    raise(SIGTERM);
    EXPECT_EQ(SIGINT, stop_signal_received()) << "the first one is kept";
}

TEST_F(StopSignals, ASignalIgnoredAtStartStaysIgnored) {
    signal(SIGINT, SIG_IGN);
    install_stop_signal_handlers();
    raise(SIGINT);
    EXPECT_EQ(0, stop_signal_received());
    raise(SIGTERM);
    EXPECT_EQ(SIGTERM, stop_signal_received());
}

TEST_F(StopSignals, AReceivedSignalReadsAsAQuitRequest) {
    install_stop_signal_handlers();
    LIVE_CLIENT_LINK actions;
    EXPECT_FALSE(actions.client_flags().quit_requested);
    raise(SIGTERM);
    capture_stderr();
    EXPECT_TRUE(actions.client_flags().quit_requested);
    // Asked twice on purpose: both answers are a quit, but the count below allows one log line.
    EXPECT_TRUE(actions.client_flags().quit_requested);
    std::string log = captured_stderr();
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t at = log.find("Received signal"); at != std::string::npos; at = log.find("Received signal", at + 1)) ++n;
        return n;
    }()) << log;
    EXPECT_NE(std::string::npos, log.find(" Received signal 15 (SIGTERM): leaving as on a quit request.\n")) << log;
}

}  // namespace
