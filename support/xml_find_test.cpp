/*
 * Checks the XML text helpers with GoogleTest, using literal inputs and small buffers. The finder
 * tests run tables or single calls against outputs preset to a known value, which shows whether a
 * miss wrote anything. The editing test works on one buffer throughout, so each step depends on
 * the text left by the step before, and its order matters.
 */
#include "support/xml_find.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(XmlFind, ElementText) {
    struct CASE {
        const char* buf;
        const char* tag;
        bool found;
        const char* text;
    } cases[] = {
        {"<a><soft_link>  ../dir/f &amp; g </soft_link></a>", "<soft_link>", true, "../dir/f & g"},
        {"<venue name=\"x\">body</venue>", "<venue", true, "body"},
        {"<kavro_dir>/var/lib</kavro_dir>", "<missing>", false, nullptr},
        {"<t>no end", "<t>", false, nullptr},
        {"<t", "<t", false, nullptr},
        {"<t></t>", "<t>", true, ""},
    };
    for (const CASE& c : cases) {
        char out[32] = "old";
        EXPECT_EQ(find_element_text(c.buf, c.tag, out, sizeof out), c.found) << c.buf;
        // Rows that expect a miss carry a null text, which is never compared because "old" is
        // chosen instead.
        EXPECT_STREQ(out, c.found ? c.text : "old") << c.buf;
        std::string s = "old";
        EXPECT_EQ(find_element_text(c.buf, c.tag, s), c.found) << c.buf;
        EXPECT_EQ(s, c.found ? c.text : "old") << c.buf;
    }
    // Cut to size - 1 before trimming.
    char small[5];
    // Five bytes leave room for four characters and the terminator.
    EXPECT_TRUE(find_element_text("<t>abcdefgh</t>", "<t>", small, sizeof small));
    EXPECT_STREQ(small, "abcd");
}

TEST(XmlFind, BoolElement) {
    struct CASE {
        const char* buf;
        bool found;
        bool value;
    } cases[] = {
        {"<suspend_network/>", true, true},
        {"<suspend_network />", true, true},
        {"<suspend_network>1</suspend_network>", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<suspend_network>0x0</suspend_network>", true, false},
        {"<suspend_network>99999999999999999999999</suspend_network>", false, false},
        {"<other/>", false, false},
        {"<suspend_network_x>1</suspend_network_x>", false, false},  // name occurs, no element
    };
    for (const CASE& c : cases) {
        // Starting from the opposite of the expected value means a hit passes only if the function
        // really stored its result.
        bool value = !c.value;
        bool before = value;
        EXPECT_EQ(find_bool_element(c.buf, "suspend_network", value), c.found) << c.buf;
        EXPECT_EQ(value, c.found ? c.value : before) << c.buf;
    }
}

TEST(XmlFind, Attribute) {
    char out[8] = "old";
    find_attribute(" name=\"home\" x=\"1\"", "name", out, sizeof out);
    EXPECT_STREQ(out, "home");
    // Eight bytes hold seven characters, and the trailing space stays because attribute values are
    // not trimmed.
    find_attribute(" name=\"a long value\"", "name", out, sizeof out);
    EXPECT_STREQ(out, "a long ");
    find_attribute(" x=\"1\"", "name", out, sizeof out);
    EXPECT_STREQ(out, "");
    // The previous call left out empty, so it is filled again to prove that the unclosed quote
    // empties it.
    strcpy(out, "old");
    find_attribute(" name=\"open", "name", out, sizeof out);
    EXPECT_STREQ(out, "");
}

TEST(XmlFind, EditsInPlace) {
    char text[64] = "a<x>1</x>b<x>2</x>c";
    EXPECT_TRUE(remove_element(text, "<x>", "</x>"));
    EXPECT_STREQ(text, "ab<x>2</x>c");
    EXPECT_FALSE(remove_element(text, "<y>", "</y>"));
    // Here the start marker exists and only the end marker is missing; the text must still stay
    // whole.
    EXPECT_FALSE(remove_element(text, "<x>", "</z>"));
    EXPECT_STREQ(text, "ab<x>2</x>c");

    EXPECT_TRUE(replace_element_contents(text, sizeof text, "<x>", "</x>", "new value"));
    EXPECT_STREQ(text, "ab<x>new value</x>c");
    EXPECT_FALSE(replace_element_contents(text, sizeof text, "<x>", "</q>", "z"));
    EXPECT_STREQ(text, "ab<x>new value</x>c");

    EXPECT_TRUE(replace_first(text, sizeof text, "new", "old"));
    EXPECT_STREQ(text, "ab<x>old value</x>c");
    EXPECT_FALSE(replace_first(text, sizeof text, "absent", "z"));

    // Growth is cut at the buffer's size.
    char small[12] = "[x]";
    // Eleven characters fit: "[" and the ten digits fill them, so the saved "]" is lost.
    EXPECT_TRUE(replace_first(small, sizeof small, "x", "0123456789"));
    EXPECT_STREQ(small, "[0123456789");
    char small2[8] = "<a></a>";
    // "<a>xyz" takes six of the seven usable characters, leaving one for the "<" of the end tag.
    EXPECT_TRUE(replace_element_contents(small2, sizeof small2, "<a>", "</a>", "xyz"));
    EXPECT_STREQ(small2, "<a>xyz<");
}

TEST(XmlFind, Venue) {
    const char* prefs =
        "<a>1</a><venue name=\"home\"><a>2</a></venue><b>3</b><venue name=\"work\"><a>4</a></venue><c/>";
    char out[64];
    extract_venue(prefs, "work", out, sizeof out);
    EXPECT_STREQ(out, "<a>4</a>");
    // No section has this name, so both venue sections drop out and the three pieces around them
    // are joined.
    extract_venue(prefs, "school", out, sizeof out);
    EXPECT_STREQ(out, "<a>1</a><b>3</b><c/>");
    char small[6];
    extract_venue(prefs, "school", small, sizeof small);
    EXPECT_STREQ(small, "<a>1<");
    // The section never closes, so everything from its start tag on is left out, <y/> included.
    extract_venue("<x/><venue name=\"open\"><y/>", "other", out, sizeof out);
    EXPECT_STREQ(out, "<x/>");
}

}  // namespace
