#include "support/clock.h"

#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

namespace {

class SYSTEM_CLOCK : public CLOCK_SOURCE {
public:
    double now() override {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return tv.tv_sec + tv.tv_usec / 1000000.0;
    }
    double monotonic() override {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    }
    void sleep_whole_seconds(unsigned int seconds) override { sleep(seconds); }
    void sleep_microseconds(unsigned int microseconds) override { usleep(microseconds); }
    bool wait_readable(int fd, double seconds, double) override {
        // Rounded up, so a wait never ends just short of its caller's deadline
        // and spins; an hour at most keeps the milliseconds within an int.
        const double bounded = seconds < 3600 ? seconds : 3600;
        const int milliseconds = bounded > 0 ? static_cast<int>(std::ceil(bounded * 1000)) : 0;
        struct pollfd watched = {fd, POLLIN, 0};
        return poll(&watched, 1, milliseconds) > 0;
    }
};

// nullptr means the system clock; a plain pointer keeps this constant-initialised, so
// code running before main (or during exit) finds a valid clock.
std::atomic<CLOCK_SOURCE*> current_clock{nullptr};

}  // namespace

CLOCK_SOURCE& system_clock() {
    // Never destroyed: the runtime's timer thread may still be sleeping through it
    // while the process runs its exit handlers.
    static SYSTEM_CLOCK* the_system_clock = new SYSTEM_CLOCK;
    return *the_system_clock;
}

CLOCK_SOURCE* set_clock_source(CLOCK_SOURCE* source) {
    CLOCK_SOURCE* previous = current_clock.exchange(source);
    return previous ? previous : &system_clock();
}

CLOCK_SOURCE& clock_source() {
    CLOCK_SOURCE* current = current_clock.load();
    return current ? *current : system_clock();
}

double now_seconds() { return clock_source().now(); }

double monotonic_seconds() { return clock_source().monotonic(); }

void kavro_sleep(double seconds) {
    CLOCK_SOURCE& clock = clock_source();
    double deadline = clock.monotonic() + seconds - 0.01;
    double remaining = seconds;
    while (remaining > 0) {
        if (remaining >= 1) {
            clock.sleep_whole_seconds(static_cast<unsigned int>(remaining));
        } else {
            long long micro = static_cast<long long>(remaining * 1000000) % 1000000;
            clock.sleep_microseconds(static_cast<unsigned int>(micro));
        }
        remaining = deadline - clock.monotonic();
    }
}

bool CLOCK_SOURCE::wait_readable(int fd, double seconds, double slice) {
    struct pollfd watched = {fd, POLLIN, 0};
    if (poll(&watched, 1, 0) > 0) return true;
    if (seconds > 0) kavro_sleep(slice);
    return false;
}

bool kavro_wait_readable(int fd, double seconds, double slice) {
    return clock_source().wait_readable(fd, seconds, slice);
}

double start_of_day() {
    double now = now_seconds();
    return now - std::fmod(now, 86400.0);
}
