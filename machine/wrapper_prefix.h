// The prefix of every wrapper log line: "%Y-%m-%d %H:%M:%S (pid):".
//
// Both the driver and every machine implementation write their lines with it:
//     fprintf(stderr, "%s Virtual machine exited.\n", WRAPPER_PREFIX().text);
#pragma once

#include <cstddef>

// Writes the prefix for the current local time (taken through the clock seam)
// and this process's id into buf, always terminated within size, and returns
// buf so that it can be passed straight to a "%s" argument. When the time
// cannot be converted or formatted, or the final formatting fails, buf holds
// "localtime() failed", "strftime() failed" or "sprintf() failed" instead.
// A size of 0 leaves buf untouched.
char* vbox_msg_prefix(char* buf, size_t size);

// A fresh prefix as a temporary, for one log statement; the temporary lives
// until the end of the statement.
struct WRAPPER_PREFIX {
    char text[256];
    WRAPPER_PREFIX() { vbox_msg_prefix(text, sizeof(text)); }
};
