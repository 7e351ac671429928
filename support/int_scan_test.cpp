#include "support/int_scan.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(ScanInt, ReadsWhatFitsAndRefusesTheRest) {
    struct CASE {
        const char* text;
        bool read;
        int value;        // when read
        const char* rest; // what follows p afterwards (the whole text when refused)
    } cases[] = {
        {"42", true, 42, ""},
        {"  \t-7:30", true, -7, ":30"},
        {"+5.", true, 5, "."},
        {"007x", true, 7, "x"},
        {"2147483647", true, INT_MAX, ""},
        {"-2147483648", true, INT_MIN, ""},
        {"2147483648", false, 0, nullptr},            // one past the top
        {"-2147483649", false, 0, nullptr},           // one past the bottom
        {"99999999999.0.0", false, 0, nullptr},
        {"18446744073709551617", false, 0, nullptr},  // past 64 bits too
        {"000000000000000000002147483647", true, INT_MAX, ""},   // leading zeros do not count
        {"", false, 0, nullptr},
        {"-", false, 0, nullptr},
        {"+ 1", false, 0, nullptr},
        {"x1", false, 0, nullptr},
    };
    for (const CASE& c : cases) {
        const char* p = c.text;
        int value = 12345;
        EXPECT_EQ(c.read, scan_int(p, value)) << c.text;
        if (c.read) {
            EXPECT_EQ(c.value, value) << c.text;
            EXPECT_EQ(std::string(c.rest), p) << c.text;
        } else {
            EXPECT_EQ(12345, value) << c.text;
            EXPECT_EQ(c.text, p) << c.text;
        }
    }
}

}  // namespace
