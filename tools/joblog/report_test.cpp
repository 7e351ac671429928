/*
 * Compares the report functions' text with exact expected strings, for outcomes built by hand, so
 * no log is read. The helper sets only the text fields a test names; the rest keep JOB_OUTCOME's
 * defaults, and the expected JSON counts on these being zero runs, zero elapsed time and empty
 * texts.
 */
#include "tools/joblog/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

JOB_OUTCOME job(const char* log, const char* job_class, const char* status) {
    JOB_OUTCOME outcome;
    outcome.log = log;
    outcome.job_class = job_class;
    outcome.description = std::string("meaning of ") + job_class;
    outcome.status = status;
    return outcome;
}

// Covers both sides of the minute limit after rounding: 59.4 stays in seconds and 59.6 moves up to
// a minute.
TEST(ReportTest, DurationsReadAsPeopleWriteThem) {
    EXPECT_EQ("0s", duration_text(0));
    EXPECT_EQ("0s", duration_text(-3));
    EXPECT_EQ("59s", duration_text(59.4));
    EXPECT_EQ("1m00s", duration_text(59.6));
    EXPECT_EQ("12m05s", duration_text(725));
    // 10925 seconds are 3 hours and 125 seconds; the 2 whole minutes are shown and the last 5
    // seconds dropped.
    EXPECT_EQ("3h02m", duration_text(3 * 3600 + 125));
}

TEST(ReportTest, JsonForScripts) {
    JOB_OUTCOME first = job("slots/a \"quoted\"", "finished", "0");
    first.hypervisor = "VirtualBox 6.1.50r161033";
    first.cpu = {"no-vt-x/amd-v", "under-a-hypervisor"};
    first.elapsed = 44.6;
    first.runs = 2;
    first.last_checkpoint = "2026-05-01 17:10:00";
    // The second log name holds a backslash, a newline and the byte 1, one for each kind of
    // escape, and its empty status must come out as null. The third job repeats a class, so the
    // summary has to count 2 for it.
    std::vector<JOB_OUTCOME> jobs = {first, job("b\\\n\x01", "killed", ""), job("c", "finished", "0")};
    EXPECT_EQ("{\"jobs\": [\n"
              "  {\"log\": \"slots/a \\\"quoted\\\"\", \"class\": \"finished\", \"status\": 0, "
              "\"hypervisor\": \"VirtualBox 6.1.50r161033\", \"host_cpu\": [\"no-vt-x/amd-v\", \"under-a-hypervisor\"], "
              "\"elapsed_seconds\": 45, \"runs\": 2, \"last_checkpoint\": \"2026-05-01 17:10:00\"},\n"
              "  {\"log\": \"b\\\\\\n\\u0001\", \"class\": \"killed\", \"status\": null, \"hypervisor\": null, "
              "\"host_cpu\": [], \"elapsed_seconds\": 0, \"runs\": 0, \"last_checkpoint\": null},\n"
              "  {\"log\": \"c\", \"class\": \"finished\", \"status\": 0, \"hypervisor\": null, \"host_cpu\": [], "
              "\"elapsed_seconds\": 0, \"runs\": 0, \"last_checkpoint\": null}\n"
              "],\n\"summary\": {\"finished\": 2, \"killed\": 1}}\n",
              json_report(jobs));
    // With no jobs the bracket closes on the same line, and the summary is still present as an
    // empty object.
    EXPECT_EQ("{\"jobs\": [],\n\"summary\": {}}\n", json_report({}));
}

TEST(ReportTest, SummaryCountsEachClass) {
    std::string table = summary_table({job("a", "finished", "0"), job("b", "killed", ""), job("c", "finished", "0"),
                                       job("d", "crash:SIGSEGV", "")});
    // The name is padded to 40 characters and the count set right in 6 more, so the blanks in the
    // string matter; 2 of 4 jobs give 50.0%.
    EXPECT_NE(std::string::npos, table.find("finished                                     2  50.0%  meaning of finished\n"))
        << table;
    EXPECT_NE(std::string::npos, table.find("crash:SIGSEGV                                1  25.0%  ")) << table;
    EXPECT_NE(std::string::npos, table.find("all                                          4\n")) << table;
}

}  // namespace
