// Writing the preferences: all of them, or only the ones a mask selects.
#include "records/global_prefs.h"
#include "support/xml_reader.h"

namespace {

// The weekday windows, shared by both writers.
void write_day_prefs(MIO_STREAM& out, const GLOBAL_PREFS& prefs) {
    // The loop index serves both as the day_of_week value and as the index into the two week_days
    // arrays, where 0 is Sunday and 6 is Saturday.
    for (int day = 0; day < 7; day++) {
        const HOUR_SPAN& cpu = prefs.cpu_hours.week_days[day];
        const HOUR_SPAN& net = prefs.net_hours.week_days[day];
        // A weekday with no span of its own gets no element at all. Writing its stored hours, 0
        // and 0 by default, would look like a window with equal bounds, which allows every hour.
        if (!cpu.present && !net.present) continue;
        out.print("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
        // The two halves are tested separately, so a day with only a network span yields its day
        // number and the two net lines, and the unset cpu hours stay out of the output.
        if (cpu.present) {
            // Two decimals resolve a hundredth of an hour, or 36 seconds: 8:20 is 8.3333 and goes
            // out as 8.33, 12 seconds early. The default hours in both writers use six decimals.
            out.print("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                      cpu.start_hour, cpu.end_hour);
        }
        if (net.present) {
            out.print(
                "      <net_start_hour>%.02f</net_start_hour>\n"
                "      <net_end_hour>%.02f</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        out.print("   </day_prefs>\n");
    }
}

}  // namespace

int GLOBAL_PREFS::write(MIO_STREAM& out) const {
    // Tags and arguments are paired by position: a new line needs its value at the same place in
    // the list, with a matching %d or %f. Flags are turned into 1 or 0 for %d, and the three _frac
    // members are multiplied by 100 because their tags carry percentages, so 0.75 is written as
    // 75.000000.
    out.print(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        source_project, mod_time, battery_charge_min_pct, battery_max_temperature,
        run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
        suspend_if_no_recent_input, suspend_cpu_usage, cpu_hours.default_span.start_hour,
        cpu_hours.default_span.end_hour, net_hours.default_span.start_hour,
        net_hours.default_span.end_hour, leave_apps_in_memory ? 1 : 0,
        confirm_before_connecting ? 1 : 0, hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0,
        work_buf_min_days, work_buf_additional_days, max_ncpus_pct,
        cpu_scheduling_period_minutes, disk_interval, disk_max_used_gb, disk_max_used_pct,
        disk_min_free_gb, vm_max_used_frac * 100, ram_max_used_busy_frac * 100,
        ram_max_used_idle_frac * 100, idle_time_to_run, max_bytes_sec_up, max_bytes_sec_down,
        cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days,
        override_file_present ? 1 : 0, network_wifi_only ? 1 : 0);
    // Zero leaves the line out, so the output has no max_cpus tag rather than a limit of 0.
    // write_subset differs: there the mask alone decides, and a selected 0 is written.
    if (max_cpus) out.print("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_day_prefs(out, *this);
    out.print("</global_preferences>\n");
    return 0;
}

// Each single-value line is gated by its mask flag and not by its value, so a selected false or 0
// is still written. source_project, mod_time and override_file_present have no line here, unlike
// in write.
int GLOBAL_PREFS::write_subset(MIO_STREAM& out, const GLOBAL_PREFS_MASK& mask) const {
    // An empty mask produces no bytes, not even an empty element, and returns the same 0 as a full
    // write.
    if (!mask.any_set()) return 0;
    out.print("<global_preferences>\n");
    const GLOBAL_PREFS_MASK& m = mask;
    // The tag name is printed twice, as start and end tag, so a call names it once. With set and
    // value both true, the tag run_on_batteries gives an element holding 1.
    auto flag_line = [&out](bool set, const char* tag, bool value) {
        if (set) out.print("   <%s>%d</%s>\n", tag, value ? 1 : 0, tag);
    };
    auto int_line = [&out](bool set, const char* tag, int value) {
        if (set) out.print("   <%s>%d</%s>\n", tag, value, tag);
    };
    auto real_line = [&out](bool set, const char* tag, double value) {
        if (set) out.print("   <%s>%f</%s>\n", tag, value, tag);
    };
    flag_line(m.run_on_batteries, "run_on_batteries", run_on_batteries);
    flag_line(m.run_if_user_active, "run_if_user_active", run_if_user_active);
    flag_line(m.run_gpu_if_user_active, "run_gpu_if_user_active", run_gpu_if_user_active);
    real_line(m.idle_time_to_run, "idle_time_to_run", idle_time_to_run);
    real_line(m.suspend_if_no_recent_input, "suspend_if_no_recent_input",
              suspend_if_no_recent_input);
    real_line(m.suspend_cpu_usage, "suspend_cpu_usage", suspend_cpu_usage);
    // The four default hours have separate flags, so a mask can select a start without its end;
    // the line then appears alone.
    real_line(m.start_hour, "start_hour", cpu_hours.default_span.start_hour);
    real_line(m.end_hour, "end_hour", cpu_hours.default_span.end_hour);
    real_line(m.net_start_hour, "net_start_hour", net_hours.default_span.start_hour);
    real_line(m.net_end_hour, "net_end_hour", net_hours.default_span.end_hour);
    flag_line(m.leave_apps_in_memory, "leave_apps_in_memory", leave_apps_in_memory);
    real_line(m.battery_charge_min_pct, "battery_charge_min_pct", battery_charge_min_pct);
    real_line(m.battery_max_temperature, "battery_max_temperature", battery_max_temperature);
    flag_line(m.confirm_before_connecting, "confirm_before_connecting", confirm_before_connecting);
    flag_line(m.hangup_if_dialed, "hangup_if_dialed", hangup_if_dialed);
    flag_line(m.dont_verify_images, "dont_verify_images", dont_verify_images);
    real_line(m.work_buf_min_days, "work_buf_min_days", work_buf_min_days);
    real_line(m.work_buf_additional_days, "work_buf_additional_days", work_buf_additional_days);
    real_line(m.max_ncpus_pct, "max_ncpus_pct", max_ncpus_pct);
    int_line(m.max_cpus, "max_cpus", max_cpus);
    real_line(m.cpu_scheduling_period_minutes, "cpu_scheduling_period_minutes",
              cpu_scheduling_period_minutes);
    real_line(m.disk_interval, "disk_interval", disk_interval);
    real_line(m.disk_max_used_gb, "disk_max_used_gb", disk_max_used_gb);
    real_line(m.disk_max_used_pct, "disk_max_used_pct", disk_max_used_pct);
    real_line(m.disk_min_free_gb, "disk_min_free_gb", disk_min_free_gb);
    // Mask flag and tag are in percent while the member is a fraction, hence the factor: 0.9 is
    // written as 90.000000. The two RAM lines below do the same.
    real_line(m.vm_max_used_pct, "vm_max_used_pct", vm_max_used_frac * 100);
    real_line(m.ram_max_used_busy_pct, "ram_max_used_busy_pct", ram_max_used_busy_frac * 100);
    real_line(m.ram_max_used_idle_pct, "ram_max_used_idle_pct", ram_max_used_idle_frac * 100);
    real_line(m.max_bytes_sec_up, "max_bytes_sec_up", max_bytes_sec_up);
    real_line(m.max_bytes_sec_down, "max_bytes_sec_down", max_bytes_sec_down);
    real_line(m.cpu_usage_limit, "cpu_usage_limit", cpu_usage_limit);
    real_line(m.daily_xfer_limit_mb, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    int_line(m.daily_xfer_period_days, "daily_xfer_period_days", daily_xfer_period_days);
    flag_line(m.network_wifi_only, "network_wifi_only", network_wifi_only);
    // No mask flag governs the weekday windows: once the mask selects anything, even just
    // disk_interval, each weekday with a span present is written too.
    write_day_prefs(out, *this);
    out.print("</global_preferences>\n");
    return 0;
}
