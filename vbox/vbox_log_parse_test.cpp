/*
 * Checks the log parser on literal text, without running VirtualBox. The tests go from reading and
 * ordering single time stamps, through cutting guest text out of a log, to echoing guest lines
 * over repeated polls. The polling test carries one `last` stamp from call to call, so the order
 * of its calls matters.
 */
#include "vbox/vbox_log_parse.h"

#include <gtest/gtest.h>

namespace {

TEST(LogTimestamp, ParsesAndOrdersFieldByField) {
    VBOX_TIMESTAMP t;
    ASSERT_TRUE(parse_log_timestamp("00:00:14.521032 VMMDev: Guest Log: x", t));
    EXPECT_EQ(t.hours, 0);
    EXPECT_EQ(t.minutes, 0);
    EXPECT_EQ(t.seconds, 14);
    EXPECT_EQ(t.fraction, 521032);
    // These fail at different points: no leading number, a missing decimal point, a dash for a
    // colon, text that ends early. The preset 7 shows that a failed read leaves the caller's stamp
    // alone, even when the hours were already scanned.
    for (const char* bad : {"", "VMMDev: Guest Log: x", "00:00:14 x", "00-00-14.5", "12:3"}) {
        VBOX_TIMESTAMP u;
        u.hours = 7;
        EXPECT_FALSE(parse_log_timestamp(bad, u)) << bad;
        EXPECT_EQ(u.hours, 7) << bad;
    }
    auto stamp = [](int h, int m, int s, int f) {
        VBOX_TIMESTAMP x;
        x.hours = h, x.minutes = m, x.seconds = s, x.fraction = f;
        return x;
    };
    EXPECT_TRUE(is_timestamp_newer(stamp(0, 0, 1, 0), stamp(0, 0, 0, 999999)));
    EXPECT_TRUE(is_timestamp_newer(stamp(1, 0, 0, 0), stamp(0, 59, 59, 999999)));
    // Equal stamps are not newer, which is what keeps a line from being echoed twice.
    EXPECT_FALSE(is_timestamp_newer(stamp(0, 0, 1, 5), stamp(0, 0, 1, 5)));
    EXPECT_FALSE(is_timestamp_newer(stamp(0, 1, 0, 0), stamp(1, 0, 0, 0)));
    EXPECT_TRUE(is_timestamp_newer(stamp(0, 0, 1, 6), stamp(0, 0, 1, 5)));
}

TEST(HostPartOfLog, EachLineCutWhereTheGuestsTextBegins) {
    struct Case {
        const char* log;
        const char* host;
    } cases[] = {
        {"", ""},
        {"00:00:01.000000 Power up failed (vrc=VERR_VMX_NO_VMX)\n", "00:00:01.000000 Power up failed (vrc=VERR_VMX_NO_VMX)\n"},
        {"00:00:14.5 VMMDev: Guest Log: 06:10:33.1 main VERR_NO_MEMORY\nnext\n", "00:00:14.5 VMMDev: \nnext\n"},
        {"a\nGuest Log: x Guest Log: y\nb", "a\n\nb"},
        {"unfinished VMMDev: Guest Log: VERR_SVM_IN_USE", "unfinished VMMDev: "},
        // A label further on cuts only its own line.
        {"host one\nhost two\n00:01 VMMDev: Guest Log: g\nhost three\n",
         "host one\nhost two\n00:01 VMMDev: \nhost three\n"},
        {"Guest Log:\nGuest Log", "\nGuest Log"},
    };
    // The first label in a line decides the cut, line feeds survive it, and "Guest Log" without
    // its colon is ordinary text.
    for (const Case& c : cases) EXPECT_EQ(host_part_of_log(c.log), c.host) << c.log;
}

TEST(GuestLines, EachEchoedOnceInOrder) {
    const std::string log =
        "00:00:14.521032 VMMDev: Guest Log: 06:10:33.089339 main     started\n"
        "00:00:14.521117 ASSERT_GUEST_LOGREL something else\n"
        "00:00:14.571359 VMMDev: Guest Log: 06:10:33.139651 main     Error: VERR_VERSION_MISMATCH\n"
        "00:00:14.571359 VMMDev: Guest Log: same stamp as the line before\n"
        "garbage Guest Log: without a time stamp\n"
        "00:00:15.000001 VMMDev: Guest Log: unfinished";
    VBOX_TIMESTAMP last;
    // Two of six lines come back: the second has no label, the fourth repeats stamp 14.571359, the
    // fifth has no readable stamp and the sixth no line feed.
    EXPECT_EQ(take_new_guest_lines(log, last),
              (std::vector<std::string>{"Guest Log: 06:10:33.089339 main     started",
                                        "Guest Log: 06:10:33.139651 main     Error: VERR_VERSION_MISMATCH"}));
    EXPECT_EQ(last.seconds, 14);
    EXPECT_EQ(last.fraction, 571359);
    // A second poll of the same text echoes nothing; the finished line then does.
    EXPECT_TRUE(take_new_guest_lines(log, last).empty());
    // The unfinished line never advanced `last` to 15.000001, so it still counts as newer once its
    // line feed arrives.
    EXPECT_EQ(take_new_guest_lines(log + "\n", last),
              (std::vector<std::string>{"Guest Log: unfinished"}));
    // Older hours are never echoed again, even with a larger fraction.
    EXPECT_TRUE(take_new_guest_lines("00:00:00.999999 VMMDev: Guest Log: old\n", last).empty());
}

}  // namespace
