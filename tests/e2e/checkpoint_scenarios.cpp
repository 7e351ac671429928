// Checkpoints across runs: snapshots taken and pruned while the job runs, a
// quit, and the restart that restores the last snapshot.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/client_harness.h"
#include "tests/e2e/e2e_harness.h"

namespace {

using e2e::CLIENT_RESULT;
using e2e::CLIENT_RUN;
using e2e::JOB_SLOT;

const char* const VTX_HOST = "<host_info>\n<p_features>fpu vme vmx sse2</p_features>\n</host_info>\n";
const int MINIMUM_INTERVAL = 2;
// Long enough for the first snapshot (interval plus the offset the epoch
// image gives) and a few more after it.
const double QUIT_AT = 30;

CLIENT_RUN client(const std::string& script) {
    CLIENT_RUN run;
    run.options = {"--init-xml", VTX_HOST, "--init", "checkpoint_period=1", "--init", "result_name=e2e_checkpoints"};
    run.script = script;
    run.time_limit = 90;
    return run;
}

std::vector<std::string> calls_since(const JOB_SLOT& slot, size_t first) {
    std::vector<std::string> calls = slot.vbox_calls();
    return std::vector<std::string>(calls.begin() + static_cast<long>(first), calls.end());
}

size_t count(const std::vector<std::string>& calls, const std::string& part) {
    size_t n = 0;
    for (const std::string& c : calls) n += c.find(part) != std::string::npos ? 1 : 0;
    return n;
}

struct SAVED_STATE {
    double elapsed = 0, cpu = 0;
};

// The first progress above zero a run reported: the first pass's, which starts
// from the elapsed time the state file gave the run.
double first_progress(const e2e::CLIENT_RESULT& run) {
    for (const std::string& m : run.messages("status")) {
        size_t at = m.find("<fraction_done>");
        if (at == std::string::npos) continue;
        double f = atof(m.c_str() + at + 15);
        if (f > 0) return f;
    }
    return 0;
}

SAVED_STATE saved_state(const JOB_SLOT& slot) {
    SAVED_STATE s;
    int web = 0, rdp = 0;
    sscanf(slot.read("vbox_checkpoint.txt").c_str(), "%lf %lf %d %d", &s.elapsed, &s.cpu, &web, &rdp);
    return s;
}

// Runs the job until the client quits it after some checkpoints; checks the
// snapshots taken and pruned. Returns the offset the program chose.
int run_until_quit(JOB_SLOT& slot) {
    slot.write_disk_image();
    slot.write_job("<os_name>Linux26</os_name>\n<job_duration>40</job_duration>\n<minimum_checkpoint_interval>" +
                   std::to_string(MINIMUM_INTERVAL) + "</minimum_checkpoint_interval>\n");
    slot.write_vbox_script("guest-cpu-percent 30\n");
    CLIENT_RESULT first = e2e::run_with_client(slot, client(std::to_string(QUIT_AT) + " quit\n"));
    std::string log = slot.log();
    EXPECT_TRUE(first.client_finished) << first.render();
    EXPECT_EQ(0, first.exit_status()) << log;
    EXPECT_EQ("86400\n", first.marker("kavro_temporary_exit"));

    int offset = e2e::checkpoint_offset_from_log(log);
    EXPECT_GE(offset, 0) << log;
    std::vector<std::string> calls = slot.vbox_calls();
    std::string first_snapshot = "\"take\" \"kavro_" + std::to_string(MINIMUM_INTERVAL + offset) + "\"";
    EXPECT_EQ(1u, count(calls, first_snapshot)) << "first snapshot once interval and offset have passed\n" << log;
    size_t taken = count(calls, "\"take\" \"kavro_");
    EXPECT_GE(taken, 2u) << log;
    EXPECT_EQ(taken - 1, count(calls, "\"delete\"")) << "each new snapshot replaces the one before";
    EXPECT_GE(e2e::occurrences(log, " Checkpoint completed.\n"), 2u);

    SAVED_STATE state = saved_state(slot);
    EXPECT_GE(state.elapsed, MINIMUM_INTERVAL + offset);
    EXPECT_GT(state.cpu, 0) << slot.read("vbox_checkpoint.txt");
    EXPECT_EQ(0u, count(calls, "\"unregistervm\"")) << "the machine waits for the restart";
    return offset;
}

TEST(Checkpoints, SnapshotsArePrunedAndARestartAfterAQuitResumesFromTheLastOne) {
    JOB_SLOT slot;
    run_until_quit(slot);
    if (HasFailure()) FAIL() << slot.log();
    SAVED_STATE before = saved_state(slot);
    size_t first_run_calls = slot.vbox_calls().size();

    CLIENT_RESULT second = e2e::run_with_client(slot, client(""));
    std::string log = slot.log();
    ASSERT_TRUE(second.client_finished) << second.render();
    EXPECT_EQ(0, second.exit_status()) << log;
    EXPECT_TRUE(second.has_marker("kavro_finish_called"));
    std::vector<std::string> calls = calls_since(slot, first_run_calls);
    EXPECT_EQ(0u, count(calls, "\"createvm\""));
    EXPECT_EQ(1u, count(calls, "\"restorecurrent\""));
    EXPECT_EQ(1u, count(calls, "\"startvm\""));
    // The second run goes on from the saved elapsed time, not from zero.
    // (The report carries six significant digits.)
    EXPECT_GE(first_progress(second), before.elapsed / 40 - 1e-5) << "resumed at " << before.elapsed << "\n"
                                                           << second.render();
    if (HasFailure()) ADD_FAILURE() << log;
}

TEST(Checkpoints, AServiceCrashWhileRestoringEndsTheJobAndLeavesTheMachineAlone) {
    JOB_SLOT slot;
    run_until_quit(slot);
    if (HasFailure()) FAIL() << slot.log();
    size_t first_run_calls = slot.vbox_calls().size();
    slot.write_vbox_script("fail 1 RPC_S_SERVER_UNAVAILABLE snapshot * restorecurrent\n");

    CLIENT_RESULT second = e2e::run_with_client(slot, client(""));
    std::string log = slot.log();
    ASSERT_TRUE(second.client_finished) << second.render();
    EXPECT_EQ(-148 & 0xff, second.exit_status()) << log;
    EXPECT_NE(std::string::npos, log.find("    VboxSvc crashed while attempting to restore the current snapshot."));
    std::vector<std::string> calls = calls_since(slot, first_run_calls);
    EXPECT_EQ(0u, count(calls, "\"startvm\""));
    EXPECT_EQ(0u, count(calls, "\"unregistervm\"")) << "nothing is cleaned up";
}

}  // namespace

// The client pulls the cable, then quits the job before its first checkpoint:
// the restart starts the machine without a restore, and its cable, kept off
// in the machine's settings, is plugged in again once the client lets it.
TEST(Checkpoints, ACablePulledBeforeAQuitIsPluggedInAgainAfterTheRestart) {
    JOB_SLOT slot;
    slot.write_disk_image();
    slot.write_job("<os_name>Linux26</os_name>\n<job_duration>8</job_duration>\n<enable_network/>\n");
    CLIENT_RUN run = client("3 heartbeat suspend_network\n6 quit\n");
    CLIENT_RESULT first = e2e::run_with_client(slot, run);
    ASSERT_TRUE(first.client_finished) << first.render();
    ASSERT_EQ("86400\n", first.marker("kavro_temporary_exit")) << slot.log();
    std::vector<std::string> calls = slot.vbox_calls();
    ASSERT_EQ(1u, count(calls, "\"setlinkstate1\" \"off\"")) << slot.log();
    EXPECT_EQ(0u, count(calls, "\"take\"")) << "quit before the first checkpoint";
    size_t first_run_calls = calls.size();

    CLIENT_RESULT second = e2e::run_with_client(slot, client(""));
    std::string log = slot.log();
    ASSERT_TRUE(second.client_finished) << second.render();
    EXPECT_EQ(0, second.exit_status()) << log;
    calls = calls_since(slot, first_run_calls);
    EXPECT_EQ(0u, count(calls, "\"restorecurrent\""));
    EXPECT_EQ(1u, count(calls, "\"setlinkstate1\" \"on\"")) << log;
    EXPECT_EQ(1u, e2e::occurrences(log.substr(log.rfind(" Starting VM.\n")), " Enabling network access for VM.\n"))
        << log;
}
