#include "driver/startup_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client_runtime/app_init_data.h"
#include "driver/testing/fake_job_actions.h"
#include "support/testing/temp_slot.h"
#include "vbox/vbox_machine.h"

namespace {

using Calls = std::vector<std::string>;

const char* const JOB = "<vbox_job>\n<minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n</vbox_job>\n";

struct CheckBench {
    CheckBench() : actions(vm) {}
    bool check() { return run_startup_checks(vm, aid, actions, "cpuinfo"); }

    TEMP_SLOT slot;
    VBOX_MACHINE vm;
    APP_INIT_DATA aid;
    FAKE_JOB_ACTIONS actions;
};

TEST(StartupChecks, EachFailedCheckEndsTheJobItsOwnWay) {
    struct Case {
        const char* name;
        std::function<void(CheckBench&)> arrange;
        const char* log_line;
        const char* exit_call;
    } cases[] = {
        {"no hypervisor", [](CheckBench& b) { b.actions.initialize_result = -1; },
         " Could not detect VM Hypervisor. Rescheduling execution for a later date.\n",
         "temporary_exit 86400 Detection of VM Hypervisor failed. 0"},
        {"service and window", [](CheckBench& b) { b.aid.using_sandbox = b.aid.vbox_window = true; },
         " NOTE: KAVRO cannot be installed as a service and run VirtualBox in headfull mode at the same time.\n",
         "temporary_exit 86400 Incompatible configuration detected. 0"},
        {"version 4.2.60 contains 4.2.6", [](CheckBench& b) { b.actions.version_after_initialize = "4.2.60r1"; },
         " Incompatible version of VirtualBox detected. Please upgrade to a later version.\n",
         "temporary_exit 86400 Incompatible version of VirtualBox detected; please upgrade. 1"},
        {"version 4.3.0", [](CheckBench& b) { b.actions.version_after_initialize = "4.3.0r91027"; },
         " Incompatible version of VirtualBox detected.", "temporary_exit 86400 Incompatible version of VirtualBox detected; please upgrade. 1"},
        {"hypervisor not ready",
         [](CheckBench& b) {
             b.actions.system_ready = false;
             b.actions.ready_message = "Communication with VM Hypervisor failed.";
         },
         " Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n",
         "temporary_exit 86400 Communication with VM Hypervisor failed. 0"},
        {"no job file", [](CheckBench&) {}, " can't parse job file: -108\n", "finish -108"},
        {"malformed job file", [](CheckBench&) { TEMP_SLOT::write("vbox_job.xml", "<vbox_job>\n<os_name>x</os_name>\n"); },
         " can't parse job file: -112\n", "finish -112"},
        {"not a job file", [](CheckBench&) { TEMP_SLOT::write("vbox_job.xml", "<job/>\n"); },
         " can't parse job file: -112\n", "finish -112"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckBench bench;
        c.arrange(bench);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(bench.check());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, log.find(c.log_line)) << log;
        EXPECT_EQ(c.exit_call, bench.actions.calls.back());
        EXPECT_EQ(1u, bench.actions.count(c.exit_call));
    }
}

TEST(StartupChecks, AGoodConfigurationReadsTheJobFileAndReportsWhatItFound) {
    CheckBench bench;
    TEMP_SLOT::write("vbox_job.xml", JOB);
    snprintf(bench.aid.project_dir, sizeof(bench.aid.project_dir), "%s", bench.slot.path().c_str());
    TEMP_SLOT::write("app_info.xml", "<app_info/>");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(bench.check());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ((Calls{"initialize", "is_system_ready"}), bench.actions.calls);
    EXPECT_NE(std::string::npos, log.find(" Detected: VirtualBox 7.0.18r162988\n"));
    EXPECT_NE(std::string::npos, log.find(" Detected: Anonymous Platform Enabled\n"));
    EXPECT_NE(std::string::npos, log.find(" Detected: Minimum checkpoint interval (900.000000 seconds)\n"));
    EXPECT_EQ(std::string::npos, log.find("Headless"));
    EXPECT_TRUE(bench.vm.headless);
    EXPECT_EQ("", bench.vm.host_features_override);
    EXPECT_FALSE(bench.vm.skip_client_version_rules);
}

TEST(StartupChecks, TheHeadlessLineComesBeforeTheInvalidConfiguration) {
    CheckBench bench;
    bench.aid.using_sandbox = bench.aid.vbox_window = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bench.check());
    std::string log = testing::internal::GetCapturedStderr();
    size_t headless = log.find(" Detected: Headless Mode Disabled\n");
    ASSERT_NE(std::string::npos, headless);
    EXPECT_LT(headless, log.find(" Invalid configuration detected.\n"));
    EXPECT_LT(log.find(" Detected: Sandbox Configuration Enabled\n"), headless);
}

TEST(StartupChecks, StandaloneShowsTheWindowAndMeasuresTheProcessor) {
    CheckBench bench;
    bench.actions.standalone = true;
    TEMP_SLOT::write("vbox_job.xml", JOB);
    TEMP_SLOT::write("cpuinfo", "processor\t: 0\nflags\t\t: fpu VMX sse2\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(bench.check());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find(" Detected: Headless Mode Disabled\n"));
    EXPECT_FALSE(bench.vm.headless);
    EXPECT_EQ("fpu vmx sse2", bench.vm.host_features_override);
    EXPECT_TRUE(bench.vm.skip_client_version_rules);
}

TEST(StartupChecks, JobFileNamesThatLeaveTheSlotAreDropped) {
    CheckBench bench;
    TEMP_SLOT::write("vbox_job.xml",
                     "<vbox_job>\n<copy_to_shared>../../etc/passwd</copy_to_shared>\n"
                     "<copy_to_shared>input.dat</copy_to_shared>\n"
                     "<completion_trigger_file>..</completion_trigger_file>\n</vbox_job>\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(bench.check());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ((std::vector<std::string>{"input.dat"}), bench.vm.copy_to_shared);
    EXPECT_EQ("", bench.vm.completion_trigger_file);
}

}  // namespace
