/*
 * Runs run_startup_checks against a fake client and machine, and compares the log, the recorded
 * calls and the resulting configuration. Each test builds a CheckBench, changes the fake, the init
 * data or files in the slot, and then calls check(). Failures are covered by one table, while
 * separate tests cover an early stop, a good configuration, the order of log lines, standalone use
 * and refused names. Standard error is captured before check() wherever the log is examined.
 */
#include "driver/startup_checks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "client_runtime/app_init_data.h"
#include "driver/testing/fake_job.h"
#include "support/testing/temp_slot.h"
#include "driver/driver_job.h"
#include "support/testing/stderr_capture.h"

namespace {

using Calls = std::vector<std::string>;

// A small job file that parses; its interval of 900 is looked for in the log below.
const char* const JOB = "<vbox_job>\n<minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n</vbox_job>\n";

// Everything one run needs. Members are initialised in the order declared, so actions must stay
// before job, which is built from it, and job before vm and aid, which are references into it. The
// same fake serves as both client and machine, so the calls to either end up in one ordered list.
struct CheckBench {
    // The relative name replaces /proc/cpuinfo, so a test can supply its own processor flags and
    // the result doesn't depend on the host.
    bool check() { return run_startup_checks(job, "cpuinfo"); }

    TEMP_SLOT slot;
    FAKE_JOB actions;
    DRIVER_JOB job{actions, actions};
    MACHINE_CONFIG& vm = job.config;
    APP_INIT_DATA& aid = job.aid;
};

TEST(StartupChecks, EachFailedCheckEndsTheJobItsOwnWay) {
    // arrange spoils one thing in an otherwise usable bench. log_line starts with a space because
    // the log puts a prefix before it, and exit_call is the call as the fake records it: for a
    // temporary exit the delay, the reason and the last flag as 0 or 1.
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
        {"service and window, another hypervisor",
         [](CheckBench& b) {
             b.aid.using_sandbox = b.aid.vbox_window = true;
             // The message takes the name from the machine, so the same fault must name QEMU here
             // and VirtualBox in the case above.
             b.actions.hypervisor = "QEMU";
         },
         " NOTE: KAVRO cannot be installed as a service and run QEMU in headfull mode at the same time.\n",
         "temporary_exit 86400 Incompatible configuration detected. 0"},
        {"hypervisor version refused",
         [](CheckBench& b) {
             b.actions.version_supported = false;
             // The first text is expected in the log and the second as the reason of the exit,
             // which shows that the two aren't swapped.
             b.actions.refusal = {"Version 1.0 is refused.", "Upgrade the hypervisor."};
         },
         " Version 1.0 is refused.\n", "temporary_exit 86400 Upgrade the hypervisor. 1"},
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
        // A new bench for each case, so that recorded calls and changed settings don't carry over
        // to the next.
        CheckBench bench;
        c.arrange(bench);
        capture_stderr();
        EXPECT_FALSE(bench.check());
        std::string log = captured_stderr();
        EXPECT_NE(std::string::npos, log.find(c.log_line)) << log;
        // The ending must be the last call, so nothing is asked of the machine after it, and the
        // count below makes sure it happens just once.
        EXPECT_EQ(c.exit_call, bench.actions.calls.back());
        EXPECT_EQ(1u, bench.actions.count(c.exit_call));
    }
}

// A SIGTERM while the runtime waited for the slot lock: nothing is asked of
// the hypervisor, and the job leaves as on a quit.
TEST(StartupChecks, AStopReceivedBeforeTheChecksEndsTheJobThere) {
    CheckBench bench;
    // The job file is valid, so the stop is the only reason for the checks to fail.
    TEMP_SLOT::write("vbox_job.xml", JOB);
    bench.actions.stop_signal_number = SIGTERM;
    EXPECT_FALSE(bench.check());
    // The whole list is compared: an "initialize" before the exit would fail the test. "(none)"
    // stands for the null reason that leave_if_stopped_before_start passes.
    EXPECT_EQ((Calls{"temporary_exit 86400 (none) 0"}), bench.actions.calls);
}

TEST(StartupChecks, AGoodConfigurationReadsTheJobFileAndReportsWhatItFound) {
    CheckBench bench;
    TEMP_SLOT::write("vbox_job.xml", JOB);
    // The project directory is pointed at the slot, so that the app_info.xml written next is the
    // one the checks look for.
    snprintf(bench.aid.project_dir, sizeof(bench.aid.project_dir), "%s", bench.slot.path().c_str());
    TEMP_SLOT::write("app_info.xml", "<app_info/>");
    capture_stderr();
    EXPECT_TRUE(bench.check());
    std::string log = captured_stderr();
    // No exit or finish may appear in a run that succeeds. The version check also runs between
    // these two calls but isn't in the list.
    EXPECT_EQ((Calls{"initialize", "is_system_ready"}), bench.actions.calls);
    EXPECT_NE(std::string::npos, log.find(" Detected: VirtualBox 7.0.18r162988\n"));
    EXPECT_NE(std::string::npos, log.find(" Detected: Anonymous Platform Enabled\n"));
    EXPECT_NE(std::string::npos, log.find(" Detected: Minimum checkpoint interval (900.000000 seconds)\n"));
    // Neither a window nor standalone use was asked for, so headless must stay on and the
    // standalone settings untouched.
    EXPECT_EQ(std::string::npos, log.find("Headless"));
    EXPECT_TRUE(bench.vm.headless);
    EXPECT_EQ("", bench.vm.host_features_override);
    EXPECT_FALSE(bench.vm.skip_client_version_rules);
}

TEST(StartupChecks, TheMachineIsGivenTheFactsOfTheInitData) {
    CheckBench bench;
    TEMP_SLOT::write("vbox_job.xml", JOB);
    bench.aid.slot = 5;
    // p_features is a fixed array, so the text is copied with its size as the limit.
    snprintf(bench.aid.host_info.p_features, sizeof(bench.aid.host_info.p_features), "%s", "fpu vmx");
    bench.aid.major_version = 8;
    bench.aid.minor_version = 1;
    bench.aid.release = 3;
    bench.aid.vm_extensions_disabled = true;
    snprintf(bench.aid.project_dir, sizeof(bench.aid.project_dir), "%s", "/projects/p1");
    capture_stderr();
    EXPECT_TRUE(bench.check());
    captured_stderr();
    // These are the facts the fake was given, so the test covers both the copying in
    // host_facts_from and the handing over to the machine.
    const MACHINE_HOST_FACTS& facts = bench.actions.host_facts;
    EXPECT_EQ(5, facts.slot);
    EXPECT_EQ("fpu vmx", facts.processor_features);
    EXPECT_EQ(8, facts.client_major);
    EXPECT_EQ(1, facts.client_minor);
    EXPECT_EQ(3, facts.client_release);
    EXPECT_TRUE(facts.vm_extensions_disabled);
    EXPECT_FALSE(facts.using_sandbox);
    EXPECT_EQ("/projects/p1", facts.project_dir);
}

TEST(StartupChecks, TheHeadlessLineComesBeforeTheInvalidConfiguration) {
    CheckBench bench;
    bench.aid.using_sandbox = bench.aid.vbox_window = true;
    capture_stderr();
    EXPECT_FALSE(bench.check());
    std::string log = captured_stderr();
    size_t headless = log.find(" Detected: Headless Mode Disabled\n");
    // An ASSERT, because the comparisons below mean nothing if this line wasn't found and headless
    // is npos.
    ASSERT_NE(std::string::npos, headless);
    EXPECT_LT(headless, log.find(" Invalid configuration detected.\n"));
    EXPECT_LT(log.find(" Detected: Sandbox Configuration Enabled\n"), headless);
}

TEST(StartupChecks, StandaloneShowsTheWindowAndMeasuresTheProcessor) {
    CheckBench bench;
    bench.actions.standalone = true;
    TEMP_SLOT::write("vbox_job.xml", JOB);
    // The flag is written as "VMX" but expected as "vmx" below: the flags are stored in lower
    // case, without the label before the colon.
    TEMP_SLOT::write("cpuinfo", "processor\t: 0\nflags\t\t: fpu VMX sse2\n");
    capture_stderr();
    EXPECT_TRUE(bench.check());
    std::string log = captured_stderr();
    EXPECT_NE(std::string::npos, log.find(" Detected: Headless Mode Disabled\n"));
    EXPECT_FALSE(bench.vm.headless);
    EXPECT_EQ("fpu vmx sse2", bench.vm.host_features_override);
    EXPECT_TRUE(bench.vm.skip_client_version_rules);
}

// "../../etc/passwd" is refused for its slashes and ".." by name, while "input.dat" stays. The run
// still succeeds, since a refused name is dropped and doesn't end the job.
TEST(StartupChecks, JobFileNamesThatLeaveTheSlotAreDropped) {
    CheckBench bench;
    TEMP_SLOT::write("vbox_job.xml",
                     "<vbox_job>\n<copy_to_shared>../../etc/passwd</copy_to_shared>\n"
                     "<copy_to_shared>input.dat</copy_to_shared>\n"
                     "<completion_trigger_file>..</completion_trigger_file>\n</vbox_job>\n");
    capture_stderr();
    EXPECT_TRUE(bench.check());
    captured_stderr();
    EXPECT_EQ((std::vector<std::string>{"input.dat"}), bench.vm.copy_to_shared);
    EXPECT_EQ("", bench.vm.completion_trigger_file);
}

}  // namespace
