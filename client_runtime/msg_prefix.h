// The prefix of every runtime log line: local "%H:%M:%S", a space, the
// process id in parentheses and a colon ("12:34:56 (4242):"). Callers print
// the prefix and a space before their text.
#pragma once

#include <cstddef>

// Fills buffer (cut to size, always terminated) and returns it. On a failure
// the buffer holds the failing step instead: "time() failed",
// "localtime() failed", "strftime() failed" or "sprintf() failed".
char* kavro_msg_prefix(char* buffer, size_t size);

// The prefix in a buffer of its own, for one log line.
struct KAVRO_PREFIX {
    char text[64];
    KAVRO_PREFIX() { kavro_msg_prefix(text, sizeof text); }
};
