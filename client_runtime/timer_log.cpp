/*
 * Formats a line into a stack buffer and writes it out in a loop that resumes after partial writes
 * and interrupting signals.
 */
#include "client_runtime/timer_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void timer_log(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0) return;
    // vsnprintf returns the uncut length, so the stored text is measured instead.
    size_t left = strnlen(line, sizeof line);
    const char* p = line;
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}
