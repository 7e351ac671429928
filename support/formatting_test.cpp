/*
 * Checks each formatter against exact expected texts, mostly through tables of inputs and results.
 * Small buffers are used to show that text is cut and still terminated. The time tests rely on a
 * UTC_ZONE object declared before the first conversion, since the functions format local time.
 */
#include "support/formatting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/testing/utc_zone.h"

namespace {

TEST(Formatting, HmsHundredths) {
    char buf[32];
    EXPECT_EQ(format_hms_hundredths(3725.5, buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "1h02m05s50");
    format_hms_hundredths(0, buf, sizeof buf);
    EXPECT_STREQ(buf, "0h00m00s00");
    format_hms_hundredths(-5, buf, sizeof buf);
    EXPECT_STREQ(buf, "0h00m00s00");
    // Four bytes hold three characters and the terminator, so "1h02m05s50" is cut to "1h0".
    char small[4];
    format_hms_hundredths(3725.5, small, sizeof small);
    EXPECT_STREQ(small, "1h0");
}

TEST(Formatting, Timestamps) {
    // 1700000000 is 22:13:20 on 14 November 2023 in UTC; in another zone the expected texts would
    // not match.
    UTC_ZONE utc;
    char buf[32];
    EXPECT_EQ(format_compact_timestamp(1700000000.9, buf, sizeof buf), 14);
    EXPECT_STREQ(buf, "20231114221320");
    EXPECT_STREQ(format_local_time(0), "---");
    EXPECT_STREQ(format_local_time(1700000000.9), "14-Nov-2023 22:13:20");
    EXPECT_STREQ(format_local_time_precise(1700000000.25), "2023-11-14 22:13:20.2500");
    // A fraction that rounds to a whole second moves to the next second.
    EXPECT_STREQ(format_local_time_precise(1700000000.99999999), "2023-11-14 22:13:21.0000");
}

TEST(Formatting, DurationWords) {
    struct CASE {
        double days;
        int precision;
        const char* text;
    } cases[] = {
        {1.5, -1, "1 days 12 hr "},
        {1.0, -1, ""},                         // whole parts need more than 1
        {800.0, 2, "2 yr 69 days 0.00 hr "},
        {1.5, 3, "1.50 days "},
        {0.5, 3, "0.50 day "},
        {365.25, 4, "1.000 yr "},
        {2.0 + 3.0 / 24 + 5.0 / 1440, 1, "2 days 3 hr 5.00 min "},
        {2.0 / 1440 + 7.5 / 86400, 0, "2 min 7.50 sec "},
        {3.0 / 86400, -1, "3 sec "},
        {10.0, 5, ""},
    };
    // The rows cover every precision from -1 to 5. In the 800-day row, 19200 hours are a multiple
    // of 24, hence "0.00 hr" beside 69 days.
    for (const CASE& c : cases) {
        char buf[128];
        EXPECT_EQ(format_duration_words(c.days, c.precision, buf, sizeof buf), 0) << c.days;
        EXPECT_STREQ(buf, c.text) << c.days << " " << c.precision;
    }
    char buf[16];
    EXPECT_EQ(format_duration_words(-1, 0, buf, sizeof buf), -116);
    EXPECT_EQ(format_duration_words(1, 0, nullptr, 16), -116);
    // The year count alone is far beyond an int, so this also runs the clamping of whole parts.
    EXPECT_EQ(format_duration_words(1e300, -1, buf, sizeof buf), 0);  // stays within buf
}

TEST(Formatting, ByteCounts) {
    struct CASE {
        double bytes;
        double total;
        const char* text;
    } cases[] = {
        {512, 2048, "0.50/2.00 KB"},
        {3000, 0, "2.93 KB"},
        {100, 500, "100/500 bytes"},
        {100, 0, "100 bytes"},
        {1048576, 0, "1.00 MB"},
        {1073741824.0 * 3, 0, "3.00 GB"},
        {1099511627776.0, 1099511627776.0 * 2, "1.00/2.00 TB"},
        {5, 1073741824.0, "0.00/1.00 GB"},
    };
    for (const CASE& c : cases) {
        char buf[64];
        format_byte_counts(c.bytes, c.total, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.bytes << " " << c.total;
    }
    // Five bytes leave room for "2.93" and the terminator; the unit is lost.
    char small[5];
    format_byte_counts(3000, 0, small, sizeof small);
    EXPECT_STREQ(small, "2.93");
}

TEST(Formatting, DurationDhms) {
    EXPECT_EQ(format_duration_dhms(59.9), "00:00:59");
    EXPECT_EQ(format_duration_dhms(90), "00:01:30");
    EXPECT_EQ(format_duration_dhms(3661), "01:01:01");
    // 86399 is the last second before the day count appears.
    EXPECT_EQ(format_duration_dhms(86399), "23:59:59");
    EXPECT_EQ(format_duration_dhms(90061), "1 days 01:01:01");
    EXPECT_EQ(format_duration_dhms(-3), "00:00:00");
}

}  // namespace
