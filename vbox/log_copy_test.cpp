#include "vbox/log_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/testing/temp_slot.h"

namespace {

class LogCopyTest : public ::testing::Test {
protected:
    TEMP_SLOT slot;
    LOG_COPY_STATE state;

    void append(const std::string& text) { TEMP_SLOT::write("src.log", TEMP_SLOT::read("src.log") + text); }
};

TEST_F(LogCopyTest, CopyFollowsGrowthShrinkAndReplacement) {
    TEMP_SLOT::write("src.log", "line 1\n");
    ASSERT_EQ(update_log_copy("src.log", "copy.log", state), 0);
    EXPECT_EQ(TEMP_SLOT::read("copy.log"), "line 1\n");

    // Growth is appended. Change the copy's first byte behind its back so
    // that a whole copy would be noticed.
    {
        FILE* f = fopen("copy.log", "r+");
        fputc('L', f);
        fclose(f);
    }
    append("line 2\n");
    ASSERT_EQ(update_log_copy("src.log", "copy.log", state), 0);
    EXPECT_EQ(TEMP_SLOT::read("copy.log"), "Line 1\nline 2\n");
    EXPECT_EQ(state.copied, 14);

    // No growth: nothing to do.
    ASSERT_EQ(update_log_copy("src.log", "copy.log", state), 0);
    EXPECT_EQ(TEMP_SLOT::read("copy.log"), "Line 1\nline 2\n");

    // A shrunk source is copied whole.
    TEMP_SLOT::write("src.log", "new\n");
    ASSERT_EQ(update_log_copy("src.log", "copy.log", state), 0);
    EXPECT_EQ(TEMP_SLOT::read("copy.log"), "new\n");

    // A replaced source (another file under the name) is copied whole even
    // when it is longer.
    TEMP_SLOT::write("other.log", "replacement log, longer than before\n");
    ASSERT_EQ(rename("other.log", "src.log"), 0);
    ASSERT_EQ(update_log_copy("src.log", "copy.log", state), 0);
    EXPECT_EQ(TEMP_SLOT::read("copy.log"), "replacement log, longer than before\n");

    // Rewritten in place (same file, truncated and written longer): whole.
    TEMP_SLOT::write("src.log", "rewritten in place, and longer than the replacement log\n");
    ASSERT_EQ(update_log_copy("src.log", "copy.log", state), 0);
    EXPECT_EQ(TEMP_SLOT::read("copy.log"), "rewritten in place, and longer than the replacement log\n");

    // A copy that someone removed or changed in size is rebuilt.
    unlink("copy.log");
    append("more\n");
    ASSERT_EQ(update_log_copy("src.log", "copy.log", state), 0);
    EXPECT_EQ(TEMP_SLOT::read("copy.log"), "rewritten in place, and longer than the replacement log\nmore\n");
}

TEST_F(LogCopyTest, MissingSourceOrUnwritableCopyFails) {
    EXPECT_EQ(update_log_copy("missing.log", "copy.log", state), -108);
    EXPECT_FALSE(state.valid);
    TEMP_SLOT::write("src.log", "x\n");
    EXPECT_EQ(update_log_copy("src.log", "no_such_dir/copy.log", state), -108);
    EXPECT_FALSE(state.valid);
}

TEST_F(LogCopyTest, TailReadsTheLastBytes) {
    TEMP_SLOT::write("f.txt", "0123456789");
    std::string text = "stale";
    EXPECT_EQ(read_file_tail("f.txt", 4, text), 0);
    EXPECT_EQ(text, "6789");
    EXPECT_EQ(read_file_tail("f.txt", 100, text), 0);
    EXPECT_EQ(text, "0123456789");
    TEMP_SLOT::write("empty.txt", "");
    EXPECT_EQ(read_file_tail("empty.txt", 100, text), 0);
    EXPECT_EQ(text, "");
    text = "kept";
    EXPECT_EQ(read_file_tail("missing.txt", 100, text), -108);
    EXPECT_EQ(text, "kept");
}

TEST_F(LogCopyTest, TailOfALogBeyondFourGibibytes) {
    // A sparse file: 4 GiB + 6 of zeros, then the last line.
    const off_t end_of_zeros = (static_cast<off_t>(1) << 32) + 6;
    int fd = open("big.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const char last[] = "last line\n";
    const bool written = pwrite(fd, last, sizeof last - 1, end_of_zeros) == static_cast<ssize_t>(sizeof last - 1);
    close(fd);
    if (!written) GTEST_SKIP() << "the file system takes no sparse file of this size";
    std::string text;
    EXPECT_EQ(read_file_tail("big.log", 10, text), 0);
    EXPECT_EQ(text, "last line\n");
    EXPECT_EQ(read_file_tail("big.log", 16, text), 0);
    EXPECT_EQ(text, std::string(6, '\0') + "last line\n");
    unlink("big.log");
}

}  // namespace
