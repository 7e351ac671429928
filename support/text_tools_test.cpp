#include "support/text_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const char* text, int max_words = 16) {
    char line[256];
    strcpy(line, text);
    char* words[16];
    int n = split_command_line(line, words, max_words);
    std::vector<std::string> out(words, words + n);
    EXPECT_EQ(words[n], nullptr) << text;
    return out;
}

TEST(TextTools, SplitCommandLine) {
    using WORDS = std::vector<std::string>;
    EXPECT_EQ(split("  a  bc\td "), (WORDS{"a", "bc", "d"}));
    EXPECT_EQ(split("run 'two words' \"and more\" x"), (WORDS{"run", "two words", "and more", "x"}));
    EXPECT_EQ(split("'it''s'"), (WORDS{"it", "s"}));
    EXPECT_EQ(split("say \"unclosed quote"), (WORDS{"say", "unclosed quote"}));
    EXPECT_EQ(split(""), WORDS{});
    EXPECT_EQ(split("   "), WORDS{});
    // The words array is never overrun: the rest stays in the last word's line.
    EXPECT_EQ(split("a b c d", 3), (WORDS{"a", "b"}));
}

TEST(TextTools, StripTranslationMarkers) {
    char text[64] = "_(\"Hello\") and _(\"_(\"x\")\")";
    strip_translation_markers(text);
    EXPECT_STREQ(text, "Hello and x");
}

TEST(TextTools, EnsureTrailingNewline) {
    char* text = strdup("line");
    text = ensure_trailing_newline(text);
    EXPECT_STREQ(text, "line\n");
    char* same = ensure_trailing_newline(text);
    EXPECT_EQ(same, text);
    EXPECT_STREQ(same, "line\n");
    free(same);
    char* empty = ensure_trailing_newline(strdup(""));
    EXPECT_STREQ(empty, "\n");
    free(empty);
    EXPECT_EQ(ensure_trailing_newline(nullptr), nullptr);
}

TEST(TextTools, SubstituteAll) {
    char dst[16];
    EXPECT_EQ(substitute_all("a%sb%s", dst, sizeof dst, "%s", "XY"), 0);
    EXPECT_STREQ(dst, "aXYbXY");
    // Output plus the replacement must stay below size - 1 before each step.
    EXPECT_EQ(substitute_all("abcdefghijklmnopq", dst, sizeof dst, "z", ""), -118);
    EXPECT_STREQ(dst, "abcdefghijklmno");
    EXPECT_EQ(substitute_all("ab%s", dst, 6, "%s", "XYZ"), -118);
    EXPECT_STREQ(dst, "ab");
    EXPECT_EQ(substitute_all("abc", dst, sizeof dst, "", "X"), 0);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(substitute_all("abc", dst, 0, "b", "X"), -118);
}

TEST(TextTools, AddUniqueString) {
    std::vector<std::string> list;
    add_unique_string("a", list);
    add_unique_string("b", list);
    add_unique_string("a", list);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
