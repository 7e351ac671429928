#include "support/xml_escape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(XmlEscape, Bytes) {
    struct CASE {
        const char* in;
        const char* out;
    } cases[] = {
        {"a<b>&\xe9\t\x01", "a&lt;b>&amp;&#233;&#9;"},
        {"\"quotes\" 'and' \x7f", "\"quotes\" 'and' \x7f"},
        {"\n\r\x1f\xff", "&#10;&#13;&#255;"},
        {"", ""},
    };
    for (const CASE& c : cases) {
        char out[64];
        xml_escape_text(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(XmlEscape, StopsWhenLessThanEightBytesAreLeft) {
    // With size 16, output stops once its position passes 8.
    char out[16];
    xml_escape_text("<<<<<<", out, sizeof out);
    EXPECT_STREQ(out, "&lt;&lt;&lt;");
    xml_escape_text("abcdefghijklmnop", out, sizeof out);
    EXPECT_STREQ(out, "abcdefghi");

    // Tiny buffers are never overrun.
    char tiny[4] = "zzz";
    xml_escape_text("\xe9", tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "");
    xml_escape_text("ab", tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "a");
    xml_escape_text("ab", tiny, 0);
    EXPECT_STREQ(tiny, "a");
}

TEST(XmlEscape, NonAsciiOnly) {
    char out[64];
    xml_escape_non_ascii("a<&\t\xe9", out, sizeof out);
    EXPECT_STREQ(out, "a<&\t&#233;");
}

TEST(XmlUnescape, EntitiesAndReferences) {
    struct CASE {
        const char* in;
        const char* out;
    } cases[] = {
        {"a&lt;b&gt;c&quot;d&apos;e&amp;f", "a<b>c\"d'e&f"},
        {"&amp;lt;", "&lt;"},                // one pass only
        {"&quotx; &lt &am; & x", "&quotx; &lt &am; & x"},
        {"&#65;&#233;", "A\xe9"},
        {"&#321;", "A"},                     // low 8 bits of 321
        {"&#65abc;def", "Adef"},             // consumed up to the next ";"
        {"&#66 and no semicolon", "B and no semicolon"},
        {"&#x41; &#;", "&#x41; &#;"},        // only decimal references
        {"&#99999999999999999999999;", "\xff"},  // huge: still its low 8 bits
        {"", ""},
    };
    for (const CASE& c : cases) {
        char text[64];
        strcpy(text, c.in);
        xml_unescape_text(text);
        EXPECT_STREQ(text, c.out) << c.in;
        std::string s = c.in;
        xml_unescape_text(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(XmlUnescape, RoundTripsEscapedText) {
    const char* original = "x < y & z\t\xc3\xa9 \"q\"";
    char escaped[128];
    xml_escape_text(original, escaped, sizeof escaped);
    xml_unescape_text(escaped);
    EXPECT_STREQ(escaped, original);
}

}  // namespace
