#include "support/clock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "support/testing/fake_clock.h"

TEST(KavroSleep, SplitsIntoWholeSecondsThenTheFraction) {
    struct CASE { double request; std::vector<double> pauses; };
    const CASE cases[] = {
        {0.5, {0.5}},
        {2.3, {2.0, 0.29}},
        {1.0, {1.0}},
        {16.0, {16.0}},
        {0.0, {}},
        {-1.0, {}},
    };
    for (const CASE& c : cases) {
        FAKE_CLOCK_SCOPE fake;
        kavro_sleep(c.request);
        std::vector<double> got = fake.clock.sleeps();
        // Rounding may add a last pause of a microsecond or so; the planned ones come first.
        ASSERT_GE(got.size(), c.pauses.size()) << "request " << c.request;
        for (size_t i = 0; i < c.pauses.size(); ++i)
            EXPECT_NEAR(got[i], c.pauses[i], 2e-6) << "request " << c.request << " pause " << i;
        if (c.request > 0) EXPECT_NEAR(fake.clock.total_slept(), c.request, 0.0101) << c.request;
        else EXPECT_TRUE(got.empty()) << c.request;
    }
}

// A clock whose first sleep is cut short, as a signal would cut it.
class INTERRUPTED_CLOCK : public FAKE_CLOCK {
public:
    bool interrupted = false;
    void sleep_whole_seconds(unsigned int seconds) override {
        if (!interrupted) {
            interrupted = true;
            FAKE_CLOCK::sleep_whole_seconds(seconds / 2);
            return;
        }
        FAKE_CLOCK::sleep_whole_seconds(seconds);
    }
};

TEST(KavroSleep, ResumesAPauseCutShortUntilTenMillisecondsBeforeTheEnd) {
    INTERRUPTED_CLOCK clock;
    CLOCK_SOURCE* previous = set_clock_source(&clock);
    double start = now_seconds();
    kavro_sleep(4);
    double slept = now_seconds() - start;
    set_clock_source(previous);
    EXPECT_GE(slept, 3.99 - 1e-6);
    EXPECT_LE(slept, 4.0 + 1e-6);
    EXPECT_GE(clock.sleeps().size(), 2u);
}

TEST(Clock, SystemClockIsRestoredAfterAFakeScope) {
    {
        FAKE_CLOCK_SCOPE fake(100.0);
        EXPECT_EQ(now_seconds(), 100.0);
    }
    EXPECT_GT(now_seconds(), 1.5e9);
}

// A wall clock set back an hour (or on a day) while a pause runs must not
// stretch or cut the pause: its end is measured on the monotonic clock.
TEST(KavroSleep, AWallClockStepDuringThePauseDoesNotChangeItsLength) {
    for (double step : {-3600.0, 86400.0}) {
        FAKE_CLOCK_SCOPE fake;
        bool stepped = false;
        fake.clock.on_sleep([&](double) {
            if (!stepped) fake.clock.step_wall(step);
            stepped = true;
        });
        const double start = monotonic_seconds();
        kavro_sleep(2.5);
        EXPECT_NEAR(monotonic_seconds() - start, 2.5, 0.0101) << "step " << step;
        EXPECT_LE(fake.clock.sleeps().size(), 3u) << "step " << step;
    }
}

TEST(FakeClock, StepsTheWallClockAloneAndMovesBothOtherwise) {
    FAKE_CLOCK clock(1000.0);
    clock.step_wall(-3600);
    EXPECT_EQ(clock.now(), 1000.0 - 3600);
    EXPECT_EQ(clock.monotonic(), 1000.0);
    clock.advance(5);
    clock.sleep_whole_seconds(2);
    EXPECT_EQ(clock.now(), 1000.0 - 3600 + 7);
    EXPECT_EQ(clock.monotonic(), 1007.0);
    clock.set(2000.0);  // as if time had passed up to that wall time
    EXPECT_EQ(clock.now(), 2000.0);
    EXPECT_EQ(clock.monotonic(), 1007.0 + (2000.0 - (1000.0 - 3600 + 7)));
}

TEST(Clock, SystemMonotonicTimeNeverGoesBack) {
    double last = monotonic_seconds();
    for (int i = 0; i < 1000; ++i) {
        const double now = monotonic_seconds();
        ASSERT_GE(now, last);
        last = now;
    }
}

// The system clock waits on a descriptor in poll(2): it answers at once for
// input that is there and for a peer that hung up, and a wait of nothing
// does not wait.
TEST(Clock, SystemClockWaitsOnADescriptorUntilItHasInput) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_FALSE(system_clock().wait_readable(fds[0], 0, 0.01));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_TRUE(system_clock().wait_readable(fds[0], 300, 0.01));
    char byte;
    ASSERT_EQ(read(fds[0], &byte, 1), 1);
    close(fds[1]);
    EXPECT_TRUE(system_clock().wait_readable(fds[0], 300, 0.01));
    close(fds[0]);
}

// A clock that cannot wait on a descriptor (a test's) looks once, then
// sleeps one slice on its own time.
TEST(FakeClock, WaitsOnADescriptorByLookingAndSleepingASlice) {
    FAKE_CLOCK_SCOPE fake;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_FALSE(kavro_wait_readable(fds[0], 5, 0.01));
    EXPECT_EQ(fake.clock.sleeps(), std::vector<double>{0.01});
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_TRUE(kavro_wait_readable(fds[0], 5, 0.01));
    EXPECT_EQ(fake.clock.sleeps().size(), 1u);
    close(fds[0]);
    close(fds[1]);
}
