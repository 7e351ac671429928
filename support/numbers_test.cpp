/*
 * Runs both number helpers over tables of ordinary, boundary and rejected inputs.
 */
#include "support/numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

TEST(ClampToInt, TruncatesTowardZeroAndStaysDefinedOutsideTheRange) {
    struct Case {
        double value;
        int expected;
    } cases[] = {
        {0, 0},          {2.9, 2},           {-2.9, -2},          {1e300, INT_MAX},       {-1e300, INT_MIN},
        {INFINITY, INT_MAX}, {-INFINITY, INT_MIN}, {NAN, 0},       {2147483647.0, INT_MAX}, {-2147483648.0, INT_MIN},
    };
    // The table holds both exact int limits, values far past them, the infinities and NaN; -2.9
    // giving -2 tells truncation from rounding down.
    for (const Case& c : cases) EXPECT_EQ(c.expected, clamp_to_int(c.value)) << c.value;
}

TEST(HasOnlyDigits, AcceptsDigitsAndTheEmptyTextOnly) {
    for (const char* text : {"", "0", "2048", "0123456789"}) EXPECT_TRUE(has_only_digits(text)) << text;
    // Blanks, signs, a point, an exponent, letters and non-ASCII bytes each spoil the text.
    for (const char* text : {" 1", "1 ", "-1", "+1", "1.5", "1e3", "12a", "1;x", "\xd9\xa3"})
        EXPECT_FALSE(has_only_digits(text)) << text;
}

}  // namespace
