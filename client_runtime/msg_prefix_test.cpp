/*
 * Compares the prefix with one built separately for the same second, under a fake clock, for a
 * roomy buffer, a short one and an unreadable time.
 */
#include "client_runtime/msg_prefix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "support/testing/fake_clock.h"

namespace {

std::string expected_prefix(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char clock_text[16];
    strftime(clock_text, sizeof clock_text, "%H:%M:%S", &local);
    return std::string(clock_text) + " (" + std::to_string(getpid()) + "):";
}

TEST(MsgPrefix, LocalTimeAndProcessIdWithNoTrailingSpace) {
    // The cast to time_t drops the .75, so the expected text is built from 1700000000.
    FAKE_CLOCK_SCOPE fake(1700000000.75);
    char buffer[64];
    EXPECT_EQ(kavro_msg_prefix(buffer, sizeof buffer), buffer);
    const std::string prefix = buffer;
    EXPECT_EQ(prefix, expected_prefix(1700000000));
    // The clock text fills indexes 0 to 7, so the separating space is at 8.
    EXPECT_EQ(prefix[8], ' ');
    EXPECT_EQ(prefix.back(), ':');
    EXPECT_EQ(std::string(KAVRO_PREFIX().text), prefix);
}

TEST(MsgPrefix, CutToTheBuffer) {
    FAKE_CLOCK_SCOPE fake;
    char buffer[6];
    kavro_msg_prefix(buffer, sizeof buffer);
    // Six bytes hold five characters and the terminator, which leaves just hours, colon and
    // minutes.
    EXPECT_EQ(std::string(buffer), expected_prefix(1700000000).substr(0, 5));
}

TEST(MsgPrefix, UnreadableTimeIsNamed) {
    FAKE_CLOCK_SCOPE fake(-1);
    char buffer[64];
    kavro_msg_prefix(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "time() failed");
}

}  // namespace
