/*
 * Decides whether work is suspended at a given time. HOUR_WINDOWS turns the time into a local
 * weekday and a fractional hour, then asks that day's span if present and the default span
 * otherwise. The span checks its special bounds before comparing hours.
 */
#include "records/hour_windows.h"

#include <time.h>

bool HOUR_SPAN::suspended_at(double hour) const {
    if (start_hour == end_hour) return false;
    if (start_hour == 0 && end_hour == 24) return false;
    if (start_hour == 24 && end_hour == 0) return true;
    // Plain windows include both bounds: with 8 to 17, hour 17 is allowed. A wrapped 22 to 6
    // suspends from 6 until just before 22.
    if (start_hour < end_hour) return hour < start_hour || hour > end_hour;
    // The window wraps past midnight.
    return hour >= end_hour && hour < start_hour;
}

int HOUR_SPAN::span_kind() const {
    if (start_hour == end_hour || (start_hour == 0 && end_hour == 24)) return HOUR_SPAN_ALWAYS;
    if (start_hour == 24 && end_hour == 0) return HOUR_SPAN_NEVER;
    return HOUR_SPAN_WINDOW;
}

void HOUR_WINDOWS::reset() {
    default_span = HOUR_SPAN();
    for (HOUR_SPAN& day : week_days) day = HOUR_SPAN();
}

void HOUR_WINDOWS::set_day(int weekday, double start_hour, double end_hour) {
    if (weekday < 0 || weekday > 6) return;
    week_days[weekday].present = true;
    week_days[weekday].start_hour = start_hour;
    week_days[weekday].end_hour = end_hour;
}

void HOUR_WINDOWS::copy_to_day(int weekday, const HOUR_SPAN& span) {
    if (weekday < 0 || weekday > 6) return;
    // The present flag is copied too, so an absent span makes the day absent.
    week_days[weekday] = span;
}

void HOUR_WINDOWS::clear_day(int weekday) {
    if (weekday < 0 || weekday > 6) return;
    week_days[weekday].present = false;
}

bool HOUR_WINDOWS::suspended_at(double time) const {
    time_t whole = static_cast<time_t>(time);
    struct tm local;
    if (!localtime_r(&whole, &local)) return default_span.suspended_at(0);
    // 13:30:00 gives 48600 / 3600 = 13.5.
    double hour = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 3600.0;
    const HOUR_SPAN& day = week_days[local.tm_wday];
    return day.present ? day.suspended_at(hour) : default_span.suspended_at(hour);
}
