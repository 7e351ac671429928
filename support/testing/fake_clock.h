// A clock for tests: time stands still until the test or a sleep moves it.
//
// Install it with FAKE_CLOCK_SCOPE; every now_seconds and kavro_sleep of the
// process then uses it. Sleeps advance the time at once and are recorded, so a
// test asserts the pauses (1, 2, 4, 8, 16 s) instead of waiting for them.
// Wall and monotonic time start at the same value and move together with
// sleeps, advance and set; step_wall moves the wall clock alone, as an NTP
// correction or a user setting the time does.
// Safe to use from several threads.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "support/clock.h"

class FAKE_CLOCK : public CLOCK_SOURCE {
public:
    explicit FAKE_CLOCK(double start = 1700000000.0) : time_(start), monotonic_(start) {}

    double now() override;
    double monotonic() override;
    void sleep_whole_seconds(unsigned int seconds) override;
    void sleep_microseconds(unsigned int microseconds) override;

    // Both clocks move: time passes.
    void advance(double seconds);
    // The wall clock reads `time`; the monotonic clock moves by the same amount.
    void set(double time);
    // Only the wall clock moves (back when negative); the monotonic one stays.
    void step_wall(double seconds);

    // Each primitive sleep, in seconds, in the order they were made.
    std::vector<double> sleeps() const;
    // The sum of all sleeps.
    double total_slept() const;
    void clear_sleeps();

    // Called (outside the clock's lock) after every sleep, with its length; lets
    // a test act "while" the code under test waits, e.g. change a file.
    void on_sleep(std::function<void(double)> hook);

private:
    void slept(double seconds);

    mutable std::mutex mutex_;
    double time_;
    double monotonic_;
    std::vector<double> sleeps_;
    std::function<void(double)> hook_;
};

// Installs a FAKE_CLOCK for the life of the scope.
class FAKE_CLOCK_SCOPE {
public:
    explicit FAKE_CLOCK_SCOPE(double start = 1700000000.0) : clock(start) {
        previous_ = set_clock_source(&clock);
    }
    ~FAKE_CLOCK_SCOPE() { set_clock_source(previous_); }
    FAKE_CLOCK_SCOPE(const FAKE_CLOCK_SCOPE&) = delete;
    FAKE_CLOCK_SCOPE& operator=(const FAKE_CLOCK_SCOPE&) = delete;

    FAKE_CLOCK clock;

private:
    CLOCK_SOURCE* previous_;
};
