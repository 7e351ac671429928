/*
 * Builds the prefix in stages (clock reading, local time, clock text, formatted line), and the
 * first stage to fail leaves its own message in the buffer and ends the work.
 */
#include "client_runtime/msg_prefix.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "support/bounded_string.h"
#include "support/clock.h"

char* kavro_msg_prefix(char* buffer, size_t size) {
    if (size == 0) return buffer;
    double now = now_seconds();
    if (now < 0) {
        copy_bounded(buffer, "time() failed", size);
        return buffer;
    }
    time_t t = static_cast<time_t>(now);
    struct tm local;
    // The timer thread logs too, so the re-entrant form.
    if (!localtime_r(&t, &local)) {
        copy_bounded(buffer, "localtime() failed", size);
        return buffer;
    }
    char clock_text[32];
    if (strftime(clock_text, sizeof clock_text, "%H:%M:%S", &local) == 0) {
        copy_bounded(buffer, "strftime() failed", size);
        return buffer;
    }
    // A cut line is no failure: snprintf then returns the full length, and a negative value only
    // on an error.
    if (snprintf(buffer, size, "%s (%d):", clock_text, static_cast<int>(getpid())) < 0) {
        copy_bounded(buffer, "sprintf() failed", size);
    }
    return buffer;
}
