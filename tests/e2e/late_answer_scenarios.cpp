// A VirtualBox that makes a change but answers after guestpilot's deadline:
// the stand-in's "late" directive does a creation step at once and answers
// only after the (shortened) deadline has killed it. The step must count as
// done, not be repeated into "already exists" and a lost job.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/client_harness.h"
#include "tests/e2e/e2e_harness.h"

namespace {

using e2e::JOB_SLOT;

struct LATE_STEP {
    const char* name;
    const char* pattern;  // the stand-in's glob over the command's arguments
    const char* traced;   // what the step's command line holds in guestpilot's trace
};

class LateAnswer : public ::testing::TestWithParam<LATE_STEP> {};

TEST_P(LateAnswer, TheStepCountsAsDoneAndTheJobFinishesWithZero) {
    const LATE_STEP& step = GetParam();
    JOB_SLOT slot;
    slot.write_disk_image();
    slot.write_job(
        "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>4</job_duration>\n"
        "<enable_network>1</enable_network>\n<pf_guest_port>80</pf_guest_port>\n");
    // Changes may take 2 s; the step answers 5 s late, once.
    slot.write_vbox_script(std::string("late 5 1 ") + step.pattern + "\n");
    e2e::CLIENT_RUN run;
    run.options = {"--env", "GUESTPILOT_VBOXMANAGE_DEADLINES=60,2,1800"};
    run.time_limit = 90;
    e2e::CLIENT_RESULT result = e2e::run_with_client(slot, run);
    std::string log = slot.log();
    ASSERT_TRUE(result.client_finished) << result.render() << log;
    EXPECT_EQ(0, result.exit_status()) << log;
    EXPECT_TRUE(result.has_marker("kavro_finish_called"));
    EXPECT_NE(std::string::npos, log.find(" vbm_popen: VBoxManage did not finish within 2 seconds; it was killed\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find(" did not answer in time, but VirtualBox carried it out; going on.\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("already exists")) << log;
    // Sent once: the late answer was not followed by a second attempt.
    EXPECT_EQ(1u, e2e::occurrences(slot.read("vbox_trace.txt"), step.traced)) << slot.read("vbox_trace.txt");
}

INSTANTIATE_TEST_SUITE_P(
    CreationSteps, LateAnswer,
    ::testing::Values(LATE_STEP{"createvm", "createvm *", "Command: VBoxManage -q createvm "},
                      LATE_STEP{"storage_controller", "storagectl * --add *", "\" --add \""},
                      LATE_STEP{"port_forward", "modifyvm * --natpf1 *", " --natpf1 \""}),
    [](const ::testing::TestParamInfo<LATE_STEP>& info) { return std::string(info.param.name); });

}  // namespace
