/*
 * Holds the user's computing preferences and reads them from XML. A full read starts from the
 * defaults with most flags switched off, then hands over to the override reader, which changes
 * only what the document names. Simple elements are matched against a table giving the conversion
 * rule, the target field and the mask flag to set; day entries and venues are handled by code of
 * their own. The mask tells the caller which preferences were really given, as opposed to left at
 * an earlier value.
 */
#include "records/global_prefs.h"

#include <stdio.h>
#include <string.h>

#include "support/clock.h"
#include "support/file_util.h"
#include "support/xml_find.h"
#include "support/xml_reader.h"

// defaults() covers the preferences proper but not where they came from, so the source, time and
// host fields are set here separately.
GLOBAL_PREFS::GLOBAL_PREFS() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
    override_file_present = false;
}

// Leaves source_project, source_scheduler, mod_time and host_specific alone. parse_override
// depends on this: when it restarts from the defaults for a matching venue, the values read
// earlier in the document for those four survive.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_hours.reset();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_hours.reset();
    network_wifi_only = false;
    // Held as a fraction, while the XML element gives a percentage: 50 there is 0.5 here. The same
    // applies to the idle limit and to vm_max_used_frac.
    ram_max_used_busy_frac = 0.5;
    ram_max_used_idle_frac = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_frac = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

// Prepares for documents in which an absent flag means off. It differs from defaults() in three
// values: run_if_user_active and confirm_before_connecting go from true to false, and
// network_wifi_only goes from false to true.
void GLOBAL_PREFS::reset_flags() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// Replaces the previous preferences entirely, whereas parse_override called directly builds on
// them.
int GLOBAL_PREFS::parse(XML_READER& xp, const char* venue, bool& venue_found,
                        GLOBAL_PREFS_MASK& mask) {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
    // Must come after defaults(), which would turn run_if_user_active and
    // confirm_before_connecting back on.
    reset_flags();
    return parse_override(xp, venue, venue_found, mask);
}

// Reads one day's entry into locals and applies it only once the end tag is reached and the day is
// valid, so a broken entry changes no hours. CPU and network hours are independent: a day may set
// either, both or neither.
int GLOBAL_PREFS::parse_day(XML_READER& xp) {
    // Outside the valid range on purpose, so that an entry without a day number is refused below
    // rather than taken for day 0.
    int day_of_week = -1;
    double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;
    bool has_cpu = false, has_net = false;
    for (;;) {
        if (xp.next_tag()) return -112;
        if (!xp.token_is_tag) continue;
        if (xp.tag_is("/day_prefs")) break;
        if (xp.read_int("day_of_week", day_of_week)) continue;
        if (xp.read_double("start_hour", start_hour)) {
            // One of the two hours is enough to set the day; the other then counts as 0. An entry
            // with only start_hour 9 calls set_day with 9 and 0.
            has_cpu = true;
            continue;
        }
        if (xp.read_double("end_hour", end_hour)) {
            has_cpu = true;
            continue;
        }
        if (xp.read_double("net_start_hour", net_start_hour)) {
            has_net = true;
            continue;
        }
        if (xp.read_double("net_end_hour", net_end_hour)) {
            has_net = true;
            continue;
        }
        xp.skip_element(xp.current_tag, true, "GLOBAL_PREFS::parse_day");
    }
    // Days run from 0 to 6. The check comes before either set_day call, so a day of 7 cannot reach
    // them.
    if (day_of_week < 0 || day_of_week > 6) return -112;
    if (has_cpu) cpu_hours.set_day(day_of_week, start_hour, end_hour);
    if (has_net) net_hours.set_day(day_of_week, net_start_hour, net_end_hour);
    return 0;
}

namespace {

// How a preference's text becomes its value.
enum PREF_RULE {
    AS_NUMBER,              // the number as written
    NON_NEGATIVE,           // below 0 counts as 0
    PERCENT,                // kept within 0..100
    PERIOD_MINUTES,         // below 0.0001 counts as 60
    FRACTION_OF_PERCENT,    // percent / 100
    RAM_FRACTION,           // percent / 100, 0 counting as 100
    ACCEPTED_PERCENT,       // taken only within (0, 100]; else ignored, unmarked
    ACCEPTED_NON_NEGATIVE,  // taken only when not below 0; else ignored, unmarked
    AS_FLAG,                // "0"/"1" or an empty element
    COUNT,                  // an int; below 0 counts as 0
    ACCEPTED_COUNT,         // an int taken only when not below 0
};

// One preference element: its tag, its rule, where its value goes (one of
// number, flag, count) and the mask flag it sets (none for the two flags the
// mask does not track here).
struct PREF_ROW {
    const char* tag;
    PREF_RULE rule;
    // One of these three is set per row and the others are null. read_row tests flag, then count,
    // and otherwise calls number unchecked. They are functions rather than member pointers because
    // some targets are nested, such as cpu_hours.default_span.start_hour, which a plain member
    // pointer cannot name.
    double& (*number)(GLOBAL_PREFS&);
    bool& (*flag)(GLOBAL_PREFS&);
    int& (*count)(GLOBAL_PREFS&);
    bool GLOBAL_PREFS_MASK::*marks;
};

// Each of these macros fills all three accessor slots at once, in the order number, flag, count,
// so that order must stay in step with PREF_ROW. The lambdas capture nothing, which lets them
// convert to plain function pointers.
#define GP_NUMBER(field) [](GLOBAL_PREFS& p) -> double& { return p.field; }, nullptr, nullptr
#define GP_FLAG(field) nullptr, [](GLOBAL_PREFS& p) -> bool& { return p.field; }, nullptr
#define GP_COUNT(field) nullptr, nullptr, [](GLOBAL_PREFS& p) -> int& { return p.field; }

// The rule has to suit the accessor: the two count rules act only on GP_COUNT rows, and the
// numeric ones only on GP_NUMBER rows. Tag and field may differ in name, as with vm_max_used_pct,
// which fills vm_max_used_frac.
const PREF_ROW PREF_ROWS[] = {
    {"battery_charge_min_pct", AS_NUMBER, GP_NUMBER(battery_charge_min_pct), &GLOBAL_PREFS_MASK::battery_charge_min_pct},
    {"battery_max_temperature", AS_NUMBER, GP_NUMBER(battery_max_temperature), &GLOBAL_PREFS_MASK::battery_max_temperature},
    {"idle_time_to_run", AS_NUMBER, GP_NUMBER(idle_time_to_run), &GLOBAL_PREFS_MASK::idle_time_to_run},
    {"suspend_if_no_recent_input", AS_NUMBER, GP_NUMBER(suspend_if_no_recent_input), &GLOBAL_PREFS_MASK::suspend_if_no_recent_input},
    {"suspend_cpu_usage", AS_NUMBER, GP_NUMBER(suspend_cpu_usage), &GLOBAL_PREFS_MASK::suspend_cpu_usage},
    {"start_hour", AS_NUMBER, GP_NUMBER(cpu_hours.default_span.start_hour), &GLOBAL_PREFS_MASK::start_hour},
    {"end_hour", AS_NUMBER, GP_NUMBER(cpu_hours.default_span.end_hour), &GLOBAL_PREFS_MASK::end_hour},
    {"net_start_hour", AS_NUMBER, GP_NUMBER(net_hours.default_span.start_hour), &GLOBAL_PREFS_MASK::net_start_hour},
    {"net_end_hour", AS_NUMBER, GP_NUMBER(net_hours.default_span.end_hour), &GLOBAL_PREFS_MASK::net_end_hour},
    {"disk_max_used_gb", AS_NUMBER, GP_NUMBER(disk_max_used_gb), &GLOBAL_PREFS_MASK::disk_max_used_gb},
    {"disk_max_used_pct", AS_NUMBER, GP_NUMBER(disk_max_used_pct), &GLOBAL_PREFS_MASK::disk_max_used_pct},
    {"disk_min_free_gb", AS_NUMBER, GP_NUMBER(disk_min_free_gb), &GLOBAL_PREFS_MASK::disk_min_free_gb},
    {"run_on_batteries", AS_FLAG, GP_FLAG(run_on_batteries), &GLOBAL_PREFS_MASK::run_on_batteries},
    {"run_if_user_active", AS_FLAG, GP_FLAG(run_if_user_active), &GLOBAL_PREFS_MASK::run_if_user_active},
    {"run_gpu_if_user_active", AS_FLAG, GP_FLAG(run_gpu_if_user_active), &GLOBAL_PREFS_MASK::run_gpu_if_user_active},
    {"leave_apps_in_memory", AS_FLAG, GP_FLAG(leave_apps_in_memory), &GLOBAL_PREFS_MASK::leave_apps_in_memory},
    {"confirm_before_connecting", AS_FLAG, GP_FLAG(confirm_before_connecting), &GLOBAL_PREFS_MASK::confirm_before_connecting},
    {"hangup_if_dialed", AS_FLAG, GP_FLAG(hangup_if_dialed), &GLOBAL_PREFS_MASK::hangup_if_dialed},
    {"dont_verify_images", AS_FLAG, GP_FLAG(dont_verify_images), &GLOBAL_PREFS_MASK::dont_verify_images},
    {"work_buf_min_days", NON_NEGATIVE, GP_NUMBER(work_buf_min_days), &GLOBAL_PREFS_MASK::work_buf_min_days},
    {"work_buf_additional_days", NON_NEGATIVE, GP_NUMBER(work_buf_additional_days), &GLOBAL_PREFS_MASK::work_buf_additional_days},
    {"disk_interval", NON_NEGATIVE, GP_NUMBER(disk_interval), &GLOBAL_PREFS_MASK::disk_interval},
    {"max_bytes_sec_up", NON_NEGATIVE, GP_NUMBER(max_bytes_sec_up), &GLOBAL_PREFS_MASK::max_bytes_sec_up},
    {"max_bytes_sec_down", NON_NEGATIVE, GP_NUMBER(max_bytes_sec_down), &GLOBAL_PREFS_MASK::max_bytes_sec_down},
    {"max_ncpus_pct", PERCENT, GP_NUMBER(max_ncpus_pct), &GLOBAL_PREFS_MASK::max_ncpus_pct},
    {"max_cpus", COUNT, GP_COUNT(max_cpus), &GLOBAL_PREFS_MASK::max_cpus},
    {"cpu_scheduling_period_minutes", PERIOD_MINUTES, GP_NUMBER(cpu_scheduling_period_minutes), &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes},
    {"vm_max_used_pct", FRACTION_OF_PERCENT, GP_NUMBER(vm_max_used_frac), &GLOBAL_PREFS_MASK::vm_max_used_pct},
    {"ram_max_used_busy_pct", RAM_FRACTION, GP_NUMBER(ram_max_used_busy_frac), &GLOBAL_PREFS_MASK::ram_max_used_busy_pct},
    {"ram_max_used_idle_pct", RAM_FRACTION, GP_NUMBER(ram_max_used_idle_frac), &GLOBAL_PREFS_MASK::ram_max_used_idle_pct},
    {"cpu_usage_limit", ACCEPTED_PERCENT, GP_NUMBER(cpu_usage_limit), &GLOBAL_PREFS_MASK::cpu_usage_limit},
    {"daily_xfer_limit_mb", ACCEPTED_NON_NEGATIVE, GP_NUMBER(daily_xfer_limit_mb), &GLOBAL_PREFS_MASK::daily_xfer_limit_mb},
    {"daily_xfer_period_days", ACCEPTED_COUNT, GP_COUNT(daily_xfer_period_days), &GLOBAL_PREFS_MASK::daily_xfer_period_days},
    {"network_wifi_only", AS_FLAG, GP_FLAG(network_wifi_only), nullptr},
    {"host_specific", AS_FLAG, GP_FLAG(host_specific), nullptr},
};

#undef GP_NUMBER
#undef GP_FLAG
#undef GP_COUNT

// Reads the current element when it is `row`'s: true when it was (whether or
// not its value was taken).
bool read_row(XML_READER& xp, const PREF_ROW& row, GLOBAL_PREFS& prefs, GLOBAL_PREFS_MASK& mask) {
    // False is returned only when the tag belongs to another row; a refused value still returns
    // true, so the search ends there.
    bool taken = true;
    if (row.flag) {
        // The reader writes straight into the preference, with no rule applied in between.
        if (!xp.read_bool(row.tag, row.flag(prefs))) return false;
    } else if (row.count) {
        int value = 0;
        if (!xp.read_int(row.tag, value)) return false;
        // COUNT corrects a negative number, ACCEPTED_COUNT refuses it: -2 becomes 0 for max_cpus,
        // but leaves daily_xfer_period_days at its earlier value.
        if (row.rule == COUNT && value < 0) value = 0;
        taken = row.rule != ACCEPTED_COUNT || value >= 0;
        if (taken) row.count(prefs) = value;
    } else {
        double value = 0;
        if (!xp.read_double(row.tag, value)) return false;
        switch (row.rule) {
        case NON_NEGATIVE: if (value < 0) value = 0; break;
        // Both ends are clamped, so 130 is stored as 100 and -5 as 0, and the preference still
        // counts as given.
        case PERCENT: if (value < 0) value = 0; if (value > 100) value = 100; break;
        case PERIOD_MINUTES: if (value < 0.0001) value = 60; break;
        case FRACTION_OF_PERCENT: value /= 100; break;
        // A 0 is read as 100 percent and stored as 1.0, while 50 is stored as 0.5.
        case RAM_FRACTION: value = (value == 0 ? 100 : value) / 100; break;
        // For cpu_usage_limit, 0 and 150 are both refused and the earlier limit stays in force.
        case ACCEPTED_PERCENT: taken = value > 0 && value <= 100; break;
        case ACCEPTED_NON_NEGATIVE: taken = value >= 0; break;
        default: break;
        }
        if (taken) row.number(prefs) = value;
    }
    // A refused value is not marked, so the mask does not claim a preference that the document
    // failed to set. Rows with a null marks pointer have no flag to set here.
    if (taken && row.marks) mask.*(row.marks) = true;
    return true;
}

}  // namespace

// The preferences of one document (or of the chosen venue) on top of the
// current values. A venue other than the chosen one is passed over; the
// chosen venue starts again from the defaults and ends the read.
int GLOBAL_PREFS::parse_override(XML_READER& xp, const char* venue, bool& venue_found,
                                 GLOBAL_PREFS_MASK& mask) {
    // A null venue is treated as an empty name, which keeps the comparison below valid.
    const char* wanted_venue = venue ? venue : "";
    venue_found = false;
    mask.clear();
    bool in_venue = false;
    bool in_correct_venue = false;
    char attrs[256];
    double dval;

    for (;;) {
        // Emptied for every tag so that attributes from an earlier one cannot be mistaken for this
        // one's.
        attrs[0] = 0;
        if (xp.next_tag(attrs, sizeof(attrs))) return -112;
        if (!xp.token_is_tag) continue;

        // Accepted but not required, so the read works whether or not the caller has already
        // consumed the start tag.
        if (xp.tag_is("global_preferences")) continue;
        if (xp.tag_is("/global_preferences")) return 0;

        if (in_venue) {
            if (xp.tag_is("/venue")) {
                // The end of the chosen venue finishes the read with success; whatever follows it
                // in the document is not looked at.
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            // Inside another venue every tag is dropped until its end tag, so its preferences
            // never reach the fields.
            if (!in_correct_venue) continue;
        } else if (strstr(xp.current_tag, "venue")) {
            char name[256];
            find_attribute(attrs, "name", name, sizeof(name));
            in_venue = true;
            in_correct_venue = false;
            // The match is exact, including case. General preferences read before this point are
            // discarded along with their mask flags, so a venue is complete in itself and does not
            // build on them.
            if (!strcmp(name, wanted_venue)) {
                defaults();
                reset_flags();
                mask.clear();
                in_correct_venue = true;
                venue_found = true;
            }
            continue;
        }

        if (xp.read_text("source_project", source_project, sizeof(source_project))) continue;
        if (xp.read_text("source_scheduler", source_scheduler, sizeof(source_scheduler))) continue;
        if (xp.read_double("mod_time", dval)) {
            double now = now_seconds();
            // A time in the future is cut back to the present, so mod_time never lies ahead of
            // this host's clock at the time of reading.
            mod_time = dval > now ? now : dval;
            continue;
        }

        if (xp.tag_is("day_prefs")) {
            // The result is not used: a faulty day is left out and the remaining preferences are
            // still read.
            parse_day(xp);
            continue;
        }
        bool known = false;
        // The first row that recognises the tag ends the search. Only a tag that no row claims
        // goes on to skip_element.
        for (const PREF_ROW& row : PREF_ROWS) {
            if (read_row(xp, row, *this, mask)) {
                known = true;
                break;
            }
        }
        if (known) continue;

        xp.skip_element(xp.current_tag, false, "GLOBAL_PREFS::parse_override");
    }
}

// Goes through parse, so the file replaces all current preferences. The mask is local and is
// dropped, which suits callers that need only the values. If the file cannot be opened, -108 is
// returned with the preferences and venue_found untouched.
int GLOBAL_PREFS::parse_file(const char* path, const char* venue, bool& venue_found) {
    FILE* f = kavro_fopen(path, "r");
    if (!f) return -108;
    int retval;
    {
        MIO_STREAM stream;
        stream.attach_file(f);
        XML_READER xp(stream);
        GLOBAL_PREFS_MASK mask;
        retval = parse(xp, venue, venue_found, mask);
    }   // the reader holds the FILE's lock until it is gone: close only after
    fclose(f);
    return retval;
}
