#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "vbox/testing/machine_fixture.h"
#include "support/testing/stderr_capture.h"


class PollTest : public MachineTest {
protected:
    // poll addresses the machine by vm_name, so it is given the base name that the expected
    // command line contains.
    PollTest() { machine.vm_name = machine.vm_base_name; }
};

TEST_F(PollTest, StatesSetTheFlags) {
    struct CASE { const char* state; bool online, suspended, saving, restoring, crashed; };
    // A paused machine is still online, with suspended added, while deletingsnapshotlivepaused is
    // online without being suspended. poweroff clears all five flags.
    const CASE cases[] = {
        {"running", 1, 0, 0, 0, 0},
        {"paused", 1, 1, 0, 0, 0},
        {"deletingsnapshotlivepaused", 1, 0, 0, 0, 0},
        {"saving", 1, 0, 1, 0, 0},
        {"restoring", 1, 0, 0, 1, 0},
        {"gurumeditation", 0, 0, 0, 0, 1},
        {"poweroff", 0, 0, 0, 0, 0},
    };
    for (const CASE& c : cases) {
        // Start from the opposite of what is expected, so every flag must be set.
        machine.online = !c.online;
        machine.suspended = !c.suspended;
        machine.saving = !c.saving;
        machine.restoring = !c.restoring;
        machine.crashed = !c.crashed;
        vbox.reply("* showvminfo *", showvminfo(c.state));
        // Without log_state the state is asked for on every poll, so each row gets its query
        // although the log shows nothing new.
        machine.poll(false);
        EXPECT_EQ(machine.online, c.online) << c.state;
        EXPECT_EQ(machine.suspended, c.suspended) << c.state;
        EXPECT_EQ(machine.saving, c.saving) << c.state;
        EXPECT_EQ(machine.restoring, c.restoring) << c.state;
        EXPECT_EQ(machine.crashed, c.crashed) << c.state;
    }
    // The query addresses the machine by name, and is never traced.
    ASSERT_FALSE(vbox.call_lines().empty());
    // The quotes put around the name in the command text are gone here: the recorded line holds
    // the arguments as the tool received them.
    EXPECT_EQ(vbox.call_lines()[0], "showvminfo kavro_0123456789abcdef --machinereadable");
    EXPECT_TRUE(replay_lines().empty());
    EXPECT_FALSE(TEMP_SLOT::exists("vbox_trace.txt"));
}

TEST_F(PollTest, StateChangesAreLoggedOnceAndOnlyWhenAsked) {
    vbox.reply("* showvminfo *", showvminfo("running"));
    capture_stderr();
    machine.poll(true);
    machine.poll(true);
    std::string log = captured_stderr();
    // 'poweroff' is the remembered state before anything was reported, so even the first sight of
    // a running machine counts as a change.
    const std::string change = " VM state change detected. (old = 'poweroff', new = 'running')\n";
    size_t first = log.find(change);
    ASSERT_NE(first, std::string::npos) << log;
    // A search from one past the first match finds any second report.
    EXPECT_EQ(log.find(change, first + 1), std::string::npos) << log;

    // Without log_state the remembered state stays where it was.
    vbox.reply("* showvminfo *", showvminfo("paused"));
    capture_stderr();
    machine.poll(false);
    EXPECT_EQ(captured_stderr().find("state change"), std::string::npos);
    EXPECT_EQ(machine.last_reported_state, "running");

    vbox.reply("* showvminfo *", showvminfo("poweroff"));
    // The state line makes this monitoring poll ask. Without it the poll could be one of the quiet
    // passes that skip the query, and the power-off would go unseen.
    write_vm_log("00:00:09.000000 Console: Machine state changed to 'PoweredOff'\n");
    capture_stderr();
    machine.poll(true);
    log = captured_stderr();
    EXPECT_NE(log.find(" VM is no longer is a running state. It is in 'poweroff'.\n"), std::string::npos) << log;
    // The old state is 'running', not 'paused': the poll without log_state updated the flags but
    // not the remembered state.
    EXPECT_NE(log.find(" VM state change detected. (old = 'running', new = 'poweroff')\n"), std::string::npos) << log;
}

TEST_F(PollTest, FailedQueryKeepsTheLastKnownState) {
    machine.online = true;
    machine.suspended = true;
    // Two ways to learn nothing: a command that fails, and one that succeeds but has no state to
    // parse. Both take the branch that leaves the flags alone.
    const char* outputs[] = {
        "VBoxManage: error: Details: code E_FAIL (0x80004005), component SessionMachine\n",
        "name=\"kavro_0123456789abcdef\"\nmemory=2048\n",  // no state line
    };
    for (const char* output : outputs) {
        vbox.reply("* showvminfo *", output);
        capture_stderr();
        // The second round asks without a new log line because a failed query is itself a reason
        // to ask on the next pass.
        machine.poll(true);
        std::string log = captured_stderr();
        EXPECT_TRUE(machine.online) << output;
        EXPECT_TRUE(machine.suspended) << output;
        EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
    }
}

TEST_F(PollTest, RefreshesTheLogTailAndEchoesGuestLinesOnce) {
    // The log of a machine an earlier run started: its lines were echoed then.
    write_vm_log("00:00:01.000000 Process ID: 4141\n"
                 "00:09:00.000000 VMMDev: Guest Log: 00:08:59.000 earlier machine\n");
    // The query fails throughout this test, which must not matter: the log is read before the
    // query and guest lines are echoed after it, whatever its result.
    vbox.reply("* showvminfo *", "VBoxManage: error: (0x80004005)\n");
    capture_stderr();
    machine.poll(false);
    EXPECT_NE(machine.vm_log.find("Process ID: 4141"), std::string::npos);
    // This run starts the machine; VirtualBox has not begun the new log yet.
    machine.start_reached = true;
    // Taken while the old log is still in place, so that the new file can be told from it later.
    // Taken after the rename, it would no longer stand for the old log.
    machine.log_before_start = log_identity(machine.vm_base_name + "/Logs/VBox.log");
    machine.poll(false);
    // Now it has: the old log is renamed and the new one's stamps start low.
    std::string folder = machine.vm_base_name + "/Logs/";
    ASSERT_EQ(rename((folder + "VBox.log").c_str(), (folder + "VBox.log.1").c_str()), 0);
    write_vm_log("00:00:01.000000 Process ID: 4242\n"
                 "00:00:05.100000 VMMDev: Guest Log: 00:00:00.000 vboxservice started\n");
    // The first of these polls meets the new log and echoes its guest line, the second finds the
    // same log again and must stay silent.
    machine.poll(false);
    machine.poll(false);
    std::string log = captured_stderr();
    EXPECT_NE(machine.vm_log.find("Process ID: 4242"), std::string::npos);
    EXPECT_EQ(log.find("earlier machine"), std::string::npos) << log;
    // This line's stamp of 5.1 seconds is lower than the 9 minutes of the old log's last line, so
    // a position or stamp carried over from the old log would wrongly suppress it.
    const std::string echoed = " Guest Log: 00:00:00.000 vboxservice started\n";
    size_t first = log.find(echoed);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(echoed, first + 1), std::string::npos) << log;
}

// The tail is read again only when the slot copy changed: the log grew, was
// replaced or rewritten in place (the same size), or the copy itself was.
TEST_F(PollTest, TheLogTailIsReadAgainOnlyWhenTheCopyChanged) {
    vbox.reply("* showvminfo *", showvminfo("running"));
    write_vm_log("00:00:01.000000 Process ID: 4242\n");
    machine.poll(false);
    EXPECT_EQ(machine.vm_log_tail.reads, 1u);
    for (int pass = 0; pass < 20; ++pass) machine.poll(false);
    EXPECT_EQ(machine.vm_log_tail.reads, 1u);
    EXPECT_EQ(machine.vm_log, "00:00:01.000000 Process ID: 4242\n");

    const std::string path = machine.vm_base_name + "/Logs/VBox.log";
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* tail;
    } cases[] = {
        {"grown",
         [&] {
             FILE* f = fopen(path.c_str(), "a");
             fputs("00:00:02.000000 grown\n", f);
             fclose(f);
         },
         "00:00:01.000000 Process ID: 4242\n00:00:02.000000 grown\n"},
        {"replaced by a file of the same size",
         [&] {
             ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
             write_vm_log("00:00:01.000000 Process ID: 4343\n00:00:02.000000 again\n");
         },
         "00:00:01.000000 Process ID: 4343\n00:00:02.000000 again\n"},
        {"rewritten in place, the same size",
         [&] { TEMP_SLOT::write(path, "00:00:01.000000 Process ID: 4343\n00:00:02.000000 other\n"); },
         "00:00:01.000000 Process ID: 4343\n00:00:02.000000 other\n"},
        {"the copy rewritten by another hand",
         [&] {
             TEMP_SLOT::write("VBox.log", "00:00:01.000000 Process ID: 4343\n00:00:02.000000 hand!\n");
             // A time of its own, as the clock's tick may not have moved on.
             struct timespec times[2] = {{1000, 0}, {1000, 0}};
             utimensat(AT_FDCWD, "VBox.log", times, 0);
         },
         "00:00:01.000000 Process ID: 4343\n00:00:02.000000 hand!\n"},
    };
    unsigned long reads = machine.vm_log_tail.reads;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        machine.poll(false);
        EXPECT_EQ(machine.vm_log, c.tail);
        EXPECT_EQ(machine.vm_log_tail.reads, ++reads);
        machine.poll(false);
        EXPECT_EQ(machine.vm_log_tail.reads, reads);
    }
}

// Guest lines are looked for in what the log gained since the last poll; a
// line left unfinished, a log rewritten in place and a new log (a restarted
// machine's, its stamps from zero) are still read, each line echoed once.
TEST_F(PollTest, GuestLinesAreLookedForInTheNewBytesOnly) {
    vbox.reply("* showvminfo *", showvminfo("running"));
    machine.start_reached = true;
    const std::string head = "00:00:01.000000 Process ID: 4242\n"
                             "00:00:02.000000 VMMDev: Guest Log: first\n";
    write_vm_log(head);
    capture_stderr();
    machine.poll(false);
    const unsigned long long first_scan = machine.guest_lines_scanned;
    EXPECT_EQ(first_scan, head.size());
    for (int pass = 0; pass < 20; ++pass) machine.poll(false);
    EXPECT_EQ(machine.guest_lines_scanned, first_scan) << "an unchanged log is not examined again";

    const std::string path = machine.vm_base_name + "/Logs/VBox.log";
    auto append = [&](const std::string& text) {
        FILE* f = fopen(path.c_str(), "a");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    };
    const std::string more = "00:00:03.000000 host words\n00:00:04.000000 VMMDev: Guest Log: second\n";
    const std::string unfinished = "00:00:05.000000 VMMDev: Guest Log: unfin";
    append(more + unfinished);
    machine.poll(false);
    append("ished\n");
    machine.poll(false);
    machine.poll(false);
    // The unfinished line is examined again once finished; nothing else is.
    EXPECT_EQ(machine.guest_lines_scanned, first_scan + more.size() + 2 * unfinished.size() + 6);

    // Rewritten in place, the same size: examined whole again.
    std::string rewritten = TEMP_SLOT::read(path);
    const std::string last_line = "00:00:05.000000 VMMDev: Guest Log: unfinished\n";
    ASSERT_EQ(rewritten.compare(rewritten.size() - last_line.size(), last_line.size(), last_line), 0);
    rewritten.replace(rewritten.size() - last_line.size(), last_line.size(),
                      "00:00:06.000000 VMMDev: Guest Log: rewritten!\n");
    TEMP_SLOT::write(path, rewritten);
    machine.poll(false);
    machine.poll(false);

    // A new machine log: the old one renamed, the new one's stamps low again.
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    write_vm_log("00:00:00.500000 VMMDev: Guest Log: after the restart\n");
    machine.poll(false);
    machine.poll(false);

    const std::string log = captured_stderr();
    for (const char* line : {"first", "second", "unfinished", "rewritten!", "after the restart"}) {
        const std::string echoed = std::string(" Guest Log: ") + line + "\n";
        size_t at = log.find(echoed);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find(echoed, at + 1), std::string::npos) << line << " echoed twice\n" << log;
    }
    EXPECT_EQ(log.find("Guest Log: unfin\n"), std::string::npos) << log;
}

TEST_F(PollTest, NotesAMachineProcessThatIsGone) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    // The wait is needed: until it is reaped, an ended child keeps its process id as a zombie.
    waitpid(child, nullptr, 0);
    machine.vm_pid = child;
    vbox.reply("* showvminfo *", showvminfo("running"));
    capture_stderr();
    machine.poll(false);
    std::string log = captured_stderr();
    EXPECT_NE(log.find(" Status Report: virtualbox/vboxheadless is no longer running.\n"), std::string::npos) << log;
    // The missing process is only reported and made a reason to ask. The flags still follow the
    // reply, which says running.
    EXPECT_TRUE(machine.online);
}

namespace {

// "showvminfo " is 11 characters long with its space, so other commands, such as those sent by a
// pause or a throttle, are not counted.
int state_queries_in(const std::vector<std::string>& calls) {
    int n = 0;
    for (const std::string& line : calls) n += line.compare(0, 11, "showvminfo ") == 0;
    return n;
}

}  // namespace

class PollScheduleTest : public PollTest {
protected:
    PollScheduleTest() {
        // A machine process that stays alive (and whose nice value may change).
        machine_process = fork();
        // The child must never leave this loop, or it would go on to run the tests a second time.
        // The destructor ends it.
        if (machine_process == 0) {
            for (;;) pause();
        }
        // With a live process the "process gone" reason stays out of the counts.
        machine.vm_pid = machine_process;
        vbox.reply("* showvminfo *", showvminfo("running"));
        write_vm_log(log_text);
    }
    // Writes the whole text again with the new lines at its end, so to the poll the log has simply
    // grown.
    void append_log(const std::string& lines) {
        log_text += lines;
        write_vm_log(log_text);
    }
    // Runs `passes` monitoring polls; how many of them asked for the state.
    int queries_over(int passes) {
        // The recorded calls pile up over the test, so the result is a difference. The polls use
        // log_state, since without it every pass would ask and there would be no schedule to
        // measure.
        int before = state_queries_in(vbox.call_lines());
        capture_stderr();
        for (int i = 0; i < passes; ++i) machine.poll(true);
        stderr_text = captured_stderr();
        return state_queries_in(vbox.call_lines()) - before;
    }
    ~PollScheduleTest() override {
        kill(machine_process, SIGKILL);
        waitpid(machine_process, nullptr, 0);
    }
    pid_t machine_process = -1;
    // Initialised before the constructor's body runs, which writes it to the log. It holds no
    // state line, so the log alone gives no reason to ask.
    std::string log_text = "00:00:00.100000 Process ID: 4242\n";
    std::string stderr_text;
};

TEST_F(PollScheduleTest, AQuietMachineIsAskedOnceInTenPasses) {
    EXPECT_EQ(queries_over(1), 1);  // the first pass always asks
    // After the first query the 10th, 20th and 30th passes ask. The guest line added next must
    // neither trigger a query nor shift the count: nine silent passes, then the tenth asks.
    EXPECT_EQ(queries_over(30), 3);
    // Guest lines alone, even one quoting VirtualBox's text, are no reason.
    append_log("00:00:04.000000 VMMDev: Guest Log: 00:00:03.9 main Console: Machine state changed to 'x'\n");
    EXPECT_EQ(queries_over(9), 0);
    EXPECT_EQ(queries_over(1), 1);
}

// The launch's online wait queries without logging; the logged poll right
// after it has no reason to ask again, yet logs the change it knows of.
TEST_F(PollScheduleTest, ALoggedPollWithoutAQueryLogsTheStateItHas) {
    machine.poll(false);
    EXPECT_EQ(queries_over(1), 0);
    const std::string change = " VM state change detected. (old = 'poweroff', new = 'running')\n";
    EXPECT_NE(stderr_text.find(change), std::string::npos) << stderr_text;
    EXPECT_EQ(machine.last_reported_state, "running");
    EXPECT_EQ(queries_over(1), 0);
    EXPECT_EQ(stderr_text.find("state change"), std::string::npos) << "logged once";

    // A state that is not a running one is reported as a query would.
    vbox.reply("* showvminfo *", showvminfo("poweroff"));
    machine.poll(false);
    EXPECT_EQ(queries_over(1), 0);
    EXPECT_NE(stderr_text.find(" VM is no longer is a running state. It is in 'poweroff'.\n"), std::string::npos)
        << stderr_text;
    EXPECT_NE(stderr_text.find(" VM state change detected. (old = 'running', new = 'poweroff')\n"),
              std::string::npos);
}

TEST_F(PollScheduleTest, EachReasonAsksOnTheNextPass) {
    EXPECT_EQ(queries_over(1), 1);
    struct CASE { const char* reason; std::function<void()> cause; };
    const CASE cases[] = {
        {"a state line", [&] { append_log("00:00:05.000000 Console: Machine state changed to 'Paused'\n"); }},
        {"a state line of any name", [&] { append_log("00:00:06.5 Console: Machine state changed to 'Whatever'\n"); }},
        {"a state line before a tail's worth of guest lines", [&] {
             // 400 lines of at least 42 bytes make over 16 KB on each side of the state line. That
             // pushes it out of the 8 KB tail, so it is found only by reading the missed part from
             // the slot's copy.
             std::string burst;
             for (int i = 0; i < 400; ++i) burst += "00:00:07.000000 VMMDev: Guest Log: line " + std::to_string(i) + "\n";
             append_log(burst + "00:00:07.5 Console: Machine state changed to 'Running'\n" + burst);
         }},
        {"a pause of ours", [&] { machine.pause(); }},
        {"a resume of ours", [&] { machine.resume(); }},
        {"a CPU throttle of ours", [&] { machine.set_cpu_throttle(50); }},
        {"a failed query", [&] {
             // The control action forces a query, which then fails. That failure is the reason
             // under test, and the good reply is restored so that the next query succeeds and the
             // asking stops.
             vbox.reply("* showvminfo *", "VBoxManage: error: (0x80004005)\n");
             machine.state_queries.control_action();
             queries_over(1);
             vbox.reply("* showvminfo *", showvminfo("running"));
         }},
    };
    for (const CASE& k : cases) {
        // Two silent passes first, to show that no reason is left over from the row before.
        EXPECT_EQ(queries_over(2), 0) << k.reason;
        k.cause();
        EXPECT_EQ(queries_over(1), 1) << k.reason;
        EXPECT_EQ(queries_over(1), 0) << k.reason;  // and only then
        // A scheduled query falls within any ten passes. Spending it here keeps it out of the
        // passes counted for the next row.
        queries_over(10);  // back to a quiet count
    }
}

TEST_F(PollScheduleTest, AChattyGuestAloneIsNoReason) {
    EXPECT_EQ(queries_over(1), 1);
    // More than the 8 KB tail each pass, none of it a state line.
    int line = 0;
    int queries = 0;
    for (int pass = 0; pass < 20; ++pass) {
        std::string burst;
        // 300 lines of at least 60 bytes are about 18 KB a pass: more than the tail, so the missed
        // part is read and searched each time, yet far below the limit at which a burst counts as
        // a state line.
        for (int i = 0; i < 300; ++i)
            burst += "00:00:08.000000 VMMDev: Guest Log: line " + std::to_string(line++) + " of a chatty guest\n";
        append_log(burst);
        queries += queries_over(1);
    }
    // The 10th and 20th of the 20 passes, as on a quiet machine.
    EXPECT_EQ(queries, 2);
}

TEST_F(PollScheduleTest, ADeadMachineProcessIsAskedAboutOnEveryPass) {
    EXPECT_EQ(queries_over(1), 1);
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    // Only the machine's idea of its process changes. The fixture keeps the live child's id in its
    // own field and still ends it.
    machine.vm_pid = child;
    vbox.reply("* showvminfo *", showvminfo("aborted"));
    EXPECT_EQ(queries_over(3), 3);
    EXPECT_TRUE(machine.crashed);
}

TEST_F(PollScheduleTest, TheJobOptionAsksOnEveryPass) {
    machine.poll_every_pass = true;
    // The usual schedule would ask twice in 12 passes, on the first and the eleventh.
    EXPECT_EQ(queries_over(12), 12);
}

TEST_F(PollScheduleTest, NoStateLineAfterTheStartMeansEveryPassFromThenOn) {
    EXPECT_EQ(queries_over(1), 1);
    machine.state_queries.machine_started();
    const std::string note = " NOTE: VBox.log showed no machine state change within 30 polls of the start; "
                             "the VM state is queried on every poll from now on.\n";
    // Passes 1, 11 and 21 after the start.
    EXPECT_EQ(queries_over(29), 3);  // the start's own query, then every tenth
    EXPECT_EQ(stderr_text.find(note), std::string::npos);
    // Pass 30 is not due by the schedule, which would ask at 31. The query comes from the
    // fallback, on the same pass that prints the note.
    EXPECT_EQ(queries_over(1), 1);
    EXPECT_NE(stderr_text.find(note), std::string::npos) << stderr_text;
    EXPECT_EQ(queries_over(20), 20);
    EXPECT_EQ(stderr_text.find(note), std::string::npos);  // said once
}

TEST_F(PollScheduleTest, AStateLineAfterTheStartKeepsTheSchedule) {
    machine.state_queries.machine_started();
    EXPECT_EQ(queries_over(5), 1);
    append_log("00:00:01.000000 Console: Machine state changed to 'Running'\n");
    EXPECT_EQ(queries_over(1), 1);
    // These 40 passes run well beyond the 30th after the start. Four queries instead of 40 show
    // that the one state line called off the fallback.
    EXPECT_EQ(queries_over(40), 4);
}
