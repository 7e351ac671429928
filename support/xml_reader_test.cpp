/*
 * Checks the streaming XML reader with tables of short documents: raw tokens first, then the root
 * check, the typed element readers, skipping, copying an element as text, and at last a whole
 * record loop. A test attaches a text or a FILE to a MIO_STREAM, builds an XML_READER on it and
 * pulls tokens; next_tag returns true when no token could be read, and false when current_tag and
 * token_is_tag describe a new one. The typed readers go the other way and return true on success.
 * They work on the tag read last, so next_tag has to come before them, and the stream keeps the
 * position from one call to the next.
 */
#include "support/xml_reader.h"
#include "support/testing/stderr_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Reads every token of a text with next_tag, as "tag:x" or "text:x".
std::vector<std::string> tokens_of(const std::string& xml) {
    MIO_STREAM in;
    in.attach_text(xml.c_str());
    XML_READER xp(in);
    // The loop stops at the first true from next_tag, which stands for errors as well as for the
    // end of input. An unfinished tag such as "<a" therefore gives the same empty list as an empty
    // text.
    std::vector<std::string> out;
    while (!xp.next_tag()) out.push_back((xp.token_is_tag ? "tag:" : "text:") + std::string(xp.current_tag));
    return out;
}

using TOKENS = std::vector<std::string>;

// A tag token loses its brackets and attributes, and text is trimmed at both ends. "<!-->" opens a
// comment that still needs a later "-->", so in "<!--> still comment --><n/>" the only token is
// "n/". Inside CDATA, markup and entities stay raw: " a<b>&amp; " comes out as the single text
// "a<b>&amp;".
TEST(XmlReaderTokens, TagsTextCommentsAndCdata) {
    struct CASE {
        const char* xml;
        TOKENS expected;
    } cases[] = {
        {"<a/>", {"tag:a/"}},
        {"<a />", {"tag:a/"}},
        {"<a b=\"x\"/>", {"tag:a/"}},
        {"<a href=\"p/q\">", {"tag:a/"}},  // a "/" anywhere in the tag is kept
        {"<a href=\"pq\">", {"tag:a"}},
        {"</end>", {"tag:/end"}},
        {"<n>  5 \n</n>", {"tag:n", "text:5", "tag:/n"}},
        {"<!-- x --><n>5</n>", {"tag:n", "text:5", "tag:/n"}},
        {"<!----><n/>", {"tag:n/"}},
        {"<!--a-->b", {}},                  // trailing text without a "<" is lost
        {"<!--> still comment --><n/>", {"tag:n/"}},
        {"<!-->", {}},                      // does not close the comment
        {"<s><![CDATA[ a<b>&amp; ]]></s>", {"tag:s", "text:a<b>&amp;", "tag:/s"}},
        {"<a><b>", {"tag:a", "tag:b"}},
        {"<a", {}},                         // end of input inside a tag
        {"<![CDATA[never closed", {}},
        {"", {}},
    };
    for (const CASE& c : cases) EXPECT_EQ(tokens_of(c.xml), c.expected) << c.xml;
}

TEST(XmlReaderTokens, AttributeTextDropsOnlyTheFirstSeparatingSpace) {
    MIO_STREAM in;
    // Two spaces follow the name: the first one ends it, the second stays as the first character
    // of the attribute text. Quotes are handed over as they stand.
    in.attach_text("<venue  name=\"home\" x=\"1\">");
    XML_READER xp(in);
    char attr[256];
    ASSERT_FALSE(xp.next_tag(attr, sizeof attr));
    EXPECT_STREQ(xp.current_tag, "venue");
    EXPECT_STREQ(attr, " name=\"home\" x=\"1\"");

    // Attribute text beyond its buffer is cut silently, the tag still reads.
    in.attach_text("<v abcdefgh>");
    // Room for three characters and the closing NUL, so "abcdefgh" arrives as "abc".
    char small[4];
    ASSERT_FALSE(xp.next_tag(small, sizeof small));
    EXPECT_STREQ(xp.current_tag, "v");
    EXPECT_STREQ(small, "abc");
}

TEST(XmlReaderTokens, EndOfInputBytes) {
    // In memory the byte 0xFF reads as -1 and ends the input, like a NUL.
    EXPECT_EQ(tokens_of("<a>\xff<b>"), (TOKENS{"tag:a"}));
    // Other high bytes are text, never white space.
    EXPECT_EQ(tokens_of("<a>\xa0x\xe9</a>"), (TOKENS{"tag:a", "text:\xa0x\xe9", "tag:/a"}));

    // From a FILE, 0xFF is an ordinary character and a NUL ends the input.
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // The NUL in the middle is part of the data. "<c>" stands behind it to show that nothing after
    // the NUL is read.
    const char data[] = "<a>\xff</a><b>\0<c>";
    // fputs would stop at the embedded NUL, so the length is given explicitly; the 1 taken off is
    // the terminator the compiler adds to the literal.
    fwrite(data, 1, sizeof data - 1, f);
    // Switching one FILE from writing to reading needs a repositioning call, and reading has to
    // begin at the first byte.
    rewind(f);
    MIO_STREAM in;
    in.attach_file(f);
    {
        // The block ends the reader's life before fclose, because it keeps the FILE locked until
        // it is destroyed.
        XML_READER xp(in);
        std::vector<std::string> seen;
        while (!xp.next_tag()) seen.push_back(xp.current_tag);
        EXPECT_EQ(seen, (TOKENS{"a", "\xff", "/a", "b"}));
    }
    fclose(f);
}

TEST(XmlReaderTokens, OverlongTokensAreErrorsAndLongTagsAreCut) {
    // A text of 4095 characters fits current_tag; 4096 do not.
    std::string fits = "<t>" + std::string(4095, 'x') + "</t>";
    // One character more than the limit. The failure is expected at the second token, since "<t>"
    // itself reads normally.
    std::string too_long = "<t>" + std::string(4096, 'x') + "</t>";
    MIO_STREAM in;
    in.attach_text(fits.c_str());
    XML_READER xp(in);
    ASSERT_FALSE(xp.next_tag());
    ASSERT_FALSE(xp.next_tag());
    // Two limits apply in turn: the text must fit the 4095 characters while it is read, and what
    // stays in current_tag afterwards is cut again.
    EXPECT_EQ(strlen(xp.current_tag), 246u);  // kept tokens are cut to 246
    // The same reader goes on with the newly attached text from its start, so the first token is
    // "<t>" once more.
    in.attach_text(too_long.c_str());
    ASSERT_FALSE(xp.next_tag());
    EXPECT_TRUE(xp.next_tag());

    // An over-long tag name is an error, not a silent cut.
    std::string long_tag = "<" + std::string(4096, 'n') + ">";
    // The previous call ended in an error; attaching another text is enough to use the reader
    // again.
    in.attach_text(long_tag.c_str());
    EXPECT_TRUE(xp.next_tag());
}

// An XML declaration, comments and white space may stand before the root, but text or another tag
// may not. "<root/>" fails because its token is "root/", which is not the name asked for.
TEST(XmlReaderRoot, ExpectRoot) {
    struct CASE {
        const char* xml;
        bool ok;
    } cases[] = {
        {"<?xml version=\"1.0\"?><root>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n<root>", true},
        {"<root>", true},
        {"  \n<root>", true},
        {"text<root>", false},
        {"<?xml version=\"1.0\"?>text<root>", false},
        {"<other>", false},
        {"<root/>", false},
        {"", false},
    };
    for (const CASE& c : cases) {
        MIO_STREAM in;
        in.attach_text(c.xml);
        XML_READER xp(in);
        // A known value is planted so that the check below proves expect_root leaves current_tag
        // alone, whether it succeeds or fails.
        strcpy(xp.current_tag, "before");
        EXPECT_EQ(xp.expect_root("root"), c.ok) << c.xml;
        EXPECT_STREQ(xp.current_tag, "before") << c.xml;
    }
}

// Runs one typed reader over a document "<name>...": positions on the first
// tag, then offers it to the reader. `after` is the next tag left in the stream.
struct READ_RESULT {
    // What the reader returned. False covers a name that does not match as well as a value that
    // could not be read.
    bool ok;
    std::string after;
};

template <class F>
READ_RESULT read_first(const std::string& xml, F reader) {
    // The added element shows how far the reader went: after a complete read the next token is
    // "next/", while a reader that stopped early leaves something else, such as "/b".
    std::string doc = xml + "<next/>";
    MIO_STREAM in;
    in.attach_text(doc.c_str());
    XML_READER xp(in);
    EXPECT_FALSE(xp.next_tag());
    READ_RESULT r;
    r.ok = reader(xp);
    // Tokens come without brackets, so "<end>" cannot be confused with a tag that was really read.
    r.after = xp.next_tag() ? "<end>" : xp.current_tag;
    return r;
}

// Numbers follow the C prefixes, so "0x10" is 16 and "010" is 8, and the whole text has to be used
// up: "5x" fails. The limits are those of a 32-bit int. An element without text counts as 0, but
// "<n/>" is refused, and the end tag must carry the same name as the start tag.
TEST(XmlReaderTyped, Integers) {
    struct CASE {
        const char* xml;
        bool ok;
        int value;
    } cases[] = {
        {"<n>5</n>", true, 5},
        {"<n> 5 </n>", true, 5},
        {"<n>-42</n>", true, -42},
        {"<n>0x10</n>", true, 16},
        {"<n>010</n>", true, 8},
        {"<n>08</n>", false, -1},  // leading 0 means octal
        {"<n>5x</n>", false, -1},
        {"<n></n>", true, 0},
        {"<n/>", false, -1},
        {"<n>2147483647</n>", true, 2147483647},
        {"<n>2147483648</n>", false, -1},
        {"<n>-2147483649</n>", false, -1},
        {"<n>5</m>", false, -1},
        {"<n>5", false, -1},
        {"<n><x/></n>", false, -1},
        {"<n><![CDATA[7]]></n>", true, 7},
        {"<m>5</m>", false, -1},
    };
    for (const CASE& c : cases) {
        // No successful row expects -1, so finding it afterwards shows that a failed read did not
        // touch the target.
        int value = -1;
        READ_RESULT r = read_first(c.xml, [&](XML_READER& xp) { return xp.read_int("n", value); });
        EXPECT_EQ(r.ok, c.ok) << c.xml;
        EXPECT_EQ(value, c.value) << c.xml;
        // Where a failed read stops depends on the failure: a foreign name consumes nothing, a bad
        // value is already past the start tag. Only successes have one fixed place to end.
        if (c.ok) {
            EXPECT_EQ(r.after, "next/") << c.xml;
        }
    }
}

TEST(XmlReaderTyped, NonMatchingNameConsumesNothing) {
    MIO_STREAM in;
    in.attach_text("<slot>3</slot>");
    XML_READER xp(in);
    ASSERT_FALSE(xp.next_tag());
    int i = 0;
    double d = 0;
    bool b = false;
    char t[16];
    std::string s;
    // Five readers are offered the wrong name in a row. If one of them took a token, read_int for
    // "slot" below would no longer find its 3. A record loop depends on this when it tries one
    // reader after another.
    EXPECT_FALSE(xp.read_int("other", i));
    EXPECT_FALSE(xp.read_double("other", d));
    EXPECT_FALSE(xp.read_bool("other", b));
    EXPECT_FALSE(xp.read_text("other", t, sizeof t));
    EXPECT_FALSE(xp.read_string("other", s));
    EXPECT_TRUE(xp.read_int("slot", i));
    EXPECT_EQ(i, 3);
}

TEST(XmlReaderTyped, UnsignedDoubleAndRanges) {
    unsigned int u = 1;
    unsigned long ul = 1;
    unsigned long long ull = 1;
    double d = 1;
    EXPECT_TRUE(read_first("<u>4294967295</u>", [&](XML_READER& xp) { return xp.read_uint("u", u); }).ok);
    EXPECT_EQ(u, 4294967295u);
    // The 32-bit limit holds for an unsigned long too, even on platforms where that type has 64
    // bits. 4294967296 is one too many, and ul keeps its 1.
    EXPECT_FALSE(read_first("<u>4294967296</u>", [&](XML_READER& xp) { return xp.read_uint("u", ul); }).ok);
    EXPECT_EQ(ul, 1u);
    // A minus sign is accepted and the value wraps modulo 2^32, so -1 becomes 4294967295 whatever
    // the width of unsigned long.
    EXPECT_TRUE(read_first("<u>-1</u>", [&](XML_READER& xp) { return xp.read_uint("u", ul); }).ok);
    EXPECT_EQ(ul, 4294967295ul);  // as strtoul does with 32 bits
    EXPECT_TRUE(read_first("<u>18446744073709551615</u>",
                           [&](XML_READER& xp) { return xp.read_ulonglong("u", ull); }).ok);
    EXPECT_EQ(ull, 18446744073709551615ull);
    // One above the largest 64-bit value, so it must be refused and not clamped.
    EXPECT_FALSE(read_first("<u>18446744073709551616</u>",
                            [&](XML_READER& xp) { return xp.read_ulonglong("u", ull); }).ok);
    EXPECT_TRUE(read_first("<d>2.5e3</d>", [&](XML_READER& xp) { return xp.read_double("d", d); }).ok);
    EXPECT_EQ(d, 2500.0);
    // Too large for a double. This failure and the trailing "." in the next one both have to leave
    // the earlier 2500 in d.
    EXPECT_FALSE(read_first("<d>1e999</d>", [&](XML_READER& xp) { return xp.read_double("d", d); }).ok);
    EXPECT_FALSE(read_first("<d>1.5.</d>", [&](XML_READER& xp) { return xp.read_double("d", d); }).ok);
    EXPECT_EQ(d, 2500.0);
    EXPECT_TRUE(read_first("<d></d>", [&](XML_READER& xp) { return xp.read_double("d", d); }).ok);
    EXPECT_EQ(d, 0.0);
}

// The padding is zeros, so the value stays 7 even though the leading 0 selects octal. 254 zeros
// and the 7 make 255 characters and pass; one more zero makes 256, which is refused although the
// number itself is small.
TEST(XmlReaderTyped, NumericValueBufferHolds255Characters) {
    std::string fits = "<n>" + std::string(254, '0') + "7</n>";
    std::string too_long = "<n>" + std::string(255, '0') + "7</n>";
    int value = 0;
    EXPECT_TRUE(read_first(fits, [&](XML_READER& xp) { return xp.read_int("n", value); }).ok);
    EXPECT_EQ(value, 7);
    value = 0;
    EXPECT_FALSE(read_first(too_long, [&](XML_READER& xp) { return xp.read_int("n", value); }).ok);
    EXPECT_EQ(value, 0);
}

TEST(XmlReaderTyped, Booleans) {
    struct CASE {
        const char* xml;
        bool ok;
        bool value;
        // Tells two failures apart: "<b>yes</b>" stops after the text and leaves "/b", while in
        // "<b>1</c>" the wrong end tag has already been consumed.
        const char* after;
    } cases[] = {
        {"<b/>", true, true, "next/"},
        {"<b />", true, true, "next/"},
        {"<b>1</b>", true, true, "next/"},
        {"<b>0</b>", true, false, "next/"},
        {"<b>0x2</b>", true, true, "next/"},
        {"<b></b>", true, false, "next/"},  // no text: false, and the end tag is taken
        {"<b>yes</b>", false, false, "/b"},
        {"<b>1</c>", false, false, "next/"},
    };
    for (const CASE& c : cases) {
        // Starting from the opposite of the expected value catches a reader that reports success
        // without writing. For failing rows the same start value must survive.
        bool value = !c.value;
        bool before = value;
        READ_RESULT r = read_first(c.xml, [&](XML_READER& xp) { return xp.read_bool("b", value); });
        EXPECT_EQ(r.ok, c.ok) << c.xml;
        EXPECT_EQ(value, c.ok ? c.value : before) << c.xml;
        EXPECT_EQ(r.after, c.after) << c.xml;
    }
}

TEST(XmlReaderTyped, Texts) {
    struct CASE {
        const char* xml;
        bool ok;
        // Null in the rows that fail, where there is no text to compare.
        const char* value;
    } cases[] = {
        {"<s>plain</s>", true, "plain"},
        {"<s>  two words \n</s>", true, "two words"},
        {"<s><![CDATA[a<b]]></s>", true, "a<b"},
        {"<s><![CDATA[&lt;]]></s>", true, "&lt;"},  // CDATA stays raw
        {"<s>a&lt;b</s>", true, "a<b"},
        {"<s>&quot;</s>", true, "\""},
        {"<s>&quotx;</s>", true, "&quotx;"},
        {"<s></s>", true, ""},
        {"<s/>", true, ""},
        {"<s>x</t>", false, nullptr},
        {"<s>x", false, nullptr},
        {"<s><b>x</b></s>", false, nullptr},
    };
    for (const CASE& c : cases) {
        // Both readers go through the same rows so that their rules cannot drift apart. After a
        // failure only the std::string is checked for its old content; nothing is asserted about
        // the buffer.
        char buf[64] = "old";
        READ_RESULT r = read_first(c.xml, [&](XML_READER& xp) { return xp.read_text("s", buf, sizeof buf); });
        EXPECT_EQ(r.ok, c.ok) << c.xml;
        if (c.ok) {
            EXPECT_STREQ(buf, c.value) << c.xml;
        }

        std::string s = "old";
        r = read_first(c.xml, [&](XML_READER& xp) { return xp.read_string("s", s); });
        EXPECT_EQ(r.ok, c.ok) << c.xml;
        // The choice is made before the comparison, so a null value is never compared with a
        // std::string, which would be undefined.
        EXPECT_EQ(s, c.ok ? c.value : "old") << c.xml;
    }
}

TEST(XmlReaderTyped, TextLimits) {
    // read_text: size - 1 characters fit.
    char buf[8];
    // Seven characters and the NUL fill the eight bytes exactly. With one character more the read
    // fails instead of cutting the text, unlike CDATA below.
    EXPECT_TRUE(read_first("<s>1234567</s>", [&](XML_READER& xp) { return xp.read_text("s", buf, sizeof buf); }).ok);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_FALSE(read_first("<s>12345678</s>", [&](XML_READER& xp) { return xp.read_text("s", buf, sizeof buf); }).ok);

    // CDATA is stored into the buffer less 9 bytes, "]]>" included.
    char cdata[16];
    // 16 - 9 leaves room for 7 characters, and "abcd" with its "]]>" takes just that.
    EXPECT_TRUE(read_first("<s><![CDATA[abcd]]></s>",
                           [&](XML_READER& xp) { return xp.read_text("s", cdata, sizeof cdata); }).ok);
    EXPECT_STREQ(cdata, "abcd");
    // Longer content is cut to that room; the element still ends at its closing.
    struct CUT { const char* content; const char* kept; } cuts[] = {
        {"abcde", "abcde"},
        {"abcdefg", "abcdefg"},
        {"abcdefgh", "abcdefg"},
        {"abcdefghijklmnopqrstuvwxyz]", "abcdefg"},
    };
    for (const CUT& c : cuts) {
        READ_RESULT r = read_first(std::string("<s><![CDATA[") + c.content + "]]></s>",
                                   [&](XML_READER& xp) { return xp.read_text("s", cdata, sizeof cdata); });
        EXPECT_TRUE(r.ok) << c.content;
        EXPECT_STREQ(cdata, c.kept) << c.content;
        EXPECT_EQ(r.after, "next/") << c.content;
    }

    // read_string takes 262,143 characters, not one more.
    std::string s;
    std::string fits = "<s>" + std::string(262143, 'x') + "</s>";
    EXPECT_TRUE(read_first(fits, [&](XML_READER& xp) { return xp.read_string("s", s); }).ok);
    EXPECT_EQ(s.size(), 262143u);
    // The refused text must leave s as it was, so its size is still that of the previous read.
    std::string too_long = "<s>" + std::string(262144, 'x') + "</s>";
    EXPECT_FALSE(read_first(too_long, [&](XML_READER& xp) { return xp.read_string("s", s); }).ok);
    EXPECT_EQ(s.size(), 262143u);
}

TEST(XmlReaderSkip, SkipsNestedElementsCommentsAndCdata) {
    // An over-long tag is abandoned; its rest passes as text.
    const std::string overlong = "<" + std::string(300, 'a') + "></x>";
    // Each row is the content after an opening "<x>". A nested "<x>" needs its own end tag, and an
    // "</x>" inside a comment or CDATA does not count. A tag with a "/" anywhere, such as "<y
    // a=\"1/2\">", passes as an empty element, so no "</y>" is waited for.
    struct CASE {
        std::string xml;
        const char* after;
    } cases[] = {
        {"<y>1</y><!--</x>--></x>", "next/"},
        {overlong, "next/"},
        {"<x>inner</x></x>", "next/"},
        {"<x/><y a=\"1/2\"></x>", "next/"},          // empty elements nest nothing
        {"<![CDATA[</x>]]></x>", "next/"},
        {"</z></x>", "next/"},                         // stray end tags are ignored
        {"<y>never closed", "<end>"},
    };
    for (const CASE& c : cases) {
        std::string doc = "<x>" + c.xml + "<next/>";
        MIO_STREAM in;
        in.attach_text(doc.c_str());
        XML_READER xp(in);
        ASSERT_FALSE(xp.next_tag());
        // The skip begins after the start tag has been read, which is why next_tag is called first
        // and current_tag is handed over.
        xp.skip_element(xp.current_tag, false, "test");
        EXPECT_EQ(xp.next_tag() ? std::string("<end>") : std::string(xp.current_tag), c.after) << c.xml;
    }
}

TEST(XmlReaderSkip, EndTagsAndEmptyElementsSkipNothingAndVerboseLogs) {
    MIO_STREAM in;
    in.attach_text("<after/>");
    XML_READER xp(in);
    capture_stderr();
    // A "/" at either end of the name means there is no content to skip, so "<after/>" must still
    // be unread at the end. Only the first call is verbose, hence a single line in the log.
    xp.skip_element("foo/", true, "PARSER");
    xp.skip_element("/foo", false, "PARSER");
    EXPECT_EQ(captured_stderr(), "Unrecognized XML tag '<foo/>' in PARSER; skipping\n");
    ASSERT_FALSE(xp.next_tag());
    EXPECT_STREQ(xp.current_tag, "after/");
}

TEST(XmlReaderSkip, DeepNestingDoesNotExhaustTheStack) {
    std::string doc;
    // None of these elements is closed. A skip that called itself for each level would need
    // 200,000 nested calls here.
    for (int i = 0; i < 200000; i++) doc += "<d>";
    doc += "<next/>";
    MIO_STREAM in;
    in.attach_text(doc.c_str());
    XML_READER xp(in);
    ASSERT_FALSE(xp.next_tag());
    xp.skip_element(xp.current_tag, false, "test");
    EXPECT_TRUE(xp.next_tag());  // all consumed, no crash
}

TEST(XmlReaderElementAsText, WholeElement) {
    struct CASE {
        const char* xml;
        int status;
        // White space next to the outer tags is dropped while the space between "</a>" and "x"
        // stays. Null marks the rows that fail, which must leave the output string unchanged.
        const char* text;
    } cases[] = {
        {"<p>  <a>1</a> x  </p>", 0, "<p><a>1</a> x</p>"},
        {"<p/>", 0, "<p/>"},
        {"<p>never closed", -112, nullptr},
        {"</p>", -112, nullptr},
    };
    for (const CASE& c : cases) {
        MIO_STREAM in;
        in.attach_text(c.xml);
        XML_READER xp(in);
        ASSERT_FALSE(xp.next_tag());
        std::string out = "old";
        EXPECT_EQ(xp.element_as_text(out), c.status) << c.xml;
        EXPECT_EQ(out, c.text ? c.text : "old") << c.xml;
    }
}

TEST(XmlReaderElementAsText, WindowHolds1023Characters) {
    // Content plus "</p>" fill exactly 1023 characters: fits; one more does not.
    std::string fits = "<p>" + std::string(1019, 'c') + "</p>";
    std::string too_long = "<p>" + std::string(1020, 'c') + "</p>";
    // Pointers are used so that the address tells which document is being tried. 1019 + 4
    // characters make 1023 and succeed, 1020 + 4 make 1024 and fail.
    for (const std::string* doc : {&fits, &too_long}) {
        MIO_STREAM in;
        in.attach_text(doc->c_str());
        XML_READER xp(in);
        ASSERT_FALSE(xp.next_tag());
        std::string out;
        EXPECT_EQ(xp.element_as_text(out), doc == &fits ? 0 : -112);
        if (doc == &fits) {
            EXPECT_EQ(out, *doc);
        }
    }
}

TEST(XmlReaderParse, RecordLoopOverAFile) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("<?xml version=\"1.0\"?>\n<job>\n  <slot>3</slot>\n  stray\n  <unknown><deep>1</deep></unknown>\n"
          "  <name>vm &amp; co</name>\n  <on/>\n</job>\n",
          f);
    rewind(f);
    int slot = 0;
    char name[32] = "";
    bool on = false;
    int stray_texts = 0;
    bool closed = false;
    {
        // The reader holds the FILE's lock while it exists: it goes before fclose.
        MIO_STREAM in;
        in.attach_file(f);
        XML_READER xp(in);
        EXPECT_TRUE(xp.expect_root("job"));
        // The loop also ends when the input runs out, so only the closed flag tells a complete
        // record from one that was cut short.
        while (!xp.next_tag()) {
            if (!xp.token_is_tag) {
                // White space between elements yields no token, so "stray" is the only text
                // counted.
                stray_texts++;
                continue;
            }
            if (xp.tag_is("/job")) {
                closed = true;
                break;
            }
            // Each reader declines a foreign name without consuming anything, so they can be tried
            // in turn. After a success the tag is used up, and the loop must fetch the next one.
            if (xp.read_int("slot", slot)) continue;
            if (xp.read_text("name", name, sizeof name)) continue;
            if (xp.read_bool("on", on)) continue;
            // Has to stay last, since it takes whatever element is left. It steps over "<unknown>"
            // together with the "<deep>" inside it.
            xp.skip_element(xp.current_tag, false, "test");
        }
    }
    fclose(f);
    EXPECT_TRUE(closed);
    EXPECT_EQ(slot, 3);
    EXPECT_STREQ(name, "vm & co");
    EXPECT_TRUE(on);
    EXPECT_EQ(stray_texts, 1);
}

}  // namespace
