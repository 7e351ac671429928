// What every benchmark program shares: it runs its Google Benchmark cases,
// keeps the fastest repetition of each case, and turns pairs of cases
// measured in the same process into rows of the performance table: ours, the
// reference, their ratio, the target and whether it was met.
//
// Rows are printed to standard output and appended to the file named by
// GUESTPILOT_BENCH_ROWS when it is set (scripts/bench collects them there).
#pragma once

#include <map>
#include <string>
#include <vector>

// The measured value of one case.
struct BENCH_RESULT {
    double real_seconds = 0;  // wall-clock time per iteration
    double cpu_seconds = 0;   // this process's CPU time per iteration
    std::map<std::string, double> counters;  // user counters, rates already per second
};

class BENCH_RESULTS {
public:
    void add(const std::string& name, const BENCH_RESULT& result) { results_[name] = result; }
    bool has(const std::string& name) const { return results_.count(name) != 0; }
    // Zero for a case that did not run (filtered out or failed).
    double real_seconds(const std::string& name) const;
    double counter(const std::string& name, const std::string& counter_name) const;

private:
    std::map<std::string, BENCH_RESULT> results_;
};

struct BENCH_ROW {
    std::string measure;
    std::string ours;
    std::string reference;
    double ratio = 0;         // ours / reference in the target's sense
    std::string target;       // e.g. "<= 1.1"
    bool met = false;
};

// Formats for the table cells.
std::string format_duration(double seconds);       // "1.23 ms", "45.6 us"
std::string format_rate(double bytes_per_second);  // "512.0 MB/s"
std::string format_bytes(double bytes);            // "17.1 KB", "1.00 MB"
std::string format_per_hour(double value, const char* unit);  // "1.36 CPU-s/h"

// A row comparing a time: ratio = ours / reference, met when ratio <= limit.
// Either case missing gives a row saying "not measured".
BENCH_ROW time_row(const BENCH_RESULTS& results, const std::string& measure, const std::string& ours_case,
                   const std::string& reference_case, double limit);
// A row comparing throughputs (the "bytes_per_second" counter): ratio =
// ours / reference, met when ratio >= floor.
BENCH_ROW throughput_row(const BENCH_RESULTS& results, const std::string& measure, const std::string& ours_case,
                         const std::string& reference_case, double floor);

// Runs the registered benchmarks (argv as Google Benchmark takes it), then
// `make_rows` over their results; prints and records the rows. Returns 0, or 1
// when the arguments were not understood.
int run_benchmarks(int argc, char** argv, std::vector<BENCH_ROW> (*make_rows)(const BENCH_RESULTS&));

// Appends rows to GUESTPILOT_BENCH_ROWS (if set) and prints them.
void record_rows(const std::vector<BENCH_ROW>& rows);
