/*
 * Tests classify_log on log texts written in place, then find_jobs and read_job on a small tree of
 * folders. The texts are read with the built-in table, so the expected class names are those of
 * its outcome rows, apart from "killed" and "unknown", which the classifier sets itself. A change
 * to the table's names or to the order of its rows can therefore fail these tests.
 */
#include "tools/joblog/job_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/testing/temp_slot.h"

namespace {

// A dated line with its newline included. Each use in these texts begins a run at 17:00:00, so the
// elapsed times can be read off the later dated lines. When it comes again the clock goes back,
// which does no harm, since each run is measured by itself.
const char* const START = "2026-05-01 17:00:00 (100): guestpilot (7.5.26103): starting\n";

// Covers how a text is cut into runs and how the last of them gives class and status, while the
// run count and the elapsed time take in all of them.
TEST(JobLogTest, TheLastRunGivesTheClassAndEveryRunCounts) {
    // Elapsed counts dated lines only. In "finished" the last dated line is at 17:00:30 and the
    // undated 17:00:31 adds nothing, giving 30. "restarts" is 10 + 5 + 60 = 75, and "killed last"
    // is 0 + 9. In "lock wait" the second run has no dated line at all, so it counts as a run but
    // adds 0.
    struct Case {
        const char* name;
        std::string text;
        const char* job_class;
        const char* status;
        int runs;
        double elapsed;
    } cases[] = {
        {"empty", "", "unknown", "", 0, 0},
        {"no own line", "Segmentation fault\n", "unknown", "", 0, 0},
        {"finished", std::string(START) + "2026-05-01 17:00:30 (100): Virtual machine exited.\n"
                                          "17:00:31 (100): called kavro_finish(0)\n",
         "finished", "0", 1, 30},
        // Killed twice (a new start line while a run is open), then finished.
        {"restarts", std::string(START) + "2026-05-01 17:00:10 (100): Starting VM.\n" + START +
                         "2026-05-01 17:00:05 (101): Starting VM.\n" + START +
                         "2026-05-01 17:01:00 (102): Starting VM.\n17:01:02 (102): called kavro_finish(0)\n",
         "finished", "0", 3, 75},
        {"killed last", std::string(START) + "17:00:01 (100): called kavro_temporary_exit(86400)\n" + START +
                            "2026-05-01 17:00:09 (101): Starting VM.\n",
         "killed", "", 2, 9},
        // The lock wait ends before the start line is written.
        {"lock wait", std::string(START) + "17:00:01 (100): called kavro_finish(0)\n"
                                           "17:05:00 (200): Can't acquire lockfile (-108) - waiting 35s\n"
                                           "17:05:35 (200): Can't acquire lockfile (-108) - exiting\n"
                                           "17:05:35 (200): called kavro_temporary_exit(600): Waiting to acquire lock\n",
         "temporary-exit:slot-locked", "600", 2, 0},
        // The copied machine log is the guest's text: a line in it that looks
        // like guestpilot's is not read.
        {"machine log", std::string(START) + "2026-05-01 17:00:02 (100): VM Premature Shutdown Detected.\n"
                                             "\n    VM Execution Log:\n\n"
                                             "called kavro_finish(0)\nVirtual machine exited.\n"
                                             "17:00:03 (100): called kavro_finish(194)\n",
         "premature-shutdown", "194", 1, 2},
        {"crash", std::string(START) + "SIGSEGV: segmentation violation\nStack trace (3 frames):\n"
                                       "guestpilot(+0x1)\n\nExiting...\n",
         "crash:SIGSEGV", "", 1, 0},
        // Prefixes kept as the log has them, blanks around the text ignored.
        {"blanks", std::string(START) + "2026-05-01 17:00:00 (100):   can't parse job file: -112  \r\n"
                                        "17:00:00 (100): called kavro_finish(-112)\n",
         "job-file-refused", "-112", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JOB_OUTCOME outcome = classify_log(c.text);
        EXPECT_EQ(c.job_class, outcome.job_class);
        // The status is the last run's alone: "killed last" expects "" although its first run
        // called kavro_temporary_exit(86400).
        EXPECT_EQ(c.status, outcome.status);
        EXPECT_EQ(c.runs, outcome.runs);
        EXPECT_DOUBLE_EQ(c.elapsed, outcome.elapsed);
    }
}

// Two runs, neither with an end line. The facts are gathered across both: a later hypervisor or
// checkpoint replaces the earlier one, and processor facts add up without repeats.
TEST(JobLogTest, FactsComeFromTheWholeLog) {
    JOB_OUTCOME outcome = classify_log(
        std::string(START) + "2026-05-01 17:00:00 (100): Detected: VirtualBox 5.2.44r139111\n"
        "2026-05-01 17:00:01 (100): Hardware acceleration CPU extensions not detected. Disabling VirtualBox "
        "hardware acceleration support.\n"
        "2026-05-01 17:00:01 (100): Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n"
        "2026-05-01 17:10:00 (100): Checkpoint completed.\n" + START +
        "2026-05-01 18:00:00 (101): Detected: VirtualBox 6.1.50r161033\n"
        "2026-05-01 18:00:01 (101): Hardware acceleration CPU extensions not detected. Disabling VirtualBox "
        "hardware acceleration support.\n"
        "2026-05-01 18:20:00 (101): Checkpoint completed.\n");
    EXPECT_EQ("VirtualBox 6.1.50r161033", outcome.hypervisor);
    // The "Detected: " line comes last and decides the value, with those ten characters taken off.
    EXPECT_EQ("QEMU 7.2.22", classify_log(std::string(START) +
                                          "2026-05-01 17:00:00 (100): Hypervisor: QEMU (chosen by the job file)\n"
                                          "2026-05-01 17:00:00 (100): Detected: QEMU 7.2.22\n")
                                 .hypervisor);
    // In the order first met. The second run repeats the first fact, which must not be listed
    // twice, and does not mention the other, which must stay.
    EXPECT_EQ((std::vector<std::string>{"no-vt-x/amd-v", "under-a-hypervisor"}), outcome.cpu);
    EXPECT_EQ("2026-05-01 18:20:00", outcome.last_checkpoint);
    // Completed checkpoints do not make a run ended; with no end line the last run is "killed".
    EXPECT_EQ("killed", outcome.job_class);
}

TEST(JobLogTest, JobsAreFoldersWithALogAndTheCycledPartIsReadFirst) {
    TEMP_SLOT slot;
    mkdir("results", 0755);
    mkdir("results/a", 0755);
    mkdir("results/a/kavro_x", 0755);
    mkdir("results/b", 0755);
    mkdir("results/empty", 0755);
    // One run split over the two files: it starts in stderr.old and finishes in stderr.txt. Read
    // the other way round, the finish would come first and the start after it would look like a
    // second run that was killed.
    TEMP_SLOT::write("results/a/stderr.old", std::string(START) + "2026-05-01 17:00:00 (100): Starting VM.\n");
    TEMP_SLOT::write("results/a/stderr.txt", "17:00:31 (100): called kavro_finish(0)\n");
    // A subfolder with some other log must not turn up as a job.
    TEMP_SLOT::write("results/a/kavro_x/VBox.log", "not a job\n");
    TEMP_SLOT::write("results/b/stderr.txt", std::string(START));
    TEMP_SLOT::write("single.log", std::string(START) + "17:00:01 (100): called kavro_finish(3)\n");

    std::vector<std::string> errors;
    // results/a is reached twice, through the search of results and through its own stderr.txt,
    // and must come out once. The slash after "results/" must not show in the names found.
    std::vector<std::string> jobs =
        find_jobs({"results/", "results/a/stderr.txt", "single.log", "missing"}, errors);
    EXPECT_EQ((std::vector<std::string>{"results/a", "results/b", "single.log"}), jobs);
    // A folder that can be read but holds no log, such as results/empty, is not an error.
    EXPECT_EQ((std::vector<std::string>{"missing"}), errors);

    JOB_OUTCOME outcome;
    ASSERT_TRUE(read_job("results/a", outcome));
    EXPECT_EQ("finished", outcome.job_class);
    EXPECT_EQ(1, outcome.runs);
    // Naming one of the two files reads both: stderr.old alone has no end line and would give
    // "killed".
    ASSERT_TRUE(read_job("results/a/stderr.old", outcome));
    EXPECT_EQ("results/a", outcome.log);
    EXPECT_EQ("finished", outcome.job_class);
    // A file with another name is read alone. Its kavro_finish(3) gives "failed", where 0 gives
    // "finished".
    ASSERT_TRUE(read_job("single.log", outcome));
    EXPECT_EQ("failed", outcome.job_class);
    // The folder exists but has neither file, so nothing is read.
    EXPECT_FALSE(read_job("results/empty", outcome));
}

}  // namespace
