// QEMU_MACHINE's monitor-driven operations against a scripted monitor on the
// fake clock (the real process is covered by the tests in real_qemu/).
#include "qemu/qemu_machine.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "machine/machine_codes.h"
#include "qemu/qemu_process.h"
#include "qemu/qemu_slot_files.h"
#include "qemu/testing/fake_monitor.h"
#include "qemu/testing/fake_qemu_process.h"
#include "support/testing/fake_clock.h"
#include "support/testing/port_search_scope.h"
#include "support/testing/temp_slot.h"

using nlohmann::json;

namespace {

// Standard error into a file for the life of the scope.
class STDERR_TO_FILE {
public:
    // Redirects descriptor 2 itself, not the stdio stream, so text written by a child process or
    // directly to the descriptor lands in the file too. The old descriptor is kept as a duplicate
    // for the destructor.
    explicit STDERR_TO_FILE(const std::string& path) {
        // Text still buffered from before the scope belongs to the old destination, so it is
        // flushed before the switch.
        fflush(stderr);
        saved_ = dup(2);
        // O_TRUNC makes each scope begin with an empty file: a path used again holds only the
        // newest scope's output, which the tests that count lines per pass rely on.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        // Descriptor 2 keeps the file open after dup2, so this extra descriptor is no longer
        // needed.
        close(fd);
    }
    ~STDERR_TO_FILE() {
        // Without this flush, text buffered inside the scope would come out on the restored
        // standard error and be missing from the file.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

private:
    // Owned duplicate of the original standard error, open from the constructor to the destructor.
    int saved_;
};

// Counts the places where `part` begins. The search resumes one character further on, so
// overlapping matches count too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Builds a query-jobs answer holding one finished job. QMP reports a failed job as "concluded" as
// well; what sets it apart is the "error" member, so that is added just for a failure. The id must
// be the one the machine gave its job.
json jobs(const std::string& id, const std::string& error = "") {
    json job = {{"id", id}, {"status", "concluded"}};
    if (!error.empty()) job["error"] = error;
    return json::array({job});
}

// Builds a query-named-block-nodes answer: one node, disk0, whose image lists the given snapshot
// names in the given order. Starting from json::array() keeps an empty list an empty array instead
// of null.
json disk_with(std::initializer_list<const char*> tags) {
    json snapshots = json::array();
    for (const char* t : tags) snapshots.push_back({{"name", t}});
    return json::array({{{"node-name", "disk0"}, {"image", {{"snapshots", snapshots}}}}});
}

// Processes are looked at in the slot's made /proc tree.
QEMU_MACHINE_OPTIONS options_in(const TEMP_SLOT& slot) {
    QEMU_MACHINE_OPTIONS options;
    options.proc_root = slot.file("proc");
    return options;
}

// A machine already connected to a scripted monitor, with no launch behind it. Members are built
// in the order declared and destroyed in reverse, so the slot must stay ahead of the machine,
// whose options are made from it.
struct MachineFixture : ::testing::Test {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE clock;
    FAKE_MONITOR monitor;
    QEMU_MACHINE machine{options_in(slot)};
    MachineFixture() {
        MACHINE_CONFIG config;
        config.vm_cpu_count = "2";
        config.enable_network = true;
        config.pf_guest_port = 80;
        config.pf_host_port = 8080;
        config.port_forwards = {{2222, 22, false}};
        machine.prepare(config);
        // With pid 0 no process is looked at. Tests that need one call adopt_monitor again with a
        // real pid.
        machine.adopt_monitor(monitor.client_fd, 0);
        // The scripted monitor gets its turn whenever the machine sleeps while waiting for an
        // answer, so request and reply alternate on the fake clock. Without this hook a command
        // would wait in vain until its deadline.
        clock.clock.on_sleep([this](double) { monitor.serve(); });
        // These three commands succeed by default. For a save or delete that means just that the
        // job was accepted; how it ended comes from query-jobs, which each test scripts itself.
        monitor.on("job-dismiss", json::object());
        monitor.on("snapshot-save", json::object());
        monitor.on("snapshot-delete", json::object());
    }
    // What the latest capture() wrote to standard error; the next capture replaces it.
    std::string log;
    // Runs `work` and leaves its standard error in `log`. The inner block ends the redirection,
    // and so flushes the text, before the file is read back.
    void capture(const std::function<void()>& work) {
        {
            STDERR_TO_FILE redirect(slot.file("stderr.txt"));
            work();
        }
        log = TEMP_SLOT::read("stderr.txt");
    }
};

// A clean end shows QEMU's messages only when they say more than a good run
// does; a failure's dump always holds them, and the guest's console too.
TEST_F(MachineFixture, TheEndShowsQemusMessagesWhenTheyHoldMoreThanAGoodRunSays) {
    struct CASE {
        const char* messages;
        bool include_logs;
        bool dumped;
    } cases[] = {
        {"VNC server running on 127.0.0.1:5900\n", false, false},
        {"", false, false},
        {"VNC server running on 127.0.0.1:5900\nqemu-system-x86_64: warning: dropping a feature\n", false, true},
        {"VNC server running on 127.0.0.1:5900\n", true, true},
    };
    // Both logs written below lie in this folder. The slot is the working directory, so plain
    // relative paths reach it.
    mkdir("qemu", 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.messages) + (c.include_logs ? " (failure)" : " (clean end)"));
        TEMP_SLOT::write(QEMU_STDERR_LOG, c.messages);
        TEMP_SLOT::write(QEMU_SERIAL_LOG, "guest console\n");
        {
            STDERR_TO_FILE to_file("dump.txt");
            machine.dump_hypervisor_logs(c.include_logs);
        }
        const std::string dump = TEMP_SLOT::read("dump.txt");
        // Each case expects exactly one of two outcomes: the dump under its heading, or the single
        // line saying the messages hold no error. The third case is dumped on a clean end because
        // of its extra warning line.
        EXPECT_EQ(c.dumped, dump.find("    Hypervisor System Log:\n") != std::string::npos) << dump;
        EXPECT_EQ(!c.dumped, dump.find("QEMU's messages (qemu/stderr.log) hold no error.\n") != std::string::npos)
            << dump;
        // The guest's console follows include_logs alone: the third case dumps QEMU's messages but
        // must still leave the console out.
        EXPECT_EQ(c.include_logs, dump.find("guest console") != std::string::npos) << dump;
    }
}

TEST_F(MachineFixture, NoRemoteDesktopIsPublished) {
    // prepare() has already put the configured web port into the status, with no launch needed,
    // while the remote desktop port stays 0.
    EXPECT_EQ(0, machine.status().remote_desktop_port);
    EXPECT_EQ(8080, machine.status().pf_host_port);
}

TEST_F(MachineFixture, PollsReadTheStateAndTheEvents) {
    // The cases run in turn on one machine, so their order matters: each poll sees a change from
    // the state before, and the log check after the loop needs 'shutdown' to come just ahead of
    // 'guest-panicked'.
    struct CASE {
        const char* state;
        const char* event;
        bool online, suspended, crashed;
    } cases[] = {
        {"running", nullptr, true, false, false},
        {"paused", nullptr, true, true, false},
        {"running", nullptr, true, false, false},
        {"shutdown", "SHUTDOWN", false, false, false},
        {"guest-panicked", nullptr, false, false, true},
    };
    for (const auto& c : cases) {
        monitor.on("query-status", {{"status", c.state}, {"running", std::string(c.state) == "running"}});
        // The event is queued before the poll, which therefore finds both it and the new state in
        // a single pass.
        if (c.event) monitor.event(c.event, {{"guest", true}, {"reason", "guest-shutdown"}});
        // Passing true makes the poll log state changes.
        capture([&] { machine.poll(true); });
        MACHINE_STATUS status = machine.status();
        EXPECT_EQ(c.online, status.online) << c.state;
        EXPECT_EQ(c.suspended, status.suspended) << c.state;
        EXPECT_EQ(c.crashed, status.crashed) << c.state;
    }
    // `log` holds just the last pass, so this checks that the old state was remembered from the
    // poll before.
    EXPECT_NE(std::string::npos, log.find("VM state change detected. (old = 'shutdown', new = 'guest-panicked')"));
}

TEST_F(MachineFixture, APanicEventMarksACrash) {
    // The state query still says "running", so the crash and the off-line status below can come
    // from the event alone: a panic event outweighs the state answered in the same poll.
    monitor.on("query-status", {{"status", "running"}, {"running", true}});
    monitor.event("GUEST_PANICKED", {{"action", "pause"}});
    capture([&] { machine.poll(false); });
    EXPECT_TRUE(machine.status().crashed);
    EXPECT_FALSE(machine.status().online);
    EXPECT_NE(std::string::npos, log.find("ERROR: The guest reported a kernel panic."));
}

// A guest that suspends itself to RAM is woken at once instead of idling the
// job for good; one line says so however often it does it.
TEST_F(MachineFixture, AGuestThatSuspendsItselfIsWoken) {
    monitor.on("query-status", {{"status", "running"}, {"running", true}});
    monitor.on("system_wakeup", json::object());
    for (int i = 0; i < 3; i++) {
        monitor.event("SUSPEND");
        capture([&] { machine.poll(false); });
        // commands() keeps growing over the passes, hence the expected total of i + 1 wake-ups:
        // one for each SUSPEND event, not one for the whole run.
        const std::vector<std::string> sent = monitor.commands();
        EXPECT_EQ(static_cast<long>(i + 1), std::count(sent.begin(), sent.end(), "system_wakeup"));
        // The log starts anew at each capture, so the note is expected once in the first pass and
        // not at all in the two after it.
        EXPECT_EQ(i == 0 ? 1u : 0u, count(log, "NOTE: The guest suspended itself to RAM; it was woken.")) << log;
    }
    EXPECT_TRUE(machine.status().online);
}

TEST_F(MachineFixture, AMonitorGoneMeansTheMachineIsOff) {
    // An adopted machine counts as online before its first poll, so the off-line status below is
    // the poll's own conclusion from the closed connection.
    monitor.hang_up();
    capture([&] { machine.poll(true); });
    EXPECT_FALSE(machine.status().online);
}

// An error stopped the machine (off line), but its QEMU is still there: the
// power-off ends it instead of leaving it behind.
TEST_F(MachineFixture, APowerOffEndsTheQemuOfAMachineStoppedByAnError) {
    // The pipe tells this process when the child has taken its new name. Looking at the child
    // sooner could find it under the test program's name.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    // A real child process stands in for QEMU, because the power-off has to deal with a process
    // that can be signalled and waited for.
    pid_t qemu = fork();
    if (qemu == 0) {
        // Linux keeps at most 15 characters of a process name, and this is exactly 15, which is
        // why the name ends before "_64".
        prctl(PR_SET_NAME, "qemu-system-x86");  // as QEMU names itself
        if (write(ready[1], "r", 1) != 1) _exit(1);
        // The child does nothing more and stays until a signal ends it.
        for (;;) pause();
    }
    // With this copy of the write end closed, a child that dies early makes the read return 0 and
    // fail the assertion instead of blocking for good.
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    // The machine's options point at the slot's made process tree, so the child needs an entry
    // there to be recognised as this machine's QEMU.
    fake_qemu_process::make_proc_entry(qemu, fake_qemu_process::OURS);
    // The fixture has already handed over client_fd. A duplicate gives this second adoption its
    // own descriptor, so closing the first one does not end the connection.
    machine.adopt_monitor(dup(monitor.client_fd), qemu);
    monitor.on("query-status", {{"status", "internal-error"}, {"running", false}});
    capture([&] { machine.poll(false); });
    ASSERT_FALSE(machine.status().online);

    // The quit is answered and QEMU ends, as a real one does.
    monitor.on("quit", json::object());
    // Repeats the fixture's serve() and adds the process's end: once "quit" has been received, the
    // child is terminated within that same sleep. The order is thus that of a real shutdown, the
    // answer first and then the exit.
    clock.clock.on_sleep([&](double) {
        monitor.serve();
        const std::vector<std::string> sent = monitor.commands();
        if (std::find(sent.begin(), sent.end(), "quit") != sent.end() && kill(qemu, SIGTERM) == 0) {
            siginfo_t info;
            // Waits until the child has really ended, but WNOWAIT leaves it unreaped, so its exit
            // status can still be collected afterwards. In later sleeps kill() still succeeds on
            // the unreaped child and this returns at once.
            waitid(P_PID, qemu, &info, WEXITED | WNOWAIT);
        }
    });
    capture([&] { EXPECT_EQ(0, machine.power_off()); });
    const std::vector<std::string> sent = monitor.commands();
    EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "quit"));
    EXPECT_FALSE(is_qemu_process(qemu)) << log;
    // The failure was recorded by the poll; ending the process on purpose afterwards must not turn
    // it into a normal end.
    EXPECT_TRUE(machine.status().hypervisor_failed) << "an error stopped it, not the guest";
    // This complaint would mean that the wait after "quit" ran out although the process had ended.
    EXPECT_EQ(std::string::npos, log.find("VM did not power off")) << log;
    // The expectations above do not leave the test when they fail, so a child that survived the
    // power-off is still killed and reaped here.
    kill(qemu, SIGKILL);
    waitpid(qemu, nullptr, 0);
}

// How the machine stopped decides how the job ends: only the guest's own
// power-off (or reboot) is the guest's end; anything else is a fault of QEMU or
// the host, and the job resumes later from its checkpoint.
TEST(QemuStops, OnlyTheGuestsOwnShutdownIsTheGuestsEnd) {
    // Each case gives the events queued, then either a state or a closed monitor, and the verdict
    // expected. The rows show that a SHUTDOWN event needs both guest = true and a reason of
    // power-off or reset to count as the guest's own end.
    struct CASE {
        const char* name;
        std::vector<std::pair<const char*, json>> events;
        const char* state;  // nullptr: the monitor hangs up
        bool failed;
        const char* why;
    } cases[] = {
        {"the guest powered off", {{"SHUTDOWN", {{"guest", true}, {"reason", "guest-shutdown"}}}}, "shutdown", false, ""},
        {"the guest rebooted", {{"SHUTDOWN", {{"guest", true}, {"reason", "guest-reset"}}}}, nullptr, false, ""},
        {"QEMU was sent SIGTERM",
         {{"SHUTDOWN", {{"guest", false}, {"reason", "host-signal"}}}},
         nullptr,
         true,
         "QEMU's monitor closed without a shutdown by the guest (shutdown reason 'host-signal')"},
        {"a guest reason claimed by the host", {{"SHUTDOWN", {{"guest", false}, {"reason", "guest-shutdown"}}}},
         "shutdown", true, "without a shutdown by the guest"},
        {"QEMU vanished", {}, nullptr, true, "QEMU's monitor closed without a shutdown by the guest"},
        {"an internal error", {}, "internal-error", true, "machine state 'internal-error'"},
        {"a host disk error", {}, "io-error", true, "machine state 'io-error'"},
        {"a panicked guest", {}, "guest-panicked", true, "machine state 'guest-panicked'"},
        {"a panic, then QEMU's shutdown",
         {{"GUEST_PANICKED", {{"action", "poweroff"}}}, {"SHUTDOWN", {{"guest", true}, {"reason", "guest-panic"}}}},
         nullptr,
         true,
         "the guest reported a kernel panic"},
    };
    // Slot, clock, monitor and machine are new for each case, since a shutdown or panic already
    // noted would colour the next verdict.
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TEMP_SLOT slot;
        FAKE_CLOCK_SCOPE clock;
        FAKE_MONITOR monitor;
        QEMU_MACHINE machine{options_in(slot)};
        machine.adopt_monitor(monitor.client_fd, 0);
        clock.clock.on_sleep([&](double) { monitor.serve(); });
        // Events go in before the state or the hang-up, so the machine has to read what is queued
        // before it judges a closed connection. In the reboot case the event is all that separates
        // a normal end from a vanished QEMU.
        for (const auto& e : c.events) monitor.event(e.first, e.second);
        if (c.state) monitor.on("query-status", {{"status", c.state}, {"running", false}});
        else monitor.hang_up();
        // Declared last and therefore destroyed first: standard error is restored before the
        // machine and the slot are torn down.
        STDERR_TO_FILE quiet(slot.file("stderr.txt"));
        machine.poll(true);
        EXPECT_FALSE(machine.status().online);
        // In the guest-panic case the event does say guest = true, yet the result is a failure:
        // the panic reported before it decides.
        EXPECT_EQ(c.failed, machine.status().hypervisor_failed);
        EXPECT_NE(std::string::npos, machine.status().hypervisor_failure.find(c.why))
            << machine.status().hypervisor_failure;
    }
}

// A checkpoint counts only when it went into qemu/disk.qcow2 as the slot has
// it: here this test process stands for QEMU, holding the disk copy open.
TEST_F(MachineFixture, ACheckpointIntoADeletedOrReplacedDiskCopyIsNotCompleted) {
    mkdir("qemu", 0700);
    TEMP_SLOT::write("qemu/disk.qcow2", "qcow2");
    // This descriptor ties the test process to the disk file itself. It stays valid after the name
    // is removed, just as QEMU's own would.
    const int disk = open("qemu/disk.qcow2", O_RDWR);
    ASSERT_GE(disk, 0);
    const std::string entry = "proc/" + std::to_string(getpid());
    mkdir("proc", 0755);
    mkdir(entry.c_str(), 0755);
    // The entry in the made tree leads to this process's real descriptor list, so the machine
    // finds the disk copy that was actually opened above.
    ASSERT_EQ(0, symlink(("/proc/" + std::to_string(getpid()) + "/fd").c_str(), (entry + "/fd").c_str()));
    // Adopting this process's own pid turns on the check of which disk file "QEMU" holds; with the
    // fixture's pid 0 it would be skipped.
    machine.adopt_monitor(dup(monitor.client_fd), getpid());
    monitor.on("query-named-block-nodes", disk_with({"kavro_600"}));
    // One answer for each query in turn. Job ids carry a running number, so the three checkpoints
    // below are saved by jobs 1, 2 and 3.
    monitor.on_each("query-jobs", {jobs("gp-snapshot-save-1"), jobs("gp-snapshot-save-2"), jobs("gp-snapshot-save-3")});
    bool deferred = false;
    capture([&] { EXPECT_EQ(0, machine.take_checkpoint(600, deferred)); });
    EXPECT_NE(std::string::npos, log.find("Checkpoint completed.")) << log;

    // The open file lives on without a name. A save into it would still succeed, but its data
    // would be gone once QEMU closed the file.
    unlink("qemu/disk.qcow2");
    // The monitor reports this save as successful, so the error comes from the check of the slot's
    // file and not from the job.
    capture([&] { EXPECT_EQ(ERR_FOPEN, machine.take_checkpoint(660, deferred)); });
    EXPECT_NE(std::string::npos, log.find("ERROR: The checkpoint is not in the disk copy qemu/disk.qcow2")) << log;
    EXPECT_EQ(std::string::npos, log.find("Checkpoint completed.")) << log;

    // A file of the right name is there again, but it is a different one. The old file is still
    // held open, so its inode number cannot be given to the new file, and comparing device and
    // inode tells the two apart.
    TEMP_SLOT::write("qemu/disk.qcow2", "a copy put back");
    capture([&] { EXPECT_EQ(ERR_FOPEN, machine.take_checkpoint(720, deferred)); });
    EXPECT_EQ(std::string::npos, log.find("Checkpoint completed.")) << log;
    close(disk);
}

// Traced through the passes: two misses bring the count to 2, the answer resets it to 0, three
// more misses reach 3 and set not_answering, and the last answer clears it. A count that was not
// reset would already trip in the fourth pass.
TEST_F(MachineFixture, AStuckMonitorIsNotAnsweringAfterThreeQueriesInARowAndAnAnswerStartsTheCountAgain) {
    const json running = {{"status", "running"}, {"running", true}};
    // true: the monitor answers that pass's state query.
    struct PASS {
        bool answered;
        bool not_answering;
    } passes[] = {{false, false}, {false, false}, {true, false}, {false, false},
                  {false, false}, {false, true},  {true, false}};
    int n = 0;
    for (const PASS& p : passes) {
        SCOPED_TRACE("pass " + std::to_string(++n));
        if (p.answered) monitor.on("query-status", running);
        else monitor.silence("query-status");
        // A silenced query runs into its deadline on the fake clock, so the five misses cost no
        // real waiting.
        capture([&] { machine.poll(false); });
        EXPECT_EQ(p.not_answering, machine.status().not_answering);
        // An unanswered query keeps the state last known, not "off", even
        // before any query was answered.
        EXPECT_TRUE(machine.status().online);
    }
}

TEST_F(MachineFixture, PauseResumeAndTheCable) {
    monitor.on("stop", json::object());
    monitor.on("cont", json::object());
    monitor.on("set_link", json::object());
    capture([&] {
        EXPECT_EQ(0, machine.pause());
        EXPECT_TRUE(machine.status().suspended);
        EXPECT_EQ(0, machine.resume());
        EXPECT_FALSE(machine.status().suspended);
        EXPECT_EQ(0, machine.set_network_access(false));
        EXPECT_TRUE(machine.status().network_suspended);
    });
    // The exact list also shows that no further command was sent along the way, and it makes
    // requests[2] below the cable's.
    EXPECT_EQ((std::vector<std::string>{"stop", "cont", "set_link"}), monitor.commands());
    // Network access is cut by taking the link of adapter net0 down, as if its cable were pulled;
    // the adapter itself stays in the guest.
    EXPECT_EQ(json({{"name", "net0"}, {"up", false}}), monitor.requests[2]["arguments"]);
    EXPECT_NE(std::string::npos, log.find("Disabling network access for VM."));

    // A refused "stop" must leave the status alone: `suspended` follows what the monitor accepted,
    // not what was asked for.
    monitor.on_error("stop", "GenericError", "no");
    capture([&] { EXPECT_NE(0, machine.pause()); });
    EXPECT_FALSE(machine.status().suspended);
}

TEST_F(MachineFixture, ACheckpointIsSavedUnderItsNameAndTheOlderOnesGo) {
    // Saves and deletions share one running number, so the deletion after save 1 is job 2.
    monitor.on_each("query-jobs", {jobs("gp-snapshot-save-1"), jobs("gp-snapshot-delete-2")});
    // The list is as it stands after the save: an older checkpoint, the new one, and a snapshot
    // without the machine's name prefix.
    monitor.on("query-named-block-nodes", disk_with({"kavro_300", "kavro_600", "other"}));
    // Starts as true so that the check below proves the call wrote false.
    bool deferred = true;
    // The elapsed time is cut to whole seconds, not rounded: 600.9 gives the name kavro_600, not
    // kavro_601.
    capture([&] { EXPECT_EQ(0, machine.take_checkpoint(600.9, deferred)); });
    EXPECT_FALSE(deferred);
    EXPECT_EQ("kavro_600", monitor.requests[0]["arguments"]["tag"]);
    std::vector<std::string> deleted;
    for (const auto& r : monitor.requests)
        if (r["execute"] == "snapshot-delete") deleted.push_back(r["arguments"]["tag"]);
    EXPECT_EQ(std::vector<std::string>{"kavro_300"}, deleted);  // not the newest, not a stranger's
    EXPECT_NE(std::string::npos, log.find("Checkpoint completed."));
}

TEST_F(MachineFixture, ACheckpointRefusedForAMountedShareWaitsWithOneLogLine) {
    // Each save is a job of its own id.
    capture([&] {
        for (int pass = 0; pass < 3; ++pass) {
            // The save command is accepted and the refusal arrives as the job's error. This text
            // about a mounted VirtFS path is what turns a failed save into a postponed one.
            monitor.on("query-jobs", jobs("gp-snapshot-save-" + std::to_string(pass + 1),
                                          "Migration is disabled when VirtFS export path '/s/shared' is mounted"));
            bool deferred = false;
            // A postponed checkpoint returns 0, so the caller learns of it through `deferred`
            // alone.
            EXPECT_EQ(0, machine.take_checkpoint(600, deferred));
            EXPECT_TRUE(deferred);
        }
    });
    // One capture spans all three passes, so a count of 1 means the later refusals stayed silent.
    EXPECT_EQ(1u, count(log, "the checkpoint waits for the next pass"));
    EXPECT_EQ(0u, count(log, "ERROR"));
}

TEST_F(MachineFixture, AMachineThatStopsAsTheCheckpointBeginsDefersIt) {
    // The guest powers off: QEMU answers nothing more and hangs up.
    monitor.hang_up();
    bool deferred = false;
    // The lost connection is treated as a postponement: result 0, `deferred` set and no ERROR
    // line, because a machine that stops at this moment is no fault of the checkpoint.
    capture([&] { EXPECT_EQ(0, machine.take_checkpoint(600, deferred)); });
    EXPECT_TRUE(deferred);
    EXPECT_NE(std::string::npos, log.find("NOTE: The machine stopped before its checkpoint could be taken."));
    EXPECT_EQ(0u, count(log, "ERROR"));
}

TEST_F(MachineFixture, AQemuThatEndsWhileOlderCheckpointsGoLeavesTheCheckpointMade) {
    // Just the save has a finished job here. The deletion is accepted but its end is never
    // reported, since the monitor hangs up first.
    monitor.on("query-jobs", jobs("gp-snapshot-save-1"));
    monitor.on("query-named-block-nodes", disk_with({"kavro_300", "kavro_600"}));
    // Serves first and hangs up once the deletion has been sent, so the connection breaks after
    // the save is complete and while kavro_300 is being removed.
    clock.clock.on_sleep([this](double) {
        monitor.serve();
        const std::vector<std::string> sent = monitor.commands();
        if (std::find(sent.begin(), sent.end(), "snapshot-delete") != sent.end()) monitor.hang_up();
    });
    bool deferred = false;
    // The new checkpoint exists by then. Clearing away older ones comes afterwards, and its
    // failure does not change the result.
    capture([&] { EXPECT_EQ(0, machine.take_checkpoint(600, deferred)); });
    EXPECT_NE(std::string::npos, log.find("Checkpoint completed.")) << log;
}

TEST_F(MachineFixture, AnyOtherRefusedCheckpointIsAFailure) {
    // An ordinary job error, without the mounted-share text, must not be postponed: waiting for
    // the next pass would hide a checkpoint that cannot succeed.
    monitor.on("query-jobs", jobs("gp-snapshot-save-1", "Device 'floppy0' is writable but does not support snapshots"));
    bool deferred = true;
    capture([&] { EXPECT_EQ(ERR_EXEC, machine.take_checkpoint(600, deferred)); });
    EXPECT_FALSE(deferred);
    // The job was accepted and failed later, so the message carries the class JobFailed ahead of
    // the job's own error text.
    EXPECT_NE(std::string::npos, log.find("ERROR: Snapshot failed: JobFailed: Device 'floppy0'"));
}

TEST_F(MachineFixture, RestoreLoadsTheNewestCheckpoint) {
    monitor.on("snapshot-load", json::object());
    monitor.on("query-jobs", jobs("gp-snapshot-load-1"));
    // The names are chosen so that comparing them as text would go wrong: kavro_90 sorts after
    // kavro_1200 as text, but 1200 is the larger number of seconds and so the newest.
    monitor.on("query-named-block-nodes", disk_with({"kavro_1200", "kavro_600", "kavro_90"}));
    capture([&] { EXPECT_EQ(0, machine.restore_checkpoint()); });
    // Request 0 is the query for the snapshot list and request 1 the load, so the name is picked
    // before anything is loaded.
    EXPECT_EQ("kavro_1200", monitor.requests[1]["arguments"]["tag"]);
    EXPECT_EQ(json::array({"disk0"}), monitor.requests[1]["arguments"]["devices"]);
    EXPECT_FALSE(machine.status().checkpoint_missing);

    // None to restore: the driver learns that the guest starts afresh.
    monitor.on("query-named-block-nodes", disk_with({}));
    // Having nothing to restore is not an error: the result is 0, and checkpoint_missing tells
    // this apart from a restored guest.
    capture([&] { EXPECT_EQ(0, machine.restore_checkpoint()); });
    EXPECT_NE(std::string::npos, log.find("No snapshot to restore"));
    EXPECT_TRUE(machine.status().checkpoint_missing);
}

TEST_F(MachineFixture, WhatUserNetworkingCannotDoIsSaidOnceAndNeverFaked) {
    // Recognisable values, checked again below: a refused query must leave the caller's variables
    // as they were instead of writing 0.
    double sent = 123, received = 456;
    capture([&] {
        EXPECT_EQ(ERR_NOT_IMPLEMENTED, machine.get_network_bytes_sent(sent));
        EXPECT_EQ(ERR_NOT_IMPLEMENTED, machine.get_network_bytes_received(received));
        EXPECT_EQ(ERR_NOT_IMPLEMENTED, machine.set_bandwidth_limit(100));
        EXPECT_EQ(ERR_NOT_IMPLEMENTED, machine.set_bandwidth_limit(200));
        EXPECT_EQ(0, machine.set_bandwidth_limit(0));  // no limit asked: nothing to refuse
    });
    EXPECT_EQ(123, sent);
    EXPECT_EQ(456, received);
    // Traffic was asked for twice and a limit twice, yet each subject gets one line: the two are
    // remembered separately.
    EXPECT_EQ(1u, count(log, "network traffic is not available"));
    EXPECT_EQ(1u, count(log, "bandwidth limit is not available"));
}

TEST_F(MachineFixture, TheFloppyAndTheShare) {
    std::string text;
    EXPECT_EQ(1, machine.send_floppy("data"));  // no floppy channel in this job
    EXPECT_EQ(1, machine.receive_floppy(text));
    // The share is named relative to the slot.
    EXPECT_EQ("shared", machine.shared_folder_path());
}

// The disk's preparation as the launch sees it, with a stand-in qemu-img on
// the fake clock: each way it can end, the launch's result and fact, and no
// partial copy left behind.
TEST(QemuMachineDisk, EachEndOfTheImagesPreparationHasItsResultAndFact) {
    const std::string facts_json = "echo '{\"virtual-size\": 1073741824, \"format\": \"vdi\"}'";
    struct CASE {
        const char* name;
        std::string info;     // the stand-in's answer to "info"
        std::string convert;  // and to "convert"
        bool stop;            // the launch watch says stop
        int result;
        // Pointer to the one fact this case must set; nullptr where the launch was stopped on
        // request and no fact may be set.
        bool MACHINE_FAILURE_FACTS::*fact;
        const char* line;
    } cases[] = {
        {"facts unreadable", "echo \"qemu-img: Could not open 'x': Cannot allocate memory\"; exit 1", "", false,
         ERR_FOPEN, &MACHINE_FAILURE_FACTS::image_unreadable,
         "ERROR: The disk image could not be read within the limits of an untrusted image (1024 MB of memory, 30 "
         "seconds of CPU): qemu-img: Could not open 'x': Cannot allocate memory"},
        {"above the disk bound", "echo '{\"virtual-size\": 4294967296}'", "", false, ERR_FILE_TOO_BIG,
         &MACHINE_FAILURE_FACTS::image_too_large,
         "ERROR: The disk image vm_image.vdi claims a disk of 4294967296 bytes, more than the job's disk bound of "
         "2147483648 bytes; it is not converted."},
        {"disk full", facts_json, "echo partial > \"$7\"; echo 'qemu-img: error while writing: No space left on device'; exit 1",
         false, ERR_FWRITE, &MACHINE_FAILURE_FACTS::disk_full,
         "ERROR: The disk filled up while converting the disk image: qemu-img: error while writing: No space left on "
         "device"},
        {"past the deadline", facts_json, "echo partial > \"$7\"; exec sleep 1000 >/dev/null 2>&1", false, ERR_EXEC,
         &MACHINE_FAILURE_FACTS::preparation_timed_out,
         "ERROR: Stopped converting the disk image: it took longer than its 664 seconds."},
        {"the client asked", facts_json, "echo partial > \"$7\"; exec sleep 1000 >/dev/null 2>&1", true, MACHINE_LAUNCH_STOPPED,
         nullptr, "Stopped converting the disk image: the client asked the job to end."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEMP_SLOT slot;
        FAKE_CLOCK_SCOPE clock;
        mkdir("bin", 0755);
        // Start-up looks both programs up in the search path, so an emulator that can state its
        // version has to be there although no case gets as far as running a guest.
        TEMP_SLOT::write("bin/qemu-system-x86_64", "#!/bin/sh\necho 'QEMU emulator version 7.2.22'\n");
        TEMP_SLOT::write("bin/qemu-img", "#!/bin/sh\ncase \"$1\" in info) " + c.info + ";; convert) " + c.convert +
                                             ";; esac\n");
        chmod("bin/qemu-system-x86_64", 0755);
        chmod("bin/qemu-img", 0755);
        TEMP_SLOT::write("vm_image.vdi", "not really");
        QEMU_MACHINE_OPTIONS options;
        options.search_path = slot.file("bin");
        QEMU_MACHINE machine(options);
        MACHINE_HOST_FACTS host;
        // 2 GiB, the limit that the "above the disk bound" case exceeds.
        host.disk_bound = 2147483648.0;
        ASSERT_EQ(0, machine.initialize(host));
        MACHINE_CONFIG config;
        config.disk_image_filename = "vm_image.vdi";
        config.vm_cpu_count = "1";
        machine.prepare(config);
        // Counts the watch's calls made while the partial copy exists, since the && chain does not
        // reach the increment before that. The first such call still says go on and the second
        // says stop, so the conversion is interrupted while under way.
        int asked = 0;
        // Only the conversion is stopped: it has begun once its partial copy is there.
        machine.set_launch_watch([&] { return !(c.stop && TEMP_SLOT::exists("qemu/disk.qcow2.partial") && ++asked >= 2); });
        int rc = 0;
        {
            STDERR_TO_FILE redirect(slot.file("launch.txt"));
            rc = machine.launch(false);
        }
        const std::string log = TEMP_SLOT::read("launch.txt");
        EXPECT_EQ(c.result, rc) << log;
        EXPECT_NE(std::string::npos, log.find(c.line)) << log;
        machine.refresh_logs();
        const MACHINE_FAILURE_FACTS facts = machine.failure_facts();
        // Checks all four facts, so a case fails both when its own fact is missing and when
        // another one is set beside it. With nullptr none matches and all must be false.
        for (bool MACHINE_FAILURE_FACTS::*fact :
             {&MACHINE_FAILURE_FACTS::image_unreadable, &MACHINE_FAILURE_FACTS::image_too_large,
              &MACHINE_FAILURE_FACTS::disk_full, &MACHINE_FAILURE_FACTS::preparation_timed_out})
            EXPECT_EQ(fact == c.fact, facts.*fact);
        // Neither name may exist: a leftover partial copy would take up space, and a file under
        // the final name would be used as a finished disk by the next launch.
        EXPECT_FALSE(TEMP_SLOT::exists("qemu/disk.qcow2.partial"));
        EXPECT_FALSE(TEMP_SLOT::exists("qemu/disk.qcow2"));
        EXPECT_EQ(std::string::npos, log.find("Started QEMU")) << log;
    }
}

// A conversion notes the copy's adapter before the copy is renamed into place
// (a copy in place without the note is taken for an earlier version's, whose
// e1000 its checkpoints would then be restored into); a note that cannot be
// written leaves no copy in place, and a disk too full for it is a full disk.
// The clean-up takes the note with the copy.
TEST(QemuMachineDisk, AConversionNotesTheAdapterBeforeTheCopyIsInPlaceAndTheCleanUpRemovesIt) {
    // The three fates of the note: written, blocked by a folder of its name, or refused by a
    // device that reports itself full.
    enum NOTE { WRITTEN, UNWRITABLE, DISK_FULL };
    for (NOTE note : {WRITTEN, UNWRITABLE, DISK_FULL}) {
        SCOPED_TRACE(note == WRITTEN ? "the note written" : note == UNWRITABLE ? "the note cannot be written" : "disk full");
        const bool note_writable = note == WRITTEN;
        TEMP_SLOT slot;
        FAKE_CLOCK_SCOPE clock;
        mkdir("bin", 0755);
        TEMP_SLOT::write("bin/qemu-system-x86_64", "#!/bin/sh\necho 'QEMU emulator version 7.2.22'\n");
        // The conversion itself succeeds in all three cases, so whatever fails later is due to the
        // note.
        TEMP_SLOT::write("bin/qemu-img", "#!/bin/sh\ncase \"$1\" in info) echo '{\"virtual-size\": 1073741824, "
                                         "\"format\": \"vdi\"}';; convert) echo converted > \"$7\";; esac\n");
        chmod("bin/qemu-system-x86_64", 0755);
        chmod("bin/qemu-img", 0755);
        TEMP_SLOT::write("vm_image.vdi", "not really");
        // A folder in the note's place: opening it for writing fails.
        if (note == UNWRITABLE) mkdir("qemu", 0700), mkdir(QEMU_ADAPTER_FILE, 0700);
        // Writes there fail with ENOSPC.
        if (note == DISK_FULL) mkdir("qemu", 0700), symlink("/dev/full", QEMU_ADAPTER_FILE);
        QEMU_MACHINE_OPTIONS options = options_in(slot);
        options.search_path = slot.file("bin");
        QEMU_MACHINE machine(options);
        ASSERT_EQ(0, machine.initialize(MACHINE_HOST_FACTS{}));
        MACHINE_CONFIG config;
        config.disk_image_filename = "vm_image.vdi";
        config.vm_cpu_count = "1";
        config.register_only = true;  // the launch ends once the disk is prepared
        machine.prepare(config);
        int rc = 0;
        {
            STDERR_TO_FILE redirect(slot.file("launch.txt"));
            rc = machine.launch(false);
        }
        const std::string log = TEMP_SLOT::read("launch.txt");
        // register_only ends even a good preparation with ERR_FOPEN, the same code an unwritable
        // note gives. The files and the log below tell those two apart; a full disk has its own
        // code.
        EXPECT_EQ(note == DISK_FULL ? ERR_FWRITE : ERR_FOPEN, rc) << log;
        machine.refresh_logs();
        // The full disk was met while writing the note, not while converting, and must still be
        // reported as a full disk.
        EXPECT_EQ(note == DISK_FULL, machine.failure_facts().disk_full);
        if (note_writable) {
            // The note holds the adapter's QEMU device name and a line end.
            EXPECT_EQ("virtio-net-pci\n", TEMP_SLOT::read(QEMU_ADAPTER_FILE));
            EXPECT_EQ("converted\n", TEMP_SLOT::read(QEMU_DISK_COPY));
            EXPECT_NE(std::string::npos, log.find("Disk image converted")) << log;
            {
                STDERR_TO_FILE redirect(slot.file("clean-up.txt"));
                machine.clean_up();
            }
            EXPECT_FALSE(TEMP_SLOT::exists(QEMU_ADAPTER_FILE));
            EXPECT_FALSE(TEMP_SLOT::exists(QEMU_DISK_COPY));
        } else {
            // The failed note has to undo the finished conversion as well, so the next launch
            // converts again and does not find a copy of unknown adapter.
            EXPECT_FALSE(TEMP_SLOT::exists(QEMU_DISK_COPY)) << "a copy in place without its adapter's note";
            EXPECT_FALSE(TEMP_SLOT::exists("qemu/disk.qcow2.partial"));
            EXPECT_NE(std::string::npos, log.find(" ERROR: Cannot write qemu/network-adapter: ")) << log;
            // Success must not be announced before the note is written and the copy is in place.
            EXPECT_EQ(std::string::npos, log.find("Disk image converted")) << log;
        }
        // No case may be taken for an earlier version's copy, not even one whose note could not be
        // written.
        EXPECT_EQ(std::string::npos, log.find("earlier version")) << log;
    }
}

// A disk copy of an earlier run is used as it is; one without the adapter's
// note was made by an earlier version and is said so, once.
TEST(QemuMachineDisk, ACopyWithoutTheAdaptersNoteIsSaidToBeAnEarlierVersions) {
    for (bool noted : {true, false}) {
        SCOPED_TRACE(noted ? "noted" : "an earlier version's");
        TEMP_SLOT slot;
        FAKE_CLOCK_SCOPE clock;
        mkdir("bin", 0755);
        TEMP_SLOT::write("bin/qemu-system-x86_64", "#!/bin/sh\necho 'QEMU emulator version 7.2.22'\n");
        // This qemu-img fails whatever it is asked, and no source image is put in the slot, so the
        // existing copy cannot be converted anew unnoticed.
        TEMP_SLOT::write("bin/qemu-img", "#!/bin/sh\nexit 1\n");
        chmod("bin/qemu-system-x86_64", 0755);
        chmod("bin/qemu-img", 0755);
        mkdir("qemu", 0700);
        TEMP_SLOT::write(QEMU_DISK_COPY, "an earlier run's");
        // The presence of the note is the one difference between the two runs.
        if (noted) TEMP_SLOT::write(QEMU_ADAPTER_FILE, "virtio-net-pci\n");
        QEMU_MACHINE_OPTIONS options = options_in(slot);
        options.search_path = slot.file("bin");
        QEMU_MACHINE machine(options);
        ASSERT_EQ(0, machine.initialize(MACHINE_HOST_FACTS{}));
        MACHINE_CONFIG config;
        config.disk_image_filename = "vm_image.vdi";
        config.vm_cpu_count = "1";
        config.register_only = true;
        machine.prepare(config);
        {
            STDERR_TO_FILE redirect(slot.file("launch.txt"));
            // The result is not checked, since register_only ends the launch early in either case;
            // the log and the untouched copy are what count.
            machine.launch(true);
        }
        const std::string log = TEMP_SLOT::read("launch.txt");
        EXPECT_NE(std::string::npos, log.find("Using the disk copy qemu/disk.qcow2 of an earlier run.")) << log;
        EXPECT_EQ(noted ? 0u : 1u,
                  count(log, " NOTE: The disk copy was made by an earlier version, with an e1000 network adapter; "
                             "the machine keeps that adapter so its checkpoints restore.\n"))
            << log;
        // The copy may hold the guest's work and its checkpoints, so its content must come through
        // the launch unchanged.
        EXPECT_EQ("an earlier run's", TEMP_SLOT::read(QEMU_DISK_COPY));
    }
}

// A host without a free TCP port for the web forward, on a first start or
// with the saved port another program's by now: the launch hands the driver
// MACHINE_NO_FREE_PORT before QEMU runs.
TEST(QemuMachinePorts, NoFreePortOnTheHostReachesTheDriverAsItsOwnCode) {
    // The first round has no saved port and must look for one. The second has a saved port that is
    // occupied, so the launch has to give it up and then look for another.
    for (bool saved_taken : {false, true}) {
        SCOPED_TRACE(saved_taken ? "the saved port taken meanwhile" : "a first start");
        TEMP_SLOT slot;
        FAKE_CLOCK_SCOPE clock;
        mkdir("bin", 0755);
        TEMP_SLOT::write("bin/qemu-system-x86_64", "#!/bin/sh\necho 'QEMU emulator version 7.2.22'\n");
        TEMP_SLOT::write("bin/qemu-img", "#!/bin/sh\nexit 1\n");
        chmod("bin/qemu-system-x86_64", 0755);
        chmod("bin/qemu-img", 0755);
        TEMP_SLOT::write("vm_image.vdi", "not really");
        mkdir("qemu", 0700);
        // A disk copy in place lets the launch skip the conversion, which this failing qemu-img
        // could not do, and get as far as the ports.
        TEMP_SLOT::write(QEMU_DISK_COPY, "an earlier run's");
        // Another program's listener on a port the system chose.
        int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in `address` is still 0, which asks the system to pick a free one; getsockname
        // then puts the chosen number into the same structure.
        ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address));
        ASSERT_EQ(0, getsockname(held, reinterpret_cast<sockaddr*>(&address), &length));
        // The listener stays open until after the launch, so the saved port is really occupied
        // while the machine tries it.
        ASSERT_EQ(0, listen(held, 1));
        QEMU_MACHINE_OPTIONS options = options_in(slot);
        options.search_path = slot.file("bin");
        QEMU_MACHINE machine(options);
        ASSERT_EQ(0, machine.initialize(MACHINE_HOST_FACTS{}));
        MACHINE_CONFIG config;
        config.disk_image_filename = "vm_image.vdi";
        config.vm_cpu_count = "1";
        config.enable_network = true;
        config.pf_guest_port = 80;
        // sin_port is in network byte order and the configuration holds a plain number, hence
        // ntohs. A value of 0 stands for no port chosen yet.
        config.pf_host_port = saved_taken ? ntohs(address.sin_port) : 0;
        machine.prepare(config);
        int rc = 0;
        {
            // Makes the search for a free port come up empty whatever the host has free, so the
            // outcome does not depend on the computer running the test.
            NO_FREE_PORT_SCOPE no_port;
            STDERR_TO_FILE redirect(slot.file("launch.txt"));
            // Launching through the base class shows that the code passes the general machine
            // interface unchanged and is not turned into a general start failure.
            MACHINE& as_the_driver_sees_it = machine;
            rc = as_the_driver_sees_it.launch(false);
            // One search in both rounds: the occupied saved port leads to a single search, and a
            // failed search is not repeated. The counter is read while the scope is alive.
            EXPECT_EQ(1, NO_FREE_PORT_SCOPE::searches());
        }
        close(held);
        const std::string log = TEMP_SLOT::read("launch.txt");
        EXPECT_EQ(MACHINE_NO_FREE_PORT, rc) << log;
        EXPECT_NE(std::string::npos,
                  log.find(" ERROR: No free TCP port on this host for the port forward of the VM (-180).\n"))
            << log;
        // The ports are settled before the process is started, so a failure here leaves no QEMU
        // behind.
        EXPECT_EQ(std::string::npos, log.find("Started QEMU")) << log;
    }
}

// An aarch64 guest needs the arm64 firmware beside its emulator: without it
// the machine is not usable (the job is rescheduled, the line names what to
// install); with it each slot gets its own copy of the variables, made once,
// kept across starts and removed at the clean-up.
TEST(QemuMachineArm, TheFirmwareIsFoundAndItsVariablesCopiedIntoTheSlot) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE clock;
    mkdir("bin", 0755);
    TEMP_SLOT::write("bin/qemu-system-aarch64", "#!/bin/sh\necho 'QEMU emulator version 7.2.22'\n");
    // Conversion is not wanted in this test: the disk copy placed below stands in for an earlier
    // run's.
    TEMP_SLOT::write("bin/qemu-img", "#!/bin/sh\nexit 1\n");
    chmod("bin/qemu-system-aarch64", 0755);
    chmod("bin/qemu-img", 0755);
    // The folder exists but is empty, so the first start-up check fails on the missing firmware
    // files and not on the programs.
    mkdir("fw", 0755);
    QEMU_MACHINE_OPTIONS options = options_in(slot);
    options.search_path = slot.file("bin");
    // The start-up check takes the architecture from these options, while the launch takes it from
    // the job's configuration below, so both have to say aarch64.
    options.guest_architecture = "aarch64";
    options.firmware_folder = slot.file("fw");
    {
        // A machine of its own, gone at the end of the block. The one made later does its search
        // anew, with the firmware files in place.
        QEMU_MACHINE machine(options);
        STDERR_TO_FILE redirect(slot.file("init.txt"));
        EXPECT_EQ(ERR_EXEC, machine.initialize(MACHINE_HOST_FACTS{}));
    }
    EXPECT_NE(std::string::npos,
              TEMP_SLOT::read("init.txt").find("ERROR: QEMU cannot run this job: the arm64 UEFI firmware in " +
                                               slot.file("fw") + " (GUESTPILOT_AARCH64_FIRMWARE; AAVMF_CODE.fd "
                                               "and AAVMF_VARS.fd, as the package qemu-efi-aarch64 installs them).\n"))
        << TEMP_SLOT::read("init.txt");

    TEMP_SLOT::write("fw/AAVMF_CODE.fd", "code");
    // The variables file is a template to be copied; the code file beside it has no copy in the
    // slot that this test looks for.
    TEMP_SLOT::write("fw/AAVMF_VARS.fd", "template");
    QEMU_MACHINE machine(options);
    ASSERT_EQ(0, machine.initialize(MACHINE_HOST_FACTS{}));
    TEMP_SLOT::write("vm_image.vdi", "not really");
    mkdir("qemu", 0700);
    TEMP_SLOT::write(QEMU_DISK_COPY, "an earlier run's");
    MACHINE_CONFIG config;
    config.disk_image_filename = "vm_image.vdi";
    config.vm_cpu_count = "1";
    config.guest_architecture = "aarch64";
    config.register_only = true;  // ends the launch once the slot's files are there
    machine.prepare(config);
    {
        STDERR_TO_FILE redirect(slot.file("launch.txt"));
        // ERR_FOPEN is how register_only ends a launch whose preparation went well, not a sign of
        // a missing file.
        EXPECT_EQ(ERR_FOPEN, machine.launch(false));
    }
    EXPECT_EQ("template", TEMP_SLOT::read(QEMU_FIRMWARE_VARS_COPY));
    // Plays the guest's part: the firmware stores its boot entries in this file while the machine
    // runs, so the content now differs from the template.
    TEMP_SLOT::write(QEMU_FIRMWARE_VARS_COPY, "the guest's boot entries");
    {
        STDERR_TO_FILE redirect(slot.file("launch.txt"));
        // A second launch, this time with a restore, finds the variables already in the slot.
        EXPECT_EQ(ERR_FOPEN, machine.launch(true));
    }
    // Copying the template again would wipe the guest's boot entries, so an existing copy must be
    // left as it is.
    EXPECT_EQ("the guest's boot entries", TEMP_SLOT::read(QEMU_FIRMWARE_VARS_COPY));
    {
        STDERR_TO_FILE redirect(slot.file("clean.txt"));
        // The clean-up takes the variables together with the disk copy; boot entries left behind
        // would otherwise meet a different disk in the slot's next use.
        machine.clean_up();
    }
    EXPECT_FALSE(TEMP_SLOT::exists(QEMU_FIRMWARE_VARS_COPY));
    EXPECT_FALSE(TEMP_SLOT::exists(QEMU_DISK_COPY));
}

}  // namespace
