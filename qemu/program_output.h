// Running one of QEMU's tools (qemu-img, the emulator's --version) and
// keeping what it prints, up to a bound, within limits of time and memory.
#pragma once

#include <functional>
#include <string>
#include <vector>

// What a run of a tool may take. A tool reads files the project made (an
// image is untrusted input), so its time and memory are bounded.
struct PROGRAM_LIMITS {
    double wall_seconds = 0;              // killed after this long (monotonic); 0: no deadline
    unsigned long long address_space = 0; // RLIMIT_AS of the child, bytes; 0: not limited
    unsigned long cpu_seconds = 0;        // RLIMIT_CPU of the child; 0: not limited
    // Asked about once a second while the tool runs; false ends it at once.
    std::function<bool()> keep_going;
};

enum class PROGRAM_END {
    FINISHED,   // it ended by itself: see the wait status
    TIMED_OUT,  // killed at the deadline
    STOPPED,    // killed because keep_going said so
};

struct PROGRAM_RESULT {
    PROGRAM_END end = PROGRAM_END::FINISHED;
    int wait_status = 0;   // raw, as waitpid gives it
    double seconds = 0;    // how long it ran
    bool succeeded() const;  // finished with exit status 0
};

// Starts args[0] (a path) with the argument vector, no shell: standard input
// /dev/null, standard output and error into one pipe, of which at most
// `max_output` bytes are kept (the rest is read and dropped, so the tool never
// blocks on a full pipe). The child gets the limits, default signal handling
// and SIGKILL should this process die; it is killed (it is this process's own
// unreaped child) at the deadline or when keep_going says so. Waits for it to
// end.
// 0 with `result` filled in, or the errno value that kept it from starting.
int run_bounded_program(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                        const PROGRAM_LIMITS& limits, std::string& output, PROGRAM_RESULT& result,
                        size_t max_output = 64 * 1024);

// The same without limits: 0 with its raw wait status in `wait_status`.
int run_program(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                std::string& output, int& wait_status, size_t max_output = 64 * 1024);
