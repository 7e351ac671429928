// The three ways the runtime ends the process.
#pragma once

// The job is done: a last status report, "kavro_finish_called" when the
// status is 0 (and the slot lock is held), then exit with the status.
[[noreturn]] void kavro_finish(int status);

// Asks the client to restart the job after `delay` seconds: writes
// "kavro_temporary_exit" (the delay, then the reason if any, then "notice"
// when is_notice and a reason is given) and exits with 0. Returns -108 only
// when the marker file cannot be written; the process then goes on.
int kavro_temporary_exit(int delay, const char* reason, bool is_notice);

// Releases the slot lock, ends descendants when managed, flushes every
// stream and exits with the status. Called in the worker thread only.
[[noreturn]] void kavro_exit(int status);
