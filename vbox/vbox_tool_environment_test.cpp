#include "vbox/vbox_tool_environment.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

std::vector<std::string> environment_for(std::vector<std::string> entries) {
    std::vector<char*> pointers;
    for (std::string& e : entries) pointers.push_back(&e[0]);
    pointers.push_back(nullptr);
    std::vector<std::string> result = vbox_tool_environment(pointers.data());
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(VboxToolEnvironment, MessagesEnglishCharacterSetKept) {
    struct Case {
        std::vector<std::string> host;
        std::vector<std::string> tool;
    } cases[] = {
        // LANG stays: it still gives the character set.
        {{"LANG=de_DE.UTF-8", "PATH=/bin"}, {"LANG=de_DE.UTF-8", "PATH=/bin", "LC_MESSAGES=C"}},
        {{"LC_MESSAGES=de_DE.UTF-8", "HOME=/h"}, {"HOME=/h", "LC_MESSAGES=C"}},
        // LC_ALL would outrank LC_MESSAGES: its value moves to LC_CTYPE.
        {{"LC_ALL=de_DE.UTF-8", "LC_CTYPE=C", "LANG=C"}, {"LANG=C", "LC_CTYPE=de_DE.UTF-8", "LC_MESSAGES=C"}},
        // An empty LC_ALL is not in force and changes nothing else.
        {{"LC_ALL=", "LC_CTYPE=fr_FR.UTF-8"}, {"LC_CTYPE=fr_FR.UTF-8", "LC_MESSAGES=C"}},
        {{"VBOX_USER_HOME=/v", "LC_ALLX=1"}, {"VBOX_USER_HOME=/v", "LC_ALLX=1", "LC_MESSAGES=C"}},
        {{}, {"LC_MESSAGES=C"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(environment_for(c.host), sorted(c.tool)) << ::testing::PrintToString(c.host);
    }
}

}  // namespace
