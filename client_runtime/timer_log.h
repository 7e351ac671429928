// Log lines of the timer thread.
//
// The worker may be stopped inside its SIGALRM handler while it holds the
// standard error stream's lock (a suspended job in the enforcing mode waits
// there); a timer line through that stream would then wait for good. These
// lines are formatted into a buffer and written to descriptor 2 directly.
#pragma once

// printf-style; the text is cut at 1 KiB. Add the line's own "\n".
void timer_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
