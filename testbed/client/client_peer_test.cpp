/*
 * Drives a CLIENT_PEER with made-up times and checks what reaches the channels, the slot's files
 * and the report. No program or real clock is involved: the fixture holds the channels in ordinary
 * memory, and the tests read and fill them as the program would. A channel holds one message, so
 * the moment a test takes a message decides when the next can go out, and many expectations rest
 * on that. Script text goes through parse_script, so its syntax is exercised too.
 */
#include "testbed/client/client_peer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <memory>

#include "support/testing/temp_slot.h"

namespace {

// A peer over channels in plain memory, with the test playing the program.
class PeerTest : public ::testing::Test {
protected:
    PeerTest() : init_data(slot.path()) { reset_channels(channels); }

    // Builds the peer with the slot path filled in over whatever the settings hold. A second call
    // replaces the peer, but the channels, init data and report carry over, so a test that starts
    // several must reset what it compares.
    CLIENT_PEER& start(const std::string& script_text, PEER_SETTINGS settings = PEER_SETTINGS()) {
        std::vector<SCRIPT_ACTION> script;
        std::string error;
        EXPECT_TRUE(parse_script(script_text, script, error)) << error;
        settings.slot_dir = slot.path();
        peer.reset(new CLIENT_PEER(&channels, settings, init_data, script, report));
        peer->on_signal = [this](int s) { signals.push_back(s); };
        peer->on_die = [this] { ++deaths; };
        return *peer;
    }

    // What the program would read from a channel ("" when empty).
    static std::string take(SHM_CHANNEL& channel) {
        char buf[SHM_CHANNEL_SIZE];
        // The returned string is built before buf goes out of scope. An empty message and an empty
        // channel look alike here.
        return try_receive(channel, buf) ? buf : "";
    }

    std::vector<std::string> texts(const std::string& kind, const std::string& name = "") const {
        std::vector<std::string> out;
        for (const REPORT_ENTRY& e : report.find(kind, name)) out.push_back(e.text);
        return out;
    }

    // Order matters: init_data is built from slot.path(), so slot must come first, and the peer
    // comes after the objects it refers to so that it is destroyed before them.
    TEMP_SLOT slot;
    SHM_CHANNELS channels;
    INIT_DATA_DOC init_data;
    CLIENT_REPORT report;
    std::unique_ptr<CLIENT_PEER> peer;
    std::vector<int> signals;
    int deaths = 0;
};

using Strings = std::vector<std::string>;

TEST_F(PeerTest, HeartbeatsGoOutOncePerSecondInTheChosenForm) {
    struct CASE {
        const char* mode;
        const char* extra;
        const char* expected;  // "" for none
    };
    const CASE cases[] = {
        {"on", "", "<heartbeat/>"},
        {"suspend_network", "", "<heartbeat/><suspend_network/>"},
        {"on", "<wss>1e9</wss><max_wss>2e9</max_wss>", "<heartbeat/><wss>1e9</wss><max_wss>2e9</max_wss>"},
        {"off", "", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.mode + std::string(" ") + c.extra);
        // The peer is new in each case but the channels are not; a leftover heartbeat would block
        // the first send.
        reset_channels(channels);
        PEER_SETTINGS settings;
        settings.heartbeat_mode = c.mode;
        settings.heartbeat_text = c.extra;
        CLIENT_PEER& p = start("", settings);
        p.step(0.0);
        EXPECT_EQ(take(channels.heartbeat), c.expected);
        // The first step set the next heartbeat to 0 + 1.0, so 0.98 is still early.
        p.step(0.98);
        EXPECT_EQ(take(channels.heartbeat), "") << "not before a second has passed";
        p.step(1.0);
        EXPECT_EQ(take(channels.heartbeat), c.expected);
    }
}

TEST_F(PeerTest, AHeartbeatTheProgramDidNotTakeIsNotReplaced) {
    CLIENT_PEER& p = start("0.5 heartbeat_text <wss>5</wss>\n2 heartbeat suspend_network\n");
    p.step(0);
    p.step(1.0);  // the first one is still waiting
    EXPECT_EQ(take(channels.heartbeat), "<heartbeat/>");
    // The step at 1.0 could not send but still moved the next heartbeat to 2.0. There the mode
    // changes before the heartbeat is built, so it carries both the new mode and the text set at
    // 0.5.
    p.step(2.0);
    EXPECT_EQ(take(channels.heartbeat), "<heartbeat/><suspend_network/><wss>5</wss>");
    EXPECT_EQ(texts("action", "heartbeat"), Strings{"suspend_network"});
}

TEST_F(PeerTest, ControlMessagesGoOneAtATimeInScriptOrder) {
    CLIENT_PEER& p = start("1 suspend\n1 resume\n1 control <quit/><abort/>\n");
    p.step(0.5);
    EXPECT_EQ(take(channels.control), "");
    // All three messages are queued here, but only the first fits the channel. Each later one
    // needs a take and then a step, which gives the send times 1.0, 1.2 and 1.3.
    p.step(1.0);
    p.step(1.1);  // the program has not taken the first one yet
    EXPECT_EQ(take(channels.control), "<suspend/>");
    p.step(1.2);
    EXPECT_EQ(take(channels.control), "<resume/>");
    p.step(1.3);
    EXPECT_EQ(take(channels.control), "<quit/><abort/>");
    p.step(1.4);
    EXPECT_EQ(take(channels.control), "");

    auto sent = report.find("sent", "control");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].time, 1.0);
    EXPECT_EQ(sent[1].time, 1.2) << "sent when the slot was free, not when scheduled";
    EXPECT_EQ(sent[2].text, "<quit/><abort/>");
}

TEST_F(PeerTest, APreferenceChangeRewritesTheInitDataBeforeTheNotice) {
    init_data.add_xml("<global_preferences><cpu_usage_limit>100</cpu_usage_limit></global_preferences>");
    CLIENT_PEER& p = start(
        "1 init_data checkpoint_period=120.000000\n"
        "2 init_xml <global_preferences><cpu_usage_limit>25</cpu_usage_limit></global_preferences>\n");
    p.step(1.0);
    // The step has already written the file and sent the notice; taking that notice below also
    // frees the channel for the one at 2.0.
    std::string file = TEMP_SLOT::read("init_data.xml");
    EXPECT_NE(file.find("<checkpoint_period>120.000000</checkpoint_period>"), std::string::npos) << file;
    EXPECT_NE(file.find("<cpu_usage_limit>100</cpu_usage_limit>"), std::string::npos);
    EXPECT_EQ(take(channels.control), "<reread_app_info/>");

    p.step(2.0);
    file = TEMP_SLOT::read("init_data.xml");
    // The new preferences element takes the place of the old one, while the checkpoint period set
    // at 1.0 stays.
    EXPECT_NE(file.find("<cpu_usage_limit>25</cpu_usage_limit>"), std::string::npos) << file;
    EXPECT_EQ(file.find("<cpu_usage_limit>100</cpu_usage_limit>"), std::string::npos);
    EXPECT_NE(file.find("<checkpoint_period>120.000000</checkpoint_period>"), std::string::npos);
    EXPECT_EQ(take(channels.control), "<reread_app_info/>");
}

TEST_F(PeerTest, TrickleDownAndUploadStatusFilesComeWithTheirAnnouncements) {
    CLIENT_PEER& p = start(
        "1 trickle_down result_trickle_down <msg>hi</msg>\\n\n"
        "1 upload_status result.zip -127\n"
        "1 upload_status empty.zip\n"
        "1 announce <nonsense/>\n");
    p.step(1.0);
    EXPECT_EQ(TEMP_SLOT::read("result_trickle_down"), "<msg>hi</msg>\n");
    EXPECT_EQ(TEMP_SLOT::read("kavro_ufs_result.zip"), "<status>-127</status>\n");
    EXPECT_TRUE(TEMP_SLOT::exists("kavro_ufs_empty.zip"));
    EXPECT_EQ(TEMP_SLOT::read("kavro_ufs_empty.zip"), "");
    Strings announced;
    // The step at 1.0 sent the first of four announcements. Each round takes one and lets the next
    // in, so the fifth take finds the channel empty and shows that nothing was announced twice.
    for (int i = 0; i < 5; ++i) {
        announced.push_back(take(channels.trickle_down));
        p.step(1.1 + i * 0.1);
    }
    EXPECT_EQ(announced, (Strings{"<have_trickle_down/>", "<upload_file_status/>", "<upload_file_status/>",
                                  "<nonsense/>", ""}));
}

TEST_F(PeerTest, TheProgramsMessagesAreRecordedWithTheirTimes) {
    CLIENT_PEER& p = start("");
    try_send(channels.status, "<current_cpu_time>1.000000e+00</current_cpu_time>\n");
    try_send(channels.graphics_info, "<web_graphics_url>http://h:1/</web_graphics_url>");
    p.step(0.25);
    // There is room for this message only because the step at 0.25 emptied the channel.
    try_send(channels.status, "<fraction_done>5.0e-01</fraction_done>\n");
    p.step(0.5);
    auto status = report.find("message", "status");
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].time, 0.25);
    EXPECT_EQ(status[0].text, "<current_cpu_time>1.000000e+00</current_cpu_time>\n");
    EXPECT_EQ(status[1].time, 0.5);
    EXPECT_EQ(texts("message", "graphics_info"), Strings{"<web_graphics_url>http://h:1/</web_graphics_url>"});
    EXPECT_FALSE(has_message(channels.status)) << "emptied, so the program can send the next";
}

TEST_F(PeerTest, TrickleUpAnnouncementsCollectTheirFiles) {
    CLIENT_PEER& p = start("");
    TEMP_SLOT::write("trickle_up.xml", "<variety>v</variety>\nbody");
    // Made in reverse name order, so the sorted result below does not just follow the order of
    // creation.
    TEMP_SLOT::write("kavro_ufr_b.out", "");
    TEMP_SLOT::write("kavro_ufr_a.out", "");
    try_send(channels.trickle_up, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    p.step(1.0);
    EXPECT_EQ(texts("trickle_up", "trickle_up.xml"), Strings{"<variety>v</variety>\nbody"});
    auto uploads = report.find("upload");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].name, "kavro_ufr_a.out");
    EXPECT_EQ(uploads[1].name, "kavro_ufr_b.out");
    EXPECT_FALSE(TEMP_SLOT::exists("trickle_up.xml")) << "collected";
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_ufr_a.out"));

    // An announcement without its file is reported, not ignored.
    try_send(channels.trickle_up, "<have_new_trickle_up/>\n");
    p.step(2.0);
    EXPECT_EQ(texts("error", "trickle_up.xml"), Strings{"announced but missing"});
}

TEST_F(PeerTest, ADeadClientSendsAndReadsNothingMore) {
    CLIENT_PEER& p = start("1 suspend\n2 die\n2 quit\n3 stop\n");
    p.step(1.0);
    EXPECT_EQ(take(channels.heartbeat), "<heartbeat/>");
    p.step(2.0);  // the suspend is still waiting in the control slot
    EXPECT_EQ(deaths, 1);
    EXPECT_TRUE(p.dead());
    // Clears the suspend sent at 1.0 out of the channel, so anything found there after the next
    // step would be a new send.
    take(channels.control);
    try_send(channels.status, "late report");
    p.step(5.0);
    EXPECT_EQ(take(channels.heartbeat), "");
    EXPECT_EQ(take(channels.control), "") << "the queued and later messages are dropped";
    EXPECT_FALSE(p.stop_requested()) << "a dead client plays no more of its script";
    EXPECT_TRUE(has_message(channels.status));
    p.final_drain(6.0);
    EXPECT_EQ(texts("message", "status"), Strings{"late report"});
}

TEST_F(PeerTest, SignalsAndStopAreHandedToTheSession) {
    CLIENT_PEER& p = start("1 signal SIGSEGV\n2 stop\n");
    p.step(1.5);
    EXPECT_EQ(signals, std::vector<int>{SIGSEGV});
    EXPECT_FALSE(p.stop_requested());
    p.step(2.0);
    EXPECT_TRUE(p.stop_requested());
}

TEST_F(PeerTest, WithoutASegmentTheScriptStillWritesItsFiles) {
    std::vector<SCRIPT_ACTION> script;
    std::string error;
    ASSERT_TRUE(parse_script("1 write_file trigger_done yes\n", script, error));
    PEER_SETTINGS settings;
    settings.slot_dir = slot.path();
    // A null pointer means no segment: step must write the file and then return before it reaches
    // a channel, and final_drain must do nothing.
    CLIENT_PEER p(nullptr, settings, init_data, script, report);
    p.step(1.0);
    p.final_drain(2.0);
    EXPECT_EQ(TEMP_SLOT::read("trigger_done"), "yes");
}

}  // namespace
