/*
 * Runs the directory helpers on real directories, files and links and compares their statuses as
 * plain numbers, so a changed error constant fails here. Each test opens with a TEMP_SLOT and then
 * works through names relative to the working directory. Setup mostly uses direct system calls,
 * which keeps a fault in one helper from hiding in another test's preparation.
 */
#include "support/directory_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "support/file_util.h"
#include "support/testing/temp_slot.h"

TEST(KavroMkdir, CreatesWithMode0771WhateverTheMask) {
    TEMP_SLOT slot;
    // Under mask 077 mkdir alone would leave 0771 & ~077 = 0700, so only the chmod that follows it
    // can produce 0771. The mask is process-wide and is put back before the first assertion, which
    // could leave the test early.
    mode_t old_mask = umask(077);
    int status = kavro_mkdir("made");
    umask(old_mask);
    ASSERT_EQ(status, 0);
    struct stat st;
    ASSERT_EQ(stat("made", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0771u);

    EXPECT_EQ(kavro_mkdir("made"), 0);
    TEMP_SLOT::write("file", "x");
    // A file in the way is not a directory, so the early return is not taken and mkdir itself
    // fails. The next call fails because only one level is created.
    EXPECT_EQ(kavro_mkdir("file"), -192);
    EXPECT_EQ(kavro_mkdir("no_dir/sub"), -192);
    ASSERT_EQ(symlink("made", "link"), 0);
    EXPECT_EQ(kavro_mkdir("link"), -192);  // a link to a directory is not one
}

TEST(RemoveDirectory, RemovesOnlyEmptyDirectories) {
    TEMP_SLOT slot;
    ASSERT_EQ(mkdir("empty", 0700), 0);
    ASSERT_EQ(mkdir("full", 0700), 0);
    TEMP_SLOT::write("full/x", "x");
    EXPECT_EQ(remove_directory("empty"), 0);
    EXPECT_FALSE(TEMP_SLOT::exists("empty"));
    EXPECT_EQ(remove_directory("full"), -227);
    EXPECT_EQ(remove_directory("missing"), -227);
}

TEST(DirectoryScan, NameFormSkipsDotNamesBufferFormOnlyDotAndDotDot) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("a", "");
    TEMP_SLOT::write("b", "");
    TEMP_SLOT::write(".hidden", "");
    // A set, because readdir promises no order.
    std::set<std::string> names;
    DIR* dir = open_directory(".");
    ASSERT_NE(dir, nullptr);
    std::string name;
    while (next_directory_entry(dir, name)) names.insert(name);
    close_directory(dir);
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));

    names.clear();
    dir = open_directory(".");
    char buffer[256];
    while (next_directory_entry(buffer, dir, sizeof buffer) == 0) names.insert(buffer);
    // Reading past the end keeps giving the end status.
    EXPECT_EQ(next_directory_entry(buffer, dir, sizeof buffer), -143);
    close_directory(dir);
    EXPECT_EQ(names, (std::set<std::string>{"a", "b", ".hidden"}));

    // A short buffer gets a cut, terminated name.
    TEMP_SLOT::write("long_name_here", "");
    dir = open_directory(".");
    // Five bytes hold four characters and the terminator, so "long_name_here" arrives as "long".
    // The flag accumulates because that entry may come at any point of the scan.
    char small[5];
    bool saw_cut = false;
    while (next_directory_entry(small, dir, sizeof small) == 0) saw_cut |= std::string(small) == "long";
    close_directory(dir);
    EXPECT_TRUE(saw_cut);

    EXPECT_EQ(open_directory("missing"), nullptr);
    // A null handle reads as a scan already at its end, so callers may pass on the result of a
    // failed open_directory unchecked.
    EXPECT_FALSE(next_directory_entry(nullptr, name));
    EXPECT_EQ(next_directory_entry(buffer, nullptr, sizeof buffer), -143);
    close_directory(nullptr);
}

TEST(DirectoryIsEmpty, CountsHiddenEntriesButNotDots) {
    TEMP_SLOT slot;
    ASSERT_EQ(mkdir("d", 0700), 0);
    EXPECT_TRUE(directory_is_empty("d"));
    // A directory that cannot be opened also counts as empty, so a true result does not prove that
    // it exists.
    EXPECT_TRUE(directory_is_empty("missing"));
    TEMP_SLOT::write("d/.hidden", "");
    EXPECT_FALSE(directory_is_empty("d"));
}

TEST(EmptyDirectory, RemovesTheTreeButKeepsTheDirectoryAndLinkTargets) {
    TEMP_SLOT slot;
    ASSERT_EQ(mkdir("outside", 0700), 0);
    TEMP_SLOT::write("outside/precious", "keep me");
    ASSERT_EQ(mkdir("d", 0700), 0);
    ASSERT_EQ(mkdir("d/sub", 0700), 0);
    ASSERT_EQ(mkdir("d/sub/deeper", 0700), 0);
    TEMP_SLOT::write("d/top", "1");
    TEMP_SLOT::write("d/.hidden", "1");
    TEMP_SLOT::write("d/sub/deeper/leaf", "1");
    // The target goes through slot.file because a link resolves from its own directory: a bare
    // "outside" would mean d/outside, which does not exist, and the link would lead to nothing
    // worth protecting.
    ASSERT_EQ(symlink(slot.file("outside").c_str(), "d/link_out"), 0);

    EXPECT_EQ(empty_directory("d"), 0);
    // Needed beside the next check, which would also pass if d itself had been deleted.
    EXPECT_TRUE(is_dir("d"));
    EXPECT_TRUE(directory_is_empty("d"));
    EXPECT_EQ(TEMP_SLOT::read("outside/precious"), "keep me");
    EXPECT_EQ(empty_directory("missing"), 0);
}

TEST(EmptyDirectory, WalksATreeThousandsOfLevelsDeep) {
    TEMP_SLOT slot;
    ASSERT_EQ(mkdir("d", 0700), 0);
    // 2040 levels of "a": the full path still fits PATH_MAX, and a walk that
    // keeps a frame per level would need more stack than a thread has.
    const int depth = 2040;
    // Keeps a way back to the starting directory. The tree is built by stepping into each new
    // level, and "d" below is found only after fchdir returns here. The deepest file's path is 1 +
    // 2 * 2040 + 5 = 4086 characters.
    int top = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    ASSERT_EQ(chdir("d"), 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdir("a", 0700), 0);
        ASSERT_EQ(chdir("a"), 0);
    }
    TEMP_SLOT::write("leaf", "bottom");
    ASSERT_EQ(fchdir(top), 0);
    close(top);

    EXPECT_EQ(empty_directory("d"), 0);
    EXPECT_TRUE(is_dir("d"));
    EXPECT_TRUE(directory_is_empty("d"));
}

TEST(DirectorySize, SumsRegularFilesOptionallyBelow) {
    TEMP_SLOT slot;
    ASSERT_EQ(mkdir("d", 0700), 0);
    ASSERT_EQ(mkdir("d/sub", 0700), 0);
    TEMP_SLOT::write("d/a", std::string(10, 'x'));
    TEMP_SLOT::write("d/.b", std::string(20, 'x'));
    TEMP_SLOT::write("d/sub/c", std::string(30, 'x'));
    ASSERT_EQ(symlink("a", "d/link"), 0);  // links count for nothing
    double size = -1;
    ASSERT_EQ(directory_size("d", size, false), 0);
    // 10 + 20: the hidden file counts, and following the link would have added another 10. The
    // recursive call adds the 30 bytes in sub.
    EXPECT_EQ(size, 30);
    ASSERT_EQ(directory_size("d", size, true), 0);
    EXPECT_EQ(size, 60);
    EXPECT_EQ(directory_size("missing", size, true), -111);
    // The size is reset before the directory is opened, so a failure does not leave the earlier 60
    // behind.
    EXPECT_EQ(size, 0);
}

TEST(MakeParentDirectories, CreatesEveryComponentButTheLast) {
    TEMP_SLOT slot;
    ASSERT_EQ(mkdir("a", 0700), 0);
    EXPECT_EQ(make_parent_directories("a", "b/c/f.txt"), 0);
    EXPECT_TRUE(is_dir("a/b"));
    EXPECT_TRUE(is_dir("a/b/c"));
    EXPECT_FALSE(path_entry_exists("a/b/c/f.txt"));

    // A component is created when a slash follows it, so the trailing slash makes y a directory
    // too, while "plain.txt" below creates nothing.
    EXPECT_EQ(make_parent_directories("a", "x/y/"), 0);
    EXPECT_TRUE(is_dir("a/x/y"));
    EXPECT_EQ(make_parent_directories("a", "plain.txt"), 0);
    EXPECT_FALSE(path_entry_exists("a/plain.txt"));

    TEMP_SLOT::write("a/blocker", "");
    EXPECT_EQ(make_parent_directories("a", "blocker/z/f"), -192);
    EXPECT_FALSE(path_entry_exists("a/blocker/z"));

    // 1 + 4095 characters reach the 4096 limit exactly. With no slash in the name nothing would be
    // created anyway, so the status can come only from the length check.
    std::string long_relative(4096 - 1, 'r');
    EXPECT_EQ(make_parent_directories("a", long_relative.c_str()), -118);
}

TEST(AbsolutePath, JoinsTheWorkingDirectory) {
    TEMP_SLOT slot;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char out[4096];
    EXPECT_STREQ(current_directory(out), cwd);
    absolute_path("job.xml", out);
    EXPECT_EQ(std::string(out), std::string(cwd) + "/job.xml");
    absolute_path("", out);
    EXPECT_STREQ(out, cwd);
    // Room for seven characters and the terminator. The expectation needs a working directory at
    // least that long; after a shorter one, part of "/job.xml" would follow.
    char small[8];
    absolute_path("job.xml", small, sizeof small);
    EXPECT_EQ(std::string(small), std::string(cwd).substr(0, 7));
}

TEST(FilesystemSpace, ReportsSizesOrStatus) {
    TEMP_SLOT slot;
    double total = 0, free_bytes = 0;
    ASSERT_EQ(filesystem_space(total, free_bytes, "."), 0);
    EXPECT_GT(total, 0);
    EXPECT_GE(free_bytes, 0);
    EXPECT_LE(free_bytes, total);
    EXPECT_EQ(filesystem_space(total, free_bytes, "missing/dir"), -236);
}
