#include "support/xml_copy.h"
#include "support/testing/stderr_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A temporary FILE holding `content`, positioned at its start.
FILE* file_with(const std::string& content) {
    FILE* f = tmpfile();
    if (f) {
        fwrite(content.data(), 1, content.size(), f);
        rewind(f);
    }
    return f;
}

TEST(XmlCopy, ReadElementWithTags) {
    FILE* f = file_with("  <a>1</a>\n  <b/>\n  trailing</project_preferences> dropped\n<next/>\n");
    ASSERT_NE(f, nullptr);
    char* text = nullptr;
    ASSERT_EQ(read_element_with_tags(f, "project_preferences", &text), 0);
    EXPECT_STREQ(text, "<project_preferences>\n  <a>1</a>\n  <b/>\n</project_preferences>\n");
    free(text);
    char rest[16];
    ASSERT_NE(fgets(rest, sizeof rest, f), nullptr);
    EXPECT_STREQ(rest, "<next/>\n");
    fclose(f);

    // Long lines are read in pieces and grow the text; no end tag is -112.
    std::string big(10000, 'x');
    f = file_with(big + "\n");
    ASSERT_NE(f, nullptr);
    text = nullptr;
    EXPECT_EQ(read_element_with_tags(f, "p", &text), -112);
    EXPECT_EQ(text, nullptr);
    fclose(f);
}

TEST(XmlCopy, CopyElementContentsFromStream) {
    MIO_STREAM in;
    in.attach_text("line 1\n  line 2\n</e> tail\nafter\n");
    std::string out = "old";
    EXPECT_EQ(copy_element_contents(in, "</e>", out), 0);
    EXPECT_EQ(out, "line 1\n  line 2\n");
    char line[16];
    ASSERT_NE(in.read_line(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "after\n");

    // A last line without a newline is never read: the end tag is missing.
    in.attach_text("x\n</e>");
    capture_stderr();
    EXPECT_EQ(copy_element_contents(in, "</e>", out), -112);
    EXPECT_EQ(captured_stderr(), "copy_element_contents(): no end tag\n");

    // Into a buffer: size - 1 characters in all.
    char buf[9];
    in.attach_text("abc\ndef\n</e>\n");
    EXPECT_EQ(copy_element_contents(in, "</e>", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc\ndef\n");
    in.attach_text("abc\ndefg\n</e>\n");
    EXPECT_EQ(copy_element_contents(in, "</e>", buf, sizeof buf), -112);
    in.attach_text("abc\n");
    EXPECT_EQ(copy_element_contents(in, "</e>", buf, sizeof buf), -112);
}

TEST(XmlCopy, CopyElementContentsFromFile) {
    FILE* f = file_with("abc\ndefg\nhi\n</e>\nafter\n");
    ASSERT_NE(f, nullptr);
    char buf[8];
    // The overflow is reported once the end tag is reached; reading stops there.
    EXPECT_EQ(copy_element_contents(f, "</e>", buf, sizeof buf), -112);
    EXPECT_STREQ(buf, "abc\n");
    char rest[16];
    ASSERT_NE(fgets(rest, sizeof rest, f), nullptr);
    EXPECT_STREQ(rest, "after\n");
    fclose(f);

    f = file_with("abc\n</e>\n");
    ASSERT_NE(f, nullptr);
    char* text = nullptr;
    EXPECT_EQ(copy_element_contents(f, "</e>", &text), 0);
    EXPECT_STREQ(text, "abc\n");
    free(text);
    text = nullptr;
    EXPECT_EQ(copy_element_contents(f, "</e>", &text), -112);
    EXPECT_EQ(text, nullptr);
    fclose(f);
}

TEST(XmlCopy, CharsSkipLinesAndStreamCopy) {
    FILE* f = file_with("a\nb</e>rest");
    ASSERT_NE(f, nullptr);
    std::string out;
    EXPECT_EQ(copy_element_chars(f, "</e>", out), 0);
    EXPECT_EQ(out, "a\nb");
    EXPECT_EQ(fgetc(f), 'r');
    EXPECT_EQ(copy_element_chars(f, "</e>", out), -112);
    fclose(f);

    struct CASE {
        const char* start_line;
        int status;
    } cases[] = {
        {"  <block kind=\"x\">\n", 0},
        {"<block>\n", 0},
        {"<block/>\n", -112},
        {"<block>1</block>\n", -112},
        {"no tag\n", -112},
        {"<open\n", -112},
        {"<other>\n", -112},  // its end tag never comes
    };
    for (const CASE& c : cases) {
        f = file_with("  <x>1</x>\n</block>\nafter\n");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(skip_element_lines(f, c.start_line), c.status) << c.start_line;
        fclose(f);
    }

    std::string data(2500, 'd');
    FILE* in = file_with(data);
    FILE* copy = tmpfile();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy_stream_blocks(in, copy), 0);
    EXPECT_EQ(ftell(copy), 2500);
    fclose(in);
    fclose(copy);
}

}  // namespace
