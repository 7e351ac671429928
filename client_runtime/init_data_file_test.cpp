/*
 * Checks the reader and the writer of APP_INIT_DATA against literal text and against each other.
 * Input strings go through a temporary file into parse_init_data_file, and records come back as
 * text through write_init_data_file, so the tests can compare status, fields and exact bytes. For
 * broken input the return value matters as much as what is left in the record and, where stderr is
 * examined, a capture begun before the parse. A fully filled record and a field-by-field
 * comparison, kept in step by hand, serve the round-trip, reset and copy tests.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "client_runtime/app_init_data.h"
#include "support/testing/stderr_capture.h"

namespace {

// The caller owns the stream; closing it also removes the temporary file.
FILE* file_with(const std::string& text) {
    FILE* f = tmpfile();
    // The byte count comes from the string, so a NUL inside the text is written like any other
    // byte.
    fwrite(text.data(), 1, text.size(), f);
    // After the write the position is at the end, where a reader would see an empty file. C also
    // requires a reposition or flush between writing and reading the same stream.
    rewind(f);
    return f;
}

// Hands the parser's status back unchanged, so tests can check failures too. The stream is closed
// here, which means the parser must leave it open.
int parse_string(const std::string& text, APP_INIT_DATA& aid) {
    FILE* f = file_with(text);
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    return retval;
}

std::string write_string(const APP_INIT_DATA& aid) {
    FILE* f = tmpfile();
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed write is recorded
    // as a test failure and whatever text was written is still returned.
    EXPECT_EQ(0, write_init_data_file(f, aid));
    std::string out;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// When the fixture cannot be opened the result is an empty string. The parse of that text fails,
// so the calling test stops at its ASSERT_EQ instead of checking fields of an unread record.
std::string fixture_text() {
    // The fixture lies beside this source file: in the sources CTest names, or
    // where the compiler saw this file.
    const char* sources = getenv("GUESTPILOT_SOURCE_DIR");
    std::string here = __FILE__;
    // Keeps the slash: "/src/client_runtime/x.cpp" gives "/src/client_runtime/". With no slash in
    // the path, rfind returns npos, adding 1 wraps to 0, and the folder is empty, so the fixture
    // is looked up relative to the current directory.
    std::string folder = sources ? std::string(sources) + "/client_runtime/" : here.substr(0, here.rfind('/') + 1);
    std::string path = folder + "testdata/init_data_full.xml";
    FILE* f = fopen(path.c_str(), "r");
    EXPECT_NE(nullptr, f) << path;
    std::string text;
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The tags searched for here cannot overlap themselves.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(InitDataFileTest, ClientFixtureIsReadWhole) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_string(fixture_text(), aid));

    EXPECT_EQ(7, aid.major_version);
    EXPECT_EQ(902211, aid.hostid);
    EXPECT_STREQ("guestpilot_mc", aid.app_name);
    EXPECT_STREQ("Ham & Eggs", aid.team_name);          // escaped twice in the file
    // Compared byte by byte as UTF-8. A hex escape in a literal runs on through every following
    // hex digit; these work because "r" and "m" are not hex digits.
    EXPECT_STREQ("J\xc3\xa9r\xc3\xb4me <JM>", aid.user_name);
    EXPECT_STREQ("mc_sim_1234_5678_0", aid.result_name);
    EXPECT_EQ(1358954497, aid.shm_key);
    EXPECT_EQ(2471, aid.client_pid);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_DOUBLE_EQ(152345.6789, aid.user_total_credit);   // on the joined line
    EXPECT_DOUBLE_EQ(600, aid.checkpoint_period);
    EXPECT_EQ(-1, aid.gpu_device_num);
    // This is 2 to the power 31, one more than a signed 32-bit integer holds, so a detour through
    // such an integer would show.
    EXPECT_DOUBLE_EQ(2147483648.0, aid.rsc_memory_bound);
    // The stored text includes the element's own start and end lines, not just the content between
    // them. The writer relies on this form, as the round-trip test shows.
    EXPECT_EQ("<project_preferences>\n\n<max_jobs>2</max_jobs>\n<app_id>4</app_id>\n"
              "<colour_scheme>Tahiti Sunset</colour_scheme>\n</project_preferences>\n",
              aid.project_preferences);

    const HOST_INFO& h = aid.host_info;
    EXPECT_EQ(8, h.p_ncpus);
    // Just the first 10 characters are compared, exactly the length of the literal; the rest of
    // the feature list is not pinned.
    EXPECT_EQ(0, strncmp("fpu vme de", h.p_features, 10));
    EXPECT_STREQ("", h.product_name);
    // Asserted, not just expected: the lines below index entries 1 to 3, which mean nothing if
    // fewer were read.
    ASSERT_EQ(4, h.coprocs.type_count);
    EXPECT_STREQ("CUDA", h.coprocs.coprocs[1].type);
    EXPECT_STREQ("ATI", h.coprocs.coprocs[2].type);
    EXPECT_STREQ("intel_gpu", h.coprocs.coprocs[3].type);
    EXPECT_EQ(2, h.coprocs.nvidia.pci_infos[1].bus_id);
    EXPECT_EQ(10041848, h.coprocs.ati.version_num);
    EXPECT_EQ(102, h.coprocs.ati.opencl_prop.opencl_version_number);
    EXPECT_EQ(121430, h.coprocs.ati.opencl_prop.opencl_revision);
    EXPECT_DOUBLE_EQ(20.0 * 1250 * 8 * 1e6, h.coprocs.intel_gpu.peak_flops);
    ASSERT_EQ(1, h.num_opencl_cpu_platforms);
    // "(Build 57)": no number right after the parenthesis.
    EXPECT_EQ(0, h.opencl_cpu_prop[0].opencl_prop.opencl_revision);
    EXPECT_EQ(102, h.opencl_cpu_prop[0].opencl_prop.opencl_version_number);

    EXPECT_TRUE(aid.proxy_info.present);
    EXPECT_EQ(3128, aid.proxy_info.http_server_port);
    EXPECT_STREQ("s3cr&t<pw", aid.proxy_info.http_user_passwd);

    const GLOBAL_PREFS& p = aid.global_preferences;
    EXPECT_DOUBLE_EQ(90, p.cpu_usage_limit);   // the "work" venue is not chosen
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_DOUBLE_EQ(0.4, p.ram_max_used_busy_frac);
    // Each day carries its own flag: day 3 is present in both schedules, while day 0 of the
    // network hours stays unset.
    EXPECT_TRUE(p.cpu_hours.week_days[3].present);
    EXPECT_DOUBLE_EQ(23.5, p.cpu_hours.week_days[3].end_hour);
    EXPECT_TRUE(p.net_hours.week_days[3].present);
    EXPECT_FALSE(p.net_hours.week_days[0].present);
}

// Compares text with text, so a value the reader loses shows up as a difference in the second
// writing. A field that both reader and writer leave out would go unnoticed here;
// EveryFieldIsWrittenAndReadBack catches that.
TEST(InitDataFileTest, FixtureWrittenReadAndWrittenAgainGivesTheSameText) {
    APP_INIT_DATA first;
    ASSERT_EQ(0, parse_string(fixture_text(), first));
    std::string written = write_string(first);

    APP_INIT_DATA second;
    ASSERT_EQ(0, parse_string(written, second));
    EXPECT_EQ(written, write_string(second));

    // The preferences element is written once, not wrapped in a second one.
    EXPECT_EQ(1u, count_of(written, "<project_preferences>"));
    EXPECT_EQ(first.project_preferences, second.project_preferences);
    // These two elements share a line because no newline follows the first. The layout is part of
    // the expected output, and the reader must find the second element there. Doubles are written
    // with six decimals, so 152345.6789 becomes 152345.678900.
    EXPECT_NE(std::string::npos,
              written.find("<vm_extensions_disabled>0</vm_extensions_disabled>"
                           "<user_total_credit>152345.678900</user_total_credit>\n"));
    // The fixture's two levels of escaping come out as one, which the reader still turns back into
    // a plain ampersand.
    EXPECT_NE(std::string::npos, written.find("<team_name>Ham &amp; Eggs</team_name>\n"));
    // Non-ASCII text is written as one decimal reference per byte, not per character: the bytes c3
    // a9 become 195 and 169, and c3 b4 become 195 and 180. "<" is escaped while ">" is left as it
    // is.
    EXPECT_NE(std::string::npos,
              written.find("<user_name>J&#195;&#169;r&#195;&#180;me &lt;JM></user_name>\n"));
    EXPECT_NE(std::string::npos, written.find("<authenticator>8f2c1e0d9b7a6c5e4f3a2b1c0d9e8f7a"
                                              "</authenticator>\n"));
    EXPECT_NE(std::string::npos, written.find("    <domain_name>volunteer-pc</domain_name>\n"));
    EXPECT_NE(std::string::npos, written.find("<coproc_intel_gpu>\n"));
    // The fixture's venue block is not carried over into the output.
    EXPECT_EQ(std::string::npos, written.find("venue"));
    // The last end tag must start exactly its own length before the end of the text, so nothing
    // may follow it.
    EXPECT_EQ(written.size() - strlen("</app_init_data>\n"), written.rfind("</app_init_data>\n"));
}

// Pins the order, the number formats and the missing newline after vm_extensions_disabled. Empty
// texts such as app_name, and empty project preferences, are left out altogether, whereas gpu_type
// and domain_name are written even when empty.
TEST(InitDataFileTest, ClearedRecordIsWrittenExactly) {
    APP_INIT_DATA aid;
    std::string out = write_string(aid);
    const char head[] =
        "<app_init_data>\n<major_version>0</major_version>\n<minor_version>0</minor_version>\n"
        "<release>0</release>\n<app_version>0</app_version>\n<userid>0</userid>\n"
        "<teamid>0</teamid>\n<hostid>0</hostid>\n<shm_key>0</shm_key>\n<slot>0</slot>\n"
        "<client_pid>0</client_pid>\n<wu_cpu_time>0.000000</wu_cpu_time>\n"
        "<starting_elapsed_time>0.000000</starting_elapsed_time>\n<using_sandbox>0</using_sandbox>\n"
        "<vm_extensions_disabled>0</vm_extensions_disabled><user_total_credit>0.000000</user_total_credit>\n"
        "<user_expavg_credit>0.000000</user_expavg_credit>\n<host_total_credit>0.000000</host_total_credit>\n"
        "<host_expavg_credit>0.000000</host_expavg_credit>\n"
        "<resource_share_fraction>0.000000</resource_share_fraction>\n"
        "<checkpoint_period>0.000000</checkpoint_period>\n"
        "<fraction_done_start>0.000000</fraction_done_start>\n"
        "<fraction_done_end>0.000000</fraction_done_end>\n<gpu_type></gpu_type>\n"
        "<gpu_device_num>-1</gpu_device_num>\n<gpu_opencl_dev_index>-1</gpu_opencl_dev_index>\n"
        "<gpu_usage>0.000000</gpu_usage>\n<ncpus>0.000000</ncpus>\n"
        "<rsc_fpops_est>0.000000</rsc_fpops_est>\n<rsc_fpops_bound>0.000000</rsc_fpops_bound>\n"
        "<rsc_memory_bound>0.000000</rsc_memory_bound>\n<rsc_disk_bound>0.000000</rsc_disk_bound>\n"
        "<computation_deadline>0.000000</computation_deadline>\n<vbox_window>0</vbox_window>\n"
        "<host_info>\n    <timezone>0</timezone>\n    <domain_name></domain_name>\n";
    // The expected text stops inside host_info, so just as many characters of the output are
    // compared; the searches below cover how the later sections join up.
    EXPECT_EQ(head, out.substr(0, strlen(head)));
    EXPECT_NE(std::string::npos, out.find("    <coprocs>\n    </coprocs>\n</host_info>\n<proxy_info>\n"));
    EXPECT_NE(std::string::npos, out.find("</proxy_info>\n<global_preferences>\n"));
    EXPECT_NE(std::string::npos, out.find("</global_preferences>\n</app_init_data>\n"));
}

// The record is filled with other values first, so each check proves that the reader reset the
// field and did not merely leave a new record alone.
TEST(InitDataFileTest, EmptyDocumentGivesAClearedRecord) {
    APP_INIT_DATA aid;
    aid.slot = 9;
    aid.checkpoint_period = 300;
    aid.project_preferences = "<project_preferences>\n</project_preferences>\n";
    aid.vbox_window = true;
    ASSERT_EQ(0, parse_string("<?xml version=\"1.0\"?>\n<app_init_data>\n</app_init_data>\n", aid));
    EXPECT_EQ(0, aid.slot);
    EXPECT_EQ(0, aid.shm_key);
    EXPECT_EQ(-1, aid.gpu_device_num);
    EXPECT_EQ(-1, aid.gpu_opencl_dev_index);
    EXPECT_DOUBLE_EQ(0, aid.fraction_done_start);
    // The reader's default differs from the constructor's: a new record has 0 here, as the cleared
    // record's text shows, but a document without the element gives 1.0.
    EXPECT_DOUBLE_EQ(1.0, aid.fraction_done_end);
    EXPECT_DOUBLE_EQ(0, aid.checkpoint_period);
    EXPECT_EQ("", aid.project_preferences);
    EXPECT_FALSE(aid.vbox_window);
    EXPECT_DOUBLE_EQ(100, aid.global_preferences.cpu_usage_limit);
}

// The second input does hold the right tag, but text in front of it is enough to refuse the
// document. An XML declaration in that place is accepted, as the empty-document test shows.
TEST(InitDataFileTest, MissingStartTagLeavesTheRecordUntouched) {
    const char* inputs[] = {
        "<init_data><slot>3</slot></init_data>",
        "stray text <app_init_data><slot>3</slot></app_init_data>",
        "",
        "\x01\x02\xff\xfe binary",
    };
    for (const char* input : inputs) {
        // A new record for each input, so that slot 5 cannot be left over from the round before.
        APP_INIT_DATA aid;
        aid.slot = 5;
        capture_stderr();
        EXPECT_EQ(-112, parse_string(input, aid)) << input;
        EXPECT_EQ("no start tag in app init data\n", captured_stderr()) << input;
        EXPECT_EQ(5, aid.slot) << input;
    }
}

// Unlike a missing start tag, a failure after the start tag leaves a partly filled record: slot
// and wu_name were stored before the trouble began. Callers must therefore go by the status, not
// by the fields.
TEST(InitDataFileTest, DocumentsThatNeverCloseFailAndKeepWhatWasRead) {
    const std::string start = "<app_init_data>\n<slot>3</slot>\n<wu_name>w</wu_name>\n";
    // The last case does contain its end tag. It still fails, because 5 MB of loose text is more
    // than the reader will pass over.
    const std::string cases[] = {
        start,                                             // cut off
        start + "<app_name>cut",                           // inside an element
        start + std::string("<hostid>1</hostid>\0<userid>2</userid></app_init_data>", 50),  // NUL byte
        start + std::string(5 * 1024 * 1024, 'x') + "</app_init_data>",   // 5 MB of loose text
    };
    for (const std::string& input : cases) {
        APP_INIT_DATA aid;
        capture_stderr();
        // Prints at most 120 characters of the input, since one of the cases is 5 MB long.
        EXPECT_EQ(-112, parse_string(input, aid)) << input.substr(0, 120);
        EXPECT_EQ("parse_init_data_file: no end tag\n", captured_stderr())
            << input.substr(0, 120);
        EXPECT_EQ(3, aid.slot);
        EXPECT_STREQ("w", aid.wu_name);
    }
}

TEST(InitDataFileTest, OversizedAndBinaryValuesNeverOverrunTheirFields) {
    APP_INIT_DATA aid;
    std::string big(5 * 1024 * 1024, 'y');
    std::string doc = "<app_init_data>\n<app_name>" + std::string(300, 'a') + "</app_name>\n"
                      "<wu_name>" + big + "</wu_name>\n"
                      "<unknown_thing>" + big + "</unknown_thing>\n"
                      "<result_name>r\x80\xfe\xff</result_name>\n"
                      "<slot>4</slot>\n</app_init_data>\n";
    ASSERT_EQ(0, parse_string(doc, aid));
    // Of 300 characters 255 are kept, and the terminator follows them.
    EXPECT_EQ(std::string(255, 'a'), aid.app_name);
    // A length below the array size means the terminator lies inside the field. How much of the 5
    // MB survives is left open.
    EXPECT_LT(strlen(aid.wu_name), sizeof(aid.wu_name));
    // Bytes that form no valid UTF-8 are stored unchanged.
    EXPECT_STREQ("r\x80\xfe\xff", aid.result_name);
    // Slot comes after both huge elements, so this shows that the reader found its place again
    // behind them.
    EXPECT_EQ(4, aid.slot);
}

// Valid forms the client may write: a boolean as an empty element pair reads
// as false, a CDATA text longer than its field is cut; the rest of the file,
// preferences included, is read as usual.
TEST(InitDataFileTest, EmptyBooleansAndLongCdataKeepTheRestOfTheFile) {
    APP_INIT_DATA aid;
    aid.vbox_window = true;
    std::string doc = "<app_init_data>\n<vbox_window></vbox_window>\n"
                      "<using_sandbox></using_sandbox>\n"
                      "<app_name><![CDATA[" + std::string(5000, 'c') + "]]></app_name>\n"
                      "<global_preferences>\n<run_if_user_active></run_if_user_active>\n"
                      "<cpu_usage_limit>50</cpu_usage_limit>\n</global_preferences>\n"
                      "<slot>4</slot>\n<shm_key>77</shm_key>\n</app_init_data>\n";
    ASSERT_EQ(0, parse_string(doc, aid));
    EXPECT_FALSE(aid.vbox_window);
    EXPECT_FALSE(aid.using_sandbox);
    // The exact length after the cut is not fixed. The three checks together say that something
    // was kept, that it fits with its terminator, and that it is purely the content, with no piece
    // of the CDATA markers.
    EXPECT_GT(strlen(aid.app_name), 0u);
    EXPECT_LT(strlen(aid.app_name), sizeof(aid.app_name));
    EXPECT_EQ(std::string(strlen(aid.app_name), 'c'), aid.app_name);
    EXPECT_FALSE(aid.global_preferences.run_if_user_active);
    // The limit follows the empty boolean inside the preferences, so 50 shows that the empty pair
    // did not end their parse.
    EXPECT_DOUBLE_EQ(50, aid.global_preferences.cpu_usage_limit);
    EXPECT_EQ(4, aid.slot);
    EXPECT_EQ(77, aid.shm_key);
}

TEST(InitDataFileTest, LooseTextIsReportedAndSkipped) {
    APP_INIT_DATA aid;
    capture_stderr();
    ASSERT_EQ(0, parse_string("<app_init_data><slot>1</slot> oops <hostid>2</hostid></app_init_data>", aid));
    // The surrounding spaces are trimmed from the report, and the exact comparison allows this one
    // line and nothing else.
    EXPECT_EQ("unexpected text in init_data.xml: oops\n", captured_stderr());
    EXPECT_EQ(2, aid.hostid);
}

// Traced for the team name: "E&amp;amp;F" becomes "E&amp;F" in the first pass and "E&F" in the
// second. For "C&amp;D" one pass is enough, and the second leaves the bare ampersand alone.
TEST(InitDataFileTest, NamesAreUnescapedTwiceAndEscapedOnceOnWriting) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_string("<app_init_data>\n<app_name>A&amp;B</app_name>\n"
                              "<user_name>C&amp;D</user_name>\n<team_name>E&amp;amp;F</team_name>\n"
                              "</app_init_data>\n",
                              aid));
    EXPECT_STREQ("A&B", aid.app_name);
    EXPECT_STREQ("C&D", aid.user_name);
    EXPECT_STREQ("E&F", aid.team_name);
    std::string out = write_string(aid);
    // The app name goes out as stored, without escaping, unlike the team and user names below. The
    // joined search text also fixes their order, team before user.
    EXPECT_NE(std::string::npos, out.find("<app_name>A&B</app_name>\n"));
    EXPECT_NE(std::string::npos, out.find("<team_name>E&amp;F</team_name>\n<user_name>C&amp;D</user_name>\n"));
}

TEST(InitDataFileTest, ProjectPreferencesAreCopiedRaw) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_string("<app_init_data>\n<project_preferences><a>1</a>\n"
                              "  <b>&amp;<c/></b>\n"
                              "dropped</project_preferences> also dropped\n"
                              "<slot>2</slot>\n</app_init_data>\n",
                              aid));
    // Whole lines are copied with indentation and entities untouched, and the start tag gets a
    // line of its own. On the line with the end tag, both the text before the tag and the text
    // after it are lost.
    EXPECT_EQ("<project_preferences>\n<a>1</a>\n  <b>&amp;<c/></b>\n</project_preferences>\n",
              aid.project_preferences);
    EXPECT_EQ(2, aid.slot);

    std::string out = write_string(aid);
    // The newline that the stored text has after the start tag is left out on writing, which
    // restores the layout that was read.
    EXPECT_NE(std::string::npos,
              out.find("<project_preferences><a>1</a>\n  <b>&amp;<c/></b>\n</project_preferences>\n"));

    // Preferences set by the program without the element lines are wrapped.
    APP_INIT_DATA own;
    own.project_preferences = "<x>1</x>\n";
    EXPECT_NE(std::string::npos,
              write_string(own).find("<project_preferences>\n<x>1</x>\n</project_preferences>\n"));

    APP_INIT_DATA cut;
    capture_stderr();
    EXPECT_EQ(-112, parse_string("<app_init_data>\n<project_preferences>\n<a>1</a>\n", cut));
    captured_stderr();
    // Preferences that never close are not stored in part, in contrast to plain fields read before
    // a failure.
    EXPECT_EQ("", cut.project_preferences);
}

TEST(InitDataFileTest, MalformedGlobalPreferencesFailTheParse) {
    APP_INIT_DATA aid;
    // The input breaks off inside a preference value, and the error of the nested parse becomes
    // the status of the whole read.
    EXPECT_EQ(-112, parse_string("<app_init_data>\n<global_preferences>\n<cpu_usage_limit>5", aid));
    // Errors inside host_info and proxy_info do not count of their own.
    APP_INIT_DATA other;
    // The proxy comes before the host here, the reverse of what the writer produces, so the reader
    // must not depend on the order.
    ASSERT_EQ(0, parse_string("<app_init_data><proxy_info><http_server_name>p</http_server_name>"
                              "</proxy_info><host_info><p_ncpus>3</p_ncpus></host_info>"
                              "</app_init_data>",
                              other));
    EXPECT_EQ(3, other.host_info.p_ncpus);
    // Nothing in the input states this flag; the reader sets it on meeting the proxy section.
    EXPECT_TRUE(other.proxy_info.present);
}

// Every field of the record with a value that is not its default, each one
// different, so a field dropped, ignored or swapped shows.
APP_INIT_DATA every_field_set() {
    APP_INIT_DATA a;
    a.major_version = 7;
    a.minor_version = 8;
    a.release = 9;
    a.app_version = 710;
    snprintf(a.app_name, sizeof(a.app_name), "mc_sim");
    snprintf(a.symstore, sizeof(a.symstore), "https://symbols.example/");
    snprintf(a.acct_mgr_url, sizeof(a.acct_mgr_url), "https://manager.example/");
    // Given in the form the reader stores, with the element lines. Bare content would be wrapped
    // on writing and come back different from the original.
    a.project_preferences = "<project_preferences>\n<max_jobs>2</max_jobs>\n</project_preferences>\n";
    a.userid = 11;
    a.teamid = 12;
    a.hostid = 13;
    // The ampersand and angle brackets send the name through escaping and back.
    snprintf(a.user_name, sizeof(a.user_name), "Ann & Bo <AB>");
    snprintf(a.team_name, sizeof(a.team_name), "Ham & Eggs");
    snprintf(a.project_dir, sizeof(a.project_dir), "/var/lib/kavro/projects/sim");
    snprintf(a.kavro_dir, sizeof(a.kavro_dir), "/var/lib/kavro");
    snprintf(a.wu_name, sizeof(a.wu_name), "wu_1234");
    snprintf(a.result_name, sizeof(a.result_name), "wu_1234_0");
    snprintf(a.authenticator, sizeof(a.authenticator), "8f2c1e0d9b7a");
    a.slot = 14;
    a.client_pid = 15;
    // Fractions here need no more than six decimals, the precision the writer keeps: 18.125 is
    // written as 18.125000 and comes back equal. A value such as 1/3 would return as 0.333333 and
    // fail the exact comparison.
    a.user_total_credit = 16.5;
    a.user_expavg_credit = 17.25;
    a.host_total_credit = 18.125;
    a.host_expavg_credit = 19.75;
    a.resource_share_fraction = 0.625;
    // The nested host, proxy and preference records are sampled by a few fields each, not filled
    // completely.
    a.host_info.p_ncpus = 20;
    snprintf(a.host_info.domain_name, sizeof(a.host_info.domain_name), "volunteer-pc");
    a.host_info.m_nbytes = 2147483648.0;
    a.proxy_info.present = true;
    a.proxy_info.use_http_proxy = true;
    snprintf(a.proxy_info.http_server_name, sizeof(a.proxy_info.http_server_name), "proxy.example");
    a.proxy_info.http_server_port = 3128;
    a.global_preferences.cpu_usage_limit = 60;
    a.global_preferences.max_cpus = 3;
    a.starting_elapsed_time = 21.5;
    a.using_sandbox = true;
    a.vm_extensions_disabled = true;
    a.rsc_fpops_est = 1e12;
    a.rsc_fpops_bound = 2e12;
    a.rsc_memory_bound = 3e9;
    a.rsc_disk_bound = 4e9;
    a.computation_deadline = 1700000000.5;
    a.fraction_done_start = 0.25;
    // Differs from both defaults, the constructor's 0 and the reader's 1.0, so a dropped element
    // cannot pass unnoticed.
    a.fraction_done_end = 0.75;
    snprintf(a.gpu_type, sizeof(a.gpu_type), "NVIDIA");
    a.gpu_device_num = 2;
    a.gpu_opencl_dev_index = 3;
    a.gpu_usage = 0.375;
    a.ncpus = 4;
    a.vbox_window = true;
    a.checkpoint_period = 600.5;
    a.shm_key = 22;
    a.wu_cpu_time = 23.5;
    return a;
}

// Field by field, independently of the list the reader and writer share.
void expect_same_fields(const APP_INIT_DATA& want, const APP_INIT_DATA& got) {
// A field added to APP_INIT_DATA needs a line here as well as a value in every_field_set;
// otherwise its loss goes unreported. These are expectations rather than assertions, so one run
// lists every mismatch, each with the member's name.
#define SAME(field) EXPECT_EQ(want.field, got.field) << #field
// For character arrays. EXPECT_EQ would compare the addresses of two different arrays and fail
// even when the texts agree.
#define SAME_TEXT(field) EXPECT_STREQ(want.field, got.field) << #field
    SAME(major_version);
    SAME(minor_version);
    SAME(release);
    SAME(app_version);
    SAME_TEXT(app_name);
    SAME_TEXT(symstore);
    SAME_TEXT(acct_mgr_url);
    SAME(project_preferences);
    SAME(userid);
    SAME(teamid);
    SAME(hostid);
    SAME_TEXT(user_name);
    SAME_TEXT(team_name);
    SAME_TEXT(project_dir);
    SAME_TEXT(kavro_dir);
    SAME_TEXT(wu_name);
    SAME_TEXT(result_name);
    SAME_TEXT(authenticator);
    SAME(slot);
    SAME(client_pid);
    SAME(user_total_credit);
    SAME(user_expavg_credit);
    SAME(host_total_credit);
    SAME(host_expavg_credit);
    SAME(resource_share_fraction);
    SAME(host_info.p_ncpus);
    SAME_TEXT(host_info.domain_name);
    SAME(host_info.m_nbytes);
    SAME(proxy_info.present);
    SAME(proxy_info.use_http_proxy);
    SAME_TEXT(proxy_info.http_server_name);
    SAME(proxy_info.http_server_port);
    SAME(global_preferences.cpu_usage_limit);
    SAME(global_preferences.max_cpus);
    SAME(starting_elapsed_time);
    SAME(using_sandbox);
    SAME(vm_extensions_disabled);
    SAME(rsc_fpops_est);
    SAME(rsc_fpops_bound);
    SAME(rsc_memory_bound);
    SAME(rsc_disk_bound);
    SAME(computation_deadline);
    SAME(fraction_done_start);
    SAME(fraction_done_end);
    SAME_TEXT(gpu_type);
    SAME(gpu_device_num);
    SAME(gpu_opencl_dev_index);
    SAME(gpu_usage);
    SAME(ncpus);
    SAME(vbox_window);
    SAME(checkpoint_period);
    SAME(shm_key);
    SAME(wu_cpu_time);
#undef SAME
#undef SAME_TEXT
}

TEST(InitDataFileTest, EveryFieldIsWrittenAndReadBack) {
    const APP_INIT_DATA original = every_field_set();
    std::string written = write_string(original);
    APP_INIT_DATA back;
    ASSERT_EQ(0, parse_string(written, back));
    expect_same_fields(original, back);
    // The text also reaches what expect_same_fields does not list, such as the rest of host_info.
    EXPECT_EQ(written, write_string(back));
}

// The reader must not take any field's value from the record it is given.
TEST(InitDataFileTest, ReadingStartsFromAFreshRecord) {
    APP_INIT_DATA aid = every_field_set();
    ASSERT_EQ(0, parse_string("<app_init_data>\n</app_init_data>\n", aid));
    APP_INIT_DATA fresh;
    // The reader sets this to 1.0 when the element is absent, while the constructor leaves 0.
    // Without this line the two records would differ although the reader did its work.
    fresh.fraction_done_end = 1.0;
    expect_same_fields(fresh, aid);
    EXPECT_EQ(write_string(fresh), write_string(aid));
}

TEST(AppInitDataTest, CopiesAreWholeAndIndependent) {
    const APP_INIT_DATA original = every_field_set();
    const std::string text = write_string(original);

    APP_INIT_DATA copied(original);
    EXPECT_EQ(text, write_string(copied));
    expect_same_fields(original, copied);

    APP_INIT_DATA assigned;
    // Gives the assignment an old value to replace; any remnant of it would show in the written
    // text.
    assigned.project_preferences = "old";
    assigned = original;
    EXPECT_EQ(text, write_string(assigned));
    APP_INIT_DATA& same = assigned;
    // Source and target are the same object. An assignment that cleared its target before copying
    // would lose the contents here.
    assigned = same;
    EXPECT_EQ(text, write_string(assigned));

    // Changes one character in place and one array in the copy. The original must still write the
    // same text, which fails if the two share storage.
    copied.project_preferences[1] = 'X';
    snprintf(copied.wu_name, sizeof(copied.wu_name), "other");
    EXPECT_EQ(text, write_string(original));

    // Assigning a new record over a full one must clear it completely, leaving no text or number
    // behind.
    assigned = APP_INIT_DATA();
    EXPECT_EQ(write_string(APP_INIT_DATA()), write_string(assigned));
}

TEST(AppInitDataTest, GetInitDataCopiesTheRuntimeRecord) {
    kavro_app_init_data = every_field_set();
    APP_INIT_DATA mine;
    EXPECT_EQ(0, kavro_get_init_data(mine));
    // Clearing the global before the comparison shows that the caller's record holds its own
    // values. It also keeps the filled record from reaching other tests in the same process.
    kavro_app_init_data = APP_INIT_DATA();
    expect_same_fields(every_field_set(), mine);
}

}  // namespace
