/*
 * Follows text from the appending calls through the buffer to the disk, checking return values,
 * buffer contents and file contents separately. The fields buf, len and f are public, so the tests
 * look at them directly to tell what is still in memory from what was written. Error paths use
 * device files and a stderr capture.
 */
#include "support/mfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/mio_stream.h"
#include "support/testing/temp_slot.h"
#include "support/testing/stderr_capture.h"

namespace {

// Built from len and not from the terminator, so a wrong len or a stray NUL would be noticed. A
// null buffer reads as empty text.
std::string contents(const MFILE& mf) { return mf.buf ? std::string(mf.buf, static_cast<size_t>(mf.len)) : ""; }

}  // namespace

TEST(Mfile, CollectsTextUntilCloseWritesItInOnePiece) {
    TEMP_SLOT slot;
    MFILE mf;
    ASSERT_EQ(mf.open("state.xml", "w"), 0);
    // The first line has 8 characters and the second 12, newlines included, which makes 20.
    EXPECT_EQ(mf.printf("<state>\n  <n>%d</n>\n", 42), 20);
    EXPECT_EQ(mf.puts("  <s>text</s>\n"), 14);
    // The return value is the item count, 3, although 2 x 3 = 6 bytes are appended.
    EXPECT_EQ(mf.write("abcdef", 2, 3), 3);
    EXPECT_EQ(mf._putchar('\n'), '\n');
    EXPECT_EQ(mf.printf("</state>\n"), 9);
    EXPECT_EQ(TEMP_SLOT::read("state.xml"), "");  // nothing on disk yet
    // The position is that of the file itself, so text waiting in memory does not move it.
    EXPECT_EQ(mf.tell(), 0);
    const std::string expected = "<state>\n  <n>42</n>\n  <s>text</s>\nabcdef\n</state>\n";
    EXPECT_EQ(contents(mf), expected);
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(TEMP_SLOT::read("state.xml"), expected);
    EXPECT_EQ(mf.buf, nullptr);
    EXPECT_EQ(mf.f, nullptr);
    EXPECT_EQ(mf.close(), 0);  // a second close is harmless
    EXPECT_EQ(mf.tell(), -1);
}

// The second flush, made by close, must add only the new text; "first " appearing twice would mean
// the buffer was not emptied.
TEST(Mfile, FlushEmptiesTheTextAndTheNextAppendStartsAfresh) {
    TEMP_SLOT slot;
    MFILE mf;
    ASSERT_EQ(mf.open("out", "w"), 0);
    mf.puts("first ");
    ASSERT_EQ(mf.flush(), 0);
    EXPECT_EQ(mf.len, 0);
    EXPECT_EQ(TEMP_SLOT::read("out"), "first ");
    EXPECT_EQ(mf.tell(), 6);
    mf.puts("second");
    EXPECT_EQ(contents(mf), "second");
    mf.close();
    EXPECT_EQ(TEMP_SLOT::read("out"), "first second");

    // After close an append allocates a new buffer.
    EXPECT_EQ(mf.puts("again"), 5);
    ASSERT_NE(mf.buf, nullptr);
    EXPECT_EQ(contents(mf), "again");
}

TEST(Mfile, FormattedTextsUpToTheScratchLimit) {
    MFILE mf;
    // With its NUL this text fills the 100,000-byte scratch buffer exactly, so it is the longest
    // one accepted.
    const std::string fits(99999, 'x');
    EXPECT_EQ(mf.printf("%s", fits.c_str()), 99999);
    EXPECT_EQ(mf.len, 99999);

    const std::string too_long(100000, 'y');
    capture_stderr();
    EXPECT_EQ(mf.printf("%s", too_long.c_str()), -1);
    EXPECT_EQ(captured_stderr(),
              "ERROR: buffer too small in MFILE::vprintf()\n"
              "ERROR: format: %s\n"
              "ERROR: k=100000, BUFSIZE=100000\n");
    // A refused text must leave the earlier contents whole, with no truncated part added.
    EXPECT_EQ(mf.len, 99999);
    EXPECT_EQ(contents(mf), fits);
}

// The %c puts a NUL in third place: the formatted length is 5, but only the 2 characters before it
// are appended.
TEST(Mfile, AFormattedNulEndsTheAppendedText) {
    MFILE mf;
    EXPECT_EQ(mf.printf("ab%cde", 0), 5);
    EXPECT_EQ(mf.len, 2);
    EXPECT_STREQ(mf.buf, "ab");
}

// The text must outlive the MFILE, hence the inner scope; the test then owns it and frees it.
TEST(Mfile, TakeBufferHandsOverTheText) {
    char* data = nullptr;
    int length = -1;
    {
        MFILE mf;
        mf.puts("handed over");
        mf.take_buffer(data, length);
        EXPECT_EQ(mf.buf, nullptr);
        EXPECT_EQ(mf.len, 0);
    }  // destruction must not free the text again
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, 11);
    EXPECT_STREQ(data, "handed over");
    free(data);
}

// Drives each stage of flush into failure in turn: write, fflush, then fsync.
TEST(Mfile, FileErrorsComeBackFromFlushNotFromClose) {
    // The failing cases need a device that accepts an open for writing but reports no space on
    // output.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "this machine has no writable /dev/full";
    TEMP_SLOT slot;
    MFILE missing;
    EXPECT_EQ(missing.open("no_dir/out", "w"), -108);

    struct CASE { const char* path; size_t bytes; int status; };
    const CASE cases[] = {
        {"/dev/full", 200000, -105},  // too big to buffer: the write itself fails
        {"/dev/full", 10, -216},      // buffered, then fflush fails
        {"/dev/null", 10, -217},      // written, but a device cannot be synced
    };
    for (const CASE& c : cases) {
        MFILE mf;
        ASSERT_EQ(mf.open(c.path, "w"), 0) << c.path;
        const std::string text(c.bytes, 'z');
        mf.write(text.data(), 1, static_cast<int>(text.size()));
        EXPECT_EQ(mf.flush(), c.status) << c.path << " " << c.bytes;
        EXPECT_EQ(mf.len, 0);
        // Gives close something to flush, so on /dev/full it meets a failure of its own and must
        // still return 0.
        mf.puts("more");
        EXPECT_EQ(mf.close(), 0);
    }
}

TEST(Mfile, AnAttachedStreamPrintsIntoIt) {
    MFILE mf;
    MIO_STREAM stream;
    stream.attach_mfile(mf);
    EXPECT_EQ(stream.mfile, &mf);
    EXPECT_EQ(stream.print("<%s>%d</%s>\n", "n", 7, "n"), 9);
    // Keeps the expected error lines out of the test log; the captured text is discarded below.
    capture_stderr();
    EXPECT_EQ(stream.print("%s", std::string(100000, 'q').c_str()), -1);
    captured_stderr();
    EXPECT_EQ(contents(mf), "<n>7</n>\n");
}
