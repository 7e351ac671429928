// How soon guestpilot notices what happens to its machine, now that it asks
// VirtualBox for the state only when the machine's log or process gives a
// reason (and every tenth pass). The passes are counted by the openings of
// VBox.log between lines of the stand-in's call log: the guest's own events
// appear there as "# guest: ..." lines, and each state query as "# state:
// STATE" before its command.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/client_harness.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/e2e/log_open_watch.h"

namespace {

using e2e::find_line;
using e2e::JOB_SLOT;
using e2e::LOG_OPEN_WATCH;

const char* const VTX_HOST = "<host_info>\n<p_features>fpu vme vmx sse2</p_features>\n</host_info>\n";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first line at or after `from` that holds `part`; lines.size() when none.
size_t find_containing(const std::vector<std::string>& lines, const std::string& part, size_t from) {
    for (size_t i = from; i < lines.size(); ++i)
        if (contains(lines[i], part)) return i;
    return lines.size();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

struct NOTICE {
    std::string event_line;  // a text of the call-log line of the event
    std::string state;       // the state a query must then report
};

struct STATE_SCENARIO {
    const char* name;
    std::string job;
    std::string vbox_script;
    std::string client_script;  // empty: standalone
    std::vector<NOTICE> notices;
    std::function<void(JOB_SLOT&, int exit_status, const std::string& log)> check;
};

void PrintTo(const STATE_SCENARIO& scenario, std::ostream* os) { *os << scenario.name; }

std::vector<STATE_SCENARIO> scenarios() {
    const std::string job = "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n";
    std::vector<STATE_SCENARIO> list;
    list.push_back({"AMachineThatStopsItselfIsNoticedWithinTwoPasses", job + "<job_duration>60</job_duration>\n",
                    "guest-poweroff-after 4\n", "", {{"# guest: powered off", "poweroff"}},
                    [](JOB_SLOT&, int status, const std::string& log) {
                        EXPECT_EQ(194, status);
                        EXPECT_TRUE(contains(log, " VM Premature Shutdown Detected.\n"));
                    }});
    list.push_back({"AnAbortIsNoticedWithinTwoPasses", job + "<job_duration>60</job_duration>\n",
                    "guest-abort-after 4\n", "", {{"# guest: aborted", "aborted"}},
                    [](JOB_SLOT&, int status, const std::string& log) {
                        EXPECT_EQ(194, status);
                        EXPECT_TRUE(contains(log, " Status Report: virtualbox/vboxheadless is no longer running.\n"));
                    }});
    list.push_back({"AGuruMeditationIsNoticedWithinTwoPassesAndTheMachineRemoved",
                    job + "<job_duration>60</job_duration>\n", "guest-guru-meditation-after 4\n", "",
                    {{"# guest: guru meditation", "gurumeditation"}},
                    [](JOB_SLOT& s, int status, const std::string& log) {
                        EXPECT_EQ(194, status);
                        EXPECT_TRUE(contains(log, "new = 'gurumeditation')\n")) << log;
                        // The machine's process held on: it was powered off, then removed.
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\"", "\"poweroff\""}));
                        std::string info = s.vboxmanage({"-q", "showvminfo", "kavro_standalone", "--machinereadable"});
                        EXPECT_TRUE(contains(info, "VBOX_E_OBJECT_NOT_FOUND")) << info;
                    }});
    list.push_back({"APauseOfVirtualBoxsOwnIsNoticedWithinTwoPasses", job + "<job_duration>60</job_duration>\n",
                    "guest-pause-after 4\n", "12 quit\n", {{"# guest: paused", "paused"}},
                    [](JOB_SLOT&, int status, const std::string& log) {
                        EXPECT_EQ(0, status);
                        EXPECT_TRUE(contains(log, "(old = 'running', new = 'paused')\n")) << log;
                    }});
    list.push_back({"OurPauseAndResumeAreNoticedOnTheNextPass", job + "<job_duration>8</job_duration>\n", "",
                    "3 suspend\n7 resume\n",
                    {{"\"pause\" | exit: 0", "paused"}, {"\"resume\" | exit: 0", "running"}},
                    [](JOB_SLOT&, int status, const std::string&) { EXPECT_EQ(0, status); }});
    return list;
}

class StateNoticeScenario : public ::testing::TestWithParam<STATE_SCENARIO> {};

TEST_P(StateNoticeScenario, Runs) {
    const STATE_SCENARIO& scenario = GetParam();
    JOB_SLOT slot;
    slot.write_disk_image();
    slot.write_job(scenario.job);
    slot.write_vbox_script(scenario.vbox_script);
    const std::string call_log = slot.home + "/vboxmanage-calls.log";
    LOG_OPEN_WATCH passes(slot.slot, call_log);
    int status = -1;
    if (scenario.client_script.empty()) {
        e2e::RUN_RESULT result = slot.run_guestpilot({}, 90);
        ASSERT_FALSE(result.timed_out) << slot.log();
        status = result.exit_status;
    } else {
        e2e::CLIENT_RUN run;
        run.options = {"--init-xml", VTX_HOST};
        run.script = scenario.client_script;
        run.time_limit = 90;
        status = e2e::run_with_client(slot, run).exit_status();
    }
    passes.stop();
    const std::string log = slot.log();
    const std::vector<std::string> calls = e2e::file_lines(call_log);

    size_t from = 0;
    for (const NOTICE& notice : scenario.notices) {
        size_t event = find_containing(calls, notice.event_line, from);
        ASSERT_LT(event, calls.size()) << notice.event_line;
        size_t noticed = find_line(calls, "# state: " + notice.state, event + 1);
        ASSERT_LT(noticed, calls.size()) << notice.state;
        // The pass that noticed it is the first or the second after it (the
        // pass under way when it happened may open the log after it). The
        // watcher counts an opening when it reads it, which on a busy host
        // can come after the query that followed: "at least one" could then
        // fail wrongly and is not asked.
        EXPECT_LE(passes.openings_between(event, noticed), 2u) << notice.state;
        from = noticed + 1;
    }
    EXPECT_FALSE(passes.openings().empty()) << "the watcher saw no pass at all";
    scenario.check(slot, status, log);
    if (HasFailure()) ADD_FAILURE() << "log of guestpilot:\n" << log << "\ncall log:\n" << joined(calls);
}

INSTANTIATE_TEST_SUITE_P(E2E, StateNoticeScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<STATE_SCENARIO>& info) {
                             return std::string(info.param.name);
                         });

// While nothing changes, a state query at most every tenth pass.
TEST(StateQueries, AQuietRunAsksAtMostOnceInTenPasses) {
    JOB_SLOT slot;
    slot.write_disk_image();
    slot.write_job("<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>25</job_duration>\n");
    const std::string call_log = slot.home + "/vboxmanage-calls.log";
    LOG_OPEN_WATCH passes(slot.slot, call_log);
    e2e::RUN_RESULT result = slot.run_guestpilot({}, 90);
    passes.stop();
    ASSERT_EQ(0, result.exit_status) << slot.log();
    const std::vector<std::string> calls = e2e::file_lines(call_log);
    // From the query that found the machine running to our power-off.
    size_t online = find_line(calls, "# state: running", find_line(calls, "argv: \"-q\" \"startvm\""));
    size_t poweroff = find_line(calls, "argv: \"-q\" \"controlvm\" \"kavro_standalone\" \"poweroff\"");
    ASSERT_LT(online, poweroff);
    size_t queries = 0;
    for (size_t i = online + 1; i < poweroff; ++i) queries += calls[i].compare(0, 9, "# state: ") == 0;
    size_t pass_count = passes.openings_between(online, poweroff);
    EXPECT_GE(pass_count, 20u);
    EXPECT_LE(queries * 10, pass_count + 9) << queries << " queries in " << pass_count << " passes";
}

}  // namespace
