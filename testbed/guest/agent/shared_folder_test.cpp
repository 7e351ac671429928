/*
 * Runs write_file_replacing() on a temporary directory, without any mount, and checks both the
 * written content and that no temporary file stays behind.
 */
#include "testbed/guest/agent/shared_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing/temp_slot.h"

namespace {

TEST(AgentSharedFolder, WritesReplacingAndMakesDirectories) {
    TEMP_SLOT slot;
    std::string error;
    ASSERT_TRUE(write_file_replacing(slot.path(), "progress.txt", "0.5\n", &error)) << error;
    ASSERT_TRUE(write_file_replacing(slot.path(), "progress.txt", "1\n", &error)) << error;
    EXPECT_EQ("1\n", TEMP_SLOT::read("progress.txt"));
    // The explicit length keeps the NUL and the "b" after it; a plain literal would end at "a".
    ASSERT_TRUE(write_file_replacing(slot.path(), "out/deep/file", std::string("a\0b", 3), &error)) << error;
    EXPECT_EQ(std::string("a\0b", 3), TEMP_SLOT::read("out/deep/file"));
    EXPECT_FALSE(TEMP_SLOT::exists("progress.txt.agent-tmp"));
}

TEST(AgentSharedFolder, FailureLeavesNoTemporaryFile) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("blocker", "x");
    std::string error;
    // mkdir() on the plain file "blocker" gives EEXIST, which make_parents() accepts, so the error
    // comes from opening the temporary file.
    EXPECT_FALSE(write_file_replacing(slot.path(), "blocker/file", "y", &error));
    EXPECT_NE(std::string::npos, error.find("blocker")) << error;
    mkdir("target", 0755);
    TEMP_SLOT::write("target/inner", "z");
    EXPECT_FALSE(write_file_replacing(slot.path(), "target", "y", &error)) << "a directory is not replaced";
    EXPECT_FALSE(TEMP_SLOT::exists("target.agent-tmp"));
}

}  // namespace
