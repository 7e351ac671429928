// Waiting in a test for another thread or process to get somewhere.
//
// spin_until yields until `done()` holds. The bound is a safety net only, so
// that a fault shows as a failure naming what never happened instead of a
// hung test; it says nothing about how fast anything is.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

template <class DONE>
bool spin_until(DONE done, const char* what, double bound_seconds = 120) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound_seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "gave up waiting for " << what;
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}
