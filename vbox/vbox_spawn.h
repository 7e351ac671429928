// Running one program directly (no shell) and capturing what it prints.
#pragma once

#include <string>
#include <vector>

// Spawns args[0], found through PATH, with the argument vector `args` and the
// environment `environment` (NAME=VALUE entries). Standard output and error go
// into one pipe whose text is appended to `output` in the order written;
// standard input is /dev/null; the child starts with an empty signal mask and
// default handlers. Waits for the child to end.
// Returns 0 when the program ran (its raw wait status in `wait_status`), or
// the error number that kept it from starting (nothing is appended then).
int spawn_and_capture(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment,
                      std::string& output, int& wait_status);
