// Formatters for times, durations and byte counts in log lines and status
// displays. Every formatter that writes a caller buffer takes its size and
// never writes past it (the text is cut and terminated when it does not fit).
#pragma once

#include <string>

// "%uh%02um%02us%02u": hours, minutes, seconds and hundredths of `seconds`
// (3725.5 gives "1h02m05s50"). Negative values count as 0. Returns the length
// the full text has (as snprintf does).
int format_hms_hundredths(double seconds, char* buf, int size);

// The local time of `time` (seconds since the epoch) as "YYYYMMDDhhmmss".
// Returns the length the full text has (as snprintf does), or -1 when the time
// cannot be converted (buf then holds the empty text).
int format_compact_timestamp(double time, char* buf, int size);

// "%d-%b-%Y %H:%M:%S" in local time, or "---" for the time 0. The text lives in
// a static buffer that the next call overwrites (not for concurrent use).
const char* format_local_time(double time);

// "%Y-%m-%d %H:%M:%S.ffff" in local time with ten-thousandths of a second.
// Static buffer, as format_local_time.
const char* format_local_time_precise(double time);

// A duration given in days, in words ("1 days 12 hr " for 1.5 days at precision
// -1): years, days, hours, minutes and seconds, each part ending with a space,
// which parts appear and how depends on `precision` (4 shows fractional years
// only; lower values show finer parts; below 0 whole seconds). Returns 0, or
// -116 when days is negative or buf is missing.
int format_duration_words(double days, int precision, char* buf, int size);

// "0.50/2.00 KB" (bytes of total, unit chosen by total) or, when total is 0,
// "2.93 KB" (unit chosen by bytes); TB, GB, MB, KB or "bytes" below 1024.
void format_byte_counts(double bytes, double total, char* buf, int size);

// Whole seconds as "hh:mm:ss" below a day ("00:00:59", "00:01:30") and as
// "%d days hh:mm:ss" from a day on ("1 days 01:01:01"). Negative values count as 0.
std::string format_duration_dhms(double seconds);
