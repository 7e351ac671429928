/*
 * Runs the Google Benchmark cases and turns their timings into rows of the performance table.
 * run_benchmarks passes a reporter to the library; it fills a BENCH_RESULTS by case name, and the
 * caller's make_rows then reads that by the same names. time_row and throughput_row compare two
 * cases, and record_rows prints the outcome. A case without a result reads as zero all the way
 * through, which the row builders turn into "not measured".
 */
#include "bench/bench_report.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The case name: the function and its arguments, without the suffixes for
// real time, repetitions or threads that Google Benchmark may add.
std::string case_name(const benchmark::BenchmarkReporter::Run& run) {
    const benchmark::BenchmarkName& name = run.run_name;
    return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
}

// Prints as the console reporter does and keeps, per case, the fastest of its
// repetitions (each repetition is the mean over its iterations). On a shared
// machine the slower repetitions are the ones other work got in the way of;
// the fastest is the steadiest estimate of what the code itself costs.
class CAPTURING_REPORTER : public benchmark::ConsoleReporter {
public:
    explicit CAPTURING_REPORTER(BENCH_RESULTS& results) : ConsoleReporter(OO_Tabular), results_(results) {}

    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            // Failed runs are left out, and so are aggregates such as the mean or median, which
            // are not repetitions.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            BENCH_RESULT result;
            // The multiplier is units per second: for milliseconds it is 1000, so an adjusted time
            // of 250 becomes 0.25 s.
            double per_second = benchmark::GetTimeUnitMultiplier(run.time_unit);
            result.real_seconds = run.GetAdjustedRealTime() / per_second;
            result.cpu_seconds = run.GetAdjustedCPUTime() / per_second;
            for (const auto& counter : run.counters) result.counters[counter.first] = counter.second.value;
            std::string name = case_name(run);
            // The has() test comes first because a missing case reads as 0 seconds, which no run
            // could beat. The whole result is replaced, so time and counters come from the same
            // repetition.
            if (!results_.has(name) || result.real_seconds < results_.real_seconds(name)) results_.add(name, result);
        }
    }

private:
    BENCH_RESULTS& results_;
};

std::string format_scaled(double value, const char* const units[], int count, double step) {
    int unit = 0;
    // Stops at the last unit however large the value is, which keeps the index within the array.
    // With a step of 1024, 1536 becomes 1.5 and prints as "1.50 KB".
    while (unit + 1 < count && value >= step) {
        value /= step;
        ++unit;
    }
    char text[64];
    snprintf(text, sizeof text, value < 10 ? "%.2f %s" : "%.1f %s", value, units[unit]);
    return text;
}

std::string format_ratio(double ratio) {
    char text[32];
    // Small ratios keep two significant digits instead of rounding to 0.00.
    snprintf(text, sizeof text, ratio >= 0.01 || ratio == 0 ? "%.2f" : "%.2g", ratio);
    return text;
}

// Ratio and met keep their defaults, 0 and false. record_rows knows such a row by the text "not
// measured" in ours, so the wording must match there.
BENCH_ROW missing_row(const std::string& measure, const std::string& target) {
    BENCH_ROW row;
    row.measure = measure;
    row.ours = row.reference = "not measured";
    row.target = target;
    return row;
}

}  // namespace

// Looks up with find, since operator[] would insert an empty result and make has() true for a case
// that never ran.
double BENCH_RESULTS::real_seconds(const std::string& name) const {
    auto it = results_.find(name);
    return it == results_.end() ? 0 : it->second.real_seconds;
}

double BENCH_RESULTS::counter(const std::string& name, const std::string& counter_name) const {
    auto it = results_.find(name);
    if (it == results_.end()) return 0;
    auto counter = it->second.counters.find(counter_name);
    return counter == it->second.counters.end() ? 0 : counter->second;
}

std::string format_duration(double seconds) {
    char text[64];
    // Each branch scales to the largest unit that keeps the number at 1 or more: 0.0123 s is
    // printed as "12.3 ms".
    if (seconds >= 1) snprintf(text, sizeof text, "%.2f s", seconds);
    else if (seconds >= 1e-3) snprintf(text, sizeof text, "%.3g ms", seconds * 1e3);
    else if (seconds >= 1e-6) snprintf(text, sizeof text, "%.3g us", seconds * 1e6);
    else snprintf(text, sizeof text, "%.3g ns", seconds * 1e9);
    return text;
}

std::string format_bytes(double bytes) {
    static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    return format_scaled(bytes, UNITS, 5, 1024);
}

std::string format_rate(double bytes_per_second) { return format_bytes(bytes_per_second) + "/s"; }

std::string format_per_hour(double value, const char* unit) {
    char text[64];
    snprintf(text, sizeof text, "%.2f %s/h", value, unit);
    return text;
}

BENCH_ROW time_row(const BENCH_RESULTS& results, const std::string& measure, const std::string& ours_case,
                   const std::string& reference_case, double limit) {
    std::string target = "<= " + format_ratio(limit);
    double ours = results.real_seconds(ours_case);
    double reference = results.real_seconds(reference_case);
    // Zero means a missing case, and this also keeps the division below from having a zero
    // divisor.
    if (ours <= 0 || reference <= 0) return missing_row(measure, target);
    BENCH_ROW row;
    row.measure = measure;
    row.ours = format_duration(ours);
    row.reference = format_duration(reference) + " (" + reference_case + ")";
    row.ratio = ours / reference;
    row.target = target;
    // The unrounded ratio is compared, so with a limit of 1.5 a ratio of 1.504 is shown as 1.50
    // and still misses.
    row.met = row.ratio <= limit;
    return row;
}

BENCH_ROW throughput_row(const BENCH_RESULTS& results, const std::string& measure, const std::string& ours_case,
                         const std::string& reference_case, double floor) {
    std::string target = ">= " + format_ratio(floor);
    // SetBytesProcessed makes this counter. A case that does not call it reads as 0 and gives a
    // "not measured" row.
    double ours = results.counter(ours_case, "bytes_per_second");
    double reference = results.counter(reference_case, "bytes_per_second");
    if (ours <= 0 || reference <= 0) return missing_row(measure, target);
    BENCH_ROW row;
    row.measure = measure;
    row.ours = format_rate(ours);
    row.reference = format_rate(reference) + " (" + reference_case + ")";
    row.ratio = ours / reference;
    row.target = target;
    // More is better here, the reverse of time_row: 950 MB/s against 1000 MB/s is 0.95 and meets a
    // floor of 0.9.
    row.met = row.ratio >= floor;
    return row;
}

void record_rows(const std::vector<BENCH_ROW>& rows) {
    const char* path = getenv("GUESTPILOT_BENCH_ROWS");
    // Append mode lets several programs add to one table. If the file cannot be opened, the rows
    // still go to standard output.
    FILE* file = path && *path ? fopen(path, "a") : nullptr;
    for (const BENCH_ROW& row : rows) {
        std::string ratio = row.ours == "not measured" ? "-" : format_ratio(row.ratio);
        // A row kept for information has no target to meet.
        const char* met = row.target == "reported" ? "-" : row.met ? "yes" : "**no**";
        std::string line = "| " + row.measure + " | " + row.ours + " | " + row.reference + " | " + ratio + " | " +
                           row.target + " | " + met + " |\n";
        fputs(line.c_str(), stdout);
        if (file) fputs(line.c_str(), file);
    }
    if (file) fclose(file);
}

int run_benchmarks(int argc, char** argv, std::vector<BENCH_ROW> (*make_rows)(const BENCH_RESULTS&)) {
    // Initialize takes the library's own flags out of argv, so whatever option is left is one it
    // did not understand.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BENCH_RESULTS results;
    // The reporter holds a reference to results, which must therefore outlive it and is complete
    // only once the run below returns.
    CAPTURING_REPORTER reporter(results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    record_rows(make_rows(results));
    // A missed target does not change the exit status; it shows only in the row.
    return 0;
}
