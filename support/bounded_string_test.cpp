/*
 * Pins down the edge cases of the text helpers: cuts, size 0, missing terminators, blank texts and
 * bytes above 0x7F.
 */
#include "support/bounded_string.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

TEST(BoundedString, CopyAndAppend) {
    char buf[8];
    memset(buf, 'z', sizeof buf);
    // The size passed is smaller than the real buffer, so a write beyond it would show up as a
    // changed 'z'.
    EXPECT_EQ(copy_bounded(buf, "abcdef", 4), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'z');  // nothing written past size
    EXPECT_EQ(copy_bounded(buf, "ab", sizeof buf), 2u);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(copy_bounded(buf, "xyz", 0), 3u);
    EXPECT_STREQ(buf, "ab");

    EXPECT_EQ(append_bounded(buf, "xyz", 4), 5u);
    EXPECT_STREQ(buf, "abx");
    // Nothing fits, but the result still counts the wanted character: 3 + 1 = 4, which equals size
    // and so reports the cut.
    EXPECT_EQ(append_bounded(buf, "q", 4), 4u);  // already full
    EXPECT_STREQ(buf, "abx");
    // With size 0 the text in dst is not measured, so only the length of src, 1, comes back.
    EXPECT_EQ(append_bounded(buf, "q", 0), 1u);
    EXPECT_STREQ(buf, "abx");

    // A dst with no terminator within size is full: nothing read or written past it.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    // The unterminated array counts as 4 characters, its full size, so the result is 4 + 1 = 5.
    EXPECT_EQ(append_bounded(unterminated, "e", sizeof unterminated), 5u);
    EXPECT_EQ(memcmp(unterminated, "abcd", 4), 0);
}

TEST(BoundedString, TrimWhitespace) {
    struct CASE {
        const char* in;
        const char* out;
    } cases[] = {
        {" \ta b \n", "a b"},
        {"\xa0x\xa0", "\xa0x\xa0"},  // bytes 0x80-0xFF are text
        {"   ", ""},
        {"", ""},
        {"x", "x"},
        {"\r\n\v\fx y\f", "x y"},
    };
    // Each case runs through both overloads, which must agree.
    for (const CASE& c : cases) {
        char text[32];
        strcpy(text, c.in);
        trim_whitespace(text);
        EXPECT_STREQ(text, c.out) << c.in;
        std::string s = c.in;
        trim_whitespace(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(BoundedString, SpacesAndFiniteNumbers) {
    EXPECT_TRUE(is_ascii_space(' '));
    EXPECT_TRUE(is_ascii_space('\n'));
    EXPECT_FALSE(is_ascii_space(-1));
    EXPECT_FALSE(is_ascii_space(0xa0));
    // As a signed char this byte is negative, the form it takes when plain char is signed.
    EXPECT_FALSE(is_ascii_space(static_cast<signed char>(0x85)));
    EXPECT_TRUE(is_finite_number(1.5));
    EXPECT_FALSE(is_finite_number(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite_number(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite_number(std::nan("")));
}

}  // namespace
