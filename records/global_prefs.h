// The volunteer's computing preferences (element "global_preferences"), the
// mask of which ones a document supplied, and the readers and writers.
//
// Plain data: copying copies all bytes.
#pragma once

#include "records/hour_windows.h"
#include "records/record_io.h"

constexpr int GLOBAL_PREFS_MASK_SIZE = 34;

// Which preferences were read; the fields are in index order 0..33.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;         // 0
    bool battery_max_temperature;        // 1
    bool confirm_before_connecting;      // 2
    bool cpu_scheduling_period_minutes;  // 3
    bool cpu_usage_limit;                // 4
    bool daily_xfer_limit_mb;            // 5
    bool daily_xfer_period_days;         // 6
    bool disk_interval;                  // 7
    bool disk_max_used_gb;               // 8
    bool disk_max_used_pct;              // 9
    bool disk_min_free_gb;               // 10
    bool dont_verify_images;             // 11
    bool end_hour;                       // 12
    bool hangup_if_dialed;               // 13
    bool idle_time_to_run;               // 14
    bool leave_apps_in_memory;           // 15
    bool max_bytes_sec_down;             // 16
    bool max_bytes_sec_up;               // 17
    bool max_cpus;                       // 18
    bool max_ncpus_pct;                  // 19
    bool net_end_hour;                   // 20
    bool net_start_hour;                 // 21
    bool network_wifi_only;              // 22
    bool ram_max_used_busy_pct;          // 23
    bool ram_max_used_idle_pct;          // 24
    bool run_if_user_active;             // 25
    bool run_gpu_if_user_active;         // 26
    bool run_on_batteries;               // 27
    bool start_hour;                     // 28
    bool suspend_cpu_usage;              // 29
    bool suspend_if_no_recent_input;     // 30
    bool vm_max_used_pct;                // 31
    bool work_buf_additional_days;       // 32
    bool work_buf_min_days;              // 33

    GLOBAL_PREFS_MASK() { clear(); }
    void clear();
    // Every flag true except suspend_cpu_usage, which stays false.
    void set_all();
    bool any_set() const;
    // Any of the preferences a simple settings view offers.
    bool simple_set() const;
    // The flag of a mask index (0..33).
    bool& flag(int index);
    bool flag(int index) const;
};

struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    HOUR_WINDOWS cpu_hours;   // default span: start_hour, end_hour
    double cpu_usage_limit;
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;
    HOUR_WINDOWS net_hours;   // default span: net_start_hour, net_end_hour
    bool network_wifi_only;
    double ram_max_used_busy_frac;   // the XML's ram_max_used_busy_pct / 100
    double ram_max_used_idle_frac;   // the XML's ram_max_used_idle_pct / 100
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_frac;         // the XML's vm_max_used_pct / 100
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;

    // defaults, with no source, mod_time 0 and both flags false.
    GLOBAL_PREFS();

    // Every preference to its default, both hour windows reset; source_*,
    // mod_time, host_specific and override_file_present untouched.
    void defaults();
    // The boolean preferences a document states by presence: all false,
    // except network_wifi_only, which becomes true.
    void reset_flags();

    // Reads the element after (or at) its "global_preferences" start tag,
    // starting from the defaults. venue: the venue whose values apply (""
    // for none); venue_found tells whether it occurred; mask receives the
    // preferences read. 0, or -112 when the input ends first.
    int parse(XML_READER& xp, const char* venue, bool& venue_found, GLOBAL_PREFS_MASK& mask);
    // As parse, but on top of the current values.
    int parse_override(XML_READER& xp, const char* venue, bool& venue_found, GLOBAL_PREFS_MASK& mask);
    // One "day_prefs" element after its start tag: 0, or -112 at end of input
    // or for a weekday outside 0..6 (nothing is then stored).
    int parse_day(XML_READER& xp);
    // parse of a whole file; -108 when it cannot be opened.
    int parse_file(const char* path, const char* venue, bool& venue_found);

    // All preferences; returns 0.
    int write(MIO_STREAM& out) const;
    // Only the masked preferences; nothing at all for an empty mask. Returns 0.
    int write_subset(MIO_STREAM& out, const GLOBAL_PREFS_MASK& mask) const;
};
