/*
 * Checks the checksum against known values and the answer against a complete expected text, so a
 * change in wording, order or number format fails.
 */
#include "testbed/guest/agent/answer.h"

#include <gtest/gtest.h>

namespace {

TEST(AgentAnswer, Crc32MatchesTheStandardCheckValues) {
    EXPECT_EQ(0x00000000u, crc32_of(""));
    EXPECT_EQ(0xCBF43926u, crc32_of("123456789"));
    EXPECT_EQ(0x414FA339u, crc32_of("The quick brown fox jumps over the lazy dog"));
}

TEST(AgentAnswer, ListsTheUserDataWorkAndAnswerLines) {
    AGENT_PLAN plan;
    plan.answer_lines = {"first", "second"};
    // The work result 255 must appear as ff padded to 16 digits, and 2.5 seconds as 2.50.
    EXPECT_EQ(
        "guest-agent done\n"
        "user-data-bytes 9\n"
        "user-data-crc32 cbf43926\n"
        "work-seconds 2.50\n"
        "work-result 00000000000000ff\n"
        "first\nsecond\n",
        answer_text(plan, "123456789", 2.5, 255));
}

}  // namespace
