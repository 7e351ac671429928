/*
 * Runs kavro_trace and kavro_cycle_logs against real files in a temporary slot and compares the
 * files byte for byte. A test usually picks streams and flags with kavro_diagnostics_init, writes,
 * may cycle, and then calls restore_streams, which flushes both streams into the files before it
 * puts the old descriptors back; reading stdout.txt earlier could miss buffered text. Exact stamps
 * depend on the fixture's fake clock and on UTC_SCOPE. The case that looks at a stream that could
 * not be opened runs in a forked child, so its changes to the diagnostics state stay out of the
 * test process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "diagnostics/diagnostics.h"
#include "diagnostics/testing/diagnostics_fixture.h"
#include "support/error_codes.h"

namespace {

// Local time in UTC for the length of a test, so the trace stamp is known.
class UTC_SCOPE {
public:
    // Changes the environment of the whole process, so the old value is copied into a string
    // first: the pointer from getenv may not survive the setenv that follows. tzset makes the C
    // library take up the new zone, which localtime_r alone is not required to do.
    UTC_SCOPE() {
        const char* tz = getenv("TZ");
        had_ = tz != nullptr;
        if (had_) old_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // A variable that was absent before is removed again instead of being given a value, and the
    // second tzset brings the library's zone back in line with it.
    ~UTC_SCOPE() {
        if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

using TraceTest = DiagnosticsTest;
using CyclingTest = DiagnosticsTest;

// The fake clock starts at 1700000000.
const std::string STAMP = "[Tue Nov 14 22:13:20 2023] TRACE: ";

TEST_F(TraceTest, WithoutTraceFlagsNothingIsWritten) {
    ASSERT_EQ(kavro_diagnostics_init(DIAG_TRUNCATE_STDERR | DIAG_TRUNCATE_STDOUT, "stdout", "stderr"), 0);
    EXPECT_EQ(kavro_trace("nothing %d", 1), 0);
    restore_streams();
    EXPECT_EQ(TEMP_SLOT::read("stderr.txt"), "");
    EXPECT_EQ(TEMP_SLOT::read("stdout.txt"), "");
}

TEST_F(TraceTest, WritesOneStampedLineToEachChosenStream) {
    UTC_SCOPE utc;
    struct CASE {
        int trace_flags;
        bool to_err, to_out;
    };
    const CASE cases[] = {{DIAG_TRACE_TO_STDERR, true, false},
                          {DIAG_TRACE_TO_STDOUT, false, true},
                          {DIAG_TRACE_TO_STDERR | DIAG_TRACE_TO_STDOUT, true, true}};
    const std::string line = STAMP + "step 42 of job_x\n";
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.trace_flags);
        // The fixture resets the state once per test, but this loop initialises once per case, so
        // the flags and counters of the previous case have to go first.
        reset_diagnostics_state_for_tests();
        ASSERT_EQ(kavro_diagnostics_init(c.trace_flags | DIAG_TRUNCATE_STDERR | DIAG_TRUNCATE_STDOUT,
                                         "stdout", "stderr"),
                  0);
        // The stamp takes 34 characters and "step 42 of job_x" with its newline 17, so 51 is
        // expected. With both flags set the result is still 51, not 102, because kavro_trace
        // returns the count of the last stream it wrote.
        EXPECT_EQ(kavro_trace("step %d of %s", 42, "job_x"), static_cast<int>(line.size()));
        restore_streams();
        EXPECT_EQ(TEMP_SLOT::read("stderr.txt"), c.to_err ? line : "");
        EXPECT_EQ(TEMP_SLOT::read("stdout.txt"), c.to_out ? line : "");
    }
}

// No UTC_SCOPE is needed, since just the length of the stamp matters and that is the same in every
// zone.
TEST_F(TraceTest, ALongMessageIsCutToTheBuffer) {
    ASSERT_EQ(kavro_diagnostics_init(DIAG_TRACE_TO_STDERR | DIAG_TRUNCATE_STDERR, "stdout", "stderr"), 0);
    std::string huge(10000, 'y');
    int n = kavro_trace("%s", huge.c_str());
    restore_streams();
    std::string text = TEMP_SLOT::read("stderr.txt");
    EXPECT_EQ(static_cast<size_t>(n), text.size());
    // The message buffer has 4096 bytes, one of them for the terminator, so 4095 of the 10000
    // characters remain. With the 34 of the stamp and the newline the file holds 4130 bytes.
    EXPECT_EQ(text.size(), STAMP.size() + 4095 + 1);
}

TEST_F(CyclingTest, TraceLinesGrowTheCountersUntilTheFilesAreArchived) {
    UTC_SCOPE utc;
    TEMP_SLOT::write("stderr.txt", "kept\n");
    TEMP_SLOT::write("stdout.txt", "kept out\n");
    ASSERT_EQ(kavro_diagnostics_init(DIAG_APPEND_STDERR | DIAG_APPEND_STDOUT | DIAG_TRACE_TO_STDERR |
                                         DIAG_TRACE_TO_STDOUT,
                                     "stdout", "stderr"),
              0);
    // A stamp of 34 characters, the letter and the newline: 36 bytes for each trace line in this
    // test.
    const std::string line = STAMP + "a\n";
    // Limits just above what the files will hold after one trace line.
    kavro_set_max_log_sizes(static_cast<int>(9 + line.size()), static_cast<int>(5 + line.size()));
    // Brings standard output to 9 + 36 = 45 bytes and standard error to 5 + 36 = 41, counting the
    // text that was there before. Both equal their limits, and the test expects no archive yet.
    kavro_trace("a");
    EXPECT_EQ(kavro_cycle_logs(), 0);
    EXPECT_FALSE(TEMP_SLOT::exists("stderr.old"));
    EXPECT_FALSE(TEMP_SLOT::exists("stdout.old"));

    // The second line takes the totals to 81 and 77, past both limits, so this time both files are
    // archived.
    kavro_trace("b");
    EXPECT_EQ(kavro_cycle_logs(), 0);
    fputs("after\n", stderr);
    fputs("after out\n", stdout);
    EXPECT_EQ(TEMP_SLOT::read("stderr.txt"), "after\n") << "still unbuffered after the reopen";
    restore_streams();
    const std::string both = line + STAMP + "b\n";
    EXPECT_EQ(TEMP_SLOT::read("stderr.old"), "kept\n" + both);
    EXPECT_EQ(TEMP_SLOT::read("stdout.old"), "kept out\n" + both)
        << "buffered output reaches the archive, not the emptied file";
    EXPECT_EQ(TEMP_SLOT::read("stdout.txt"), "after out\n");

    // The counters restarted at 0.
    kavro_set_max_log_sizes(static_cast<int>(line.size()), static_cast<int>(line.size()));
    // Had the old total of 77 been kept, a limit of 36 would archive again and replace stderr.old;
    // the next check shows that it still holds the first archive.
    EXPECT_EQ(kavro_cycle_logs(), 0);
    EXPECT_EQ(TEMP_SLOT::read("stderr.old"), "kept\n" + both);
}

// A chatty guest's lines reach standard error through plain writes, not
// kavro_trace: cycled once a second, 10 MB of them leave both files bounded.
TEST_F(CyclingTest, EverythingWrittenCountsAndTheFilesStayBounded) {
    ASSERT_EQ(kavro_diagnostics_init(DIAG_APPEND_STDERR | DIAG_TRACE_TO_STDERR, "stdout", "stderr"), 0);
    const double limit = 2097152;
    const std::string line = std::string(99, 'g') + "\n";
    // 8192 / 100 gives 81 whole lines, so each round writes 8100 bytes.
    const size_t lines_per_second = 8192 / line.size();  // what one poll can echo
    double largest = 0;
    for (size_t written = 0; written < 10 * 1000 * 1000; written += lines_per_second * line.size()) {
        for (size_t i = 0; i < lines_per_second; i++) fputs(line.c_str(), stderr);
        // Cycling comes before the size is sampled, so `largest` is what a round leaves behind,
        // not the peak within it.
        EXPECT_EQ(kavro_cycle_logs(), 0);
        struct stat st;
        if (stat("stderr.txt", &st) == 0 && st.st_size > largest) largest = static_cast<double>(st.st_size);
    }
    restore_streams();
    EXPECT_TRUE(TEMP_SLOT::exists("stderr.old"));
    EXPECT_LE(largest, limit);
    // The archive may exceed the limit by less than one round, because the check comes after the
    // writes: 258 rounds make 2089800 bytes, and the 259th makes 2097900, which is 748 over.
    EXPECT_LE(static_cast<double>(TEMP_SLOT::read("stderr.old").size()), limit + 8192);
}

TEST_F(CyclingTest, OnlyAppendedStreamsAreCycled) {
    ASSERT_EQ(kavro_diagnostics_init(DIAG_TRUNCATE_STDERR | DIAG_TRACE_TO_STDERR, "stdout", "stderr"), 0);
    kavro_set_max_log_sizes(1, 1);
    // Writes 34 + 11 + 1 = 46 bytes against a limit of 1, so size cannot be the reason why no
    // archive appears.
    kavro_trace("long enough");
    EXPECT_EQ(kavro_cycle_logs(), 0);
    restore_streams();
    EXPECT_FALSE(TEMP_SLOT::exists("stderr.old"));
}

TEST_F(CyclingTest, AStreamThatWasNeverReopenedGives108) {
    // A file that could not be opened at start-up (start-up goes on) leaves
    // no stream to cycle.
    CHILD_RESULT r = run_in_child([] {
        int first = kavro_diagnostics_init(DIAG_APPEND_STDOUT | DIAG_TRACE_TO_STDOUT, "missing/stdout", "e");
        kavro_set_max_log_sizes(1, 0);
        kavro_trace("x");
        // Set by hand so that the total is above the limit of 1 whatever the trace call managed to
        // write.
        diagnostics_state().stdout_bytes = 10;
        // Leaves from inside the body, because run_in_child would otherwise report 0 for a body
        // that merely returned. The cycle call runs just when the initialisation gave 0.
        _exit(first == 0 && kavro_cycle_logs() == ERR_FOPEN ? 0 : 1);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
