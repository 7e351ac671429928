// Time-of-day windows in which computing or network use is allowed.
#pragma once

// span_kind results.
constexpr int HOUR_SPAN_ALWAYS = 7000;
constexpr int HOUR_SPAN_NEVER = 7001;
constexpr int HOUR_SPAN_WINDOW = 7002;

struct HOUR_SPAN {
    bool present = false;
    double start_hour = 0;   // 0 to 24
    double end_hour = 0;

    // Whether work is suspended at this hour of the day (0 to 24). Equal
    // bounds or 0..24 always allow; 24..0 never does; start above end wraps
    // past midnight.
    bool suspended_at(double hour) const;
    int span_kind() const;
};

struct HOUR_WINDOWS {
    HOUR_SPAN default_span;   // its present flag is not used
    HOUR_SPAN week_days[7];   // 0 = Sunday .. 6 = Saturday

    // Default span 0..0, every weekday absent with 0..0.
    void reset();
    // Ignored for a weekday outside 0..6.
    void set_day(int weekday, double start_hour, double end_hour);
    void copy_to_day(int weekday, const HOUR_SPAN& span);
    void clear_day(int weekday);
    // Whether work is suspended at this time (seconds since the epoch), by its
    // local weekday's span when present, else by the default span.
    bool suspended_at(double time) const;
};
