// A few words for a person who started guestpilot by hand from a terminal.
//
// The log goes to stderr.txt in the slot; someone at a terminal would
// otherwise see nothing at all. Before the runtime redirects standard error,
// the terminal (the original standard error, or standard output, when either
// is one) is kept aside; a run without a client then says there where the log
// goes and, when the job ends early, why. Under a client nothing is kept.
#pragma once

#include <string>

// Keeps a copy of the first of `fds` that is a terminal. false when none is.
bool keep_terminal(const int* fds, int count);
bool keep_terminal();  // standard error, then standard output

// Forgets the kept terminal (a run under a client says nothing on it).
void release_terminal();

bool has_terminal();

// Writes "guestpilot: " and the line to the kept terminal, if any.
void tell_terminal(const std::string& line);

// The one line for a job's end: a finish with `status`, or a temporary exit.
std::string job_end_notice(int status);
std::string temporary_exit_notice(int delay, const char* reason);
