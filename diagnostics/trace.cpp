#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "diagnostics/diagnostics.h"
#include "diagnostics/diagnostics_state.h"
#include "support/bounded_string.h"
#include "support/clock.h"

namespace {

// Process-wide, so the line costs the caller's stack nothing (the timer
// thread's stack is small); one thread at a time.
char time_text[64];
char message[4096];

// The classic 24-character local time ("Wed Jun 30 21:49:08 1993").
void format_now(char* out, size_t size) {
    time_t now = static_cast<time_t>(now_seconds());
    struct tm local;
    char buf[64];
    if (!localtime_r(&now, &local) || !asctime_r(&local, buf)) {
        out[0] = '\0';
        return;
    }
    buf[strcspn(buf, "\r\n")] = '\0';
    copy_bounded(out, buf, size);
}

}  // namespace

int kavro_trace(const char* format, ...) {
    DIAGNOSTICS_STATE& s = diagnostics_state();
    if (!(s.flags & (DIAG_TRACE_TO_STDERR | DIAG_TRACE_TO_STDOUT))) return 0;
    format_now(time_text, sizeof time_text);
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    int written = 0;
    if (s.flags & DIAG_TRACE_TO_STDERR) {
        written = fprintf(stderr, "[%s] TRACE: %s\n", time_text, message);
        if (written > 0) s.stderr_bytes += written;
    }
    if (s.flags & DIAG_TRACE_TO_STDOUT) {
        written = fprintf(stdout, "[%s] TRACE: %s\n", time_text, message);
        if (written > 0) s.stdout_bytes += written;
    }
    return written;
}
