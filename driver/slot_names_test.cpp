/*
 * Tests the two name checks on tables of accepted and refused names, then the filter that applies
 * them to a whole job. The filter test inspects both the changed job and the captured standard
 * error.
 */
#include "driver/slot_names.h"

#include <gtest/gtest.h>

#include "machine/job_options.h"
#include "support/testing/stderr_capture.h"

namespace {

TEST(SlotNames, PlainFileNames) {
    // Dots matter only when they are the whole name, so ".hidden" and "x..y" pass.
    for (const char* name : {"input.dat", "a", ".hidden", "x..y", "trigger file"}) {
        EXPECT_TRUE(is_plain_file_name(name)) << name;
    }
    for (const char* name : {"", ".", "..", "a/b", "/etc/passwd", "../x", "dir/"}) {
        EXPECT_FALSE(is_plain_file_name(name)) << name;
    }
}

TEST(SlotNames, PathsBelowTheSlot) {
    // Only a component of exactly two dots is refused: "..x" is three characters long, and the
    // empty component in "a//b" and the "." in "./p" do no harm.
    for (const char* path : {"progress", "shared/progress", "a/b/c", "shared/..x", "./p", "a//b"}) {
        EXPECT_TRUE(is_slot_relative_path(path)) << path;
    }
    // "a/.." would lead back to the slot itself, yet it is refused, because the check does not
    // resolve paths.
    for (const char* path : {"", "/tmp/progress", "..", "../progress", "shared/../../x", "a/..", "shared/.."}) {
        EXPECT_FALSE(is_slot_relative_path(path)) << path;
    }
}

TEST(SlotNames, JobNamesThatLeaveTheSlotAreDroppedWithALine) {
    VBOX_JOB job;
    job.copy_to_shared = {"input.dat", "", "../../home/user/.ssh/id_rsa", "ok2"};
    job.trickle_trigger_files = {"", "result", "/etc/shadow", ".."};
    job.completion_trigger_file = "../done";
    job.fraction_done_filename = "/proc/self/status";
    capture_stderr();
    restrict_job_names_to_slot(job);
    std::string log = captured_stderr();
    EXPECT_EQ((std::vector<std::string>{"input.dat", "ok2"}), job.copy_to_shared);
    EXPECT_EQ((std::vector<std::string>{"result"}), job.trickle_trigger_files);
    EXPECT_EQ("", job.completion_trigger_file);
    EXPECT_EQ("", job.fraction_done_filename);
    // The quotes around ".." matter: without them the search would also match inside "../done",
    // and a missing report for the trigger file named ".." would go unnoticed.
    for (const char* refused : {"../../home/user/.ssh/id_rsa", "/etc/shadow", "'..'", "../done", "/proc/self/status"}) {
        EXPECT_NE(std::string::npos, log.find(refused)) << refused;
    }

    // Acceptable names must come through unchanged, the progress file even with a slash in it.
    VBOX_JOB fine;
    fine.completion_trigger_file = "done";
    fine.fraction_done_filename = "shared/progress";
    restrict_job_names_to_slot(fine);
    EXPECT_EQ("done", fine.completion_trigger_file);
    EXPECT_EQ("shared/progress", fine.fraction_done_filename);
}

}  // namespace
