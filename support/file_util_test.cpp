/*
 * Exercises the file utilities against real files, directories and symbolic links, mostly by
 * relative names in the TEMP_SLOT that each test declares first. Tests of pauses also declare a
 * FAKE_CLOCK_SCOPE before the call and then read its recorded sleeps, which tell an immediate
 * result from a retried one. Status codes are compared as plain numbers, so a changed value in the
 * error codes shows up here. Several tests also check what a failed call must leave alone.
 */
#include "support/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/directory_util.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"

namespace {

// A failed lookup leaves size unassigned, so a missing file gives -1 and cannot pass for an empty
// one.
double size_of(const char* path) {
    double size = -1;
    get_file_size(path, size);
    return size;
}

}  // namespace

TEST(FileTypeTests, ClassifyEntriesWithAndWithoutFollowingLinks) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("file", "x");
    ASSERT_EQ(mkdir("dir", 0700), 0);
    ASSERT_EQ(symlink("dir", "link_to_dir"), 0);
    ASSERT_EQ(symlink("file", "link_to_file"), 0);
    // The dangling link is the row that separates stat from lstat: its target does not exist, yet
    // its own entry does.
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    // The seven flags stand in the order of the seven checks in the loop below; a new column must
    // be added in both places.
    struct CASE { const char* path; bool exists, entry, dir, dir_follow, regular, regular_follow, link; };
    const CASE cases[] = {
        {"file",         true,  true,  false, false, true,  true,  false},
        {"dir",          true,  true,  true,  true,  false, false, false},
        {"link_to_dir",  true,  true,  false, true,  false, false, true},
        {"link_to_file", true,  true,  false, false, false, true,  true},
        {"dangling",     false, true,  false, false, false, false, true},
        {"missing",      false, false, false, false, false, false, false},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(kavro_file_exists(c.path), c.exists) << c.path;
        EXPECT_EQ(path_entry_exists(c.path), c.entry) << c.path;
        EXPECT_EQ(is_dir(c.path), c.dir) << c.path;
        EXPECT_EQ(is_dir_following_links(c.path), c.dir_follow) << c.path;
        EXPECT_EQ(is_regular_file(c.path), c.regular) << c.path;
        EXPECT_EQ(is_regular_file_following_links(c.path), c.regular_follow) << c.path;
        EXPECT_EQ(is_symbolic_link(c.path), c.link) << c.path;
    }
    // Null is caught by the helpers before stat or lstat runs, so it counts as a path that cannot
    // be examined.
    EXPECT_FALSE(kavro_file_exists(nullptr));
    EXPECT_FALSE(is_dir(nullptr));
}

TEST(KavroFopen, OpensWithCloseOnExec) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    FILE* f = kavro_fopen("new.txt", "w");
    ASSERT_NE(f, nullptr);
    // F_GETFD reads the descriptor's own flags, where close-on-exec lives; F_GETFL would give the
    // open mode instead.
    int flags = fcntl(fileno(f), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    fclose(f);
    EXPECT_TRUE(fake.clock.sleeps().empty());
}

TEST(KavroFopen, MissingFileForReadingFailsAtOnce) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    EXPECT_EQ(kavro_fopen("missing", "r"), nullptr);
    // The existence check looks for an 'r' anywhere in the mode, so "rb" must return before the
    // pause just as "r" does.
    EXPECT_EQ(kavro_fopen("missing", "rb"), nullptr);
    EXPECT_TRUE(fake.clock.sleeps().empty());
}

TEST(KavroFopen, OrdinaryFailureIsNotRetried) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    // Write modes skip the existence check, so the missing directory is found by fopen itself. The
    // pause precedes the test for EINTR, which is why even this final failure sleeps once.
    EXPECT_EQ(kavro_fopen("no_dir/out.txt", "w"), nullptr);
    // One random pause of at most a second, and no further attempt.
    std::vector<double> sleeps = fake.clock.sleeps();
    EXPECT_LE(fake.clock.total_slept(), 1.0);
    EXPECT_LE(sleeps.size(), 2u);  // kavro_sleep may split a pause into primitives
}

TEST(KavroCopy, CopiesContentsAndPermissionBits) {
    TEMP_SLOT slot;
    std::string big;
    // 150000 bytes are two blocks of 65536 and a rest of 18928. The pattern repeats every 23
    // bytes, which does not divide the block size, so a swapped or repeated block would change the
    // text.
    for (int i = 0; i < 150000; ++i) big += static_cast<char>('a' + i % 23);  // more than two blocks
    TEMP_SLOT::write("src", big);
    ASSERT_EQ(chmod("src", 0640), 0);
    ASSERT_EQ(kavro_copy("src", "dst"), 0);
    EXPECT_EQ(TEMP_SLOT::read("dst"), big);
    struct stat st;
    ASSERT_EQ(stat("dst", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    TEMP_SLOT::write("empty", "");
    // dst still holds the 150000 bytes copied before; opening it with "w" must drop them even
    // though no block is written.
    EXPECT_EQ(kavro_copy("empty", "dst"), 0);
    EXPECT_EQ(TEMP_SLOT::read("dst"), "");
    // The source is opened first, so a missing one returns before the destination could be created
    // or emptied.
    EXPECT_EQ(kavro_copy("missing", "dst2"), -108);
    EXPECT_FALSE(TEMP_SLOT::exists("dst2"));
    EXPECT_EQ(kavro_copy("src", "no_dir/dst"), -108);
}

TEST(KavroCopy, FromALinkTakesTheBitsOfTheFileItNames) {
    TEMP_SLOT slot;
    // Each mode differs from the one before, so bits left on "copy" by the previous pass cannot
    // satisfy the check. All three keep owner write, which lets the next pass reopen both files.
    const mode_t modes[] = {0644, 0640, 0600};
    for (mode_t mode : modes) {
        TEMP_SLOT::write("target", "through the link");
        ASSERT_EQ(chmod("target", mode), 0);
        // symlink fails when the name is taken, so the link of the previous pass goes first. On
        // the first pass there is nothing to remove and the result is ignored.
        unlink("link");
        ASSERT_EQ(symlink("target", "link"), 0);
        ASSERT_EQ(kavro_copy("link", "copy"), 0);
        EXPECT_EQ(TEMP_SLOT::read("copy"), "through the link");
        struct stat st;
        // lstat looks at the copy itself, so a copy that was made as another link would fail the
        // regular-file check.
        ASSERT_EQ(lstat("copy", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;  // never the link's 0777
    }
}

TEST(RemoveFileRetrying, NothingToDeleteIsSuccessWithoutPauses) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    EXPECT_EQ(remove_file_retrying("missing"), 0);
    // The existence test follows links, so a dangling one counts as missing and unlink is not
    // reached.
    EXPECT_EQ(remove_file_retrying("dangling"), 0);
    EXPECT_TRUE(TEMP_SLOT::exists("dangling"));  // a dangling link is left alone
    TEMP_SLOT::write("file", "x");
    EXPECT_EQ(remove_file_retrying("file"), 0);
    EXPECT_FALSE(TEMP_SLOT::exists("file"));
    EXPECT_TRUE(fake.clock.sleeps().empty());
}

TEST(RemoveFileRetrying, GivesUpAfterFiveSecondsAndRecordsThePath) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    ASSERT_EQ(mkdir("held", 0700), 0);  // unlink of a directory always fails
    // The buffer is global and keeps its text between calls; clearing it proves that this call
    // wrote the path.
    kavro_failed_file[0] = '\0';
    EXPECT_EQ(remove_file_retrying("held"), -110);
    EXPECT_STREQ(kavro_failed_file, "held");
    std::vector<double> sleeps = fake.clock.sleeps();
    ASSERT_FALSE(sleeps.empty());
    for (double s : sleeps) {
        EXPECT_GE(s, 0.0);
        EXPECT_LE(s, 2.0);
    }
    // The loop ends only once 5 s have passed. Its last pause starts before that mark and lasts at
    // most 2 s, so the total stays below 7.
    EXPECT_GE(fake.clock.total_slept(), 5.0);
    EXPECT_LT(fake.clock.total_slept(), 7.0);
}

TEST(RemoveFileRetrying, SucceedsOnceTheHolderLetsGo) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    ASSERT_EQ(mkdir("busy", 0700), 0);
    // After the first pause the obstacle turns into an ordinary file.
    fake.clock.on_sleep([](double) {
        // One pause may reach this callback in several pieces. The check makes the swap happen
        // once, since "busy" is no longer a directory afterwards.
        if (is_dir("busy")) {
            rmdir("busy");
            TEMP_SLOT::write("busy", "now deletable");
        }
    });
    EXPECT_EQ(remove_file_retrying("busy"), 0);
    EXPECT_FALSE(TEMP_SLOT::exists("busy"));
    // The loop sleeps first and then unlinks, so a single pause of at most 2 s is enough; the
    // extra 0.01 is slack for rounding.
    EXPECT_LT(fake.clock.total_slept(), 2.01);
}

TEST(RenameFileRetrying, RenamesAtOnce) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    TEMP_SLOT::write("old", "content");
    EXPECT_EQ(rename_file_retrying("old", "new"), 0);
    EXPECT_EQ(TEMP_SLOT::read("new"), "content");
    EXPECT_FALSE(TEMP_SLOT::exists("old"));
    EXPECT_TRUE(fake.clock.sleeps().empty());
}

TEST(RenameFileRetrying, MovesAcrossFileSystemsEvenForNamesLikeOptions) {
    TEMP_SLOT slot;
    struct stat here, shm;
    // rename fails only between different devices; on a shared one it would succeed directly and
    // the mv fallback would not be tested.
    if (stat(".", &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system";
    // The process id keeps test runs at the same time from using the same target.
    std::string target = "/dev/shm/gp_rename_" + std::to_string(getpid());
    TEMP_SLOT::write("-n", "moved");  // would read as mv's no-clobber option
    EXPECT_EQ(rename_file_retrying("-n", target.c_str()), 0);
    EXPECT_EQ(TEMP_SLOT::read(target), "moved");
    EXPECT_FALSE(TEMP_SLOT::exists("-n"));
    // The target lies outside the slot, so the test removes it itself.
    unlink(target.c_str());
}

TEST(RenameFileRetrying, AnExistingDirectoryInTheWayIsAFailureNotAMoveIntoIt) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    TEMP_SLOT::write("file", "stays");
    ASSERT_EQ(mkdir("dir", 0700), 0);
    // rename refuses to replace a directory with a file, and mv with -T refuses too. Without -T,
    // mv would create dir/file and report success, which the last two checks would reveal.
    EXPECT_EQ(rename_file_retrying("file", "dir"), -109);
    EXPECT_EQ(TEMP_SLOT::read("file"), "stays");
    EXPECT_TRUE(directory_is_empty("dir"));
}

TEST(RenameFileRetrying, MissingSourceFailsAfterFiveSecondsOfRetries) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    // A missing source is not treated specially: it is retried for the whole window like any other
    // failure.
    EXPECT_EQ(rename_file_retrying("missing", "new"), -109);
    ASSERT_FALSE(fake.clock.sleeps().empty());
    for (double s : fake.clock.sleeps()) EXPECT_LE(s, 2.0);
    EXPECT_GE(fake.clock.total_slept(), 5.0);
    EXPECT_FALSE(TEMP_SLOT::exists("new"));
}

TEST(WriteAllBytes, WritesEverythingOrReportsFailure) {
    TEMP_SLOT slot;
    // Distinct first and last bytes make a lost start or end visible in the comparison.
    std::string data(200000, 'x');
    data[0] = 'a';
    data.back() = 'z';
    int fd = open("out.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(write_all_bytes(fd, data.data(), data.size()));
    // With size 0 the loop is not entered, so success is reported without a write.
    EXPECT_TRUE(write_all_bytes(fd, "", 0));
    close(fd);
    EXPECT_EQ(TEMP_SLOT::read("out.bin"), data);

    EXPECT_FALSE(write_all_bytes(-1, "x", 1));
    // A descriptor open only for reading rejects the write with an error other than EINTR, so the
    // call returns instead of looping.
    fd = open("out.bin", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(write_all_bytes(fd, "x", 1));
    close(fd);
}

TEST(GetFileSize, ReportsBytesOrNotFound) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("f", "12345");
    EXPECT_EQ(size_of("f"), 5);
    // The 42 shows that the output is assigned only after the lookup succeeded.
    double size = 42;
    EXPECT_EQ(get_file_size("missing", size), -161);
    EXPECT_EQ(size, 42);
}

TEST(ReadWholeFile, HeadTailAndWhole) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("ten", "0123456789");
    // For the limit 4 with tail, the 10-byte file is read from offset 10 - 4 = 6, giving "6789".
    // Limits of 10 and 20 do not cut anything, so no seek takes place, and 0 means no limit.
    struct CASE { unsigned max_len; bool tail; const char* expected; };
    const CASE cases[] = {
        {0, false, "0123456789"}, {0, true, "0123456789"},
        {4, false, "0123"},       {4, true, "6789"},
        {10, true, "0123456789"}, {20, true, "0123456789"},
    };
    for (const CASE& c : cases) {
        char* buffer = nullptr;
        ASSERT_EQ(read_whole_file("ten", &buffer, c.max_len, c.tail), 0) << c.max_len;
        EXPECT_STREQ(buffer, c.expected) << "max_len " << c.max_len << " tail " << c.tail;
        free(buffer);
        // The old text must vanish, not be appended to.
        std::string text = "stale";
        ASSERT_EQ(read_file_into_string("ten", text, c.max_len, c.tail), 0);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(ReadWholeFile, FailuresLeaveTheCallerUntouched) {
    TEMP_SLOT slot;
    char* buffer = nullptr;
    EXPECT_EQ(read_whole_file("missing", &buffer), -161);
    EXPECT_EQ(buffer, nullptr);
    std::string text = "stale";
    // Unlike the raw buffer, the string is cleared before the read starts, so a failure leaves it
    // empty and not stale.
    EXPECT_EQ(read_file_into_string("missing", text), -161);
    EXPECT_EQ(text, "");
    TEMP_SLOT::write("empty", "");
    // An empty file is a success: one byte is allocated for the terminator and nothing is read.
    ASSERT_EQ(read_file_into_string("empty", text), 0);
    EXPECT_EQ(text, "");
}

TEST(CreateEmptyFile, CreatesOnlyWhatIsMissing) {
    TEMP_SLOT slot;
    EXPECT_EQ(create_empty_file("new"), 0);
    EXPECT_TRUE(is_regular_file("new"));
    EXPECT_EQ(size_of("new"), 0);
    TEMP_SLOT::write("kept", "content");
    // The entry check must come before the open, because mode "w" would empty the existing file.
    EXPECT_EQ(create_empty_file("kept"), 0);
    EXPECT_EQ(TEMP_SLOT::read("kept"), "content");
    // The failing open below pauses inside kavro_fopen, so the fake clock is put in place first.
    FAKE_CLOCK_SCOPE fake;
    EXPECT_EQ(create_empty_file("no_dir/new"), -1);
}

TEST(TruncateAndGroup, ChangeTheFileOrReportFailure) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("f", "0123456789");
    EXPECT_EQ(truncate_file("f", 3), 0);
    EXPECT_EQ(TEMP_SLOT::read("f"), "012");
    EXPECT_EQ(truncate_file("missing", 3), -218);

    struct stat before;
    ASSERT_EQ(stat("f", &before), 0);
    EXPECT_EQ(set_file_group("f", 0), 0);  // 0 means: leave the group alone
    // Group 0 returns before the path is looked at, so even a missing file succeeds.
    EXPECT_EQ(set_file_group("missing", 0), 0);
    EXPECT_EQ(set_file_group("missing", 4242), -223);
    // The file's own group, or else the process's group, is one an ordinary user may set. If both
    // are 0, the call changes nothing and still returns 0.
    EXPECT_EQ(set_file_group("f", static_cast<unsigned>(before.st_gid ? before.st_gid : getgid())), 0);
    struct stat after;
    ASSERT_EQ(stat("f", &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
}
