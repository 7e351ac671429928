/*
 * Keeps a wall and a monotonic time under one mutex. Both sleep primitives convert to seconds and
 * meet in slept, which moves the two times, records the request and then runs the hook; advance,
 * set and step_wall move time without recording a sleep or calling the hook.
 */
#include "support/testing/fake_clock.h"

#include <numeric>

double FAKE_CLOCK::now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return time_;
}

double FAKE_CLOCK::monotonic() {
    std::lock_guard<std::mutex> lock(mutex_);
    return monotonic_;
}

void FAKE_CLOCK::sleep_whole_seconds(unsigned int seconds) { slept(seconds); }

void FAKE_CLOCK::sleep_microseconds(unsigned int microseconds) { slept(microseconds / 1000000.0); }

void FAKE_CLOCK::slept(double seconds) {
    std::function<void(double)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A real sleep always takes some time, even usleep(0); without this a
        // caller looping until a deadline could spin forever on a fake clock.
        const double passed = seconds > 1e-6 ? seconds : 1e-6;
        time_ += passed;
        monotonic_ += passed;
        // The requested length is recorded, not the passed one: a sleep of 0 is listed as 0 though
        // time moved by a microsecond.
        sleeps_.push_back(seconds);
        // Copied so that it can run after the lock is released; mutex_ is not recursive, so a hook
        // calling advance or now could otherwise deadlock.
        hook = hook_;
    }
    if (hook) hook(seconds);
}

void FAKE_CLOCK::advance(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    time_ += seconds;
    monotonic_ += seconds;
}

void FAKE_CLOCK::set(double time) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Has to come before time_ changes: with wall 100 and monotonic 90, set(150) makes the
    // monotonic time 140.
    monotonic_ += time - time_;
    time_ = time;
}

void FAKE_CLOCK::step_wall(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    time_ += seconds;
}

std::vector<double> FAKE_CLOCK::sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

double FAKE_CLOCK::total_slept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::accumulate(sleeps_.begin(), sleeps_.end(), 0.0);
}

void FAKE_CLOCK::clear_sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.clear();
}

void FAKE_CLOCK::on_sleep(std::function<void(double)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}
