// Running one program directly (no shell) and capturing what it prints.
#pragma once

#include <string>
#include <vector>

// Spawns args[0], found through PATH, with the argument vector `args` and the
// environment `environment` (NAME=VALUE entries). Standard output and error go
// into one pipe whose text is appended to `output` in the order written;
// standard input is /dev/null; the child starts with an empty signal mask and
// default handlers, in a process group of its own (so a terminal's Ctrl-C
// reaches this program, not the tool, and the tool's group can be killed as
// a whole). Waits for the child to end.
//
// With deadline_seconds > 0 the wait is bounded on the monotonic clock of the
// clock seam: once it passes, the child's process group is killed (SIGKILL),
// `timed_out` is set and what was printed so far stays in `output`. The child
// also carries an alarm of its own of the deadline plus a few seconds, so it
// does not outlive a killed parent by more than that.
//
// Returns 0 when the program ran (its raw wait status in `wait_status`), or
// the error number that kept it from starting (nothing is appended then).
int spawn_and_capture(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment,
                      std::string& output, int& wait_status,
                      double deadline_seconds, bool& timed_out);

// As above, without a deadline.
int spawn_and_capture(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment,
                      std::string& output, int& wait_status);

// Seconds the child's own alarm runs past its deadline.
constexpr double SPAWN_ALARM_GRACE_SECONDS = 5;
