/*
 * Drives monitor_pass against a scripted machine and client, and checks what each pass does by
 * reading back the calls, reports, log text and state file it leaves. A test arranges the fake
 * job's flags and hooks, runs one or more passes, then compares the recorded strings, whose order
 * matters. Time is simulated: a quick pass adds one second to the elapsed time as it ends, so a
 * loop of passes stands for that many seconds. The tables of exits use a fresh bench per row,
 * while the other tests inherit one from the fixture. Two pure helpers, pass_duration and
 * exit_status_from_wait_status, are tested directly.
 */
#include "driver/monitor_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "client_runtime/app_init_data.h"
#include "driver/preparation.h"
#include "driver/side_channels.h"
#include "driver/testing/fake_job.h"
#include "machine/machine_codes.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"
#include "driver/driver_job.h"
#include "support/testing/stderr_capture.h"

namespace {

// The hexadecimal literal does not fit a signed int, hence the cast, which makes it negative. A
// pause or resume that returns this code ends the job temporarily at once, while a pause that
// returns another failure such as -1 is merely tried again on the next pass.
const int SESSION_LOCKED = static_cast<int>(0x80BB0007);
// The text FAKE_JOB records for a temporary exit: the delay in seconds, the reason and a final
// flag. The refused pause, the refused resume and the failed snapshot all expect this same string,
// so they differ only in the call before it and in the log.
const char* const UNMANAGEABLE = "temporary_exit 86400 VM job unmanageable, restarting later. 0";

// A slot, a fake clock and a running machine whose VirtualBox and client are
// scripted by FAKE_JOB.
struct LoopBench {
    // A pass that finds the machine offline takes it for ended and leaves the loop, so a test that
    // wants to keep passing needs the machine online from the start.
    LoopBench() { actions.machine.online = true; }

    PASS_RESULT pass() { return monitor_pass(job); }
    // What the passes did, without their polls.
    std::vector<std::string> calls() const { return actions.calls_except_polls(); }

    // Members are built in this order, and it matters: job takes references to actions, and vm,
    // aid and state are references into job. Moving job above actions, or the references above
    // job, would use objects that do not exist yet.
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    FAKE_JOB actions;
    // The one fake fills both of the job's roles, so machine calls and client calls land in a
    // single list and a test can check their order relative to each other.
    DRIVER_JOB job{actions, actions};
    MACHINE_CONFIG& vm = job.config;
    APP_INIT_DATA& aid = job.aid;
    DRIVER_STATE& state = job.state;
};

// Inheriting the bench lets fixture tests name its members directly. LoopBench stays a separate
// struct so that a table test can also build a new one for each row.
class MonitorLoopTest : public ::testing::Test, public LoopBench {};

using Calls = std::vector<std::string>;

// ---- Pacing and elapsed time -------------------------------------------------

TEST_F(MonitorLoopTest, PassesArePacedToOneSecondAndCountedAsTheLoopSays) {
    const double HOUR = 3600, DAY = 86400;
    struct Case {
        const char* name;
        double pass_takes;       // how far the monotonic clock moves during the pass
        double wall_step;        // how far the wall clock alone is set during the pass
        double wall_step_asleep; // ... and during the pacing sleep
        double expected_sleep;
        double expected_elapsed;
    } cases[] = {
        {"quick pass sleeps out its second", 0.25, 0, 0, 0.75, 1},
        {"3 s pass counts 3 s and does not sleep", 3, 0, 0, 0, 3},
        {"90 s pass (host slept) counts 1 s after a 1 s sleep", 90, 0, 0, 1, 1},
        {"clock went backwards: 1 s sleep, 1 s counted", -5, 0, 0, 1, 1},
        {"wall set back an hour during the pass", 0.25, -HOUR, 0, 0.75, 1},
        {"wall set on a day during a 3 s pass", 3, DAY, 0, 0, 3},
        {"wall set back an hour during the sleep", 0.25, 0, -HOUR, 0.75, 1},
        {"wall set on a day during the sleep", 0.25, 0, DAY, 0.75, 1},
    };
    // The rows share the fixture's bench, so the driver state, the recorded calls and the recorded
    // sleeps are reset first. Assigning to state overwrites the object inside job, and the
    // reference stays bound to it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = DRIVER_STATE();
        actions.calls.clear();
        fake.clock.clear_sleeps();
        double takes = c.pass_takes, step = c.wall_step;
        // The clocks move inside the poll, which happens after the pass has noted its start, so
        // the time counts as the pass's own duration. The values are captured by copy because this
        // hook stays installed after the row's locals are gone.
        actions.on_poll = [this, takes, step](MACHINE_STATUS& m) {
            m.online = true;
            fake.clock.advance(takes);
            fake.clock.step_wall(step);
        };
        bool stepped = false;
        double step_asleep = c.wall_step_asleep;
        // The wall clock is set only at the first sleep of the pass, so a wait made of several
        // short sleeps still sees a single jump. The expected values match the rows without a
        // jump, which shows that pacing ignores the wall clock.
        fake.clock.on_sleep([&](double) {
            if (!stepped) fake.clock.step_wall(step_asleep);
            stepped = true;
        });
        EXPECT_EQ(PASS_CONTINUE, pass());
        // The hook refers to locals of this iteration, so it has to be removed before they go out
        // of scope.
        fake.clock.on_sleep(nullptr);
        // The margin allows the sleep to miss its target by about a hundredth of a second. In the
        // first row the pass took 0.25 s, so 0.75 s remain and 1 s is counted; in the 90 s row the
        // duration is taken as 0, so a full second is slept and 1 s is counted.
        EXPECT_NEAR(c.expected_sleep, fake.clock.total_slept(), 0.0101);
        EXPECT_NEAR(c.expected_elapsed, state.elapsed_time, 1e-6);
    }
}

TEST_F(MonitorLoopTest, EveryPassKeepsTheLogBounded) {
    ASSERT_EQ(PASS_CONTINUE, pass());
    actions.flags.suspended = true;
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(2, actions.log_cycles) << "suspended passes too";
}

// The limit of 60 s is inclusive: a gap of exactly 60 is kept, while 60.5 becomes 0. A clock that
// went back from 100 to 99 also gives 0, not a negative duration that would shorten the elapsed
// time.
TEST_F(MonitorLoopTest, PassDurationIgnoresBackwardsClocksAndLongGaps) {
    EXPECT_DOUBLE_EQ(0.5, pass_duration(100, 100.5));
    EXPECT_DOUBLE_EQ(60, pass_duration(100, 160));
    EXPECT_DOUBLE_EQ(0, pass_duration(100, 160.5));
    EXPECT_DOUBLE_EQ(0, pass_duration(100, 99));
}

// Three suspended passes must produce one pause, no report and no elapsed time. The pass that sees
// the flag cleared resumes the machine and already counts its own second, so the elapsed time is 1
// straight afterwards.
TEST_F(MonitorLoopTest, SuspensionPausesOnceAndStopsTheClockOfTheJob) {
    actions.flags.suspended = true;
    for (int i = 0; i < 3; i++) ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(1u, actions.count("pause"));
    EXPECT_EQ(0, state.elapsed_time);
    EXPECT_TRUE(actions.reports.empty());  // no progress while suspended

    actions.flags.suspended = false;
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(1u, actions.count("resume"));
    EXPECT_EQ(1, state.elapsed_time);
}

// After a plain failure the machine still is not paused, so the next pass sees the client's
// request unmet and asks again. The loop goes on meanwhile, in contrast to the session lock, which
// ends it.
TEST_F(MonitorLoopTest, APauseThatFailsForAnotherReasonIsRetriedNextPass) {
    actions.flags.suspended = true;
    actions.pause_result = -1;
    ASSERT_EQ(PASS_CONTINUE, pass());
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(2u, actions.count("pause"));
}

// ---- Every exit of the loop ---------------------------------------------------

TEST(MonitorLoopExits, EachWayOutTakesItsActionsInOrder) {
    // One way out of the loop: how to set it up, the exact calls in order, and the log text. The
    // text starts with the space that follows the log prefix, and PREFIX inside it stands for that
    // prefix on a second line.
    struct Case {
        const char* name;
        std::function<void(LoopBench&)> arrange;
        Calls expected;
        const char* line;  // what the log says, after the prefix; "" for nothing
    };
    // Reports the machine as gone with no sign of a crash or a hypervisor fault. What the pass
    // makes of that depends on the other facts a row sets, such as the duration or the host's
    // memory.
    auto offline = [](LoopBench& t) { t.actions.on_poll = [](MACHINE_STATUS& m) { m.online = false; }; };
    // Rows that end in temporary_exit only power the machine off, never clean_up, because the job
    // is to resume on the same disk. Rows that end in finish clean up, apart from the guest that
    // ran out of memory, which is powered off and finished with 205.
    std::vector<Case> cases = {
        {"quit requested",
         [](LoopBench& t) { t.actions.flags.quit_requested = true; },
         {"reset_process_priority", "power_off", "temporary_exit 86400 (none) 0"}, ""},
        {"client lost",
         [](LoopBench& t) { t.actions.flags.client_lost = true; },
         {"reset_process_priority", "power_off", "temporary_exit 86400 (none) 0"}, ""},
        {"abort requested",
         [](LoopBench& t) { t.actions.flags.abort_requested = true; },
         {"reset_process_priority", "clean_up", "dump_hypervisor_logs 1", "finish 194"}, ""},
        {"machine gone, host out of memory",
         [offline](LoopBench& t) {
             // The memory shortage has to win over the offline state. Judged by the offline state
             // alone, with no duration set, this machine would look like a guest that shut itself
             // down and the job would finish with 0.
             offline(t);
             t.actions.facts.host_out_of_memory = true;
         },
         {"reset_process_priority", "power_off",
          "temporary_exit 86400 VM Hypervisor was unable to allocate enough memory. 0"},
         " NOTE: VirtualBox has failed to allocate enough memory to continue.\n"
         "PREFIX   This might be a temporary problem and so this job will be rescheduled for another time.\n"},
        {"machine gone, host out of memory, another hypervisor",
         [offline](LoopBench& t) {
             offline(t);
             t.actions.facts.host_out_of_memory = true;
             t.actions.hypervisor = "QEMU";
         },
         {"reset_process_priority", "power_off",
          "temporary_exit 86400 VM Hypervisor was unable to allocate enough memory. 0"},
         " NOTE: QEMU has failed to allocate enough memory to continue.\n"},
        {"machine stopped itself, no duration",
         offline,
         {"clean_up", "dump_hypervisor_logs 0", "finish 0"},
         " Virtual machine exited.\n"},
        {"machine stopped before the duration",
         [offline](LoopBench& t) {
             // With 100 of 3600 seconds done, a machine that stops has stopped too early. Its
             // process left no exit status of its own, so the job ends with the general code 194.
             offline(t);
             t.vm.job_duration = 3600;
             t.state.elapsed_time = 100;
         },
         {"clean_up", "dump_hypervisor_logs 1", "finish 194"},
         " VM Premature Shutdown Detected.\n"},
        {"machine crashed, no duration",
         [](LoopBench& t) {
             // With no duration set, a stopped machine normally means success. The crashed flag
             // overrides that, so this row ends like a premature shutdown.
             t.actions.on_poll = [](MACHINE_STATUS& m) {
                 m.online = false;
                 m.crashed = true;
             };
         },
         {"clean_up", "dump_hypervisor_logs 1", "finish 194"},
         " VM Premature Shutdown Detected.\n"},
        {"premature shutdown, machine exited with 1 (wait status 256)",
         [offline](LoopBench& t) {
             // A wait status keeps the exit code in its second byte, so 256 decodes to 1. That
             // nonzero code replaces 194 as the job's final status.
             offline(t);
             t.vm.job_duration = 3600;
             t.actions.exit_wait_status = 256;
         },
         {"clean_up", "dump_hypervisor_logs 1", "finish 1"},
         " VM Premature Shutdown Detected.\n"},
        {"premature shutdown, machine killed by SIGKILL",
         [offline](LoopBench& t) {
             // A raw status of 9 means the process was ended by signal 9, which is reported as 128
             // + 9 = 137.
             offline(t);
             t.vm.job_duration = 3600;
             t.actions.exit_wait_status = 9;
         },
         {"clean_up", "dump_hypervisor_logs 1", "finish 137"},
         " VM Premature Shutdown Detected.\n"},
        {"guest out of memory",
         [](LoopBench& t) { t.actions.facts.guest_out_of_memory = true; },
         {"reset_process_priority", "dump_hypervisor_logs 1", "power_off", "finish 205"},
         " ERROR: VM reports there is not enough memory to finish the task.\n"},
        {"pause refused by a session lock",
         [](LoopBench& t) {
             t.actions.flags.suspended = true;
             t.actions.pause_result = SESSION_LOCKED;
         },
         {"pause", "power_off", UNMANAGEABLE},
         " ERROR: VM task failed to pause, rescheduling task for a later time.\n"},
        {"resume refused by a session lock",
         [](LoopBench& t) {
             // The machine is suspended but the client does not ask for suspension, so the pass
             // tries to resume it, and that call is the one refused.
             t.actions.machine.suspended = true;
             t.actions.resume_result = SESSION_LOCKED;
         },
         {"resume", "power_off", UNMANAGEABLE},
         " ERROR: VM task failed to resume, rescheduling task for a later time.\n"},
        {"snapshot failed",
         [](LoopBench& t) {
             // At 600 s, with the bench's default interval and no offset, a checkpoint is due in
             // this very pass. The runtime must also allow it before the snapshot is attempted.
             t.state.elapsed_time = 600;
             t.actions.checkpoint_allowed = true;
             t.actions.checkpoint_result = -1;
         },
         {"take_checkpoint 600", "power_off", UNMANAGEABLE},
         " ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-1)\n"},
        {"snapshot failed with VirtualBox's result 0x1",
         [](LoopBench& t) {
             // A failure code can be positive, so success cannot be tested as "not negative". The
             // code is logged as it came.
             t.state.elapsed_time = 600;
             t.actions.checkpoint_allowed = true;
             t.actions.checkpoint_result = 1;
         },
         {"take_checkpoint 600", "power_off", UNMANAGEABLE},
         " ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (1)\n"},
        {"snapshot taken but the state cannot be saved",
         [](LoopBench& t) {
             t.state.elapsed_time = 600;
             t.actions.checkpoint_allowed = true;
             // A directory of that name keeps the file from being opened for writing. The snapshot
             // itself succeeded, yet the job leaves temporarily and checkpoint_completed is not
             // among the calls, since without the state file the checkpoint is not complete.
             mkdir("vbox_checkpoint.txt.tmp", 0755);  // in the way of the new state file
         },
         {"take_checkpoint 600", "power_off",
          "temporary_exit 86400 Unable to save the job's state (is the disk full?), restarting later. 0"},
         " ERROR: The job's state could not be saved (-105), rescheduling task for a later time.\n"},
        {"duration reached",
         [](LoopBench& t) {
             // 10.5 s is past the 10 s limit, so the job finishes with 0 although the machine is
             // still online.
             t.vm.job_duration = 10;
             t.state.elapsed_time = 10.5;
         },
         {"clean_up", "finish 0"}, ""},
        {"third state query in a row without an answer",
         [](LoopBench& t) { t.actions.on_poll = [](MACHINE_STATUS& m) { m.not_answering = true; }; },
         {"reset_process_priority", "power_off",
          "temporary_exit 86400 VirtualBox stopped answering, restarting later. 0"},
         " ERROR: VirtualBox did not answer 3 state queries in a row, rescheduling task for a later time.\n"},
        {"QEMU killed while the guest ran: the disk and its checkpoints stay",
         [](LoopBench& t) {
             // The hypervisor fault takes precedence over the guest's own end. Treated as a
             // premature shutdown, wait status 9 would finish the job with 137 and remove the
             // machine; here the logs are dumped first and the machine is only powered off, so a
             // later start can resume.
             t.actions.hypervisor = "QEMU";
             t.vm.job_duration = 0;  // would be a finish, were it the guest's end
             t.actions.on_poll = [](MACHINE_STATUS& m) {
                 m.online = false;
                 m.hypervisor_failed = true;
                 m.hypervisor_failure = "QEMU ended: killed by signal 9";
             };
             t.actions.exit_wait_status = 9;
         },
         {"dump_hypervisor_logs 1", "reset_process_priority", "power_off",
          "temporary_exit 86400 QEMU failed while the job ran, restarting later. 0"},
         " ERROR: The machine stopped without its guest powering it off (QEMU ended: killed by signal 9): a fault "
         "of QEMU or of the host; rescheduling task for a later time.\n"},
        {"QEMU leaves three state queries in a row without an answer",
         [](LoopBench& t) {
             t.actions.hypervisor = "QEMU";
             // The hook leaves every query unanswered, and the row runs a single pass. That pass
             // therefore repeats the query itself until three in a row have failed; the polls do
             // not show in the expected calls because calls() filters them out.
             t.actions.on_poll = [](MACHINE_STATUS& m) { m.not_answering = true; };
         },
         {"reset_process_priority", "power_off", "temporary_exit 86400 QEMU stopped answering, restarting later. 0"},
         " ERROR: QEMU did not answer 3 state queries in a row, rescheduling task for a later time.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row ends its job, so it gets its own slot, clock and machine. Nothing, neither a
        // state file nor a raised flag, carries over to the next row.
        LoopBench row;
        c.arrange(row);
        capture_stderr();
        EXPECT_EQ(PASS_ENDED, row.pass());
        std::string log = captured_stderr();
        EXPECT_EQ(c.expected, row.calls());
        // The second line of a two-line message repeats the prefix.
        std::string line = c.line;
        // The prefix is not known in advance, so it is copied from the log: everything from the
        // start up to and including the first "):". The placeholder is six characters long, which
        // is the length replaced.
        size_t at = line.find("PREFIX");
        if (at != std::string::npos) line.replace(at, 6, log.substr(0, log.find("): ") + 2));
        // An empty expected text means the row makes no claim about the log, not that the log must
        // be empty.
        if (!line.empty()) {
            EXPECT_NE(std::string::npos, log.find(line)) << log;
        }
    }
}

// Every end that removes the machine and its disk first records the end in
// the state file: a kill during the clean-up must not make the next start run
// the job again on a machine without its disk.
TEST(MonitorLoopExits, TheEndIsRecordedBeforeTheCleanUpBegins) {
    auto offline = [](LoopBench& t) { t.actions.on_poll = [](MACHINE_STATUS& m) { m.online = false; }; };
    struct Case {
        const char* name;
        std::function<void(LoopBench&)> arrange;
        // The state file as it must read when the clean-up starts: elapsed time, CPU time, two
        // further numbers and the final status. A job at 10.5 s that ended well gives "10.500000
        // 0.000000 0 0 finished=0".
        const char* state_at_clean_up;
    } cases[] = {
        {"duration reached",
         [](LoopBench& t) {
             t.vm.job_duration = 10;
             t.state.elapsed_time = 10.5;
         },
         "10.500000 0.000000 0 0 finished=0\n"},
        {"machine stopped itself", offline, "0.000000 0.000000 0 0 finished=0\n"},
        {"premature shutdown",
         [offline](LoopBench& t) {
             offline(t);
             t.vm.job_duration = 3600;
             t.state.elapsed_time = 100;
         },
         "100.000000 0.000000 0 0 finished=194\n"},
        {"abort requested", [](LoopBench& t) { t.actions.flags.abort_requested = true; },
         "0.000000 0.000000 0 0 finished=194\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopBench row;
        c.arrange(row);
        // This text remains if the clean-up finds no state file, or if there is no clean-up at
        // all, so either case fails the comparison below with a readable message.
        std::string at_clean_up = "(no state file)";
        // The file has to be read from inside the clean-up. Looking after the pass would show that
        // the end was recorded, but not that it was recorded first.
        row.actions.on_clean_up = [&at_clean_up] {
            if (TEMP_SLOT::exists("vbox_checkpoint.txt")) at_clean_up = TEMP_SLOT::read("vbox_checkpoint.txt");
        };
        capture_stderr();
        EXPECT_EQ(PASS_ENDED, row.pass());
        std::string log = captured_stderr();
        EXPECT_EQ(c.state_at_clean_up, at_clean_up);
        EXPECT_NE(std::string::npos, log.find(" Job end recorded (status ")) << log;
    }
}

// A duration of 0 means no limit, so there is nothing the machine could have stopped short of.
// Five seconds of run time and an offline machine count as a normal end with status 0.
TEST_F(MonitorLoopTest, AZeroDurationNeverCountsAsPremature) {
    actions.on_poll = [](MACHINE_STATUS& m) { m.online = false; };
    state.elapsed_time = 5;
    capture_stderr();
    EXPECT_EQ(PASS_ENDED, pass());
    std::string log = captured_stderr();
    EXPECT_NE(std::string::npos, log.find(" Virtual machine exited.\n"));
    EXPECT_EQ(0, actions.finished_status);
}

// The old content must be replaced and not appended to. The raw progress would be 10.5 / 10 =
// 1.05, so the last report also shows that the fraction is capped at 1.
TEST_F(MonitorLoopTest, CompletionByDurationWritesTheOutputFileForTheCernFormat) {
    vm.job_duration = 10;
    vm.enable_cern_dataformat = true;
    state.elapsed_time = 10.5;
    TEMP_SLOT::write("output", "old results that must go");
    EXPECT_EQ(PASS_ENDED, pass());
    EXPECT_EQ("Work Unit completed!\n", TEMP_SLOT::read("output"));
    EXPECT_EQ(0, actions.finished_status);
    // The last report before the end says the job is complete, never more.
    ASSERT_FALSE(actions.reports.empty());
    EXPECT_EQ("status 0.0 0.0 1.000", actions.reports.back());
}

// The job ends only when the elapsed time exceeds the duration. At exactly 10 the pass goes on and
// adds its second, and the next pass, at 11, finishes.
TEST_F(MonitorLoopTest, ElapsedTimeEqualToTheDurationDoesNotFinishYet) {
    vm.job_duration = 10;
    state.elapsed_time = 10;
    EXPECT_EQ(PASS_CONTINUE, pass());
    EXPECT_FALSE(TEMP_SLOT::exists("output"));
    EXPECT_EQ(PASS_ENDED, pass());
}

// ---- Checkpoints ------------------------------------------------------------

TEST_F(MonitorLoopTest, TheFirstSnapshotWaitsForIntervalPlusOffsetAndTheNextForTheInterval) {
    // The first snapshot is due at 600 + 100 = 700 s. Starting from 698, the three passes see 698,
    // 699 and 700, because each adds its second only after it has decided about the checkpoint.
    vm.minimum_checkpoint_interval = 600;
    state.random_checkpoint_offset = 100;
    state.elapsed_time = 698;
    actions.checkpoint_allowed = true;

    ASSERT_EQ(PASS_CONTINUE, pass());  // 698
    ASSERT_EQ(PASS_CONTINUE, pass());  // 699
    EXPECT_EQ(0, actions.time_to_checkpoint_questions);
    ASSERT_EQ(PASS_CONTINUE, pass());  // 700
    EXPECT_EQ((Calls{"take_checkpoint 700", "checkpoint_completed"}), calls());
    // The offset applies once. Clearing it makes the next snapshot due at 700 + 600 = 1300 and not
    // at 1400, which the passes at 1299 and 1300 below confirm.
    EXPECT_EQ(0, state.random_checkpoint_offset);
    EXPECT_EQ(700, state.last_checkpoint_time);
    EXPECT_EQ("700.000000 0.000000 0 0\n", TEMP_SLOT::read("vbox_checkpoint.txt"));
    // A yes from the runtime opens a critical section, and completing the checkpoint must close it
    // again. A depth other than 0 would mean the two calls are out of balance.
    EXPECT_EQ(0, actions.critical_depth);

    actions.calls.clear();
    state.elapsed_time = 1299;
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_TRUE(calls().empty());
    ASSERT_EQ(PASS_CONTINUE, pass());  // 1300
    EXPECT_EQ((Calls{"take_checkpoint 1300", "checkpoint_completed"}), calls());
}

// A multi-CPU guest's CPU time runs far ahead of elapsed time; after a restart
// the schedule must still count elapsed seconds from the restored elapsed time.
TEST_F(MonitorLoopTest, AfterARestartTheNextSnapshotIsDueAnIntervalOfElapsedTimeLater) {
    // The restored job has 100 s of elapsed time but 4000 s of CPU time. If the schedule were
    // measured from the CPU time, the next snapshot would not be due until 4000 + 60 + 5 = 4065 s
    // of elapsed time.
    TEMP_SLOT::write("vbox_checkpoint.txt", "100.000000 4000.000000 0 0\n");
    vm.minimum_checkpoint_interval = 60;
    state.random_checkpoint_offset = 5;
    ASSERT_TRUE(prepare_machine(job));
    actions.calls.clear();  // the prepare() it made
    actions.machine.online = true;
    actions.checkpoint_allowed = true;
    while (state.elapsed_time < 165) ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(0, actions.time_to_checkpoint_questions);
    EXPECT_EQ(4000, state.last_checkpoint_time) << "reported as the checkpoint CPU time until then";
    ASSERT_EQ(PASS_CONTINUE, pass());  // 165 = 100 + 60 + 5
    EXPECT_EQ((Calls{"take_checkpoint 165", "checkpoint_completed"}), calls());
}

TEST_F(MonitorLoopTest, TheRuntimeIsAskedOnlyWhenTheJobsOwnIntervalIsDue) {
    // A runtime that would say yes on every pass: asking it early would open a
    // critical section per pass and switch off its lost-client check.
    actions.checkpoint_allowed = true;
    for (int i = 0; i < 50; i++) ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(0, actions.time_to_checkpoint_questions);
    EXPECT_EQ(0, actions.critical_depth);
}

// A refusal must not move the schedule: the checkpoint stays due, and the runtime is asked again
// one second later instead of a whole interval later.
TEST_F(MonitorLoopTest, ADueCheckpointThatTheRuntimeRefusesIsAskedAgainNextPass) {
    state.elapsed_time = 600;
    actions.checkpoint_allowed = false;
    ASSERT_EQ(PASS_CONTINUE, pass());
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(2, actions.time_to_checkpoint_questions);
    EXPECT_FALSE(actions.called("take_checkpoint 600"));
}

// A deferral is neither a success nor a failure. The runtime's section is closed through
// checkpoint_deferred, the state file and the last checkpoint time stay as they were, and the loop
// goes on, so the next pass finds the checkpoint still due.
TEST_F(MonitorLoopTest, ADeferredCheckpointIsTriedAgainNextPassWithoutStateFileOrFailure) {
    state.elapsed_time = 600;
    actions.checkpoint_allowed = true;
    actions.defers_checkpoint = true;
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ((Calls{"take_checkpoint 600", "checkpoint_deferred"}), calls());
    EXPECT_FALSE(TEMP_SLOT::exists("vbox_checkpoint.txt"));
    EXPECT_EQ(0, state.last_checkpoint_time);
    EXPECT_EQ(0, actions.critical_depth);

    actions.calls.clear();
    actions.defers_checkpoint = false;
    state.elapsed_time = 601;
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ((Calls{"take_checkpoint 601", "checkpoint_completed"}), calls());
    EXPECT_EQ(601, state.last_checkpoint_time);
    EXPECT_EQ("601.000000 0.000000 0 0\n", TEMP_SLOT::read("vbox_checkpoint.txt"));
    EXPECT_EQ(0, actions.critical_depth);
}

TEST_F(MonitorLoopTest, AQuitDuringTheSnapshotSavesStateAndLeavesThroughTheQuitPath) {
    state.elapsed_time = 600;
    state.current_cpu_time = 42;
    actions.checkpoint_allowed = true;
    // The request arrives while the snapshot is being taken, after this pass has already looked at
    // the client's flags. The pass must therefore complete the checkpoint and leave the quit to
    // the next one.
    actions.on_checkpoint = [this] { actions.flags.quit_requested = true; };
    ASSERT_EQ(PASS_CONTINUE, pass());
    // The runtime's section is closed (completing never ends the process).
    EXPECT_TRUE(actions.called("checkpoint_completed"));
    EXPECT_EQ(0, actions.critical_depth);
    EXPECT_EQ("600.000000 42.000000 0 0\n", TEMP_SLOT::read("vbox_checkpoint.txt"));

    actions.calls.clear();
    EXPECT_EQ(PASS_ENDED, pass());
    EXPECT_EQ((Calls{"reset_process_priority", "power_off", "temporary_exit 86400 (none) 0"}), calls());
}

// As with a quit, the abort waits until the checkpoint is complete and its section closed. The
// next pass then removes the machine and finishes with 194.
TEST_F(MonitorLoopTest, AnAbortDuringTheSnapshotCleansUpOnTheNextPass) {
    state.elapsed_time = 600;
    actions.checkpoint_allowed = true;
    actions.on_checkpoint = [this] { actions.flags.abort_requested = true; };
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(0, actions.critical_depth);
    EXPECT_EQ(PASS_ENDED, pass());
    EXPECT_EQ(194, actions.finished_status);
    EXPECT_TRUE(actions.called("clean_up"));
}

// ---- Progress, reports and timers -------------------------------------------

TEST_F(MonitorLoopTest, ProgressFollowsTheDurationOrTheGuestsProgressFile) {
    // With a duration set, progress is elapsed time over duration: 1800 / 3600 = 0.5. The report's
    // three figures are the CPU time, the CPU time at the last checkpoint and this fraction.
    vm.job_duration = 3600;
    state.elapsed_time = 1800;
    state.current_cpu_time = 12;
    state.last_checkpoint_time = 6;
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ("status 12.0 6.0 0.500", actions.reports.back());

    vm.job_duration = 0;
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ("status 12.0 6.0 0.500", actions.reports.back()) << "no progress file: unchanged";

    vm.fraction_done_filename = "shared/progress";
    mkdir("shared", 0755);
    // The guest may append to its progress file, and the last value counts, so these two lines
    // give 0.25.
    TEMP_SLOT::write("shared/progress", "0.1\n0.25\n");
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ("status 12.0 6.0 0.250", actions.reports.back());
}

TEST_F(MonitorLoopTest, EveryTenthPassRefreshesCpuTimeAndLooksForTriggers) {
    // The job's CPU time is this starting value plus what the machine reports, 100 + 5 = 105. Nine
    // passes leave it at 0, and the tenth reads the machine and finds the trigger file.
    state.starting_cpu_time = 100;
    actions.machine_cpu_time = 5;
    vm.trickle_trigger_files = {"hello"};
    mkdir("shared", 0755);
    TEMP_SLOT::write("shared/hello", "body");
    for (int i = 0; i < 9; i++) ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(0, state.current_cpu_time);
    EXPECT_TRUE(actions.trickles.empty());
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(105, state.current_cpu_time);
    ASSERT_EQ(1u, actions.trickles.size());
    EXPECT_EQ("hello", actions.trickles[0].first);
}

// Trigger files are looked for in the folder the machine shares, wherever it
// says that is.
TEST_F(MonitorLoopTest, TriggersAreLookedForInTheMachinesSharedFolder) {
    actions.shared_folder = "to_guest";
    vm.trickle_trigger_files = {"hello"};
    vm.completion_trigger_file = "done";
    mkdir("shared", 0755);
    mkdir("to_guest", 0755);
    // The files under "shared" are decoys. Finding them would hand over the wrong body, or detect
    // a completion before the guest has written its trigger to the folder in use.
    TEMP_SLOT::write("shared/hello", "elsewhere");
    TEMP_SLOT::write("shared/done", "");
    TEMP_SLOT::write("to_guest/hello", "body");
    for (int i = 0; i < 10; i++) ASSERT_EQ(PASS_CONTINUE, pass());
    ASSERT_EQ(1u, actions.trickles.size());
    EXPECT_EQ("body", actions.trickles[0].second);
    EXPECT_EQ(0, state.completion_detected_time);

    TEMP_SLOT::write("to_guest/done", "");
    // Triggers are looked for on every tenth pass, so ten more are needed before the new file is
    // sure to be noticed.
    for (int i = 0; i < 10; i++) ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_NE(0, state.completion_detected_time);
}

TEST_F(MonitorLoopTest, TheStatusReportBlockComesEvery6000SecondsAndAtOnceAfterARestart) {
    vm.job_duration = 20000;
    // The last report time starts at 0, so a job restored at 10000 s is already more than 6000 s
    // past it and reports on its first pass. The second pass, at 10001 s, is only one second after
    // that report.
    state.elapsed_time = 10000;
    state.current_cpu_time = 9000;
    aid.global_preferences.daily_xfer_limit_mb = 100;
    capture_stderr();
    ASSERT_EQ(PASS_CONTINUE, pass());
    ASSERT_EQ(PASS_CONTINUE, pass());
    std::string log = captured_stderr();
    EXPECT_NE(std::string::npos, log.find(" Status Report: Job Duration: '20000.000000'\n"));
    EXPECT_NE(std::string::npos, log.find(" Status Report: Elapsed Time: '10000.000000'\n"));
    EXPECT_NE(std::string::npos, log.find(" Status Report: CPU Time: '9000.000000'\n"));
    EXPECT_NE(std::string::npos, log.find(" Status Report: Network Bytes Sent (Total): '0.000000'\n"));
    EXPECT_NE(std::string::npos, log.find(" Status Report: Network Bytes Received (Total): '0.000000'\n"));
    // Once, not on the second pass.
    EXPECT_EQ(log.find("CPU Time"), log.rfind("CPU Time"));
    EXPECT_EQ(10000, state.last_status_report_time);
}

TEST_F(MonitorLoopTest, APreferenceChangeRereadsTheInitDataAndAppliesTheThrottles) {
    // The flag must be cleared before the file is read again. Cleared afterwards, a change
    // announced during the reading would be wiped out and missed.
    actions.flags.reread_app_info = true;
    actions.on_reread = [](APP_INIT_DATA& a) {
        a.global_preferences.cpu_usage_limit = 50;
        // The upload rate of 0 does not become the limit; the nonzero download rate does. It is
        // given in bytes, so 100 * 1024 is passed to the machine as 100.
        a.global_preferences.max_bytes_sec_up = 0;
        a.global_preferences.max_bytes_sec_down = 100 * 1024;
        // The fraction is cut off, not rounded, so 1800.7 is logged as 1800.
        a.checkpoint_period = 1800.7;
    };
    capture_stderr();
    ASSERT_EQ(PASS_CONTINUE, pass());
    std::string log = captured_stderr();
    EXPECT_EQ((Calls{"set_reread_app_info 0", "reread_init_data", "set_cpu_cap 50", "set_bandwidth_limit 100"}),
              calls());
    EXPECT_NE(std::string::npos, log.find(" Preference change detected\n"));
    EXPECT_NE(std::string::npos, log.find(" Checkpoint Interval is now 1800 seconds.\n"));

    actions.calls.clear();
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_TRUE(calls().empty());
}

TEST_F(MonitorLoopTest, AFailedRereadKeepsTheLastGoodPreferences) {
    aid.global_preferences.cpu_usage_limit = 50;
    aid.checkpoint_period = 1800;
    actions.flags.reread_app_info = true;
    // A failed reading is not fatal and is not retried on its own, as the flag is already cleared.
    // The preferences already in memory are applied again, hence the cap of 50; no rate was set,
    // so the bandwidth limit is 0.
    actions.reread_result = -112;
    capture_stderr();
    ASSERT_EQ(PASS_CONTINUE, pass());
    std::string log = captured_stderr();
    EXPECT_EQ((Calls{"set_reread_app_info 0", "reread_init_data", "set_cpu_cap 50", "set_bandwidth_limit 0"}),
              calls());
    EXPECT_NE(std::string::npos, log.find(" can't re-read init_data.xml (-112); keeping the preferences read before\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find(" Checkpoint Interval is now 1800 seconds.\n")) << log;
}

// The period comes from the client's file as any real, "nan" included.
TEST_F(MonitorLoopTest, TheLoggedCheckpointIntervalIsAWholeNumberWhateverTheClientWrote) {
    // Converting a double that is NaN or out of range to int is undefined behaviour in C++. The
    // expected lines show the conversion being clamped to the limits of int, with NaN becoming 0.
    struct Case {
        double period;
        const char* line;
    } cases[] = {
        {1e300, " Checkpoint Interval is now 2147483647 seconds.\n"},
        {-1e300, " Checkpoint Interval is now -2147483648 seconds.\n"},
        {NAN, " Checkpoint Interval is now 0 seconds.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        actions.flags.reread_app_info = true;
        actions.on_reread = [&c](APP_INIT_DATA& a) { a.checkpoint_period = c.period; };
        capture_stderr();
        ASSERT_EQ(PASS_CONTINUE, pass());
        std::string log = captured_stderr();
        EXPECT_NE(std::string::npos, log.find(c.line)) << log;
    }
}

TEST_F(MonitorLoopTest, PeriodicTrickleUpsFollowElapsedTime) {
    // The first trickle-up goes out at once, since 5000 s is already more than one period past 0.
    // The next is due at 5000 + 3600 = 8600, so the pass at 8599 sends nothing.
    state.trickle_period = 3600;
    state.elapsed_time = 5000;  // restored from the state file
    ASSERT_EQ(PASS_CONTINUE, pass());
    ASSERT_EQ(1u, actions.trickles.size());
    EXPECT_EQ("cpu_time", actions.trickles[0].first);
    EXPECT_EQ("<cpu_time>5000.000000</cpu_time>", actions.trickles[0].second);
    state.elapsed_time = 8599;
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(1u, actions.trickles.size());
    state.elapsed_time = 8600;
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(2u, actions.trickles.size());
}

// A negative period would look overdue on every pass if it were simply compared with the elapsed
// time, so it must count as switched off.
TEST_F(MonitorLoopTest, ANegativeTricklePeriodSendsNothing) {
    state.trickle_period = -5;
    for (int i = 0; i < 3; i++) ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_TRUE(actions.trickles.empty());
}

// ---- The last trickle-ups ---------------------------------------------------

// Triggers are looked at every tenth pass; at the job's end they are looked
// at once more, and what waits for the client is handed over before the
// machine is removed, while the client collects the trickle-up before.
TEST_F(MonitorLoopTest, TheEndHandsOverTheLastTrickleUpsFirst) {
    struct Case {
        const char* name;
        std::function<void(LoopBench&)> arrange;
    } cases[] = {
        {"duration reached",
         [](LoopBench& t) {
             t.vm.job_duration = 10;
             t.state.elapsed_time = 10.5;
         }},
        {"the guest shut the machine down",
         [](LoopBench& t) { t.actions.on_poll = [](MACHINE_STATUS& m) { m.online = false; }; }},
        {"completion trigger a minute old",
         [](LoopBench& t) {
             t.vm.completion_trigger_file = "done";
             t.state.completion_detected_time = 1;
             t.state.loop_count = 9;  // the completion is looked at in the tenth pass
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopBench t;
        mkdir("shared", 0755);
        t.vm.trickle_trigger_files = {"result"};
        t.actions.writes_trickle_file = true;
        // This run's previous trickle-up, which the client collects 3 s later.
        TEMP_SLOT::write("trickle_up.xml", "<variety>x</variety>\n");
        // Marks the waiting file as written by this run. The new trickle-up must not overwrite it,
        // so the end has to wait until the client has taken it.
        t.state.trickle_up_written = true;
        double waited = 0;
        // Plays the client: once 3 s of sleep have added up, it removes the file. The total is
        // never reset, so each later sleep also collects a newer file, and the wait for the last
        // trickle-up can end too.
        t.fake.clock.on_sleep([&waited](double seconds) {
            waited += seconds;
            if (waited >= 3) unlink("trickle_up.xml");
        });
        TEMP_SLOT::write("shared/result", "<last/>");
        c.arrange(t);
        capture_stderr();
        ASSERT_EQ(PASS_ENDED, t.pass());
        std::string log = captured_stderr();
        ASSERT_EQ(1u, t.actions.trickles.size()) << log;
        EXPECT_EQ("<last/>", t.actions.trickles[0].second);
        // Counted at the moment of the clean-up, so 1 shows that the trickle-up was handed over
        // while the machine and its shared folder were still there.
        EXPECT_EQ(1, t.actions.trickles_at_clean_up);
        EXPECT_FALSE(TEMP_SLOT::exists("trickle_up.xml")) << "collected before the end";
        EXPECT_EQ(0, t.actions.finished_status);
    }
}

// A client that never collects does not hold the end up for long.
TEST_F(MonitorLoopTest, TheLastHandOverWaitsABoundedTimeForTheClient) {
    mkdir("shared", 0755);
    // Only one trickle-up can wait for the client at a time. The first is written, the second is
    // held back because the first is never collected, and so one is handed over and one is
    // reported as not.
    vm.trickle_trigger_files = {"a", "b"};
    actions.writes_trickle_file = true;
    TEMP_SLOT::write("shared/a", "A");
    TEMP_SLOT::write("shared/b", "B");
    vm.job_duration = 10;
    state.elapsed_time = 10.5;
    capture_stderr();
    ASSERT_EQ(PASS_ENDED, pass());
    std::string log = captured_stderr();
    EXPECT_EQ(1u, actions.trickles.size());
    EXPECT_EQ(0, actions.finished_status);
    // The lower bound shows that the client got its full time, and the upper bound that the end
    // gives up within a second of it. The job still finishes with 0, since an uncollected
    // trickle-up does not make it fail.
    EXPECT_GE(fake.clock.total_slept(), LAST_TRICKLE_UP_WAIT);
    EXPECT_LE(fake.clock.total_slept(), LAST_TRICKLE_UP_WAIT + 1);
    EXPECT_NE(std::string::npos,
              log.find(" WARNING: the client did not collect the last trickle-ups within 30 seconds; 1 not handed over\n"))
        << log;

    // Without a client nothing is collected and nothing waits.
    LoopBench standalone;
    // Here the trickle-up is still sent, but the pass ends without a single sleep, as there is
    // nobody to wait for.
    standalone.actions.standalone = true;
    standalone.actions.writes_trickle_file = true;
    standalone.vm.trickle_trigger_files = {"a"};
    mkdir("shared", 0755);
    TEMP_SLOT::write("shared/a", "A2");
    standalone.vm.job_duration = 10;
    standalone.state.elapsed_time = 10.5;
    capture_stderr();
    ASSERT_EQ(PASS_ENDED, standalone.pass());
    captured_stderr();
    EXPECT_EQ(1u, standalone.actions.trickles.size());
    EXPECT_TRUE(standalone.fake.clock.sleeps().empty());
}

// ---- Network ----------------------------------------------------------------

TEST_F(MonitorLoopTest, NetworkSuspensionFollowsTheClientOnlyForNetworkedJobs) {
    actions.flags.suspend_network = true;
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_TRUE(calls().empty()) << "no network: nothing to suspend";

    // Once the job has network access, the standing request takes effect. Two passes give one
    // call, because the second finds the network already suspended.
    vm.enable_network = true;
    ASSERT_EQ(PASS_CONTINUE, pass());
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ((Calls{"set_network_access 0"}), calls());

    actions.flags.suspend_network = false;
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ((Calls{"set_network_access 0", "set_network_access 1"}), calls());
}

// A machine that comes up with its cable pulled (an earlier run's network
// suspension) is plugged in at the first pass the client does not ask for
// suspension, whether or not the job itself is suspended.
TEST_F(MonitorLoopTest, ACablePulledByAnEarlierRunIsPluggedInAtTheFirstPass) {
    // The job's own suspension and the network's are separate, so the cable must go back in under
    // both. The machine is marked as unplugged again in each round, because the first round plugs
    // it in.
    for (bool job_suspended : {false, true}) {
        SCOPED_TRACE(job_suspended ? "job suspended" : "job running");
        actions.calls.clear();
        vm.enable_network = true;
        actions.machine.network_suspended = true;
        actions.flags.suspended = job_suspended;
        ASSERT_EQ(PASS_CONTINUE, pass());
        EXPECT_EQ(1u, actions.count("set_network_access 1"));
        EXPECT_FALSE(actions.machine.network_suspended);
    }
}

TEST_F(MonitorLoopTest, NetworkCountersAreReadEvery600PassesAndReportedUntilTaken) {
    vm.enable_network = true;
    actions.machine.process_id = 77;
    aid.global_preferences.daily_xfer_limit_mb = 10;
    actions.bytes_sent = 1000;
    actions.bytes_received = 2000;
    // While the client's channel is still full, the counters stay pending and are offered again on
    // the next pass.
    actions.report_aux_result = -103;  // the client has not emptied the channel yet
    for (int i = 0; i < 599; i++) ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_FALSE(actions.called("get_network_bytes_sent"));
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(1u, actions.count("get_network_bytes_sent"));
    EXPECT_EQ(1u, actions.count("get_network_bytes_received"));
    // The countdown starts over once the counters have been read, so the next reading is 600
    // passes away whether or not the client has taken this one.
    EXPECT_EQ(600, state.network_poll_countdown);
    ASSERT_FALSE(actions.reports.empty());
    // The first figure here is the elapsed time, unlike in the plain status report. It reads 599
    // on the 600th pass because a pass adds its second only after reporting; then follow the
    // process id and the bytes sent and received.
    EXPECT_EQ("aux 599.0 0.0 0.000 77 1000 2000", actions.reports.back());

    actions.report_aux_result = 0;
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ("aux 600.0 0.0 0.000 77 1000 2000", actions.reports.back()) << "retried";
    size_t reports = actions.reports.size();
    ASSERT_EQ(PASS_CONTINUE, pass());
    EXPECT_EQ(reports + 1, actions.reports.size()) << "only the plain status report now";
}

// The exit code sits in the second byte and the signal in the low seven bits. The 0x80 bit only
// says that a core was dumped and must be masked out: 11 | 0x80 still means signal 11, giving 128
// + 11 = 139.
TEST(ExitStatusFromWaitStatus, DecodesExitCodesAndSignals) {
    EXPECT_EQ(0, exit_status_from_wait_status(0));
    EXPECT_EQ(1, exit_status_from_wait_status(1 << 8));
    EXPECT_EQ(3, exit_status_from_wait_status(3 << 8));
    EXPECT_EQ(128 + 9, exit_status_from_wait_status(9));
    EXPECT_EQ(128 + 11, exit_status_from_wait_status(11 | 0x80));  // core dumped
}

}  // namespace
