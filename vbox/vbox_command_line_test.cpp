#include "vbox/vbox_command_line.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> args;
    EXPECT_TRUE(split_vbox_command_line(line, args)) << line;
    return args;
}

// Every value the composer quotes comes back from the splitter as one
// unchanged argument, however hostile.
TEST(VboxCommandLine, QuotedValuesSurviveAsSingleArguments) {
    const std::vector<std::string> values = {
        "plain",
        "",
        "two words",
        "quote \" inside",
        "$(touch pwned)",
        "`touch pwned`",
        "a; rm -rf /; b",
        "line\nbreak",
        "back\\slash \\\" mixed \\$",
        "trailing backslash\\",
        "tab\there",
        "caf\xc3\xa9 \xe2\x82\xac",
    };
    for (const std::string& value : values) {
        std::string line = "VBoxManage -q modifyvm " + vbox_quoted(value) + " --cpus 2 ";
        EXPECT_EQ(split(line), (std::vector<std::string>{"VBoxManage", "-q", "modifyvm", value, "--cpus", "2"}))
            << "value: " << value;
    }
}

TEST(VboxCommandLine, EscapesOnlyTheFourShellCharacters) {
    EXPECT_EQ(vbox_escape_quoted("a\"b$c`d\\e'f;g"), "a\\\"b\\$c\\`d\\\\e'f;g");
    EXPECT_EQ(vbox_quoted("x y"), "\"x y\"");
}

TEST(VboxCommandLine, SplitsTemplateShapes) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        // An empty quoted value stays an (empty) argument.
        {"storageattach \"vm\" --setuuid \"\" --medium \"/s/d.vdi\" ",
         {"storageattach", "vm", "--setuuid", "", "--medium", "/s/d.vdi"}},
        // A quoted part joined to a bare one makes one word, as in a shell.
        {"bandwidthctl \"vm\" add \"vm\"_x", {"bandwidthctl", "vm", "add", "vm_x"}},
        {"snapshot \"vm\" take kavro_3600", {"snapshot", "vm", "take", "kavro_3600"}},
        {"  --version  ", {"--version"}},
        {"", {}},
        // A backslash before another character is kept, as inside shell quotes.
        {"x \"a\\nb\"", {"x", "a\\nb"}},
        {"--natpf1 \",tcp,127.0.0.1,8080,,80\" ", {"--natpf1", ",tcp,127.0.0.1,8080,,80"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.line), c.args) << c.line;
}

TEST(VboxCommandLine, RefusesAnUnclosedQuote) {
    for (const char* line : {"modifyvm \"vm", "x \"a\\\"", "\""}) {
        std::vector<std::string> args = {"stale"};
        EXPECT_FALSE(split_vbox_command_line(line, args)) << line;
        EXPECT_TRUE(args.empty()) << line;
    }
}

}  // namespace
