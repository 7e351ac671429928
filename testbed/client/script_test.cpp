/*
 * Feeds short scripts to the parser and compares the actions or the error that come back; nothing
 * is sent or run. One table pairs accepted lines with the kind, name and text they must give, and
 * another lists lines that must be refused. The other tests cover settings and signal numbers,
 * ordering by time, and a script file that cannot be opened.
 */
#include "testbed/client/script.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

// One accepted script line and what it must parse into. An empty name or text means the action
// must leave that member empty.
struct GOOD_LINE {
    const char* line;
    SCRIPT_KIND kind;
    const char* name;
    const char* text;
};

TEST(ScriptTest, EachActionIsParsedFromItsLine) {
    // A doubled backslash in these literals reaches the parser as a single one, so the rows test
    // the script's own escape decoding. They also fix that a shorthand such as suspend turns into
    // a complete tag, and that heartbeat_text and upload_status may come without a text.
    const GOOD_LINE cases[] = {
        {"1 suspend", SCRIPT_KIND::CONTROL, "", "<suspend/>"},
        {"1 resume", SCRIPT_KIND::CONTROL, "", "<resume/>"},
        {"1 quit", SCRIPT_KIND::CONTROL, "", "<quit/>"},
        {"1 abort", SCRIPT_KIND::CONTROL, "", "<abort/>"},
        {"1 reread_app_info", SCRIPT_KIND::CONTROL, "", "<reread_app_info/>"},
        {"1 network_available", SCRIPT_KIND::CONTROL, "", "<network_available/>"},
        {"1 control <suspend/><resume/>\\n", SCRIPT_KIND::CONTROL, "", "<suspend/><resume/>\n"},
        {"1 heartbeat suspend_network", SCRIPT_KIND::HEARTBEAT_MODE, "", "suspend_network"},
        {"1 heartbeat off", SCRIPT_KIND::HEARTBEAT_MODE, "", "off"},
        {"1 heartbeat_text <wss>1e9</wss>", SCRIPT_KIND::HEARTBEAT_TEXT, "", "<wss>1e9</wss>"},
        {"1 heartbeat_text", SCRIPT_KIND::HEARTBEAT_TEXT, "", ""},
        {"1 init_xml <global_preferences>\\n</global_preferences>", SCRIPT_KIND::INIT_XML, "",
         "<global_preferences>\n</global_preferences>"},
        {"1 trickle_down a_trickle_down hello world\\t!", SCRIPT_KIND::TRICKLE_DOWN, "a_trickle_down",
         "hello world\t!"},
        {"1 upload_status result.zip -127", SCRIPT_KIND::UPLOAD_STATUS, "result.zip", "-127"},
        {"1 upload_status result.zip", SCRIPT_KIND::UPLOAD_STATUS, "result.zip", ""},
        {"1 announce <upload_file_status/>", SCRIPT_KIND::ANNOUNCE, "", "<upload_file_status/>"},
        {"1 write_file trigger data", SCRIPT_KIND::WRITE_FILE, "trigger", "data"},
        {"1 die", SCRIPT_KIND::DIE, "", ""},
        {"1 stop", SCRIPT_KIND::STOP, "", ""},
    };
    for (const GOOD_LINE& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<SCRIPT_ACTION> actions;
        std::string error;
        ASSERT_TRUE(parse_script(c.line, actions, error)) << error;
        // Fatal on purpose: actions[0] is read below and would be out of range in an empty vector.
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0].time, 1.0);
        EXPECT_EQ(actions[0].kind, c.kind);
        EXPECT_EQ(actions[0].name, c.name);
        EXPECT_EQ(actions[0].text, c.text);
    }
}

TEST(ScriptTest, InitDataTakesSettingsAndSignalsTakeNamesOrNumbers) {
    std::vector<SCRIPT_ACTION> actions;
    std::string error;
    // The \x20 must be decoded after the line is split into words; decoded earlier, its blank
    // would cut app_name's value in two.
    ASSERT_TRUE(parse_script("2.5 init_data checkpoint_period=60 app_name=a\\x20b\n"
                             "3 signal SIGSEGV\n3 signal TERM\n3 signal 9\n",
                             actions, error))
        << error;
    ASSERT_EQ(actions.size(), 4u);
    EXPECT_EQ(actions[0].kind, SCRIPT_KIND::INIT_DATA);
    EXPECT_EQ(actions[0].time, 2.5);
    ASSERT_EQ(actions[0].fields.size(), 2u);
    EXPECT_EQ(actions[0].fields[0], std::make_pair(std::string("checkpoint_period"), std::string("60")));
    EXPECT_EQ(actions[0].fields[1], std::make_pair(std::string("app_name"), std::string("a b")));
    EXPECT_EQ(actions[1].number, SIGSEGV);
    EXPECT_EQ(actions[2].number, SIGTERM);
    EXPECT_EQ(actions[3].number, 9);
}

TEST(ScriptTest, ActionsAreOrderedByTimeKeepingTheOrderOfEqualTimes) {
    std::vector<SCRIPT_ACTION> actions;
    std::string error;
    ASSERT_TRUE(parse_script("# a comment\n\n5 quit\n1 suspend\n  1   resume  \n0 stop\n", actions, error));
    ASSERT_EQ(actions.size(), 4u);
    EXPECT_EQ(actions[0].kind, SCRIPT_KIND::STOP);
    EXPECT_EQ(actions[1].text, "<suspend/>");
    EXPECT_EQ(actions[2].text, "<resume/>");
    EXPECT_EQ(actions[3].text, "<quit/>");
    EXPECT_EQ(actions[3].line, 3);
}

TEST(ScriptTest, BadLinesAreRefusedWithTheirLineNumber) {
    const char* cases[] = {
        "soon quit",  "-1 quit",        "1",
        "1 dance",    "1 quit now",     "1 control",
        "1 heartbeat sometimes",        "1 init_data nothing",
        "1 init_data =1",               "1 trickle_down ../escape x",
        "1 upload_status",              "1 signal SIGNOPE",
        "1 die now",  "inf quit",       "1 announce",
        "1 write_file shared/x data",   "1 upload_status ..",
    };
    for (const char* line : cases) {
        SCOPED_TRACE(line);
        std::vector<SCRIPT_ACTION> actions;
        std::string error;
        // The good first line gives the parser an action before the failure, so this checks both
        // that counting reaches 2 and that the earlier action is dropped.
        EXPECT_FALSE(parse_script(std::string("0 quit\n") + line + "\n", actions, error));
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
        EXPECT_TRUE(actions.empty()) << "nothing is half-loaded";
    }
}

TEST(ScriptTest, AMissingScriptFileIsAnError) {
    std::vector<SCRIPT_ACTION> actions;
    std::string error;
    EXPECT_FALSE(load_script("/nonexistent/script.txt", actions, error));
    EXPECT_NE(error.find("/nonexistent/script.txt"), std::string::npos);
}

}  // namespace
