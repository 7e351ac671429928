// guestpilot started by a person: the options that run no job leave the slot
// as it was, and a run by hand from a terminal says there where its log goes
// and why it ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace {

using e2e::JOB_SLOT;
using e2e::RUN_RESULT;

const char* const SMALL_JOB =
    "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>3</job_duration>\n";

TEST(TerminalScenarios, OptionsThatRunNoJobTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--help"}, 0, "usage: guestpilot"},
        {{"--version"}, 0, "guestpilot 7.5.26103\n"},
        {{"--check-job"}, 0, "vbox_job.xml: usable\n"},
        {{"--check-job", "vbox_job.xml", "--trickle", "10"}, 0, "VirtualBox 6.1.50r161033"},
        {{"--check-job", "missing.xml"}, 1, "missing.xml: refused: a job would end at once with status -108"},
        {{"--check-job", "bad.xml"}, 1, "bad.xml: refused: a job would end at once with status -112"},
        {{"--check-job", "names.xml"}, 0, "WARNING: ignoring copy_to_shared '../x' of the job file"},
        {{"--check-job", "--hypervisor", "virtualbox", "bad.xml"}, 1, "bad.xml: refused"},
        {{"--hypervisor", "virtualbox", "--check-job", "names.xml"}, 0, "it names a file outside the slot. (line 1)"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        JOB_SLOT s;
        s.write_job(SMALL_JOB);
        s.write_disk_image();
        s.write("bad.xml", "<vbox_job><os_name>Linux</os_name></vbox_jobs>");
        s.write("names.xml", "<vbox_job><copy_to_shared>../x</copy_to_shared></vbox_job>");
        std::vector<std::string> before = s.listing();
        RUN_RESULT r = s.run_guestpilot(c.args, 30);
        EXPECT_EQ(c.status, r.exit_status);
        EXPECT_NE(std::string::npos, s.log().find(c.says)) << s.log();
        EXPECT_EQ(before, s.listing());
        // Asking VBoxManage its version is all it may do.
        for (const std::string& call : s.vbox_calls()) EXPECT_EQ("\"--version\"", call);
    }
}

TEST(TerminalScenarios, ARunByHandTellsTheTerminalWhereTheLogGoesAndWhyItEnded) {
    JOB_SLOT s;  // no job file: the job ends at once with -108
    std::string seen;
    RUN_RESULT r = s.run_guestpilot_on_terminal({}, 60, seen);
    EXPECT_EQ(148, r.exit_status);
    EXPECT_NE(std::string::npos,
              seen.find("guestpilot: no init_data.xml here: running the job standalone; the log goes to " + s.slot +
                        "/stderr.txt\r\n"))
        << seen;
    EXPECT_NE(std::string::npos, seen.find("guestpilot: the job ended with status -108 (fopen() failed)")) << seen;
    // Those two lines are all: everything else is in the log.
    EXPECT_EQ(2u, e2e::occurrences(seen, "\n")) << seen;
    EXPECT_NE(std::string::npos, s.read("stderr.txt").find("can't parse job file: -108"));
}

// "guestpilot --bogus" typed at a terminal: the first line names what was
// ignored and where help is, then the run goes on as without it.
TEST(TerminalScenarios, ArgumentsThatAreNoOptionsAreNamedFirst) {
    JOB_SLOT s;
    std::string seen;
    RUN_RESULT r = s.run_guestpilot_on_terminal({"--bogus", "--trickle", "0", "x"}, 60, seen);
    EXPECT_EQ(148, r.exit_status);
    const std::string notice = "guestpilot: ignoring '--bogus' 'x' (not options); guestpilot --help lists the options\r\n";
    EXPECT_EQ(0u, seen.find(notice)) << seen;
    EXPECT_NE(std::string::npos, seen.find("guestpilot: no init_data.xml here: running the job standalone")) << seen;
    EXPECT_EQ(3u, e2e::occurrences(seen, "\n")) << seen;
    // Without a terminal (as a client starts it) not a word of them, here or in the log.
    JOB_SLOT quiet;
    RUN_RESULT q = quiet.run_guestpilot({"--bogus"}, 60);
    EXPECT_EQ(148, q.exit_status);
    EXPECT_EQ(std::string::npos, quiet.log().find("--bogus")) << quiet.log();
}

TEST(TerminalScenarios, ARunWhoseOutputIsNoTerminalSaysNothingThere) {
    JOB_SLOT s;
    RUN_RESULT r = s.run_guestpilot({}, 60);
    EXPECT_EQ(148, r.exit_status);
    EXPECT_EQ(std::string::npos, s.log().find("guestpilot: ")) << s.log();
}

}  // namespace
