/*
 * Turns the clock seam's time into a local timestamp with the process id, replacing the whole text
 * by a fixed failure message when a step fails.
 */
#include "machine/wrapper_prefix.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "support/clock.h"

namespace {

void put_text(char* buf, size_t size, const char* text) {
    snprintf(buf, size, "%s", text);
}

}  // namespace

char* vbox_msg_prefix(char* buf, size_t size) {
    if (!buf || size == 0) return buf;

    time_t now = static_cast<time_t>(now_seconds());
    struct tm local;
    if (!localtime_r(&now, &local)) {
        put_text(buf, size, "localtime() failed");
        return buf;
    }

    char when[256];
    if (strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local) == 0) {
        put_text(buf, size, "strftime() failed");
        return buf;
    }

    // A cut-off result is no error: snprintf returns the length it wanted, so only a negative
    // value counts.
    if (snprintf(buf, size, "%s (%d):", when, static_cast<int>(getpid())) < 0) {
        put_text(buf, size, "sprintf() failed");
    }
    return buf;
}
