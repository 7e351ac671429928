/*
 * Checks MIO_STREAM's output and input sides with memory buffers, strings and temporary files. The
 * output tests attach one or more sinks, print, and compare both the return value and the text
 * that reached each sink. The input tests read lines and single characters from memory or a FILE,
 * up to and past the end. Streams with nothing attached are tried on both sides.
 */
#include "support/mio_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(MioStream, BufferSinkAppendsAndNeverExceedsItsSize) {
    // The old contents show that attach_buffer itself empties the buffer, before anything is
    // printed.
    char buf[8] = "garbage";
    MIO_STREAM out;
    out.attach_buffer(buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(out.print("%d-", 12), 3);
    EXPECT_EQ(out.print("%s", "abcdef"), 6);  // what vsnprintf returned
    EXPECT_STREQ(buf, "12-abcd");
    // The buffer already holds 7 characters and the NUL, so a further print must leave it
    // unchanged.
    out.print("more");
    EXPECT_STREQ(buf, "12-abcd");
}

TEST(MioStream, SinksAndTheirPrecedence) {
    // A string sink collects everything, long texts included.
    std::string text;
    MIO_STREAM out;
    out.attach_string(text);
    out.print("<a>%s</a>\n", std::string(1000, 'x').c_str());
    out.print("%d", 7);
    EXPECT_EQ(text, "<a>" + std::string(1000, 'x') + "</a>\n7");

    // A FILE sink wins over a buffer; an installed sink wins over both.
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    char buf[16];
    MIO_STREAM both;
    both.attach_buffer(buf, sizeof buf);
    both.attach_file(f);
    both.print("to file");
    EXPECT_STREQ(buf, "");
    std::string sunk;
    both.attach_string(sunk);
    both.print("to sink");
    EXPECT_EQ(sunk, "to sink");
    // Printing left the file position after the text; fgets needs it back at the start.
    rewind(f);
    char back[16] = "";
    ASSERT_NE(fgets(back, sizeof back, f), nullptr);
    EXPECT_STREQ(back, "to file");
    fclose(f);

    MIO_STREAM none;
    EXPECT_EQ(none.print("x"), -1);
}

TEST(MioStream, MemoryLinesNeedTheirNewline) {
    MIO_STREAM in;
    in.attach_text("first\nsecond line that is long\nlast");
    char line[8];
    ASSERT_NE(in.read_line(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "first\n");
    ASSERT_NE(in.read_line(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "second ");  // cut to size - 1, the rest of the line skipped
    EXPECT_EQ(in.read_line(line, sizeof line), nullptr);  // no newline: never returned
}

TEST(MioStream, CharactersPushBackAndEnd) {
    MIO_STREAM in;
    in.attach_text("a\xe9\xff");
    EXPECT_EQ(in.next_char(), 'a');
    EXPECT_EQ(in.next_char(), static_cast<signed char>(0xe9));  // high bytes read negative
    in.push_back(static_cast<signed char>(0xe9));
    // 0xe9 is 233, and 233 - 256 = -23 as a signed char.
    EXPECT_EQ(in.next_char(), -23);
    EXPECT_EQ(in.next_char(), -1);  // 0xFF
    EXPECT_EQ(in.next_char(), -1);  // terminating NUL, which stays put
    EXPECT_EQ(in.next_char(), -1);

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("\xff", f);
    rewind(f);
    MIO_STREAM file_in;
    file_in.attach_file(f);
    // From a FILE the same byte is read as unsigned, 255, so it stays distinct from EOF.
    EXPECT_EQ(file_in.next_char(), 0xff);
    file_in.push_back(0xff);
    EXPECT_EQ(file_in.next_char(), 0xff);
    EXPECT_EQ(file_in.next_char(), EOF);
    fclose(f);

    MIO_STREAM nothing;
    EXPECT_EQ(nothing.next_char(), -1);
    char line[4];
    EXPECT_EQ(nothing.read_line(line, sizeof line), nullptr);
}

}  // namespace
