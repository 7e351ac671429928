/*
 * Turns times, durations and byte counts into text for logs and displays. Doubles are first
 * brought into a range where conversion to an integer is defined, and dates then pass through one
 * shared local-time helper. Most formatters fill a caller's buffer within its size; the two
 * local-time ones return a static buffer each, and the last returns a string. Durations in words
 * are built up part by part in the caller's buffer.
 */
#include "support/formatting.h"

#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "support/bounded_string.h"
#include "support/error_codes.h"
#include "support/numbers.h"

namespace {

// Truncation toward zero that stays defined for any double (NaN gives 0).
long long truncate_clamped(double value, long long low, long long high) {
    // NaN is the only value unequal to itself; it would pass both range tests below and make the
    // cast undefined.
    if (!(value == value)) return 0;
    if (value <= static_cast<double>(low)) return low;
    // The comparison must be >= because a limit may round up as a double: LLONG_MAX / 2 becomes
    // 2^62. Values that get past it are below the limit and fit the cast.
    if (value >= static_cast<double>(high)) return high;
    return static_cast<long long>(value);
}

// The local time of a time in seconds; false when it cannot be represented.
bool local_time_of(double time, struct tm& out) {
    if (!is_finite_number(time)) return false;
    // Far beyond any date the library formats; keeps the conversion defined.
    const double limit = 1e15;
    if (time > limit || time < -limit) return false;
    // The cast drops the fraction, so 1700000000.9 is shown as second 1700000000.
    time_t t = static_cast<time_t>(time);
    return localtime_r(&t, &out) != nullptr;
}

// Appends a printf-formatted part to buf at *used, within size.
void append_part(char* buf, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The size is that of the whole buffer, not the space left, and buf must already hold terminated
// text. A part longer than 127 characters is cut before it is appended.
void append_part(char* buf, int size, const char* format, ...) {
    char part[128];
    va_list args;
    va_start(args, format);
    vsnprintf(part, sizeof part, format, args);
    va_end(args);
    append_bounded(buf, part, static_cast<size_t>(size));
}

}  // namespace

int format_hms_hundredths(double seconds, char* buf, int size) {
    long long whole = truncate_clamped(seconds, 0, UINT_MAX);
    unsigned s = static_cast<unsigned>(whole);
    unsigned hundredths = 0;
    if (whole > 0 || seconds > 0) {
        // 3725.5 leaves 0.5 after the whole seconds, giving 50. Past UINT_MAX seconds the
        // remainder is large and the clamp holds the field at 99.
        hundredths = static_cast<unsigned>(truncate_clamped((seconds - static_cast<double>(s)) * 100, 0, 99));
    }
    // A negative size would turn into a huge size_t, so it becomes 0: snprintf then writes nothing
    // and only returns the length.
    return snprintf(buf, static_cast<size_t>(size > 0 ? size : 0), "%uh%02um%02us%02u", s / 3600,
                    (s % 3600) / 60, s % 60, hundredths);
}

int format_compact_timestamp(double time, char* buf, int size) {
    struct tm tm;
    if (!local_time_of(time, tm)) {
        if (size > 0) buf[0] = '\0';
        return -1;
    }
    // tm_year counts from 1900 and tm_mon from 0, so 123 and 10 print as 2023 and 11.
    return snprintf(buf, static_cast<size_t>(size > 0 ? size : 0), "%4d%02d%02d%02d%02d%02d",
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char* format_local_time(double time) {
    static char text[100];
    if (time == 0) return "---";
    struct tm tm;
    // Cleared first so that a time that cannot be converted gives empty text, not the result of
    // the previous call.
    text[0] = '\0';
    if (local_time_of(time, tm)) strftime(text, sizeof text, "%d-%b-%Y %H:%M:%S", &tm);
    return text;
}

const char* format_local_time_precise(double time) {
    static char text[100];
    text[0] = '\0';
    if (!is_finite_number(time)) return text;
    double t = std::trunc(time);
    // The fraction .25 becomes 2500, printed with four digits.
    int fraction = clamp_to_int((time - t) * 10000);
    // 10000 would need a fifth digit, so it is carried into the seconds before the date is made.
    if (fraction >= 10000) {
        t += 1;
        fraction = 0;
    }
    struct tm tm;
    if (!local_time_of(t, tm)) return text;
    char date[80];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(text, sizeof text, "%s.%04d", date, fraction);
    return text;
}

int format_duration_words(double days, int precision, char* buf, int size) {
    if (days < 0 || !buf) return ERR_NULL_POINTER;
    if (size <= 0) return 0;
    buf[0] = '\0';
    // For 800 days: 800 / 365.25 = 2.19 years and a day part of 800 - 730.5 = 69.5. Hours, minutes
    // and seconds are remainders of the whole duration, not of the day part.
    double years = days / 365.25;
    double day_part = std::fmod(days, 365.25);
    double hours = std::fmod(days * 24, 24);
    double minutes = std::fmod(days * 1440, 60);
    double secs = std::fmod(days * 86400, 60);

    // From here each precision prints the coarser parts as whole numbers, then its own part with
    // decimals, and returns. Above 4 there is no part to print, so the text stays empty with
    // status 0.
    if (precision > 4) return 0;
    if (precision == 4) {
        append_part(buf, size, "%.3f yr ", years);
        return 0;
    }
    // A whole part appears only when its value is above 1, so exactly 1 day at precision -1 gives
    // empty text.
    if (years > 1) append_part(buf, size, "%d yr ", clamp_to_int(years));

    if (precision == 3) {
        append_part(buf, size, "%.2f day%s ", day_part, day_part > 1 ? "s" : "");
        return 0;
    }
    if (day_part > 1) append_part(buf, size, "%d days ", clamp_to_int(day_part));

    if (precision == 2) {
        append_part(buf, size, "%.2f hr ", hours);
        return 0;
    }
    if (hours > 1) append_part(buf, size, "%d hr ", clamp_to_int(hours));

    if (precision == 1) {
        append_part(buf, size, "%.2f min ", minutes);
        return 0;
    }
    if (minutes > 1) append_part(buf, size, "%d min ", clamp_to_int(minutes));

    if (precision == 0) {
        append_part(buf, size, "%.2f sec ", secs);
        return 0;
    }
    if (secs > 1) append_part(buf, size, "%d sec ", clamp_to_int(secs));
    return 0;
}

void format_byte_counts(double bytes, double total, char* buf, int size) {
    const double kilo = 1024.0, mega = kilo * 1024, giga = mega * 1024, tera = giga * 1024;
    char text[256];
    if (total != 0) {
        // The total picks the unit for both numbers so they can be compared: 5 bytes of 1 GB reads
        // "0.00/1.00 GB".
        if (total >= tera) {
            snprintf(text, sizeof text, "%0.2f/%0.2f TB", bytes / tera, total / tera);
        } else if (total >= giga) {
            snprintf(text, sizeof text, "%0.2f/%0.2f GB", bytes / giga, total / giga);
        } else if (total >= mega) {
            snprintf(text, sizeof text, "%0.2f/%0.2f MB", bytes / mega, total / mega);
        } else if (total >= kilo) {
            snprintf(text, sizeof text, "%0.2f/%0.2f KB", bytes / kilo, total / kilo);
        } else {
            snprintf(text, sizeof text, "%0.0f/%0.0f bytes", bytes, total);
        }
    } else {
        if (bytes >= tera) {
            snprintf(text, sizeof text, "%0.2f TB", bytes / tera);
        } else if (bytes >= giga) {
            snprintf(text, sizeof text, "%0.2f GB", bytes / giga);
        } else if (bytes >= mega) {
            snprintf(text, sizeof text, "%0.2f MB", bytes / mega);
        } else if (bytes >= kilo) {
            snprintf(text, sizeof text, "%0.2f KB", bytes / kilo);
        } else {
            snprintf(text, sizeof text, "%0.0f bytes", bytes);
        }
    }
    if (size > 0) copy_bounded(buf, text, static_cast<size_t>(size));
}

std::string format_duration_dhms(double seconds) {
    // Fractions are dropped, not rounded: 59.9 stays at 59 and does not become a minute.
    long long s = truncate_clamped(seconds, 0, LLONG_MAX / 2);
    char text[64];
    if (s < 60) {
        snprintf(text, sizeof text, "00:00:%02lld", s);
    } else if (s < 3600) {
        snprintf(text, sizeof text, "00:%02lld:%02lld", s / 60, s % 60);
    } else if (s < 86400) {
        snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    } else {
        // 90061 s is 1 day with 3661 s left, which gives 01:01:01.
        snprintf(text, sizeof text, "%lld days %02lld:%02lld:%02lld", s / 86400, (s % 86400) / 3600,
                 (s % 3600) / 60, s % 60);
    }
    return text;
}
