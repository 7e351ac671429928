#include "records/global_prefs.h"

#include <stdio.h>
#include <string.h>

#include "support/clock.h"
#include "support/file_util.h"
#include "support/xml_find.h"
#include "support/xml_reader.h"

GLOBAL_PREFS::GLOBAL_PREFS() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
    override_file_present = false;
}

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

void GLOBAL_PREFS::reset_flags() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

int GLOBAL_PREFS::parse(XML_READER& xp, const char* venue, bool& venue_found,
                        GLOBAL_PREFS_MASK& mask) {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
    reset_flags();
    return parse_override(xp, venue, venue_found, mask);
}

int GLOBAL_PREFS::parse_day(XML_READER& xp) {
    int day_of_week = -1;
    double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;
    bool has_cpu = false, has_net = false;
    for (;;) {
        if (xp.next_tag()) return -112;
        if (!xp.token_is_tag) continue;
        if (xp.tag_is("/day_prefs")) break;
        if (xp.read_int("day_of_week", day_of_week)) continue;
        if (xp.read_double("start_hour", start_hour)) {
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
    if (day_of_week < 0 || day_of_week > 6) return -112;
    if (has_cpu) cpu_hours.set_day(day_of_week, start_hour, end_hour);
    if (has_net) net_hours.set_day(day_of_week, net_start_hour, net_end_hour);
    return 0;
}

namespace {

// Reads a double preference and marks it; true when the tag was name.
bool read_marked(XML_READER& xp, const char* name, double& field, bool& flag) {
    if (!xp.read_double(name, field)) return false;
    flag = true;
    return true;
}

bool read_marked(XML_READER& xp, const char* name, bool& field, bool& flag) {
    if (!xp.read_bool(name, field)) return false;
    flag = true;
    return true;
}

// A preference that cannot be negative.
bool read_non_negative(XML_READER& xp, const char* name, double& field, bool& flag) {
    if (!read_marked(xp, name, field, flag)) return false;
    if (field < 0) field = 0;
    return true;
}

// A percentage of memory: 0 counts as 100.
bool read_ram_pct(XML_READER& xp, const char* name, double& frac, bool& flag) {
    double pct = 0;
    if (!xp.read_double(name, pct)) return false;
    if (pct == 0) pct = 100;
    frac = pct / 100;
    flag = true;
    return true;
}

}  // namespace

// The preferences of one document (or of the chosen venue) on top of the
// current values. A venue other than the chosen one is passed over; the
// chosen venue starts again from the defaults and ends the read.
int GLOBAL_PREFS::parse_override(XML_READER& xp, const char* venue, bool& venue_found,
                                 GLOBAL_PREFS_MASK& mask) {
    const char* wanted_venue = venue ? venue : "";
    venue_found = false;
    mask.clear();
    bool in_venue = false;
    bool in_correct_venue = false;
    char attrs[256];
    double dval;
    int ival;

    for (;;) {
        attrs[0] = 0;
        if (xp.next_tag(attrs, sizeof(attrs))) return -112;
        if (!xp.token_is_tag) continue;

        if (xp.tag_is("global_preferences")) continue;
        if (xp.tag_is("/global_preferences")) return 0;

        if (in_venue) {
            if (xp.tag_is("/venue")) {
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            if (!in_correct_venue) continue;
        } else if (strstr(xp.current_tag, "venue")) {
            char name[256];
            find_attribute(attrs, "name", name, sizeof(name));
            in_venue = true;
            in_correct_venue = false;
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
            mod_time = dval > now ? now : dval;
            continue;
        }

        if (read_marked(xp, "battery_charge_min_pct", battery_charge_min_pct,
                        mask.battery_charge_min_pct)) continue;
        if (read_marked(xp, "battery_max_temperature", battery_max_temperature,
                        mask.battery_max_temperature)) continue;
        if (read_marked(xp, "idle_time_to_run", idle_time_to_run, mask.idle_time_to_run)) continue;
        if (read_marked(xp, "suspend_if_no_recent_input", suspend_if_no_recent_input,
                        mask.suspend_if_no_recent_input)) continue;
        if (read_marked(xp, "suspend_cpu_usage", suspend_cpu_usage, mask.suspend_cpu_usage)) continue;
        if (read_marked(xp, "start_hour", cpu_hours.default_span.start_hour, mask.start_hour)) continue;
        if (read_marked(xp, "end_hour", cpu_hours.default_span.end_hour, mask.end_hour)) continue;
        if (read_marked(xp, "net_start_hour", net_hours.default_span.start_hour,
                        mask.net_start_hour)) continue;
        if (read_marked(xp, "net_end_hour", net_hours.default_span.end_hour, mask.net_end_hour)) continue;
        if (read_marked(xp, "disk_max_used_gb", disk_max_used_gb, mask.disk_max_used_gb)) continue;
        if (read_marked(xp, "disk_max_used_pct", disk_max_used_pct, mask.disk_max_used_pct)) continue;
        if (read_marked(xp, "disk_min_free_gb", disk_min_free_gb, mask.disk_min_free_gb)) continue;

        if (read_marked(xp, "run_on_batteries", run_on_batteries, mask.run_on_batteries)) continue;
        if (read_marked(xp, "run_if_user_active", run_if_user_active, mask.run_if_user_active)) continue;
        if (read_marked(xp, "run_gpu_if_user_active", run_gpu_if_user_active,
                        mask.run_gpu_if_user_active)) continue;
        if (read_marked(xp, "leave_apps_in_memory", leave_apps_in_memory,
                        mask.leave_apps_in_memory)) continue;
        if (read_marked(xp, "confirm_before_connecting", confirm_before_connecting,
                        mask.confirm_before_connecting)) continue;
        if (read_marked(xp, "hangup_if_dialed", hangup_if_dialed, mask.hangup_if_dialed)) continue;
        if (read_marked(xp, "dont_verify_images", dont_verify_images, mask.dont_verify_images)) continue;

        if (xp.tag_is("day_prefs")) {
            parse_day(xp);
            continue;
        }

        if (read_non_negative(xp, "work_buf_min_days", work_buf_min_days, mask.work_buf_min_days)) continue;
        if (read_non_negative(xp, "work_buf_additional_days", work_buf_additional_days,
                              mask.work_buf_additional_days)) continue;
        if (read_non_negative(xp, "disk_interval", disk_interval, mask.disk_interval)) continue;
        if (read_non_negative(xp, "max_bytes_sec_up", max_bytes_sec_up, mask.max_bytes_sec_up)) continue;
        if (read_non_negative(xp, "max_bytes_sec_down", max_bytes_sec_down,
                              mask.max_bytes_sec_down)) continue;
        if (read_marked(xp, "max_ncpus_pct", max_ncpus_pct, mask.max_ncpus_pct)) {
            if (max_ncpus_pct < 0) max_ncpus_pct = 0;
            if (max_ncpus_pct > 100) max_ncpus_pct = 100;
            continue;
        }
        if (xp.read_int("max_cpus", ival)) {
            max_cpus = ival < 0 ? 0 : ival;
            mask.max_cpus = true;
            continue;
        }
        if (read_marked(xp, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes,
                        mask.cpu_scheduling_period_minutes)) {
            if (cpu_scheduling_period_minutes < 0.0001) cpu_scheduling_period_minutes = 60;
            continue;
        }
        if (xp.read_double("vm_max_used_pct", dval)) {
            vm_max_used_frac = dval / 100;
            mask.vm_max_used_pct = true;
            continue;
        }
        if (read_ram_pct(xp, "ram_max_used_busy_pct", ram_max_used_busy_frac,
                         mask.ram_max_used_busy_pct)) continue;
        if (read_ram_pct(xp, "ram_max_used_idle_pct", ram_max_used_idle_frac,
                         mask.ram_max_used_idle_pct)) continue;
        if (xp.read_double("cpu_usage_limit", dval)) {
            if (dval > 0 && dval <= 100) {
                cpu_usage_limit = dval;
                mask.cpu_usage_limit = true;
            }
            continue;
        }
        if (xp.read_double("daily_xfer_limit_mb", dval)) {
            if (dval >= 0) {
                daily_xfer_limit_mb = dval;
                mask.daily_xfer_limit_mb = true;
            }
            continue;
        }
        if (xp.read_int("daily_xfer_period_days", ival)) {
            if (ival >= 0) {
                daily_xfer_period_days = ival;
                mask.daily_xfer_period_days = true;
            }
            continue;
        }
        if (xp.read_bool("network_wifi_only", network_wifi_only)) continue;
        if (xp.read_bool("host_specific", host_specific)) continue;

        xp.skip_element(xp.current_tag, false, "GLOBAL_PREFS::parse_override");
    }
}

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
