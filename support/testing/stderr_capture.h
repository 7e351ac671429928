// Captures what the code under test writes to standard error (or standard
// output), for tests that check log lines:
//     capture_stderr();
//     run_something();
//     std::string log = captured_stderr();
// The descriptor itself is redirected (into a temporary file), so lines
// written with fprintf, with write(2) or by a child process all land there.
// One capture of each stream at a time.
#pragma once

#include <string>

void capture_stderr();
// Ends the capture, puts standard error back and returns what was written.
std::string captured_stderr();

void capture_stdout();
// Ends the capture, puts standard output back and returns what was written.
std::string captured_stdout();
