// Scenarios that need no client: guestpilot run by hand in a slot with the
// VirtualBox stand-in on PATH. Each row is one CTest case.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace {

using e2e::JOB_SLOT;
using e2e::RUN_RESULT;

// Rows that need more options append them with std::string(SMALL_JOB) + "...", since two plain
// character pointers cannot be added. Rows without a job_duration write their own text instead,
// because the missing duration changes how the end of the machine is judged.
const char* const SMALL_JOB =
    "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>3</job_duration>\n";

// One row of the scenario table. Rows are filled by position in braces, so a new or moved field
// shifts the values of the rows in scenarios(). The data fields prepare the slot and the command
// line, and the two functions hold what is special to the row.
struct SCENARIO {
    const char* name;
    std::string job;      // option elements of vbox_job.xml; empty: no job file
    std::string script;   // the stand-in's script
    // Runs last before guestpilot starts, after the disk image, job file and script are written,
    // so it can add or replace files in the slot. A row passes nullptr when it has nothing to
    // arrange, and Runs tests for that before the call.
    std::function<void(JOB_SLOT&)> arrange;
    std::vector<std::string> args;
    // The time allowed for the run, handed to run_guestpilot. A run that exceeds it is reported as
    // timed out and `check` is not called, so it must leave room for waits the row expects, such
    // as the minute of the completion trigger.
    double limit;
    // Receives the log as it was read once after the program ended. An ASSERT inside returns from
    // this function only, and Runs still goes on to print the log.
    std::function<void(JOB_SLOT&, const RUN_RESULT&, const std::string& log)> check;
};

// Scenario names in test output instead of their bytes.
void PrintTo(const SCENARIO& scenario, std::ostream* os) { *os << scenario.name; }

// Builds the whole expected content of kavro_temporary_exit, line feeds included, because
// expect_rescheduled compares it for equality. The reason "X" with a notice gives
// "86400\nX\nnotice\n", and without one the text stops after the line of the reason.
std::string temporary_exit_marker(const std::string& reason, bool notice = false) {
    return "86400\n" + reason + "\n" + (notice ? "notice\n" : "");
}

// A machine that was created must be gone again.
void expect_machine_removed(JOB_SLOT& s) {
    // The count shows that the removal was sent exactly once. It does not show that it worked.
    EXPECT_EQ(1u, s.count_calls({"\"unregistervm\" \"kavro_standalone\" \"--delete\""}));
    std::string info = s.vboxmanage({"-q", "showvminfo", "kavro_standalone", "--machinereadable"});
    EXPECT_NE(std::string::npos, info.find("VBOX_E_OBJECT_NOT_FOUND")) << info;
}

// The exit status alone cannot tell a finished job from a rescheduled one, as both end with 0. The
// marker files make the difference: kavro_finish_called must be there and kavro_temporary_exit
// must not.
void expect_finished_with_zero(JOB_SLOT& s, const RUN_RESULT& r) {
    EXPECT_EQ(0, r.exit_status);
    EXPECT_TRUE(s.exists("kavro_finish_called"));
    EXPECT_FALSE(s.exists("kavro_temporary_exit"));
    EXPECT_FALSE(s.exists("kavro_lockfile"));
}

// The counterpart of expect_finished_with_zero, with the same exit status but the opposite marker
// file. The marker must match completely, so an additional line such as "notice" fails a row that
// did not ask for it.
void expect_rescheduled(JOB_SLOT& s, const RUN_RESULT& r, const std::string& marker) {
    EXPECT_EQ(0, r.exit_status);
    EXPECT_EQ(marker, s.read("kavro_temporary_exit"));
    EXPECT_FALSE(s.exists("kavro_finish_called"));
    EXPECT_FALSE(s.exists("kavro_lockfile"));
}

// From the power-off on, every VBoxManage step of the clean-up succeeded.
void expect_clean_up_without_failing_steps(const JOB_SLOT& s) {
    std::string trace = s.read("vbox_trace.txt");
    // Marks where the clean-up begins. Later searches start at this offset, so a command that
    // failed earlier in the run, such as a refused start, does not count. The ASSERT leaves only
    // this helper, and the caller's remaining checks still run.
    size_t at = trace.find("Command: VBoxManage -q controlvm \"kavro_standalone\" poweroff");
    ASSERT_NE(std::string::npos, at) << trace;
    EXPECT_NE(std::string::npos, trace.find("Command: VBoxManage -q unregistervm", at));
    // The bandwidth group's removal is asked for, and refused while the
    // adapter uses the group; unregistervm --delete removes it with the machine.
    EXPECT_NE(std::string::npos,
              trace.find("Command: VBoxManage -q bandwidthctl \"kavro_standalone\" remove \"kavro_standalone_net\"", at));
    // Walks through the exit codes that follow the power-off and pairs each with the command it
    // belongs to. The search resumes behind the text just found, which moves the loop forward
    // until no exit code is left.
    while ((at = trace.find("\nExit Code: ", at)) != std::string::npos) {
        // "\nExit Code: " is 12 characters long, so `at` now points at the first character of the
        // code itself.
        at += 12;
        // Searching backwards from the exit code finds the nearest command before it. There is
        // always one, because the walk began at the power-off command.
        size_t command = trace.rfind("Command: ", at);
        std::string line = trace.substr(command, trace.find('\n', command) - command);
        if (line.find(" bandwidthctl ") != std::string::npos) continue;
        // Compares two characters so that the zero must be the entire code: "0\n" passes, while a
        // code such as "0x80004005" begins with "0x" and fails. The message names the command that
        // failed.
        EXPECT_EQ(0, trace.compare(at, 2, "0\n")) << line;
    }
}

// Builds the table when the tests are registered, before any slot exists. A row can therefore hold
// only data and functions that get their slot later as an argument. What a row needs on disk
// belongs in its `arrange`.
std::vector<SCENARIO> scenarios() {
    std::vector<SCENARIO> list;

    list.push_back({"FreshJobFinishesAfterItsDuration", SMALL_JOB, "", nullptr, {}, 60,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(s, r);
                        EXPECT_NE(std::string::npos, log.find(" guestpilot (7.5.26103): starting\n"));
                        EXPECT_GE(e2e::checkpoint_offset_from_log(log), 0);
                        EXPECT_NE(std::string::npos, log.find(" Detected: Headless Mode Disabled\n"));
                        EXPECT_NE(std::string::npos, log.find(" Reporting VM Process ID to KAVRO.\n"));
                        EXPECT_NE(std::string::npos,
                                  log.find(" Detected: Minimum checkpoint interval (600.000000 seconds)\n"));
                        EXPECT_EQ(1u, s.count_calls({"\"createvm\" \"--name\" \"kavro_standalone\""}));
                        // Without a client the machine gets a window.
                        EXPECT_EQ(1u, s.count_calls({"\"startvm\" \"kavro_standalone\""}));
                        EXPECT_EQ(0u, s.count_calls({"\"startvm\"", "headless"}));
                        EXPECT_EQ(1u, s.count_calls({"\"controlvm\" \"kavro_standalone\" \"poweroff\""}));
                        EXPECT_EQ(1u, s.count_calls({"\"closemedium\" \"disk\"", "vm_image.vdi\" \"--delete\""}));
                        expect_machine_removed(s);
                        expect_clean_up_without_failing_steps(s);
                        // The end was recorded before the clean-up.
                        const std::string state = s.read("vbox_checkpoint.txt");
                        // The pattern begins with the space behind the first number, so the
                        // elapsed time, which differs between runs, is not compared. The two zeros
                        // before "finished" are the port fields, which stay 0 because this job
                        // asks for neither a forwarded port nor a remote desktop.
                        EXPECT_NE(std::string::npos, state.find(" 0.000000 0 0 finished=0\n")) << state;
                    }});

    // The state file's first number is the time already used. With 3.5 recorded against a
    // job_duration of 3 the limit is passed before the program starts, so it must end without even
    // asking for the machine's state.
    list.push_back({"ExpiredStateFileEndsWith197BeforeAnyMachineCommand", SMALL_JOB, "",
                    [](JOB_SLOT& s) { s.write("vbox_checkpoint.txt", "3.500000 1.000000 0 0\n"); }, {}, 30,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string&) {
                        EXPECT_EQ(197, r.exit_status);
                        EXPECT_EQ(0u, s.count_calls({"\"showvminfo\""}));
                        EXPECT_EQ(0u, s.count_calls({"\"createvm\""}));
                        EXPECT_FALSE(s.exists("kavro_finish_called"));
                        EXPECT_FALSE(s.exists("kavro_temporary_exit"));
                    }});

    // An empty job text makes Runs skip write_job, so the slot holds a disk image but no
    // vbox_job.xml.
    list.push_back({"MissingJobFileFinishesWithMinus108", "", "", nullptr, {}, 30,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        // A process can hand back only the low eight bits of its exit status, so
                        // -108 arrives as 256 - 108 = 148. The mask applies the same cut to the
                        // expected value, and the log line below shows the full number.
                        EXPECT_EQ(-108 & 0xff, r.exit_status);
                        EXPECT_NE(std::string::npos, log.find(" can't parse job file: -108\n"));
                        EXPECT_EQ(0u, s.count_calls({"\"createvm\""}));
                        EXPECT_FALSE(s.exists("kavro_finish_called"));
                    }});

    // The job text stays empty and `arrange` writes the file raw, since the vbox_job element must
    // be left without its closing tag. The file exists but cannot be parsed, which has to give
    // another code than a missing file: -112, seen as 144.
    list.push_back({"MalformedJobFileFinishesWithMinus112", "", "",
                    [](JOB_SLOT& s) { s.write("vbox_job.xml", "<vbox_job>\n<os_name>Linux26</os_name>\n"); }, {}, 30,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        EXPECT_EQ(-112 & 0xff, r.exit_status);
                        EXPECT_NE(std::string::npos, log.find(" can't parse job file: -112\n"));
                        EXPECT_EQ(0u, s.count_calls({"\"createvm\""}));
                    }});

    // The only row that passes true for the notice, so its marker has a third line. The reason in
    // the marker and the sentence in the log are worded differently and are checked separately.
    list.push_back({"IncompatibleVirtualBoxIsRescheduledWithANotice", SMALL_JOB, "version 4.3.0r91027\n", nullptr, {},
                    30, [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_rescheduled(
                            s, r,
                            temporary_exit_marker("Incompatible version of VirtualBox detected; please upgrade.", true));
                        EXPECT_NE(std::string::npos, log.find(" Incompatible version of VirtualBox detected. Please "
                                                              "upgrade to a later version.\n"));
                        EXPECT_EQ(0u, s.count_calls({"\"createvm\""}));
                    }});

    list.push_back({"SilentHypervisorIsRescheduled", SMALL_JOB, "hostinfo empty\n", nullptr, {}, 60,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_rescheduled(s, r, temporary_exit_marker("Communication with VM Hypervisor failed."));
                        EXPECT_NE(std::string::npos, log.find(" Could not communicate with VM Hypervisor. "
                                                              "Rescheduling execution for a later date.\n"));
                    }});

    // Uses the same script directive as the row above with another answer. The host information
    // now comes with a kernel driver warning, and the job must give that as its reason instead of
    // the general communication failure.
    list.push_back({"MissingKernelModuleIsRescheduled", SMALL_JOB, "hostinfo vboxdrv-warning\n", nullptr, {}, 60,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string&) {
                        expect_rescheduled(s, r,
                                           temporary_exit_marker("Please update/recompile VirtualBox kernel drivers."));
                    }});

    // The launch-failure table, one row per failure the stand-in can produce.
    list.push_back({"StartRefusedByTheBiosIsFinal", SMALL_JOB, "start-fails VERR_SVM_DISABLED\n", nullptr, {}, 60,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        // Seen by the parent as 256 - 148 = 108, which is easily mistaken for the
                        // -108 of other rows, whose masked value is 148.
                        EXPECT_EQ(-148 & 0xff, r.exit_status);
                        EXPECT_NE(std::string::npos, log.find("    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"));
                        EXPECT_TRUE(s.exists("vbox_checkpoint.txt"));
                        expect_machine_removed(s);
                    }});
    list.push_back({"StartWithoutVtxIsFinal", SMALL_JOB, "start-fails VERR_VMX_NO_VMX\n", nullptr, {}, 60,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        EXPECT_NE(0, r.exit_status);
                        // What makes this failure final is the missing temporary exit marker: the
                        // job must not be offered for another try. The exact status is left open,
                        // only 0 is excluded.
                        EXPECT_FALSE(s.exists("kavro_temporary_exit"));
                        EXPECT_NE(std::string::npos, log.find("improperly configured virtual machine"));
                        expect_machine_removed(s);
                    }});
    // On a first start, too: the start's error is read from the VM log.
    list.push_back({"StartWhileAnotherHypervisorHoldsVtxIsRescheduled", SMALL_JOB,
                    "start-fails VERR_VMX_IN_VMX_ROOT_MODE\n", nullptr, {}, 60,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_rescheduled(
                            s, r, temporary_exit_marker("Forign VM Hypervisor locked hardware acceleration features."));
                        EXPECT_NE(std::string::npos, log.find("another hypervisor has locked the hardware acceleration"));
                    }});
    // A host short of memory may have enough later, so this start failure is rescheduled, unlike
    // the missing or disabled processor features above, which end the job.
    list.push_back({"StartWithoutHostMemoryIsRescheduled", SMALL_JOB, "start-fails VERR_EM_NO_MEMORY\n", nullptr, {},
                    60, [](JOB_SLOT& s, const RUN_RESULT& r, const std::string&) {
                        expect_rescheduled(
                            s, r,
                            temporary_exit_marker("VM Hypervisor was unable to allocate enough memory to start VM."));
                    }});
    // Fails the startvm command through the general "fail" directive, by its arguments and a
    // result code, and not through "start-fails" as the rows above do. The program has to
    // recognise the session lock from that answer.
    list.push_back({"StartOfALockedSessionIsRescheduled", SMALL_JOB, "fail always 0x80BB0007 startvm *\n", nullptr, {},
                    60, [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_rescheduled(s, r, temporary_exit_marker("VM environment needed to be cleaned up."));
                        EXPECT_NE(std::string::npos, log.find("   NOTE: VM session lock error encountered.\n"));
                    }});
    list.push_back({"RegisterOnlyCreatesThenCleansUpAndFinishesWithMinus108", SMALL_JOB, "", nullptr,
                    {"--register_only"}, 60, [](JOB_SLOT& s, const RUN_RESULT& r, const std::string&) {
                        // The same status as for a missing job file, although the job file here is
                        // valid. The call counts tell the two apart: this run did create a
                        // machine, never started it, and removed it again.
                        EXPECT_EQ(-108 & 0xff, r.exit_status);
                        EXPECT_EQ(1u, s.count_calls({"\"createvm\""}));
                        EXPECT_EQ(0u, s.count_calls({"\"startvm\""}));
                        expect_machine_removed(s);
                    }});

    // A slot log just under its 2 MiB limit from earlier runs, and a chatty
    // guest: the program's own lines and the guest's echo push it over, and
    // the running job archives it to stderr.old instead of letting it grow.
    list.push_back({"TheSlotLogIsArchivedOnceItPassesTwoMegabytes",
                    "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>6</job_duration>\n",
                    "guest-log-interval 0.05\n",
                    [](JOB_SLOT& s) { s.write("stderr.txt", std::string(2097152 - 2048, 'x') + "\n"); }, {}, 60,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string&) {
                        expect_finished_with_zero(s, r);
                        std::string archive = s.read("stderr.old");
                        // The two bounds put the archive between 2097152 and 2162688 bytes. The
                        // lower one shows that it was not moved too early, the upper one that the
                        // size is looked at often enough while the job runs.
                        EXPECT_GT(archive.size(), 2097152u) << "archived once it passed the limit";
                        EXPECT_LT(archive.size(), 2097152u + 65536u) << "within a pass of the limit";
                        // The start line sits in the archive and the finish line in the new file,
                        // so this run first appended to the old log and changed files while the
                        // job was running.
                        EXPECT_NE(std::string::npos, archive.find(" guestpilot (7.5.26103): starting\n"));
                        std::string current = s.read("stderr.txt");
                        EXPECT_LT(current.size(), 2097152u);
                        EXPECT_EQ(std::string::npos, current.find("xxxx")) << "a fresh file";
                        EXPECT_NE(std::string::npos, current.find("called kavro_finish(0)")) << current;
                    }});

    // The machine's own ends. The guest stops a few seconds in, once the
    // loop has seen it running (a machine that stops before it was ever seen
    // online is waited for, as any machine that is not online yet).
    list.push_back({"GuestOutOfMemoryFinishesWith205",
                    "<os_name>Linux26</os_name>\n<job_duration>60</job_duration>\n", "guest-oom-after 1\n", nullptr,
                    {}, 60, [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        EXPECT_EQ(205, r.exit_status);
                        EXPECT_NE(std::string::npos,
                                  log.find(" ERROR: VM reports there is not enough memory to finish the task.\n"));
                        EXPECT_FALSE(s.exists("kavro_finish_called"));
                    }});
    // The guest powers off after 3 seconds of a job that should last 60, so the end counts as a
    // failure. The same script without a job_duration, in the next row, is a normal finish.
    list.push_back({"PrematureShutdownFinishesWith194",
                    "<os_name>Linux26</os_name>\n<job_duration>60</job_duration>\n", "guest-poweroff-after 3\n",
                    nullptr, {}, 60, [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        EXPECT_EQ(194, r.exit_status);
                        EXPECT_NE(std::string::npos, log.find(" VM Premature Shutdown Detected.\n"));
                        EXPECT_NE(std::string::npos, log.find("    VM Execution Log:"));
                        expect_machine_removed(s);
                    }});
    // Without a job_duration the machine decides when the work is done, so its own power-off is
    // the expected end and gives 0.
    list.push_back({"MachineThatStopsItselfWithoutDurationFinishesWithZero", "<os_name>Linux26</os_name>\n",
                    "guest-poweroff-after 3\n", nullptr, {}, 60,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(s, r);
                        EXPECT_NE(std::string::npos, log.find(" Virtual machine exited.\n"));
                        expect_machine_removed(s);
                    }});
    // The guest's own words are not the hypervisor's.
    list.push_back({"GuestPrintingAHostErrorNameStillFinishes", "<os_name>Linux26</os_name>\n",
                    "guest-log 1 Error: allocation failed: VERR_NO_MEMORY\nguest-poweroff-after 3\n", nullptr, {}, 60,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(s, r);
                        // Proves that the guest's line did reach the log. Without this check the
                        // row would also pass if the misleading text had never been seen by the
                        // program.
                        EXPECT_NE(std::string::npos, log.find("Guest Log: 00:00:01"));
                        EXPECT_NE(std::string::npos, log.find(" Virtual machine exited.\n"));
                        expect_machine_removed(s);
                    }});
    // A failure before the start, with an earlier run's machine log in the
    // slot that names another hypervisor: only this run's evidence counts.
    list.push_back({"FailureBeforeTheStartIgnoresAnEarlierRunsLog", SMALL_JOB, "fail always 0x80004005 createvm *\n",
                    [](JOB_SLOT& s) {
                        // The text names the same error that the row with another hypervisor uses
                        // to get a reschedule. If the program read this old log, the failed
                        // createvm would be taken for that case and a temporary exit would be
                        // written.
                        const char* earlier =
                            "00:00:00.500000 VirtualBox VM 6.1.50 r161033 linux.amd64 release log\n"
                            "00:00:01.000000 Power up failed (vrc=VERR_VMX_IN_VMX_ROOT_MODE, rc=NS_ERROR_FAILURE (0X80004005))\n";
                        // The folders are made one level at a time, the parent before Logs, and
                        // before the log is written into them.
                        s.make_dir("kavro_standalone");
                        s.make_dir("kavro_standalone/Logs");
                        s.write("kavro_standalone/Logs/VBox.log", earlier);
                        // A second copy lies in the slot's top folder, so the old error must be
                        // ignored in both places.
                        s.write("VBox.log", earlier);
                    },
                    {}, 60, [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        EXPECT_FALSE(s.exists("kavro_temporary_exit")) << s.read("kavro_temporary_exit");
                        EXPECT_EQ(std::string::npos, log.find("another hypervisor has locked")) << log;
                        EXPECT_NE(0, r.exit_status);
                        EXPECT_EQ(0u, s.count_calls({"\"startvm\""}));
                    }});
    // startvm killed from outside: the machine's state decides.
    list.push_back({"StartvmKilledWhileTheMachineCameUpCarriesOn", SMALL_JOB, "startvm-killed after\n", nullptr, {}, 60,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(s, r);
                        EXPECT_NE(std::string::npos,
                                  log.find(" VBoxManage was interrupted while starting the VM, but the VM is running.\n"));
                        expect_machine_removed(s);
                    }});
    list.push_back({"StartvmKilledBeforeTheMachineCameUpIsRescheduled", SMALL_JOB, "startvm-killed before\n", nullptr,
                    {}, 60, [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_rescheduled(s, r, temporary_exit_marker("VM Hypervisor was interrupted while starting the VM."));
                        EXPECT_NE(std::string::npos, log.find(" NOTE: VirtualBox was interrupted while starting the VM.\n"));
                        // Nothing of the job is thrown away.
                        EXPECT_TRUE(s.exists("vm_image.vdi"));
                        EXPECT_EQ(0u, s.count_calls({"\"unregistervm\""}));
                        EXPECT_EQ(0u, s.count_calls({"\"closemedium\"", "\"--delete\""}));
                    }});
    // Missing a job_duration excuses a power-off but not a crash: the guest aborts here, and the
    // job ends with 194 like a premature shutdown.
    list.push_back({"MachineThatCrashesWithoutDurationFinishesWith194", "<os_name>Linux26</os_name>\n",
                    "guest-abort-after 3\n", nullptr, {}, 60,
                    [](JOB_SLOT&, const RUN_RESULT& r, const std::string& log) {
                        EXPECT_EQ(194, r.exit_status);
                        EXPECT_NE(std::string::npos, log.find(" VM Premature Shutdown Detected.\n"));
                    }});

    // The job has no duration, so only the trigger file can end it. The file appears early in the
    // run, and the limit of 120 leaves room for the minute that must follow.
    list.push_back({"CompletionTriggerFinishesAMinuteAfterItAppears",
                    "<os_name>Linux26</os_name>\n<enable_shared_directory/>\n"
                    "<completion_trigger_file>done</completion_trigger_file>\n",
                    "guest-file 1 done finished\n", nullptr, {}, 120,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string&) {
                        expect_finished_with_zero(s, r);
                        // A lower bound on the whole run: ending as soon as the file is seen would
                        // take a few seconds and fail here.
                        EXPECT_GE(r.seconds, 60);
                        EXPECT_TRUE(s.exists("shared/done"));
                        expect_machine_removed(s);
                    }});

    // The file's name becomes the variety and its text the content of the trickle-up. The job runs
    // on to its duration of 12, which gives the program time to find the file and send it.
    list.push_back({"TriggerFilesBecomeTrickleUps",
                    "<os_name>Linux26</os_name>\n<job_duration>12</job_duration>\n<enable_shared_directory/>\n"
                    "<trickle_trigger_file>result</trickle_trigger_file>\n",
                    "guest-file 1 result <answer>42</answer>\n", nullptr, {}, 60,
                    [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(s, r);
                        EXPECT_NE(std::string::npos, log.find(" sent trickle-up of variety result\n"));
                        std::string trickle = s.read("trickle_up.xml");
                        EXPECT_NE(std::string::npos, trickle.find("<variety>result</variety>")) << trickle;
                        EXPECT_NE(std::string::npos, trickle.find("<answer>42</answer>")) << trickle;
                        // The trigger file is gone after it was sent, so that it is not sent
                        // again. The completion trigger in the row above, by contrast, stays in
                        // the shared folder.
                        EXPECT_FALSE(s.exists("shared/result"));
                    }});

    list.push_back({"CopiesForTheGuestAndNamesOutsideTheSlotRefused",
                    std::string(SMALL_JOB) + "<enable_shared_directory/>\n<copy_to_shared>input.dat</copy_to_shared>\n"
                                             "<copy_to_shared>../outside.dat</copy_to_shared>\n",
                    "", [](JOB_SLOT& s) {
                        s.write("input.dat", "for the guest");
                        // Written one level above the slot. The file really exists, so a refusal
                        // must come from its name and not from a missing source.
                        s.write("../outside.dat", "must stay where it is");
                    },
                    {}, 60, [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(s, r);
                        EXPECT_EQ("for the guest", s.read("shared/input.dat"));
                        // Joined to the shared folder, the name would give shared/../outside.dat,
                        // which is the slot's top folder. That is where a copy made without the
                        // check would appear.
                        EXPECT_FALSE(s.exists("outside.dat"));
                        EXPECT_NE(std::string::npos, log.find("'../outside.dat'"));
                        EXPECT_EQ(1u, s.count_calls({"\"sharedfolder\" \"add\"", "\"shared\""}));
                    }});

    list.push_back({"RemoteDesktopWithTheExtensionPack", std::string(SMALL_JOB) + "<enable_remotedesktop/>\n", "",
                    nullptr, {}, 60, [](JOB_SLOT& s, const RUN_RESULT& r, const std::string&) {
                        expect_finished_with_zero(s, r);
                        std::string xml = s.read("vbox_remote_desktop.xml");
                        // Requires the file to begin with exactly this text, which makes the fixed
                        // offset in the next line valid. On a mismatch the ASSERT leaves the check
                        // before anything is read from a wrong position.
                        ASSERT_EQ(0u, xml.find("<remote_desktop>\n  <host_port>")) << xml;
                        int port = atoi(xml.c_str() + strlen("<remote_desktop>\n  <host_port>"));
                        EXPECT_GT(port, 0);
                        // The port written for the user must be the one the machine was given, and
                        // further down the same number must be found in the state file.
                        EXPECT_EQ(1u, s.count_calls({"\"--vrde\" \"on\"", "\"--vrdeport\" \"" +
                                                                              std::to_string(port) + "\""}));
                        EXPECT_NE(std::string::npos, s.read("vbox_checkpoint.txt").find(" " + std::to_string(port)));
                    }});
    // A missing extension pack costs the job only its remote desktop. It still finishes with 0,
    // and no command mentions the feature.
    list.push_back({"RemoteDesktopWithoutTheExtensionPack", std::string(SMALL_JOB) + "<enable_remotedesktop/>\n",
                    "extpack none\n", nullptr, {}, 60, [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(s, r);
                        EXPECT_NE(std::string::npos,
                                  log.find(" Required extension pack not installed, remote desktop not enabled.\n"));
                        EXPECT_FALSE(s.exists("vbox_remote_desktop.xml"));
                        EXPECT_EQ(0u, s.count_calls({"\"--vrde\""}));
                    }});
    list.push_back({"PortForwardOnAFreeHostPortIsKeptInTheStateFile",
                    std::string(SMALL_JOB) + "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
                                             "<pf_host_port>1</pf_host_port>\n",
                    "", nullptr, {}, 60, [](JOB_SLOT& s, const RUN_RESULT& r, const std::string& log) {
                        expect_finished_with_zero(s, r);
                        int elapsed_whole = 0, cpu_whole = 0, host_port = 0, rdp = -1;
                        // Reads the four fields of the state file. The parts behind the decimal
                        // points are matched by %*d but neither stored nor counted, so "3.100000
                        // 1.000000 50000 0" gives 3, 1, 50000 and 0 and a result of 4. Text after
                        // the fourth field is ignored.
                        ASSERT_EQ(4, sscanf(s.read("vbox_checkpoint.txt").c_str(), "%d.%*d %d.%*d %d %d",
                                            &elapsed_whole, &cpu_whole, &host_port, &rdp));
                        EXPECT_GT(host_port, 1) << "the job file's port is replaced";
                        // The rule's fields are name, protocol, host address, host port, guest
                        // address and guest port. Name and guest address are empty, which explains
                        // the leading and the doubled comma, and the host side listens on the
                        // loopback address only.
                        EXPECT_EQ(1u, s.count_calls({"\"--natpf1\" \",tcp,127.0.0.1," + std::to_string(host_port) +
                                                     ",,80\""}));
                        EXPECT_NE(std::string::npos, log.find(" forwarding host port " + std::to_string(host_port) +
                                                              " to guest port 80\n"));
                    }});
    return list;
}

class StandaloneScenario : public ::testing::TestWithParam<SCENARIO> {};

// Runs one row in a slot of its own. The job file and script are written only when the row has
// them, then `arrange` may change the slot, and the log is read after the program has ended.
TEST_P(StandaloneScenario, Runs) {
    const SCENARIO& scenario = GetParam();
    JOB_SLOT slot;
    slot.write_disk_image();
    if (!scenario.job.empty()) slot.write_job(scenario.job);
    if (!scenario.script.empty()) slot.write_vbox_script(scenario.script);
    if (scenario.arrange) scenario.arrange(slot);
    RUN_RESULT result = slot.run_guestpilot(scenario.args, scenario.limit);
    std::string log = slot.log();
    // A run that had to be stopped has no meaningful exit status or marker files, so the row's
    // check is skipped and the log is shown instead.
    ASSERT_FALSE(result.timed_out) << log;
    scenario.check(slot, result, log);
    // The log is added once, and only for a failing row, so the checks need not print it
    // themselves. This line is also reached when an ASSERT ended `check` early.
    if (HasFailure()) ADD_FAILURE() << "log of guestpilot:\n" << log;
}

// The row's name becomes part of the test's name, so it must be unique in the table and consist of
// letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(E2E, StandaloneScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<SCENARIO>& info) { return std::string(info.param.name); });

// A program killed in the middle of a job leaves its machine running; the
// next start powers that machine off and runs the job on.
TEST(StandaloneRestart, AKilledProgramIsFollowedByARestartThatTakesTheMachineOver) {
    JOB_SLOT slot;
    slot.write_disk_image();
    slot.write_job("<os_name>Linux26</os_name>\n<job_duration>4</job_duration>\n");
    pid_t first = slot.start_guestpilot({});
    // Killed in the middle of the job: its first supervising pass has run
    // (the pass that applies the preferences says so), the machine running.
    ASSERT_TRUE(e2e::eventually([&] { return slot.log().find(" Checkpoint Interval is now ") != std::string::npos; },
                                60))
        << slot.log();
    // Without a saved state the second start would be an ordinary first start, and the test would
    // not show a takeover.
    ASSERT_TRUE(slot.exists("vbox_checkpoint.txt"));
    // SIGKILL cannot be caught, so the program has no chance to power the machine off or clean up.
    kill(first, SIGKILL);
    e2e::wait_for(first, 10);
    // The call log holds the calls of both runs. This count, taken once the first program has
    // ended, is where the second run's calls begin.
    size_t calls_before = slot.vbox_calls().size();

    RUN_RESULT second = slot.run_guestpilot({}, 60);
    std::string log = slot.log();
    ASSERT_FALSE(second.timed_out) << log;
    EXPECT_EQ(0, second.exit_status) << log;
    EXPECT_TRUE(slot.exists("kavro_finish_called"));
    std::vector<std::string> calls = slot.vbox_calls();
    std::vector<std::string> restart(calls.begin() + static_cast<long>(calls_before), calls.end());
    // The size of the list stands for "not found". The loop keeps the first power-off and the last
    // start: with power-offs at 2 and 9 and a start at 5 the result is 2 and 5, so the power-off
    // that ends the job does not hide the earlier one.
    size_t poweroff = restart.size(), start = restart.size();
    for (size_t i = 0; i < restart.size(); i++) {
        if (restart[i].find("\"controlvm\" \"kavro_standalone\" \"poweroff\"") != std::string::npos &&
            poweroff == restart.size()) {
            poweroff = i;
        }
        if (restart[i].find("\"startvm\"") != std::string::npos) start = i;
        EXPECT_EQ(std::string::npos, restart[i].find("\"createvm\"")) << "still registered: " << restart[i];
    }
    EXPECT_LT(poweroff, start) << "the left-over machine is powered off before the start";
    // Needed beside the comparison above, which would also hold if no start was found, because
    // `start` would then still be the size of the list.
    EXPECT_LT(start, restart.size());
}

// A second program in a slot whose lock is held waits 35 s, then asks to be
// restarted later.
TEST(StandaloneLock, ASlotLockHeldElsewhereEndsInATemporaryExit) {
    JOB_SLOT slot;
    slot.write_disk_image();
    slot.write_job(SMALL_JOB);
    // The test process itself plays the other holder. Record locks set with fcntl belong to a
    // process, so guestpilot, running as another one, is refused.
    int fd = open((slot.slot + "/kavro_lockfile").c_str(), O_RDWR | O_CREAT, 0664);
    ASSERT_GE(fd, 0);
    // Zeroed so that l_start and l_len are 0: counted from SEEK_SET, that locks the file from its
    // beginning to its end, however long it is.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &lock));
    // The limit of 90 has to cover the 35 s wait and both attempts.
    RUN_RESULT result = slot.run_guestpilot({}, 90);
    // Closing releases the lock, so it must not happen before the run is over. The same would
    // happen if this process opened and closed the lock file through another descriptor in
    // between.
    close(fd);
    std::string log = slot.log();
    ASSERT_FALSE(result.timed_out) << log;
    EXPECT_EQ(0, result.exit_status) << log;
    // It tried twice, the 35 s wait between them.
    const size_t waiting = log.find("Can't acquire lockfile (-154) - waiting 35s");
    EXPECT_NE(std::string::npos, waiting) << log;
    EXPECT_LT(waiting, log.find("Can't acquire lockfile (-154) - exiting")) << log;
    // Spelled out because temporary_exit_marker always begins with 86400, while a held lock asks
    // for 600.
    EXPECT_EQ("600\nWaiting to acquire lock\n", slot.read("kavro_temporary_exit"));
    EXPECT_EQ(0u, slot.count_calls({"\"createvm\""}));
}

}  // namespace

// CTest hands every scenario both folders (the stand-ins are in the build, the
// sample job in the sources).
TEST(E2EEnvironment, EveryScenarioKnowsTheBuildAndTheSources) {
    for (const char* name : {"GUESTPILOT_BUILD_DIR", "GUESTPILOT_SOURCE_DIR"}) {
        const char* value = getenv(name);
        // Must stop the test when the variable is not set, since stat below needs a real path. A
        // folder that is set but missing is reported by the next check, and the loop goes on.
        ASSERT_NE(nullptr, value) << name;
        struct stat info;
        EXPECT_EQ(0, stat(value, &info)) << name << "=" << value;
    }
}
