// Running one of QEMU's tools (qemu-img, the emulator's --version) and
// keeping what it prints, up to a bound.
#pragma once

#include <string>
#include <vector>

// Spawns args[0] (a path) with the argument vector, no shell: standard input
// /dev/null, standard output and error into one pipe, of which at most
// `max_output` bytes are kept (the rest is read and dropped, so the tool never
// blocks on a full pipe). Waits for it to end.
// 0 with its raw wait status in `wait_status`, or the errno value that kept it
// from starting.
int run_program(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                std::string& output, int& wait_status, size_t max_output = 64 * 1024);
