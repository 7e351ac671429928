/*
 * Pins the clock and the time zone so that the prefix can be compared as exact text, then checks
 * how small sizes cut it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/testing/fake_clock.h"
#include "support/testing/utc_zone.h"
#include "machine/wrapper_prefix.h"

namespace {

TEST(WrapperPrefixTest, LocalTimeAndProcessId) {
    UTC_ZONE utc;
    FAKE_CLOCK_SCOPE fake(1700000000.75);
    char buf[256];
    char* result = vbox_msg_prefix(buf, sizeof(buf));
    EXPECT_EQ(buf, result);
    EXPECT_EQ("2023-11-14 22:13:20 (" + std::to_string(getpid()) + "):", std::string(buf));
}

TEST(WrapperPrefixTest, SmallBuffersAreCutAndTerminated) {
    UTC_ZONE utc;
    FAKE_CLOCK_SCOPE fake(1700000000.0);
    char buf[16];
    memset(buf, 'z', sizeof(buf));
    // Size 11 holds ten characters and the terminator, which is exactly the date; buf[11] lies
    // just past that and must keep its 'z'.
    vbox_msg_prefix(buf, 11);
    EXPECT_STREQ("2023-11-14", buf);
    EXPECT_EQ('z', buf[11]);

    char one = 'q';
    vbox_msg_prefix(&one, 1);
    EXPECT_EQ('\0', one);
    char untouched = 'q';
    vbox_msg_prefix(&untouched, 0);
    EXPECT_EQ('q', untouched);
}

}  // namespace
