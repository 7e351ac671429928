/*
 * Exercises the state file against real files in a temporary slot, from the raw line up to the
 * driver's own calls. Read checks plant text and compare the parsed values; write checks plant an
 * old line and compare what is on disk afterwards. File names are relative, so every test declares
 * its TEMP_SLOT before touching a file.
 */
#include "driver/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing/full_disk.h"
#include "support/testing/temp_slot.h"
#include "driver/driver_job.h"

namespace {

TEST(StateFile, ReadsOnlyACompleteLineOfFourValues) {
    TEMP_SLOT slot;
    struct Case {
        const char* content;  // nullptr: no file
        bool complete;
        // Members a row leaves out take their defaults, so four values mean finished is false, and
        // {} means all zero, the result required of an incomplete read.
        STATE_FILE_VALUES expected;
    } cases[] = {
        {"1200.000000 900.000000 8080 0\n", true, {1200, 900, 8080, 0}},
        {"1.5 2.25 0 5901", true, {1.5, 2.25, 0, 5901}},
        {"3601.000000 900.000000 8080 0 finished=0\n", true, {3601, 900, 8080, 0, true, 0}},
        {"100.000000 50.000000 0 0 finished=194\n", true, {100, 50, 0, 0, true, 194}},
        {"100.000000 50.000000 0 0 finished=\n", true, {100, 50, 0, 0}},  // no status: still running
        {"100.000000 50.000000 0 0 other=1\n", true, {100, 50, 0, 0}},  // words of a later version
        {"1200.000000 900.000000\n", false, {}},
        {"", false, {}},
        {"garbage\n", false, {}},
        {nullptr, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(missing)");
        // Clears the file of the preceding row; without this the nullptr row would read the line
        // left before it.
        remove("vbox_checkpoint.txt");
        if (c.content) TEMP_SLOT::write("vbox_checkpoint.txt", c.content);
        STATE_FILE_VALUES values;
        // A stale value that must not survive: the rows with an incomplete line expect 0 here, so
        // a reader that returned false without clearing values would fail with 99.
        values.elapsed_time = 99;
        EXPECT_EQ(c.complete, read_state_file("vbox_checkpoint.txt", values));
        EXPECT_DOUBLE_EQ(c.expected.elapsed_time, values.elapsed_time);
        EXPECT_DOUBLE_EQ(c.expected.cpu_time, values.cpu_time);
        EXPECT_EQ(c.expected.pf_host_port, values.pf_host_port);
        EXPECT_EQ(c.expected.remote_desktop_port, values.remote_desktop_port);
        EXPECT_EQ(c.expected.finished, values.finished);
        EXPECT_EQ(c.expected.finish_status, values.finish_status);
    }
}

TEST(StateFile, ReplacesTheFileWholeAndLeavesNoTemporaryBehind) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("vbox_checkpoint.txt", "1.000000 1.000000 1 1\n");
    STATE_FILE_VALUES values{3600.5, 1800.25, 8080, 5901};
    ASSERT_EQ(0, write_state_file("vbox_checkpoint.txt", values));
    // %f prints six decimals, so 3600.5 becomes 3600.500000, and finished, left false by the
    // initializer, adds no word to the line.
    EXPECT_EQ("3600.500000 1800.250000 8080 5901\n", TEMP_SLOT::read("vbox_checkpoint.txt"));
    EXPECT_FALSE(TEMP_SLOT::exists("vbox_checkpoint.txt.tmp"));
}

TEST(StateFile, AFailedWriteKeepsThePreviousState) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("vbox_checkpoint.txt", "600.000000 300.000000 0 0\n");
    // Something in the way of the temporary file: the new state cannot be written.
    ASSERT_EQ(0, mkdir("vbox_checkpoint.txt.tmp", 0755));
    STATE_FILE_VALUES values{1200, 900, 0, 0};
    EXPECT_NE(0, write_state_file("vbox_checkpoint.txt", values));
    EXPECT_EQ("600.000000 300.000000 0 0\n", TEMP_SLOT::read("vbox_checkpoint.txt"));
}

TEST(StateFile, AFullDiskKeepsThePreviousStateAndNoTemporary) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("vbox_checkpoint.txt", "600.000000 300.000000 0 0\n");
    STATE_FILE_VALUES values{1200, 900, 0, 0};
    int retval = 0;
    {
        // Limited to the write: full is destroyed before the files are checked, and retval lives
        // outside the block to be compared afterwards.
        FULL_DISK_SCOPE full;
        retval = write_state_file("vbox_checkpoint.txt", values);
    }
    EXPECT_EQ(-105, retval);
    EXPECT_EQ("600.000000 300.000000 0 0\n", TEMP_SLOT::read("vbox_checkpoint.txt"));
    EXPECT_FALSE(TEMP_SLOT::exists("vbox_checkpoint.txt.tmp"));
}

TEST(StateFile, TheMachinesPortsComeFromTheStateFileOrAreCleared) {
    TEMP_SLOT slot;
    MACHINE_CONFIG vm;
    vm.pf_host_port = 1234;  // from the job file: never survives the read
    vm.remote_desktop_port = 77;
    // Starting at -1 shows that the read sets both times to 0 when the slot has no file, rather
    // than leaving them alone.
    double elapsed = -1, cpu = -1;
    read_checkpoint(elapsed, cpu, vm);
    EXPECT_EQ(0, elapsed);
    EXPECT_EQ(0, cpu);
    EXPECT_EQ(0, vm.pf_host_port);
    EXPECT_EQ(0, vm.remote_desktop_port);

    MACHINE_STATUS machine;
    machine.pf_host_port = 8080;
    machine.remote_desktop_port = 5901;
    write_checkpoint(1200, 900, machine);
    // A fresh configuration, as the next start would have, so the ports can only have come through
    // the file.
    MACHINE_CONFIG restarted;
    read_checkpoint(elapsed, cpu, restarted);
    EXPECT_EQ(1200, elapsed);
    EXPECT_EQ(900, cpu);
    EXPECT_EQ(8080, restarted.pf_host_port);
    EXPECT_EQ(5901, restarted.remote_desktop_port);
}

// The end is recorded on the line an older reader also reads: its four values
// come first, and the end stays until the slot is gone.
TEST(StateFile, TheJobsEndIsRecordedAfterTheFourValues) {
    TEMP_SLOT slot;
    MACHINE_STATUS machine;
    machine.pf_host_port = 8080;
    int status = -1;
    write_checkpoint(1200, 900, machine);
    EXPECT_FALSE(read_job_end(status));
    ASSERT_EQ(0, write_job_end(3601, 950, machine, 0));
    EXPECT_EQ("3601.000000 950.000000 8080 0 finished=0\n", TEMP_SLOT::read("vbox_checkpoint.txt"));
    EXPECT_TRUE(read_job_end(status));
    EXPECT_EQ(0, status);
    double elapsed = 0, cpu = 0;
    int pf = 0, rdp = 0;
    FILE* f = fopen("vbox_checkpoint.txt", "r");
    ASSERT_NE(nullptr, f);
    // The fourth conversion stops at the space after the 0, so the finished word stays unread and
    // the count is still 4.
    EXPECT_EQ(4, fscanf(f, "%lf %lf %d %d", &elapsed, &cpu, &pf, &rdp));  // as the four-value reader reads it
    fclose(f);
    EXPECT_EQ(3601, elapsed);
    EXPECT_EQ(8080, pf);
}

}  // namespace
