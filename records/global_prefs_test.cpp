/*
 * Pins down how preferences are read, limited, marked in the mask and written again, and how hour
 * spans decide on suspension. Most parser tests wrap a fragment in the outer element, parse it
 * into a GLOBAL_PREFS and then compare both the fields and the mask, since a rejected value can
 * leave the same field value as an accepted one. Writer tests compare exact text, including number
 * formats and element order. Tests that depend on the time of day or the zone fix these
 * themselves, and the zone is put back at the end.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "records/global_prefs.h"
#include "records/record_test_io.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"
#include "support/testing/stderr_capture.h"

namespace {

// What one parse reports besides the preferences themselves. The mask starts empty through its own
// constructor.
struct PARSED {
    int retval;
    bool venue_found;
    GLOBAL_PREFS_MASK mask;
};

// Wraps the body in the outer element and parses it into p, which keeps its contents for the
// caller to inspect or to parse into again. An empty venue means that none is chosen.
PARSED parse_prefs(GLOBAL_PREFS& p, const std::string& body, const char* venue = "") {
    PARSED r;
    r.venue_found = false;
    // The lambda fills venue_found and mask of r by reference while parse_text runs; its result is
    // stored last.
    r.retval = parse_text("<global_preferences>\n" + body + "</global_preferences>\n",
                          [&](XML_READER& xp) { return p.parse(xp, venue, r.venue_found, r.mask); });
    return r;
}

// Separates the constructor's defaults from the state after reading an empty element. The two
// differ in the flags stated by presence: run_if_user_active goes from true to false and
// network_wifi_only from false to true, although the document names neither.
TEST(GlobalPrefsTest, DefaultsAndTheFlagsADocumentStatesByPresence) {
    GLOBAL_PREFS p;
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_DOUBLE_EQ(0.1, p.disk_min_free_gb);
    EXPECT_DOUBLE_EQ(0.75, p.vm_max_used_frac);

    PARSED r = parse_prefs(p, "");
    ASSERT_EQ(0, r.retval);
    EXPECT_FALSE(p.run_if_user_active);
    EXPECT_FALSE(p.confirm_before_connecting);
    EXPECT_TRUE(p.network_wifi_only);
    // Numeric preferences are not touched by the presence rule and keep their defaults.
    EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
    // Values that come from defaults or from the presence rule do not count as supplied.
    EXPECT_FALSE(r.mask.any_set());
}

// Reads one element per row and checks the field it lands in as well as the complete mask. A new
// preference needs a row here, with a value that differs from what an empty document would leave
// behind, or the row proves nothing. That is why network_wifi_only is tested with 0 while the
// other presence flags use 1.
TEST(GlobalPrefsTest, EveryPreferenceIsReadIntoItsFieldAndMarked) {
    using GET = double (*)(const GLOBAL_PREFS&);
    // The getter turns bool and int fields into double, so that one comparison serves the whole
    // table. Percentages kept as fractions expect the divided value: 60 for vm_max_used_pct gives
    // 0.6.
    struct CASE {
        const char* tag;
        const char* value;
        GET get;
        double expected;
        // A row with nullptr expects a completely empty mask after the read.
        bool GLOBAL_PREFS_MASK::*marks;  // nullptr: not tracked by the mask
    } cases[] = {
        {"battery_charge_min_pct", "55", [](const GLOBAL_PREFS& p) { return p.battery_charge_min_pct; }, 55, &GLOBAL_PREFS_MASK::battery_charge_min_pct},
        {"battery_max_temperature", "41", [](const GLOBAL_PREFS& p) { return p.battery_max_temperature; }, 41, &GLOBAL_PREFS_MASK::battery_max_temperature},
        {"idle_time_to_run", "7", [](const GLOBAL_PREFS& p) { return p.idle_time_to_run; }, 7, &GLOBAL_PREFS_MASK::idle_time_to_run},
        {"suspend_if_no_recent_input", "9", [](const GLOBAL_PREFS& p) { return p.suspend_if_no_recent_input; }, 9, &GLOBAL_PREFS_MASK::suspend_if_no_recent_input},
        {"suspend_cpu_usage", "33", [](const GLOBAL_PREFS& p) { return p.suspend_cpu_usage; }, 33, &GLOBAL_PREFS_MASK::suspend_cpu_usage},
        {"start_hour", "6", [](const GLOBAL_PREFS& p) { return p.cpu_hours.default_span.start_hour; }, 6, &GLOBAL_PREFS_MASK::start_hour},
        {"end_hour", "22", [](const GLOBAL_PREFS& p) { return p.cpu_hours.default_span.end_hour; }, 22, &GLOBAL_PREFS_MASK::end_hour},
        {"net_start_hour", "1", [](const GLOBAL_PREFS& p) { return p.net_hours.default_span.start_hour; }, 1, &GLOBAL_PREFS_MASK::net_start_hour},
        {"net_end_hour", "5", [](const GLOBAL_PREFS& p) { return p.net_hours.default_span.end_hour; }, 5, &GLOBAL_PREFS_MASK::net_end_hour},
        {"disk_max_used_gb", "12", [](const GLOBAL_PREFS& p) { return p.disk_max_used_gb; }, 12, &GLOBAL_PREFS_MASK::disk_max_used_gb},
        {"disk_max_used_pct", "70", [](const GLOBAL_PREFS& p) { return p.disk_max_used_pct; }, 70, &GLOBAL_PREFS_MASK::disk_max_used_pct},
        {"disk_min_free_gb", "2", [](const GLOBAL_PREFS& p) { return p.disk_min_free_gb; }, 2, &GLOBAL_PREFS_MASK::disk_min_free_gb},
        {"run_on_batteries", "1", [](const GLOBAL_PREFS& p) { return double(p.run_on_batteries); }, 1, &GLOBAL_PREFS_MASK::run_on_batteries},
        {"run_if_user_active", "1", [](const GLOBAL_PREFS& p) { return double(p.run_if_user_active); }, 1, &GLOBAL_PREFS_MASK::run_if_user_active},
        {"run_gpu_if_user_active", "1", [](const GLOBAL_PREFS& p) { return double(p.run_gpu_if_user_active); }, 1, &GLOBAL_PREFS_MASK::run_gpu_if_user_active},
        {"leave_apps_in_memory", "1", [](const GLOBAL_PREFS& p) { return double(p.leave_apps_in_memory); }, 1, &GLOBAL_PREFS_MASK::leave_apps_in_memory},
        {"confirm_before_connecting", "1", [](const GLOBAL_PREFS& p) { return double(p.confirm_before_connecting); }, 1, &GLOBAL_PREFS_MASK::confirm_before_connecting},
        {"hangup_if_dialed", "1", [](const GLOBAL_PREFS& p) { return double(p.hangup_if_dialed); }, 1, &GLOBAL_PREFS_MASK::hangup_if_dialed},
        {"dont_verify_images", "1", [](const GLOBAL_PREFS& p) { return double(p.dont_verify_images); }, 1, &GLOBAL_PREFS_MASK::dont_verify_images},
        {"work_buf_min_days", "0.3", [](const GLOBAL_PREFS& p) { return p.work_buf_min_days; }, 0.3, &GLOBAL_PREFS_MASK::work_buf_min_days},
        {"work_buf_additional_days", "1.5", [](const GLOBAL_PREFS& p) { return p.work_buf_additional_days; }, 1.5, &GLOBAL_PREFS_MASK::work_buf_additional_days},
        {"disk_interval", "30", [](const GLOBAL_PREFS& p) { return p.disk_interval; }, 30, &GLOBAL_PREFS_MASK::disk_interval},
        {"max_bytes_sec_up", "1000", [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; }, 1000, &GLOBAL_PREFS_MASK::max_bytes_sec_up},
        {"max_bytes_sec_down", "2000", [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_down; }, 2000, &GLOBAL_PREFS_MASK::max_bytes_sec_down},
        {"max_ncpus_pct", "50", [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; }, 50, &GLOBAL_PREFS_MASK::max_ncpus_pct},
        {"max_cpus", "3", [](const GLOBAL_PREFS& p) { return double(p.max_cpus); }, 3, &GLOBAL_PREFS_MASK::max_cpus},
        {"cpu_scheduling_period_minutes", "20", [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; }, 20, &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes},
        {"vm_max_used_pct", "60", [](const GLOBAL_PREFS& p) { return p.vm_max_used_frac; }, 0.6, &GLOBAL_PREFS_MASK::vm_max_used_pct},
        {"ram_max_used_busy_pct", "40", [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_frac; }, 0.4, &GLOBAL_PREFS_MASK::ram_max_used_busy_pct},
        {"ram_max_used_idle_pct", "80", [](const GLOBAL_PREFS& p) { return p.ram_max_used_idle_frac; }, 0.8, &GLOBAL_PREFS_MASK::ram_max_used_idle_pct},
        {"cpu_usage_limit", "75", [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; }, 75, &GLOBAL_PREFS_MASK::cpu_usage_limit},
        {"daily_xfer_limit_mb", "500", [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; }, 500, &GLOBAL_PREFS_MASK::daily_xfer_limit_mb},
        {"daily_xfer_period_days", "4", [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); }, 4, &GLOBAL_PREFS_MASK::daily_xfer_period_days},
        {"network_wifi_only", "0", [](const GLOBAL_PREFS& p) { return double(p.network_wifi_only); }, 0, nullptr},
        {"host_specific", "1", [](const GLOBAL_PREFS& p) { return double(p.host_specific); }, 1, nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.tag);
        // A new object for each row keeps an earlier row's value from satisfying a later one.
        GLOBAL_PREFS p;
        PARSED r = parse_prefs(p, std::string("<") + c.tag + ">" + c.value + "</" + c.tag + ">\n");
        ASSERT_EQ(0, r.retval);
        EXPECT_DOUBLE_EQ(c.expected, c.get(p));
        GLOBAL_PREFS_MASK expected_mask;
        if (c.marks) expected_mask.*(c.marks) = true;
        // Comparing all 34 flags also catches a parser that marks a neighbouring preference in
        // addition to, or instead of, the right one.
        for (int i = 0; i < GLOBAL_PREFS_MASK_SIZE; ++i) EXPECT_EQ(expected_mask.flag(i), r.mask.flag(i)) << i;
    }
}

// A rejected limit must look as if the element had been absent: the field keeps its default and no
// flag is set. For cpu_usage_limit both 0 and 101 are rejected; for the two daily transfer
// settings a negative number is.
TEST(GlobalPrefsTest, OutOfRangeLimitsAreIgnoredAndLeaveTheMaskClear) {
    for (const char* element : {"<cpu_usage_limit>0</cpu_usage_limit>", "<cpu_usage_limit>101</cpu_usage_limit>",
                                "<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>",
                                "<daily_xfer_period_days>-2</daily_xfer_period_days>"}) {
        SCOPED_TRACE(element);
        GLOBAL_PREFS p;
        PARSED r = parse_prefs(p, std::string(element) + "\n");
        ASSERT_EQ(0, r.retval);
        // These three are the defaults, checked after each element whichever of them it names.
        EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
        EXPECT_DOUBLE_EQ(0, p.daily_xfer_limit_mb);
        EXPECT_EQ(0, p.daily_xfer_period_days);
        EXPECT_FALSE(r.mask.any_set());
    }
}

// Distinguishes values that are corrected and marked from values that are dropped. A max_ncpus_pct
// of 150 becomes 100 and counts as supplied, whereas a cpu_usage_limit of 120 is dropped and the
// field shows 100 only because that is the default. Zero is special in some rows: a scheduling
// period of 0 becomes 60 minutes and a memory percentage of 0 becomes the full fraction 1.0, but a
// daily limit of 0 is accepted as it stands.
TEST(GlobalPrefsTest, ValuesAreClampedAsRead) {
    struct CASE {
        const char* element;
        double GLOBAL_PREFS::*field;
        double expected;
        // Tells a corrected or accepted value from a dropped one where the field alone cannot.
        bool marked;
    } cases[] = {
        {"<max_ncpus_pct>150</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 100, true},
        {"<max_ncpus_pct>-5</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 0, true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", &GLOBAL_PREFS::ram_max_used_busy_frac, 1.0, true},
        {"<ram_max_used_busy_pct>50</ram_max_used_busy_pct>", &GLOBAL_PREFS::ram_max_used_busy_frac, 0.5, true},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", &GLOBAL_PREFS::ram_max_used_idle_frac, 1.0, true},
        {"<vm_max_used_pct>80</vm_max_used_pct>", &GLOBAL_PREFS::vm_max_used_frac, 0.8, true},
        {"<work_buf_min_days>-1</work_buf_min_days>", &GLOBAL_PREFS::work_buf_min_days, 0, true},
        {"<max_bytes_sec_up>-10</max_bytes_sec_up>", &GLOBAL_PREFS::max_bytes_sec_up, 0, true},
        {"<cpu_usage_limit>0</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100, false},
        {"<cpu_usage_limit>120</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100, false},
        {"<cpu_usage_limit>40</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 40, true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 0, false},
        {"<daily_xfer_limit_mb>0</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 0, true},
        {"<battery_max_temperature>-3</battery_max_temperature>", &GLOBAL_PREFS::battery_max_temperature, -3, true},
    };
    for (const CASE& k : cases) {
        GLOBAL_PREFS p;
        PARSED r = parse_prefs(p, k.element);
        ASSERT_EQ(0, r.retval) << k.element;
        EXPECT_DOUBLE_EQ(k.expected, p.*k.field) << k.element;
        // One element is read per row, so asking for any flag is enough here; which flag belongs
        // to which tag is checked by the table test above.
        EXPECT_EQ(k.marked, r.mask.any_set()) << k.element;
    }

    // The integer fields do not fit the double member pointer of the table and are checked
    // separately.
    GLOBAL_PREFS p;
    // Both negative numbers leave 0 in their fields, but by different routes: max_cpus is raised
    // to 0 and marked, the period is dropped and stays unmarked. Since both come from one
    // document, the flags are checked by name.
    PARSED r = parse_prefs(p, "<max_cpus>-2</max_cpus><daily_xfer_period_days>-1</daily_xfer_period_days>");
    EXPECT_EQ(0, p.max_cpus);
    EXPECT_TRUE(r.mask.max_cpus);
    EXPECT_FALSE(r.mask.daily_xfer_period_days);
}

// An override must change nothing but what it names. The starting state is chosen so that each
// kind of unwanted reset would show.
TEST(GlobalPrefsTest, OverrideBuildsOnTheCurrentValues) {
    GLOBAL_PREFS p;
    // Differs from the default of 100, so a return to the defaults would be noticed.
    p.cpu_usage_limit = 40;
    GLOBAL_PREFS_MASK mask;
    // Mask and found start with the opposite of the expected result, which shows that the call
    // itself resets them and does not merely add to them.
    mask.set_all();
    bool found = true;
    ASSERT_EQ(0, parse_text("<global_preferences><max_cpus>2</max_cpus></global_preferences>",
                            [&](XML_READER& xp) { return p.parse_override(xp, "", found, mask); }));
    EXPECT_DOUBLE_EQ(40, p.cpu_usage_limit);
    EXPECT_TRUE(p.run_if_user_active);   // no presence flags reset
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_EQ(2, p.max_cpus);
    EXPECT_FALSE(found);
    EXPECT_TRUE(mask.max_cpus);
    EXPECT_FALSE(mask.cpu_usage_limit);   // the mask starts empty
}

// A modification time later than the current clock is replaced by the clock's time; an earlier one
// is kept.
TEST(GlobalPrefsTest, FutureModificationTimeBecomesNow) {
    // Has to stay in scope for both parses, because the limit is taken from the clock while
    // reading.
    FAKE_CLOCK_SCOPE fake(1700000000.0);
    GLOBAL_PREFS p;
    ASSERT_EQ(0, parse_prefs(p, "<mod_time>1800000000</mod_time>").retval);
    EXPECT_DOUBLE_EQ(1700000000.0, p.mod_time);
    // Parsing into the same object again shows that the earlier, limited time does not persist.
    ASSERT_EQ(0, parse_prefs(p, "<mod_time>1600000000</mod_time>").retval);
    EXPECT_DOUBLE_EQ(1600000000.0, p.mod_time);
}

// General values, two venues and one more general value after them. The position matters: "work"
// comes before "home", so choosing "home" requires skipping a venue first, and the trailing
// disk_interval shows whether reading went on past the chosen one.
const char VENUES[] =
    "<cpu_usage_limit>50</cpu_usage_limit>\n"
    "<idle_time_to_run>9</idle_time_to_run>\n"
    "<venue name=\"work\">\n<cpu_usage_limit>10</cpu_usage_limit>\n</venue>\n"
    "<venue name=\"home\">\n<cpu_usage_limit>70</cpu_usage_limit>\n<run_on_batteries>1</run_on_batteries>\n</venue>\n"
    "<disk_interval>5</disk_interval>\n";

// A matching venue does not add to the general values but starts over from the defaults, and
// reading stops at its end. With no venue chosen, the venue elements are skipped and the general
// values on both sides of them apply.
TEST(GlobalPrefsTest, ChosenVenueReplacesWhatCameBeforeAndEndsTheRead) {
    GLOBAL_PREFS p;
    PARSED r = parse_prefs(p, VENUES, "home");
    ASSERT_EQ(0, r.retval);
    EXPECT_TRUE(r.venue_found);
    // Neither the general 50 nor the 10 of the skipped "work" venue survives.
    EXPECT_DOUBLE_EQ(70, p.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(3, p.idle_time_to_run);   // back to the default
    EXPECT_DOUBLE_EQ(60, p.disk_interval);     // after the venue: not read
    EXPECT_TRUE(p.run_on_batteries);
    EXPECT_TRUE(r.mask.cpu_usage_limit);
    // The mask starts over together with the values, so the 9 read before the venue is no longer
    // marked either.
    EXPECT_FALSE(r.mask.idle_time_to_run);

    GLOBAL_PREFS q;
    // Replaces the whole result, mask included, so nothing from the "home" read carries over.
    r = parse_prefs(q, VENUES, "");
    ASSERT_EQ(0, r.retval);
    EXPECT_FALSE(r.venue_found);
    EXPECT_DOUBLE_EQ(50, q.cpu_usage_limit);   // both venues passed over
    EXPECT_DOUBLE_EQ(9, q.idle_time_to_run);
    EXPECT_DOUBLE_EQ(5, q.disk_interval);
}

// Covers three weekday elements: one with an invalid day, one with only a network start hour, and
// one with an unknown tag inside. None of them may stop the surrounding parse.
TEST(GlobalPrefsTest, DayPreferences) {
    // Must come before the parse, since the message about the unknown tag is written during it.
    capture_stderr();
    GLOBAL_PREFS p;
    PARSED r = parse_prefs(p,
                           "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour></day_prefs>\n"
                           "<day_prefs><day_of_week>2</day_of_week><net_start_hour>4</net_start_hour></day_prefs>\n"
                           "<day_prefs><day_of_week>3</day_of_week><start_hour>8</start_hour>"
                           "<end_hour>17.5</end_hour><color>red</color></day_prefs>\n"
                           "<work_buf_min_days>2</work_buf_min_days>\n");
    std::string err = captured_stderr();
    ASSERT_EQ(0, r.retval);
    // Compares the entire captured text, so the refused weekday 7 must not add a message of its
    // own.
    EXPECT_EQ("Unrecognized XML tag '<color>' in GLOBAL_PREFS::parse_day; skipping\n", err);
    // Day 2 supplied network hours only and therefore must not appear among the computing hours.
    for (int d = 0; d < 7; d++) EXPECT_EQ(d == 3, p.cpu_hours.week_days[d].present) << d;
    EXPECT_TRUE(p.net_hours.week_days[2].present);
    EXPECT_DOUBLE_EQ(4, p.net_hours.week_days[2].start_hour);
    // An hour that the element leaves out is 0 in the stored span, here giving 4 to 0.
    EXPECT_DOUBLE_EQ(0, p.net_hours.week_days[2].end_hour);
    EXPECT_DOUBLE_EQ(17.5, p.cpu_hours.week_days[3].end_hour);
    EXPECT_DOUBLE_EQ(2, p.work_buf_min_days);   // reading went on

    // The writer puts the days in weekday order with two decimals for the hours. For each day it
    // emits only the pair that is present, but then both halves of it, so day 2 gets a
    // net_end_hour of 0.00 that the input did not contain. The closing tag in the expected text
    // shows that nothing follows day 3.
    std::string out = write_text([&](MIO_STREAM& s) { p.write(s); });
    EXPECT_NE(std::string::npos,
              out.find("   <day_prefs>\n      <day_of_week>2</day_of_week>\n"
                       "      <net_start_hour>4.00</net_start_hour>\n      <net_end_hour>0.00</net_end_hour>\n"
                       "   </day_prefs>\n   <day_prefs>\n      <day_of_week>3</day_of_week>\n"
                       "      <start_hour>8.00</start_hour>\n      <end_hour>17.50</end_hour>\n"
                       "   </day_prefs>\n</global_preferences>\n"));
}

// Writes, reads and writes again, then compares the two texts. This works without comparing fields
// one by one, but a field that the writer leaves out would not be noticed. The input mixes an
// empty element, a fractional time, a span across midnight and a day with both kinds of hours.
TEST(GlobalPrefsTest, WriterOutputReadsBackToTheSameText) {
    GLOBAL_PREFS p;
    ASSERT_EQ(0, parse_prefs(p,
                             "<source_project>http://p.example/</source_project><mod_time>1600000000.5</mod_time>"
                             "<run_on_batteries/><start_hour>22</start_hour><end_hour>6</end_hour>"
                             "<max_cpus>3</max_cpus><vm_max_used_pct>80</vm_max_used_pct>"
                             "<day_prefs><day_of_week>0</day_of_week><start_hour>1</start_hour>"
                             "<end_hour>2</end_hour><net_start_hour>3</net_start_hour>"
                             "<net_end_hour>4</net_end_hour></day_prefs>")
                     .retval);
    std::string first = write_text([&](MIO_STREAM& s) { p.write(s); });
    // The percentage was stored as the fraction 0.8 and is multiplied back when written.
    EXPECT_NE(std::string::npos, first.find("   <vm_max_used_pct>80.000000</vm_max_used_pct>\n"));
    // The input does not mention network_wifi_only; the presence rule made it true, and the writer
    // states it explicitly so that it can be read back.
    EXPECT_NE(std::string::npos, first.find("   <network_wifi_only>1</network_wifi_only>\n"
                                            "   <max_cpus>3</max_cpus>\n"));
    GLOBAL_PREFS again;
    GLOBAL_PREFS_MASK mask;
    bool found;
    // This object starts from the defaults, so whatever differs from them in the second text must
    // have come from the first.
    ASSERT_EQ(0, parse_text(first, [&](XML_READER& xp) { return again.parse(xp, "", found, mask); }));
    EXPECT_EQ(first, write_text([&](MIO_STREAM& s) { again.write(s); }));
}

// The mask produced by a parse decides what the subset writer emits.
TEST(GlobalPrefsTest, SubsetWritesOnlyMarkedPreferences) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK empty;
    // An empty mask suppresses even the enclosing element, leaving no text at all.
    EXPECT_EQ("", write_text([&](MIO_STREAM& s) { p.write_subset(s, empty); }));

    // Includes network_wifi_only, which the parser does not mark, so it must be missing from the
    // output although the document supplied it.
    PARSED r = parse_prefs(p,
                           "<network_wifi_only>0</network_wifi_only><cpu_usage_limit>40</cpu_usage_limit>"
                           "<run_if_user_active>1</run_if_user_active><ram_max_used_busy_pct>30</ram_max_used_busy_pct>"
                           "<day_prefs><day_of_week>1</day_of_week><start_hour>1</start_hour></day_prefs>");
    ASSERT_EQ(0, r.retval);
    // The elements appear in the writer's order, not the document's: cpu_usage_limit was read
    // second and is written third. The weekday element is emitted although the mask has no flag
    // for weekdays, with the absent end hour as 0.00.
    EXPECT_EQ(
        "<global_preferences>\n"
        "   <run_if_user_active>1</run_if_user_active>\n"
        "   <ram_max_used_busy_pct>30.000000</ram_max_used_busy_pct>\n"
        "   <cpu_usage_limit>40.000000</cpu_usage_limit>\n"
        "   <day_prefs>\n      <day_of_week>1</day_of_week>\n"
        "      <start_hour>1.00</start_hour>\n      <end_hour>0.00</end_hour>\n   </day_prefs>\n"
        "</global_preferences>\n",
        write_text([&](MIO_STREAM& s) { p.write_subset(s, r.mask); }));
}

// Input that ends before the closing tag is an error, but what was read up to there stays in the
// object. A caller cannot count on its old preferences after a failed parse.
TEST(GlobalPrefsTest, TruncatedElementFails) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool found;
    EXPECT_EQ(-112, parse_text("<global_preferences><cpu_usage_limit>40</cpu_usage_limit>",
                               [&](XML_READER& xp) { return p.parse(xp, "", found, mask); }));
    EXPECT_DOUBLE_EQ(40, p.cpu_usage_limit);
}

// The same path as parsing from text, but starting from a file name, with the venue passed through
// and -108 for a file that cannot be opened.
TEST(GlobalPrefsTest, ParseFileOpensReadsAndReportsAMissingFile) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("prefs.xml", "<global_preferences><venue name=\"home\"><max_cpus>2</max_cpus>"
                                  "</venue></global_preferences>\n");
    GLOBAL_PREFS p;
    bool found = false;
    EXPECT_EQ(0, p.parse_file("prefs.xml", "home", found));
    EXPECT_TRUE(found);
    EXPECT_EQ(2, p.max_cpus);
    // What the failed call leaves in found is not checked here.
    EXPECT_EQ(-108, p.parse_file("missing.xml", "", found));
}

// Checks the indexes against the named fields: set_all has to leave out exactly index 29, and that
// index has to be suspend_cpu_usage.
TEST(GlobalPrefsMaskTest, SetAllAndSimpleSet) {
    GLOBAL_PREFS_MASK m;
    EXPECT_FALSE(m.any_set());
    m.set_all();
    for (int i = 0; i < GLOBAL_PREFS_MASK_SIZE; i++) EXPECT_EQ(i != 29, m.flag(i)) << i;
    EXPECT_FALSE(m.suspend_cpu_usage);

    // Repeats the list from the implementation, which is not visible outside its own source; a
    // change to one needs the same change to the other.
    const int simple[] = {4, 8, 12, 14, 20, 21, 25, 27, 28};
    for (int i = 0; i < GLOBAL_PREFS_MASK_SIZE; i++) {
        // Setting one flag at a time makes a wrong or missing index show up by its number.
        GLOBAL_PREFS_MASK one;
        one.flag(i) = true;
        bool expected = std::find(std::begin(simple), std::end(simple), i) != std::end(simple);
        EXPECT_EQ(expected, one.simple_set()) << i;
        // Each flag counts on its own, including 29, which set_all leaves out.
        EXPECT_TRUE(one.any_set());
    }
}

// Fixes the boundaries of an hour span. Equal hours and 0 to 24 mean no restriction, and 24 to 0
// means never. In a window from 8 to 17, both 8 and 17 still run while 7.9 and 17.1 are suspended.
// A window from 22 to 6 passes midnight, so 23 and 3 run and 12 is suspended; there the end hour 6
// itself is already suspended.
TEST(HourSpanTest, SuspendedAtAnHour) {
    struct CASE {
        double start, end, hour;
        bool suspended;
        // With the always and never kinds the hour plays no part in the answer; with a window it
        // decides.
        int kind;
    } cases[] = {
        {0, 0, 12, false, HOUR_SPAN_ALWAYS},    {5, 5, 1, false, HOUR_SPAN_ALWAYS},
        {0, 24, 3, false, HOUR_SPAN_ALWAYS},    {24, 0, 3, true, HOUR_SPAN_NEVER},
        {8, 17, 7.9, true, HOUR_SPAN_WINDOW},   {8, 17, 8, false, HOUR_SPAN_WINDOW},
        {8, 17, 17, false, HOUR_SPAN_WINDOW},   {8, 17, 17.1, true, HOUR_SPAN_WINDOW},
        {22, 6, 23, false, HOUR_SPAN_WINDOW},   {22, 6, 3, false, HOUR_SPAN_WINDOW},
        {22, 6, 12, true, HOUR_SPAN_WINDOW},    {22, 6, 6, true, HOUR_SPAN_WINDOW},
    };
    for (const CASE& k : cases) {
        HOUR_SPAN s;
        s.start_hour = k.start;
        s.end_hour = k.end;
        EXPECT_EQ(k.suspended, s.suspended_at(k.hour)) << k.start << "-" << k.end << " at " << k.hour;
        EXPECT_EQ(k.kind, s.span_kind()) << k.start << "-" << k.end;
    }
}

// Follows one fixed moment through changes of its weekday's span, so each change of the answer
// comes from the windows and not from the time.
TEST(HourWindowsTest, WeekdaySpanWinsOverTheDefault) {
    // Local-time arithmetic needs a fixed zone.
    const char* old_tz = getenv("TZ");
    // A copy is needed because setenv may invalidate the pointer that getenv returned.
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new zone before any local time is computed.
    tzset();

    // 2023-11-14 22:13:20 UTC, a Tuesday (weekday 2).
    const double tuesday_night = 1700000000.0;
    HOUR_WINDOWS w;
    w.reset();
    w.default_span.start_hour = 8;
    w.default_span.end_hour = 17;
    // No weekday span is set yet, so the default of 8 to 17 applies, and about 22.2 lies outside
    // it.
    EXPECT_TRUE(w.suspended_at(tuesday_night));
    // The span for Tuesday, 22 to 23, contains 22.2 and takes the place of the default, not merely
    // narrowing it.
    w.set_day(2, 22, 23);
    EXPECT_FALSE(w.suspended_at(tuesday_night));
    w.set_day(9, 0, 1);   // ignored
    // Removing the weekday's span brings the default back into force, and with it the suspension.
    w.clear_day(2);
    EXPECT_TRUE(w.suspended_at(tuesday_night));
    HOUR_SPAN never;
    never.present = true;
    never.start_hour = 24;
    // Copies a ready-made span onto Tuesday, including its present mark, which the next check
    // looks at.
    w.copy_to_day(2, never);
    EXPECT_TRUE(w.week_days[2].present);
    EXPECT_TRUE(w.suspended_at(tuesday_night));

    // The earlier checks do not abort the test when they fail, so the zone is restored in that
    // case as well. Here old_tz is only tested for null; the text comes from the copy.
    if (old_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // Without this second call, later tests in the same process could still compute local times in
    // UTC.
    tzset();
}

}  // namespace
