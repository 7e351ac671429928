/*
 * Checks the launch against a FAKE_JOB that plays both the machine and the client, with a fake
 * clock and a temporary slot directory. Tests steer it through its fields and hooks (on_poll,
 * on_launch, on_launch_step, launch_result), then compare the ordered calls, the reports, the
 * recorded pauses and the saved state file. The table test calls classify_launch_failure directly;
 * the others go through launch_machine, so they also cover the online wait and the way each
 * failure ends the job.
 */
#include "driver/launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "client_runtime/app_init_data.h"
#include "driver/launch_failure.h"
#include "driver/startup_stop.h"
#include "machine/machine_codes.h"
#include "driver/testing/fake_job.h"
#include "support/clock.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"
#include "driver/driver_job.h"
#include "support/testing/stderr_capture.h"

namespace {

using Calls = std::vector<std::string>;

// Two rows carry a fact that contradicts their result code, the service crash with `disabled` and
// the interrupted start with `unsupported`. They pin the order: the code has to win over the fact.
TEST(LaunchFailure, EachRowOfTheTable) {
    // Each struct has a single fact set, which shows that this fact alone is enough to select its
    // row.
    MACHINE_FAILURE_FACTS disabled, unsupported, in_use, host_memory;
    disabled.virtualization_disabled = true;
    unsupported.virtualization_unsupported = true;
    in_use.virtualization_in_use = true;
    host_memory.host_out_of_memory = true;
    MACHINE_FAILURE_FACTS kvm_unusable, kvm_held, memory_refused, program_missing, image_unreadable;
    kvm_unusable.kvm_unusable = true;
    kvm_held.kvm_held = true;
    memory_refused.memory_refused = true;
    program_missing.program_missing = true;
    image_unreadable.image_unreadable = true;
    MACHINE_FAILURE_FACTS port_taken;
    port_taken.host_port_taken = true;
    MACHINE_FAILURE_FACTS image_too_large, disk_full, preparation_timed_out;
    image_too_large.image_too_large = true;
    disk_full.disk_full = true;
    preparation_timed_out.preparation_timed_out = true;
    // A row fills in all fields, but the loop compares clean_up, dump_logs and code only for final
    // failures and reason only for temporary ones.
    struct Case {
        const char* name;
        int result;
        MACHINE_FAILURE_FACTS facts;
        bool is_final;
        bool clean_up;
        bool dump_logs;
        int code;
        const char* reason;
        const char* text;  // exactly, typos included: users and scripts search for it
    } cases[] = {
        {"registration timed out", MACHINE_REGISTRATION_TIMEOUT, {}, false, false, false, 0, "VM environment needed to be cleaned up.",
         "    KAVRO will be notified that it needs to clean up the environment.\n"
         "    This is a temporary problem and so this job will be rescheduled for another time.\n"},
        {"left running", -149, {}, false, false, false, 0, "VM environment needed to be cleaned up.",
         "   NOTE: VM was already running.\n"
         "    KAVRO will be notified that it needs to clean up the environment.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another time.\n"},
        {"acceleration impossible", -178, {}, false, false, false, 0, "Please upgrade KAVRO to the latest version.",
         nullptr},
        {"service crashed in restore", MACHINE_SERVICE_UNAVAILABLE, disabled, true, false, false, -148,
         nullptr,
         "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
         "    operation and this job cannot be recovered.\n"},
        {"disabled in the BIOS", -1, disabled, true, true, false, -148, nullptr,
         "   NOTE: KAVRO has detected that your computer's processor supports hardware acceleration for\n"
         "    virtual machines but the hypervisor failed to successfully launch with this feature enabled.\n"
         "    This means that the hardware acceleration feature has been disabled in the computer's BIOS.\n"
         "    Please enable this feature in your computer's BIOS.\n"
         "    Intel calls it 'VT-x'\n"
         "    AMD calls it 'AMD-V'\n"
         "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
         "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"},
        {"no VT-x", -1, unsupported, true, true, false, -1, nullptr,
         "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured to require\n"
         "    hardware acceleration for virtual machines, but your processor does not support the required feature.\n"
         "    Please report this issue to the project so that it can be addresssed.\n"},
        {"VT-x taken", -1, in_use, false, false, false, 0,
         "Forign VM Hypervisor locked hardware acceleration features.",
         "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware acceleration\n"
         "    for virtual machines feature in exclusive mode.\n"},
        {"host memory", -1, host_memory, false, false, false, 0,
         "VM Hypervisor was unable to allocate enough memory to start VM.",
         "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual machine.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another time.\n"},
        {"session lock", static_cast<int>(0x80BB0007), {}, false, false, false, 0,
         "VM environment needed to be cleaned up.",
         "   NOTE: VM session lock error encountered.\n"
         "    KAVRO will be notified that it needs to clean up the environment.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another time.\n"},
        {"startvm killed, machine down", VM_START_INTERRUPTED, unsupported, false, false, false, 0,
         "VM Hypervisor was interrupted while starting the VM.",
         "   NOTE: VirtualBox was interrupted while starting the VM.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another time.\n"},
        {"QEMU: forced KVM unusable", -148, kvm_unusable, true, true, false, -148, nullptr,
         "   NOTE: QEMU was told to use KVM, but KVM cannot be used on this host (no /dev/kvm, or no access\n"
         "    to it). Please report this issue to the project so that it can be addressed.\n"},
        {"QEMU: KVM held", -148, kvm_held, false, false, false, 0,
         "Forign VM Hypervisor locked hardware acceleration features.",
         "   NOTE: KVM would not create a virtual machine for QEMU: another hypervisor holds the hardware\n"
         "    acceleration for virtual machines feature in exclusive mode.\n"},
        {"QEMU: memory", -148, memory_refused, false, false, false, 0,
         "VM Hypervisor was unable to allocate enough memory to start VM.",
         "   NOTE: QEMU has failed to allocate enough memory to start the configured virtual machine.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another time.\n"},
        {"QEMU: program missing", -148, program_missing, false, false, false, 0, "Detection of VM Hypervisor failed.",
         "   NOTE: A program QEMU needs could not be run.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another time.\n"},
        {"QEMU: image larger than the disk bound", -131, image_too_large, true, true, false, -131, nullptr,
         "   NOTE: The job's disk image claims a larger disk than the job may use; the job cannot run.\n"},
        {"QEMU: disk full while converting", -105, disk_full, false, false, false, 0,
         "Not enough free disk space to prepare the VM's disk, restarting later.",
         "   NOTE: The disk filled up while the job's disk was prepared.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another time.\n"},
        {"QEMU: conversion past its deadline", -148, preparation_timed_out, false, false, false, 0,
         "Preparing the VM's disk took too long, restarting later.",
         "   NOTE: Preparing the job's disk took too long.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another time.\n"},
        {"QEMU: image unreadable", -108, image_unreadable, true, true, true, -108, nullptr,
         "   NOTE: QEMU could not read the job's disk image; the job cannot run.\n"},
        // A passing state of the host: the disk and the machine stay.
        {"no free host port", MACHINE_NO_FREE_PORT, {}, false, false, false, 0,
         "No free host port for the VM, restarting later.",
         "   NOTE: No free TCP port was found on this host for the VM's port forward or remote desktop.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another time.\n"},
        {"host port taken at the start", -1, port_taken, false, false, false, 0,
         "A host port the VM needs is in use, restarting later.",
         "   NOTE: A host port of the VM's port forward or remote desktop is in use by another program.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another time.\n"},
        {"unexplained", -108, {}, true, true, true, -108, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row, so no fact set for one row can decide the next.
        FAKE_JOB machine;
        // Set directly, without a refresh: classifying takes the facts as they stand, and
        // refreshing them is launch_machine's part.
        machine.facts = c.facts;
        LAUNCH_FAILURE failure = classify_launch_failure(c.result, machine);
        EXPECT_EQ(c.is_final, failure.is_final);
        // Follows end_failed_launch, whose final branch uses the code and the two switches and
        // whose temporary branch uses the reason.
        if (c.is_final) {
            EXPECT_EQ(c.clean_up, failure.clean_up);
            EXPECT_EQ(c.dump_logs, failure.dump_logs);
            EXPECT_EQ(c.code, failure.code);
        } else {
            EXPECT_STREQ(c.reason, failure.reason);
        }
        // A null text is an expectation of its own, since it means that the user is shown nothing.
        // The ASSERT leaves the whole test, so rows after a missing text are not run.
        if (c.text) {
            ASSERT_NE(nullptr, failure.text);
            EXPECT_STREQ(c.text, failure.text);
        } else {
            EXPECT_EQ(nullptr, failure.text);
        }
    }
}

// The member order matters: the slot and the fake clock exist before the job and outlive it,
// `actions` has to precede the job built from it, and the two references have to follow the job
// they point into.
class LaunchTest : public ::testing::Test {
protected:
    bool launch() { return launch_machine(job); }

    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    FAKE_JOB actions;
    // The same fake is passed for both roles, so calls to the machine and to the client land in
    // one list and their order relative to each other can be checked.
    DRIVER_JOB job{actions, actions};
    MACHINE_CONFIG& vm = job.config;
    DRIVER_STATE& state = job.state;
};

// The CPU time of 900 is what makes this a restore; launch_machine does not look at the elapsed
// time for that choice.
TEST_F(LaunchTest, ASuccessfulLaunchReportsWaitsHandsOverAndSavesState) {
    vm.enable_floppyio = true;
    actions.machine.remote_desktop_port = 5901;
    state.elapsed_time = 1200;
    state.current_cpu_time = 900;
    state.last_checkpoint_time = 900;
    int polls = 0;
    // Offline in polls 1 and 2, online from poll 3 on. Each of the first two passes ends in a 1 s
    // pause and the third leaves the loop before its pause, hence exactly two sleeps below.
    actions.on_poll = [&polls](MACHINE_STATUS& m) { m.online = ++polls >= 3; };
    TEMP_SLOT::write("init_data.xml", "<app_init_data/>\n");
    ASSERT_TRUE(launch());
    // The number after "poll" is the argument: false inside the wait, then true once after the
    // priority was lowered.
    EXPECT_EQ((Calls{"launch restore", "poll 0", "poll 0", "poll 0", "lower_process_priority", "poll 1",
                     "send_floppy", "set_reread_app_info 1"}),
              actions.calls);
    // CPU time, time of the last checkpoint, fraction done, process id, then bytes sent and
    // received. The report goes out before the online wait, so it appears only once however long
    // the wait is.
    EXPECT_EQ((Calls{"aux 900.0 900.0 0.000 4242 0 0"}), actions.reports);
    EXPECT_EQ((std::vector<double>{1, 1}), fake.clock.sleeps());
    EXPECT_EQ((Calls{"rdp localhost:5901"}), actions.published);
    // The line starts with the elapsed time and the CPU time; the remote desktop port is its last
    // value.
    EXPECT_EQ("1200.000000 900.000000 0 5901\n", TEMP_SLOT::read("vbox_checkpoint.txt"));
}

// SIGTERM or SIGINT before the loop: before the machine is started nothing is
// started at all; during the online wait the machine is powered off at once.
// Either way the job leaves as on a quit (the 86400 s temporary exit).
TEST_F(LaunchTest, AStopBeforeTheLoopEndsTheJobAtOnce) {
    struct Case {
        const char* name;
        int stop_at_poll;      // 0: before launch_machine; -1: while the machine is made
        Calls calls;
        size_t pauses;
    } cases[] = {
        {"before the launch", 0, {"temporary_exit 86400 (none) 0"}, 0},
        {"while the machine is made", -1, {"prepare", "launch fresh", "temporary_exit 86400 (none) 0"}, 0},
        {"in the online wait", 3,
         {"prepare", "launch fresh", "poll 0", "poll 0", "poll 0", "power_off", "temporary_exit 86400 (none) 0"}, 2},
    };
    // Each case builds its own job, but the clock and the slot belong to the fixture, so the
    // pauses of the case before have to be cleared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FAKE_JOB fake_job;
        DRIVER_JOB one(fake_job, fake_job);
        fake.clock.clear_sleeps();
        let_launch_ask_for_stops(one);
        // Skipped for the stop before the launch, which is why "prepare" is missing from that
        // case's expected calls.
        if (c.stop_at_poll != 0) fake_job.prepare(one.config);
        if (c.stop_at_poll == 0) fake_job.stop_signal_number = SIGTERM;
        // Raised from inside the launch. The expected calls hold neither a poll nor a power_off,
        // so the job has to leave before the online wait begins.
        if (c.stop_at_poll == -1) fake_job.on_launch = [&fake_job] { fake_job.stop_signal_number = SIGINT; };
        int polls = 0;
        fake_job.on_poll = [&](MACHINE_STATUS&) {
            // wait_until_online looks for a stop right after each poll. A signal raised in poll 3
            // therefore ends the wait before the third pause, which leaves two.
            if (++polls == c.stop_at_poll) fake_job.stop_signal_number = SIGTERM;
        };
        EXPECT_FALSE(launch_machine(one));
        EXPECT_EQ(c.calls, fake_job.calls);
        EXPECT_EQ(c.pauses, fake.clock.sleeps().size()) << "no wait to the end of the five minutes";
        // None of these exits may reach the point where launch_machine writes the state file.
        EXPECT_FALSE(TEMP_SLOT::exists("vbox_checkpoint.txt"));
    }
}

TEST_F(LaunchTest, AStateThatCannotBeSavedAfterTheStartIsRescheduled) {
    // An older state file, so the test can tell a failed save that leaves it alone from one that
    // damages it.
    TEMP_SLOT::write("vbox_checkpoint.txt", "1200.000000 900.000000 0 0\n");
    state.elapsed_time = 1300;
    mkdir("vbox_checkpoint.txt.tmp", 0755);  // in the way of the new state file
    capture_stderr();
    EXPECT_FALSE(launch());
    std::string log = captured_stderr();
    // Only the end of the list matters here: a machine that is already running has to be powered
    // off before the job asks to be run later.
    std::vector<std::string> tail(actions.calls.end() - 3, actions.calls.end());
    EXPECT_EQ((Calls{"reset_process_priority", "power_off",
                     "temporary_exit 86400 Unable to save the job's state (is the disk full?), restarting later. 0"}),
              tail);
    EXPECT_NE(std::string::npos, log.find(" ERROR: The job's state could not be saved (-105)")) << log;
    // Still the old 1200 s. A 1300 here would mean that the save had replaced the file although it
    // reported an error.
    EXPECT_EQ("1200.000000 900.000000 0 0\n", TEMP_SLOT::read("vbox_checkpoint.txt"));
}

TEST_F(LaunchTest, AVirtualBoxThatStopsAnsweringEndsTheOnlineWaitEarly) {
    int polls = 0;
    // The first two polls are merely offline and cost a pause each; the third reports the silence
    // and ends the wait at once.
    actions.on_poll = [&polls](MACHINE_STATUS& m) { m.not_answering = ++polls >= 3; };
    capture_stderr();
    EXPECT_FALSE(launch());
    std::string log = captured_stderr();
    // No "lower_process_priority" and no "poll 1": the wait returns from inside its loop and never
    // gets to the steps after it.
    EXPECT_EQ((Calls{"launch fresh", "poll 0", "poll 0", "poll 0", "reset_process_priority", "power_off",
                     "temporary_exit 86400 VirtualBox stopped answering, restarting later. 0"}),
              actions.calls);
    EXPECT_EQ((std::vector<double>{1, 1}), fake.clock.sleeps()) << "not the 300 s of the online wait";
    EXPECT_NE(std::string::npos, log.find(" ERROR: VirtualBox did not answer 3 state queries in a row")) << log;
}

// That the disk is kept shows in what the calls lack: there is no clean_up, only a power-off and a
// temporary exit.
TEST_F(LaunchTest, AHypervisorThatFailsDuringTheOnlineWaitEndsItWithTheDiskKept) {
    // The name reappears in the reason given to the client, "QEMU failed while the job ran".
    actions.hypervisor = "QEMU";
    actions.on_poll = [](MACHINE_STATUS& m) {
        m.online = false;
        m.hypervisor_failed = true;
        // Has to turn up in the log in parentheses, so the user sees the state that ended the run.
        m.hypervisor_failure = "machine state 'internal-error'";
    };
    capture_stderr();
    EXPECT_FALSE(launch());
    std::string log = captured_stderr();
    // The logs are dumped while the machine has not yet been powered off, and the failure is found
    // in the first poll, so no pause is recorded.
    EXPECT_EQ((Calls{"launch fresh", "poll 0", "dump_hypervisor_logs 1", "reset_process_priority",
                     "power_off", "temporary_exit 86400 QEMU failed while the job ran, restarting later. 0"}),
              actions.calls);
    EXPECT_NE(std::string::npos, log.find("(machine state 'internal-error')")) << log;
    EXPECT_TRUE(fake.clock.sleeps().empty()) << "not the 300 s of the online wait";
}

// With port 0 nothing is published and no address file is written, but the launch still succeeds
// and the state file ends in 0.
TEST_F(LaunchTest, AMachineWithoutRemoteDesktopPublishesNoAddress) {
    actions.machine.remote_desktop_port = 0;  // QEMU offers no RDP server
    ASSERT_TRUE(launch());
    EXPECT_TRUE(actions.published.empty());
    EXPECT_FALSE(TEMP_SLOT::exists("vbox_remote_desktop.xml"));
    EXPECT_EQ("0.000000 0.000000 0 0\n", TEMP_SLOT::read("vbox_checkpoint.txt"));
}

// The state file held a checkpoint, but the machine had no snapshot to bring
// back: the guest starts from its beginning, and so do the job's elapsed time
// and its progress (the CPU time already spent stays spent).
TEST_F(LaunchTest, ARestoreThatFoundNoSnapshotStartsTheJobsTimeFromZero) {
    struct Case {
        const char* name;
        bool missing;
        double elapsed_after;
        // The report tells whether the reset came first: 1200 of 3600 s gives 0.333 when the
        // snapshot was there, and 0.000 when the progress was set back before the process id was
        // reported.
        const char* report;
    } cases[] = {
        {"the snapshot was there", false, 1200, "aux 900.0 900.0 0.333 4242 0 0"},
        {"no snapshot to restore", true, 0, "aux 900.0 900.0 0.000 4242 0 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A slot for each case, so the state file saved by the first case cannot satisfy the check
        // of the second.
        TEMP_SLOT fresh;
        FAKE_JOB machine;
        DRIVER_JOB run{machine, machine};
        run.config.job_duration = 3600;
        run.state.elapsed_time = 1200;
        // Starts equal to the elapsed time, so one expected value serves both fields: they have to
        // keep 1200 together or drop to 0 together.
        run.state.checkpoint_base_elapsed = 1200;
        // Must be above 0: launch_machine asks about a missing snapshot only when it wanted a
        // restore.
        run.state.current_cpu_time = 900;
        run.state.last_checkpoint_time = 900;
        run.state.fraction_done = 1200.0 / 3600;
        machine.machine.checkpoint_missing = c.missing;
        capture_stderr();
        ASSERT_TRUE(launch_machine(run));
        std::string log = captured_stderr();
        EXPECT_EQ("launch restore", machine.calls.front());
        EXPECT_EQ(c.elapsed_after, run.state.elapsed_time);
        EXPECT_EQ(c.elapsed_after, run.state.checkpoint_base_elapsed);
        EXPECT_EQ(900, run.state.current_cpu_time);
        ASSERT_FALSE(machine.reports.empty());
        EXPECT_EQ(c.report, machine.reports.front());
        // Works in both directions: the warning has to be there when the snapshot was missing and
        // must not be there when it was found.
        EXPECT_EQ(c.missing,
                  log.find(" WARNING: The state file holds 1200 s of elapsed time, but the VM had no snapshot to "
                           "restore; the job starts again from 0.\n") != std::string::npos)
            << log;
        // The save comes after the reset, so the file starts with 1200.000000 or 0.000000,
        // followed by the same 900 s of CPU time in both cases.
        char saved[64];
        snprintf(saved, sizeof saved, "%.6f 900.000000 0 0\n", c.elapsed_after);
        EXPECT_EQ(saved, TEMP_SLOT::read("vbox_checkpoint.txt"));
    }
}

// A long step of the launch (QEMU's image conversion) keeps reporting to the
// client and stops for a quit, an abort or a lost client: a quit leaves for a
// restart, an abort cleans up and ends with 194; nothing is started.
TEST_F(LaunchTest, ALongLaunchStepReportsAndStopsWhenTheClientAsks) {
    enum STOP { QUIT, ABORT, LOST };
    for (STOP stop : {QUIT, ABORT, LOST}) {
        SCOPED_TRACE(stop);
        FAKE_JOB fake_job;
        DRIVER_JOB stopped_job{fake_job, fake_job};
        stopped_job.state.current_cpu_time = 0;
        stopped_job.state.fraction_done = 0.25;
        // More steps than the stop lets happen, so a launch that ignored the flags would show up
        // as extra reports.
        fake_job.watched_launch_steps = 10;
        fake_job.on_launch_step = [&fake_job, stop](int second) {
            if (second != 2) return;
            if (stop == QUIT) fake_job.flags.quit_requested = true;
            if (stop == ABORT) fake_job.flags.abort_requested = true;
            if (stop == LOST) fake_job.flags.client_lost = true;
        };
        EXPECT_FALSE(launch_machine(stopped_job));
        // keep_client_informed reports first and looks at the flags afterwards, so the call that
        // discovers the stop leaves a report too. Four reports out of ten possible steps show that
        // the work was cut short.
        EXPECT_EQ((Calls{"status 0.0 0.0 0.250", "status 0.0 0.0 0.250", "status 0.0 0.0 0.250",
                         "status 0.0 0.0 0.250"}),
                  fake_job.reports);
        // A lost client is treated like a quit: the machine stays for the next start. Only an
        // abort cleans up and finishes.
        const Calls expected = stop == ABORT ? Calls{"launch fresh", "launch stopped", "clean_up", "finish 194"}
                                             : Calls{"launch fresh", "launch stopped", "temporary_exit 86400 (none) 0"};
        EXPECT_EQ(expected, fake_job.calls);
        // launch_machine removes the watch as soon as the launch returns, before it looks at the
        // result, so it is gone on the stopped path too. The watch holds a reference to the job.
        EXPECT_FALSE(fake_job.launch_watch) << "the watch is the launch's only";
    }
}

// The counterpart to the stopped launch: no flag is raised, so the watch agrees to each step and
// the launch runs to its end.
TEST_F(LaunchTest, ALongLaunchStepThatEndsLetsTheLaunchGoOn) {
    actions.watched_launch_steps = 3;
    ASSERT_TRUE(launch());
    EXPECT_EQ("launch fresh", actions.calls.front());
    EXPECT_EQ(4u, actions.reports.size());  // 3 while converting, then the process id
}

// Nothing is set in the state, so its CPU time is not above 0 and the machine is asked for a fresh
// start.
TEST_F(LaunchTest, AFirstStartRunsWithoutRestore) {
    ASSERT_TRUE(launch());
    EXPECT_EQ("launch fresh", actions.calls.front());
}

TEST_F(LaunchTest, AMachineThatNeverComesOnlineIsRescheduledAfter300Seconds) {
    actions.on_poll = [](MACHINE_STATUS& m) {
        m.online = true;
        m.restoring = true;  // online but still restoring counts as not yet
    };
    capture_stderr();
    EXPECT_FALSE(launch());
    std::string log = captured_stderr();
    // The loop runs on while the clock is at or before the deadline. The pass at exactly 300 s
    // therefore still polls and pauses, which brings the sum to 301.
    EXPECT_NEAR(301, fake.clock.total_slept(), 1.0);
    // The priority was lowered before the deadline was checked, so the timeout has to reset it
    // before powering the machine off.
    Calls tail(actions.calls.end() - 5, actions.calls.end());
    EXPECT_EQ((Calls{"lower_process_priority", "poll 1", "reset_process_priority", "power_off",
                     "temporary_exit 86400 VM Hypervisor failed to enter an online state in a timely fashion. 0"}),
              tail);
    EXPECT_NE(std::string::npos, log.find(" NOTE: VM failed to enter an online state within the timeout period.\n"));
    EXPECT_FALSE(TEMP_SLOT::exists("vbox_checkpoint.txt"));
}

// The five minutes are monotonic: a wall clock set on a day does not end the
// wait at once, one set back an hour does not stretch it.
TEST_F(LaunchTest, AWallClockStepDuringTheOnlineWaitNeitherEndsNorStretchesIt) {
    for (double step : {86400.0, -3600.0}) {
        SCOPED_TRACE(step);
        // Both steps run on the fixture's one job and clock, so the calls and pauses of the first
        // round have to go before the second.
        actions.calls.clear();
        fake.clock.clear_sleeps();
        // Measured on the monotonic clock, the same one the wait uses, so the wall clock step
        // cannot move the moment at which the machine comes online.
        const double online_at = monotonic_seconds() + 10;
        bool stepped = false;
        actions.on_poll = [this, online_at, step, &stepped](MACHINE_STATUS& m) {
            // Only in the first poll, which comes after the wait has set its deadline; a step
            // before the launch would prove nothing about the wait.
            if (!stepped) fake.clock.step_wall(step);
            stepped = true;
            m.online = monotonic_seconds() >= online_at;
        };
        EXPECT_TRUE(launch());
        // Polls at 0 to 9 s find the machine offline and pause; the one at 10 s finds it online
        // and leaves without a pause.
        EXPECT_EQ(10u, fake.clock.sleeps().size()) << "waited ten 1 s pauses";
    }
    // The second half covers a machine that never comes online. If the wait followed the wall
    // clock, setting it back by 3600 s would stretch the 300 s to about 3900.
    const double start = monotonic_seconds();
    bool stepped = false;
    actions.on_poll = [this, &stepped](MACHINE_STATUS& m) {
        if (!stepped) fake.clock.step_wall(-3600);
        stepped = true;
        m.online = false;
    };
    capture_stderr();
    EXPECT_FALSE(launch());
    captured_stderr();
    EXPECT_NEAR(300, monotonic_seconds() - start, 10) << "still ends after five minutes";
}

TEST_F(LaunchTest, AMachineOnlineOnlyAfterTheDeadlineStillTimesOut) {
    // Taken just before the launch, so it matches the deadline the wait computes, as the pauses
    // are what moves the fake clock on.
    double deadline = monotonic_seconds() + 300;
    bool last_poll_online = false;
    actions.on_poll = [deadline, &last_poll_online](MACHINE_STATUS& m) {
        // The comparison is strict, so the loop's last pass at 300 s still sees the machine
        // offline and only the poll after the loop, at about 301 s, sees it online. The result
        // must be a timeout all the same, because the wait then goes by the clock and not by the
        // status.
        m.online = last_poll_online = monotonic_seconds() > deadline;
    };
    capture_stderr();
    EXPECT_FALSE(launch());
    captured_stderr();
    EXPECT_TRUE(last_poll_online) << "the poll after the wait saw it online";
    EXPECT_EQ("temporary_exit 86400 VM Hypervisor failed to enter an online state in a timely fashion. 0",
              actions.calls.back());
}

TEST_F(LaunchTest, TheLogsAreReadAgainAfterAFailedStartBeforeClassifying) {
    // The poll before the start saw nothing; the start's error is only in the log now.
    actions.launch_result = -1;
    // This fact appears only once the logs are refreshed. Classifying first would find no fact for
    // -1 and end the job for good through the catch-all row, instead of rescheduling it.
    actions.facts_on_refresh.virtualization_in_use = true;
    EXPECT_FALSE(launch());
    EXPECT_EQ((Calls{"launch fresh", "refresh_logs",
                     "temporary_exit 86400 Forign VM Hypervisor locked hardware acceleration features. 0"}),
              actions.calls);
    // The single pause of 5 s that end_failed_launch makes before a temporary exit.
    EXPECT_EQ((std::vector<double>{5}), fake.clock.sleeps());
}

TEST_F(LaunchTest, ATemporaryFailureReportsAKnownProcessFirst) {
    actions.launch_result = MACHINE_REGISTRATION_TIMEOUT;
    // A process id other than 0 is what makes end_failed_launch report it; the 3 s of CPU time
    // show up as the first value of that report.
    actions.machine.process_id = 555;
    state.current_cpu_time = 3;
    EXPECT_FALSE(launch());
    EXPECT_EQ((Calls{"aux 3.0 0.0 0.000 555 0 0"}), actions.reports);
    EXPECT_EQ("temporary_exit 86400 VM environment needed to be cleaned up. 0", actions.calls.back());
}

// No fact and no earlier row matches -108, so this takes the catch-all: clean up, save the state,
// dump the logs, finish with the result itself.
TEST_F(LaunchTest, FinalFailuresCleanUpSaveStateAndFinishWithTheCode) {
    state.elapsed_time = 50;
    state.current_cpu_time = 20;
    actions.launch_result = -108;  // e.g. --register_only
    capture_stderr();
    EXPECT_FALSE(launch());
    captured_stderr();
    EXPECT_EQ((Calls{"launch restore", "refresh_logs", "clean_up", "dump_hypervisor_logs 1", "finish -108"}),
              actions.calls);
    // The times are saved even though the job is over, and the CPU time of 20 is also why the
    // launch was a restore.
    EXPECT_EQ("50.000000 20.000000 0 0\n", TEMP_SLOT::read("vbox_checkpoint.txt"));
    // A final end does not pause; the 5 s belong to the temporary one.
    EXPECT_TRUE(fake.clock.sleeps().empty());
}

TEST_F(LaunchTest, AServiceCrashDuringRestoreLeavesTheMachineAlone) {
    actions.launch_result = MACHINE_SERVICE_UNAVAILABLE;
    state.current_cpu_time = 1;
    capture_stderr();
    EXPECT_FALSE(launch());
    std::string log = captured_stderr();
    // The list has no clean_up, unlike the other final failures, and the status is ERR_EXEC (-148)
    // instead of the launch's own result.
    EXPECT_EQ((Calls{"launch restore", "refresh_logs", "finish -148"}), actions.calls);
    // The leading newline is the one show_text prints between the prefix and the text, so the
    // message starts on a line of its own.
    EXPECT_NE(std::string::npos, log.find("\n    VboxSvc crashed while attempting to restore the current snapshot."));
}

}  // namespace
