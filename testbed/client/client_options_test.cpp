/*
 * Checks how command-line words become a CLIENT_OPTIONS and which command lines are refused. The
 * tests go through a small helper that supplies the program name, so they list just the arguments
 * a user would type. One test fills the fields from a long command line, one looks at defaults and
 * derived paths, and one walks a table of bad lines that must each leave a message.
 */
#include "testbed/client/client_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Takes args by value, so the program name can go in front as argv[0] without touching the
// caller's list. The help flag is dropped, since no test here asks for help.
bool parse(std::vector<const char*> args, CLIENT_OPTIONS& o, std::string& error) {
    args.insert(args.begin(), "kavro-client");
    bool help = false;
    return parse_client_options(static_cast<int>(args.size()), args.data(), o, error, help);
}

TEST(ClientOptionsTest, EveryOptionReachesItsField) {
    CLIENT_OPTIONS o;
    std::string error;
    ASSERT_TRUE(parse({"--slot", "/s", "--report", "/r.txt", "--script", "sc", "--time-limit", "2.5", "--grace",
                       "0.5", "--heartbeat", "suspend_network", "--heartbeat-text", "<wss>1</wss>", "--client-pid",
                       "--mmap", "--no-segment", "--no-init-data", "--init", "checkpoint_period=60", "--init",
                       "user_name=a=b", "--init-xml", "<x/>", "--env", "A=1", "--output", "/o.txt", "--marker",
                       "shared_done", "--", "prog", "--flag", "--"},
                      o, error))
        << error;
    EXPECT_EQ(o.slot_dir, "/s");
    EXPECT_EQ(o.report_path, "/r.txt");
    EXPECT_EQ(o.script_path, "sc");
    EXPECT_EQ(o.time_limit, 2.5);
    EXPECT_EQ(o.grace, 0.5);
    EXPECT_EQ(o.heartbeat_mode, "suspend_network");
    EXPECT_EQ(o.heartbeat_text, "<wss>1</wss>");
    EXPECT_TRUE(o.client_pid && o.mmap && o.no_segment && o.no_init_data);
    // Each --init adds one pair, in order. The name ends at the first equals sign, so
    // user_name=a=b gives user_name and a=b.
    ASSERT_EQ(o.init_fields.size(), 2u);
    EXPECT_EQ(o.init_fields[1].first, "user_name");
    EXPECT_EQ(o.init_fields[1].second, "a=b");
    EXPECT_EQ(o.init_xml, std::vector<std::string>{"<x/>"});
    EXPECT_EQ(o.environment, std::vector<std::string>{"A=1"});
    EXPECT_EQ(o.output_path, "/o.txt");
    EXPECT_EQ(o.markers, std::vector<std::string>{"shared_done"});
    EXPECT_EQ(o.program, (std::vector<std::string>{"prog", "--flag", "--"})) << "all after -- is the program's";
}

TEST(ClientOptionsTest, DefaultsAndRelativePaths) {
    CLIENT_OPTIONS o;
    std::string error;
    ASSERT_TRUE(parse({"--slot", "rel", "--shm-key", "0x1234", "--client-pid-value", "77", "--", "p"}, o, error));
    // The working directory can differ between runs, so the leading slash is what shows that rel
    // was made absolute.
    EXPECT_EQ(o.slot_dir[0], '/');
    EXPECT_EQ(o.report_path, o.slot_dir + "/client_report.txt");
    EXPECT_EQ(o.time_limit, 60);
    EXPECT_EQ(o.heartbeat_mode, "on");
    // The flag tells a key given on the command line from the default 0.
    EXPECT_TRUE(o.shm_key_given);
    EXPECT_EQ(o.shm_key, 0x1234);
    EXPECT_EQ(o.client_pid_value, 77);
}

TEST(ClientOptionsTest, BadCommandLinesAreRefused) {
    const std::vector<std::vector<const char*>> cases = {
        {"--", "p"},
        {"--slot", "/s"},
        {"--slot", "/s", "--time-limit", "soon", "--", "p"},
        {"--slot", "/s", "--time-limit", "-1", "--", "p"},
        {"--slot", "/s", "--heartbeat", "maybe", "--", "p"},
        {"--slot", "/s", "--shm-key", "-1", "--", "p"},
        {"--slot", "/s", "--shm-key", "5", "--mmap", "--", "p"},
        {"--slot", "/s", "--client-pid", "--client-pid-value", "3", "--", "p"},
        {"--slot", "/s", "--init", "novalue", "--", "p"},
        {"--slot", "/s", "--env", "=x", "--", "p"},
        {"--slot", "/s", "--marker", "../x", "--", "p"},
        {"--slot", "/s", "--bogus", "--", "p"},
        {"--slot"},
    };
    // Fresh options and error for each case, so a message left by an earlier one cannot satisfy
    // the check.
    for (const auto& args : cases) {
        CLIENT_OPTIONS o;
        std::string error;
        EXPECT_FALSE(parse(args, o, error)) << args.size();
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
