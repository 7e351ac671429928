/*
 * Turns job outcomes into text: a padded line for one job, a table of counts by class, or a JSON
 * object holding both the jobs and the counts. Nothing is printed or kept between calls; the three
 * reports are returned as strings that already end in a newline, ready for the caller to write
 * out. Both summaries group by job_class in a std::map, so classes come out sorted by name while
 * the jobs in the JSON keep the order they were given in.
 */
#include "tools/joblog/report.h"

#include <cstdio>
#include <map>

namespace {

std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

// Text that fills or exceeds the column is not cut but gets one blank, so neighbouring columns can
// shift but never run together: width 5 turns "abc" into "abc" and two blanks, and "abcdef" into
// "abcdef" and one.
std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string duration_text(double seconds) {
    // Rounding comes before the choice of unit, so 59.6 becomes 60 and prints as "1m00s", not
    // "60s". Zero, negative values and NaN all fail the comparison and give 0.
    long s = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
    char text[64];
    if (s < 60) {
        snprintf(text, sizeof(text), "%lds", s);
    } else if (s < 3600) {
        snprintf(text, sizeof(text), "%ldm%02lds", s / 60, s % 60);
    } else {
        snprintf(text, sizeof(text), "%ldh%02ldm", s / 3600, (s % 3600) / 60);
    }
    return text;
}

std::string job_line(const JOB_OUTCOME& job) {
    std::string cls = job.job_class;
    // The prefix "temporary-exit:" is 15 characters long. For that class the status is a delay in
    // seconds, not a finish status, so it is left out; a "finished" job with status 0 shows as
    // "finished (0)".
    if (!job.status.empty() && job.job_class.compare(0, 15, "temporary-exit:") != 0) cls += " (" + job.status + ")";
    return padded(cls, 40) + padded(or_dash(job.hypervisor), 26) + padded("cpu " + or_dash(joined(job.cpu)), 22) +
           padded(duration_text(job.elapsed), 8) + padded("runs " + std::to_string(job.runs), 8) +
           padded("checkpoint " + or_dash(job.last_checkpoint), 31) + job.log + "\n";
}

std::string summary_table(const std::vector<JOB_OUTCOME>& jobs) {
    std::map<std::string, std::pair<int, std::string>> by_class;
    for (const JOB_OUTCOME& job : jobs) {
        auto& entry = by_class[job.job_class];
        entry.first++;
        // Each job overwrites the text, so the last job of a class supplies the meaning shown for
        // it.
        entry.second = job.description;
    }
    // The headings "  jobs" and "  share" are 6 and 7 characters wide, matching "%6d" and "
    // %5.1f%%" in the rows; change them together.
    std::string out = padded("class", 40) + "  jobs  share  meaning\n";
    for (const auto& [name, entry] : by_class) {
        char numbers[64];
        snprintf(numbers, sizeof(numbers), "%6d %5.1f%%  ", entry.first,
                 jobs.empty() ? 0.0 : 100.0 * entry.first / static_cast<double>(jobs.size()));
        out += padded(name, 40) + numbers + entry.second + "\n";
    }
    char total[32];
    snprintf(total, sizeof(total), "%6zu\n", jobs.size());
    out += padded("all", 40) + total;
    return out;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    // Unsigned, because with a signed char the bytes of UTF-8 text would be negative and fall
    // under the 0x20 test; this way they are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    snprintf(esc, sizeof(esc), "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string json_report(const std::vector<JOB_OUTCOME>& jobs) {
    std::string out = "{\"jobs\": [";
    std::map<std::string, int> counts;
    for (size_t i = 0; i < jobs.size(); i++) {
        const JOB_OUTCOME& job = jobs[i];
        counts[job.job_class]++;
        std::string cpu;
        for (const std::string& fact : job.cpu) cpu += (cpu.empty() ? "" : ", ") + json_string(fact);
        char elapsed[64];
        snprintf(elapsed, sizeof(elapsed), "%.0f", job.elapsed);
        // The separator goes before each job but the first, so no comma trails the last one. The
        // status is inserted without quotes and must therefore be the text of a number; an empty
        // one becomes null.
        out += std::string(i ? ",\n  " : "\n  ") + "{\"log\": " + json_string(job.log) +
               ", \"class\": " + json_string(job.job_class) +
               ", \"status\": " + (job.status.empty() ? "null" : job.status) +
               ", \"hypervisor\": " + (job.hypervisor.empty() ? "null" : json_string(job.hypervisor)) +
               ", \"host_cpu\": [" + cpu + "]" + ", \"elapsed_seconds\": " + elapsed +
               ", \"runs\": " + std::to_string(job.runs) + ", \"last_checkpoint\": " +
               (job.last_checkpoint.empty() ? "null" : json_string(job.last_checkpoint)) + "}";
    }
    out += jobs.empty() ? "],\n" : "\n],\n";
    out += "\"summary\": {";
    bool first = true;
    for (const auto& [name, count] : counts) {
        out += std::string(first ? "" : ", ") + json_string(name) + ": " + std::to_string(count);
        first = false;
    }
    return out + "}}\n";
}
