// The captured logs of tools/joblog/corpus: each one's class and facts, and
// every class the table knows met in a real run, except those the stand-ins
// cannot bring about (README.md there lists them).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/joblog/job_log.h"
#include "tools/joblog/log_table.h"

namespace {

// Without GUESTPILOT_SOURCE_DIR the path is relative, so the test then has to run from the top of
// the source tree.
std::string corpus_dir() {
    const char* dir = getenv("GUESTPILOT_SOURCE_DIR");
    return std::string(dir ? dir : ".") + "/tools/joblog/corpus";
}

// Splits at each " | " without trimming the fields. A line with seven separators gives eight
// fields, and one with none comes back whole as a single field.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        size_t bar = line.find(" | ", from);
        fields.push_back(line.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        if (bar == std::string::npos) return fields;
        from = bar + 3;
    }
}

// Gives the list in the form expected.txt uses: a comma goes in once something has been written,
// and an empty list is "-".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
    return out.empty() ? "-" : out;
}

std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

TEST(CorpusTest, EachCapturedLogIsReadAsExpected) {
    std::ifstream in(corpus_dir() + "/expected.txt");
    ASSERT_TRUE(in) << corpus_dir();
    std::string line;
    std::set<std::string> classes;
    int cases = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = fields_of(line);
        // The columns are the log's path in the corpus, class, status, hypervisor, processor
        // facts, elapsed seconds, runs and last checkpoint. A wrong count stops the test here,
        // before f[7] could be read out of range.
        ASSERT_EQ(8u, f.size()) << line;
        SCOPED_TRACE(f[0]);
        JOB_OUTCOME job;
        ASSERT_TRUE(read_job(corpus_dir() + "/" + f[0], job));
        EXPECT_EQ(f[1], job.job_class);
        EXPECT_EQ(f[2], or_dash(job.status));
        EXPECT_EQ(f[3], or_dash(job.hypervisor));
        EXPECT_EQ(f[4], joined(job.cpu));
        char elapsed[32];
        // Rounded to whole seconds, since the file's column is compared as text: 75.0 becomes
        // "75".
        snprintf(elapsed, sizeof(elapsed), "%.0f", job.elapsed);
        EXPECT_EQ(f[5], elapsed);
        EXPECT_EQ(f[6], std::to_string(job.runs));
        EXPECT_EQ(f[7], or_dash(job.last_checkpoint));
        // The signal is dropped, so "crash:SIGSEGV" counts for the table's row named "crash" in
        // the check below.
        classes.insert(job.job_class.compare(0, 6, "crash:") == 0 ? "crash" : job.job_class);
        cases++;
    }
    // An expected.txt holding nothing but comments would otherwise pass the loop unnoticed.
    EXPECT_GT(cases, 0);

    const std::set<std::string> not_brought_about = {
        "temporary-exit:clean-up", "temporary-exit:already-running", "temporary-exit:not-online",
        "temporary-exit:service-with-window", "temporary-exit:host-out-of-memory", "temporary-exit:other"};
    for (const LOG_ROW& row : log_table()) {
        if (row.kind != "outcome" || not_brought_about.count(row.name)) continue;
        EXPECT_EQ(1u, classes.count(row.name)) << "no captured log of class " << row.name;
    }
    // classify_log sets these two itself, without an outcome row, so the loop over the table does
    // not cover them.
    for (const char* name : {"killed", "unknown"}) EXPECT_EQ(1u, classes.count(name)) << name;
}

}  // namespace
