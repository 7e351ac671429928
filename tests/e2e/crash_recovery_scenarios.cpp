// Crash recovery: guestpilot, run by the client stand-in, killed with SIGKILL
// at chosen and random moments of a job (before launch, while the machine is
// created, in a pass, at each step of a snapshot, while the state file is
// written, and after VirtualBox's tool itself was killed in the middle of a
// command), then started again; the job must still finish with 0 and lose
// nothing the state file held.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/client_harness.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/e2e/process_watch.h"

namespace {

using e2e::JOB_SLOT;

// The rounds save well under the job's duration; the last run gets a duration
// a few seconds past what they saved, so it is short. Every restarted process
// waits its interval plus the checkpoint offset (18 s with the test image) of
// elapsed time before its first snapshot, so a round saves about 20 s.
std::string job(double duration) {
    return "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>" +
           std::to_string(duration) + "</job_duration>\n<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n";
}
const double ROUNDS_DURATION = 600;
// The runtime allows a checkpoint every second.
e2e::CLIENT_RUN client_run(double time_limit, const std::string& path = "") {
    e2e::CLIENT_RUN run;
    run.options = {"--init", "checkpoint_period=1"};
    if (!path.empty()) run.options.insert(run.options.end(), {"--env", path});
    run.time_limit = time_limit;
    return run;
}
const char* const STATE_FILE = "vbox_checkpoint.txt";

struct STATE {
    bool present = false;
    bool valid = false;
    double elapsed = 0;
    double cpu = 0;
    std::string text;
};

STATE read_state(const JOB_SLOT& slot) {
    STATE s;
    s.present = slot.exists(STATE_FILE);
    s.text = slot.read(STATE_FILE);
    int host_port = 0, rdp = 0;
    s.valid = sscanf(s.text.c_str(), "%lf %lf %d %d", &s.elapsed, &s.cpu, &host_port, &rdp) == 4;
    return s;
}

enum class KILL_POINT {
    BEFORE_LAUNCH,           // at its first VBoxManage command, before the machine is touched
    DURING_CREATION,         // at the first modifyvm of a new machine
    IN_A_PASS,               // a random moment after the state file was written after launch
    AFTER_FIRST_CHECKPOINT,  // a random moment after the state file first holds elapsed time
    // The next five at one of the run's second to fourth checkpoints.
    AT_PAUSE,                // while the snapshot's pause runs
    DURING_TAKE,             // while the snapshot is taken
    DURING_DELETE,           // while the stale snapshot is deleted
    DURING_STATE_WRITE,      // the moment the state file's temporary appears
    TOOL_KILLED,             // VBoxManage killed inside the take; later the program, in a pass
};

const char* point_name(KILL_POINT p) {
    switch (p) {
        case KILL_POINT::BEFORE_LAUNCH: return "before launch";
        case KILL_POINT::DURING_CREATION: return "during creation";
        case KILL_POINT::IN_A_PASS: return "in a pass";
        case KILL_POINT::AFTER_FIRST_CHECKPOINT: return "after the first checkpoint";
        case KILL_POINT::AT_PAUSE: return "at the snapshot's pause";
        case KILL_POINT::DURING_TAKE: return "during the snapshot";
        case KILL_POINT::DURING_DELETE: return "during the stale snapshot's deletion";
        case KILL_POINT::DURING_STATE_WRITE: return "during write_checkpoint";
        case KILL_POINT::TOOL_KILLED: return "VBoxManage killed mid-command";
    }
    return "?";
}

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

double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool has_ended(pid_t pid) {
    std::string stat;
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return true;
    char buffer[512] = {0};
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    stat.assign(buffer, n);
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

void write_text(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return;
    fputs(text.c_str(), f);
    fclose(f);
}

// A VBoxManage in front of the stand-in that holds the commands matching the
// glob of the current arming, from the one numbered in its "nth" on, until
// that arming is released, having left "held.<pid>": so the scenario knows
// which command the program is waiting on. Each arming has a number of its
// own ("generation", replaced whole by a rename), and a held command waits for
// the release of its own arming only: a command still held when the gate is
// armed again goes on as soon as its release is written, whatever comes after.
class COMMAND_GATE {
public:
    explicit COMMAND_GATE(const JOB_SLOT& slot) : dir(slot.root + "/gate") {
        mkdir(dir.c_str(), 0755);
        write_text(dir + "/VBoxManage",
                   "#!/bin/sh\n"
                   "gen=$(cat '" + dir + "/generation' 2>/dev/null)\n"
                   "pattern=$(cat '" + dir + "/pattern.'$gen 2>/dev/null)\n"
                   "if [ -n \"$gen\" ] && [ -n \"$pattern\" ] && [ ! -e '" + dir + "/release.'$gen ]; then\n"
                   "  case \"$*\" in\n"
                   "    $pattern)\n"
                   "      echo >> '" + dir + "/count.'$gen\n"
                   "      [ $(wc -l < '" + dir + "/count.'$gen) -ge $(cat '" + dir + "/nth.'$gen) ] || exec '" +
                       e2e::vboxmanage_dir() + "/VBoxManage' \"$@\"\n"
                   "      : > '" + dir + "/held.'$$\n"
                   "      while [ ! -e '" + dir + "/release.'$gen ] && [ -d '" + dir + "' ]; do sleep 0.01; done;;\n"
                   "  esac\n"
                   "fi\n"
                   "exec '" + e2e::vboxmanage_dir() + "/VBoxManage' \"$@\"\n");
        chmod((dir + "/VBoxManage").c_str(), 0755);
    }

    // Holds the `nth` next command matching `pattern` ("" holds nothing);
    // what the last arming holds is released.
    void arm(const std::string& pattern, int nth) {
        release();
        generation_++;
        const std::string g = std::to_string(generation_);
        write_text(dir + "/nth." + g, std::to_string(nth) + "\n");
        write_text(dir + "/pattern." + g, pattern);
        write_text(dir + "/generation.new", g + "\n");
        rename((dir + "/generation.new").c_str(), (dir + "/generation").c_str());
    }
    void release() {
        if (generation_ > 0) write_text(dir + "/release." + std::to_string(generation_), "");
    }

    // The process id of a held command; 0 when none is held.
    pid_t held() const {
        pid_t pid = 0;
        if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (strncmp(e->d_name, "held.", 5) == 0) {
                    pid = static_cast<pid_t>(atoi(e->d_name + 5));
                    unlink((dir + "/" + e->d_name).c_str());
                }
            }
            closedir(d);
        }
        return pid;
    }

    // guestpilot's PATH: the gate first.
    std::string path() const {
        const char* inherited = getenv("PATH");
        return "PATH=" + dir + ":" + e2e::vboxmanage_dir() + ":" + (inherited ? inherited : "/usr/bin:/bin");
    }

    const std::string dir;

private:
    int generation_ = 0;
};

const char* gate_pattern(KILL_POINT point) {
    switch (point) {
        case KILL_POINT::BEFORE_LAUNCH: return "*--version*";
        case KILL_POINT::DURING_CREATION: return "* modifyvm *";
        case KILL_POINT::AT_PAUSE: return "* controlvm * pause*";
        case KILL_POINT::DURING_TAKE: return "* snapshot * take *";
        case KILL_POINT::TOOL_KILLED: return "* snapshot * take *";
        case KILL_POINT::DURING_DELETE: return "* snapshot * delete *";
        default: return "";
    }
}

// Whether the process waits for a file lock: /proc/locks lists each waiting
// request after "->", with the waiter's process id.
bool waits_for_a_lock(pid_t pid) {
    FILE* f = fopen("/proc/locks", "r");
    if (!f) return false;
    bool waiting = false;
    char line[512];
    while (!waiting && fgets(line, sizeof line, f)) {
        const char* arrow = strstr(line, "-> ");
        if (!arrow) continue;
        char type[32], kind[32], mode[32];
        long holder = 0;
        if (sscanf(arrow + 3, "%31s %31s %31s %ld", type, kind, mode, &holder) == 4 && holder == pid) waiting = true;
    }
    fclose(f);
    return waiting;
}

// Watches the running program and kills it at `point`. False (with `why`)
// when the program ended first or never got there.
class KILLER {
public:
    KILLER(const JOB_SLOT& slot, COMMAND_GATE& gate, std::mt19937& random)
        : slot_(slot), gate_(gate), random_(random) {
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(inotify_, slot.slot.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~KILLER() { close(inotify_); }

    // Call before the program starts: arms the gate for `point`.
    void prepare(KILL_POINT point) {
        int created = 0, renamed = 0;
        read_events(created, renamed);
        gate_.held();
        // A snapshot step is caught at one of the process's first checkpoints,
        // so the job moves on between the rounds.
        bool snapshot_step = point == KILL_POINT::AT_PAUSE || point == KILL_POINT::DURING_TAKE ||
                             point == KILL_POINT::DURING_DELETE || point == KILL_POINT::TOOL_KILLED;
        int nth = snapshot_step || point == KILL_POINT::DURING_STATE_WRITE
                      ? std::uniform_int_distribution<int>(2, 4)(random_)
                      : 1;
        writes_before_kill_ = point == KILL_POINT::DURING_STATE_WRITE ? nth + 1 : 1;
        gate_.arm(gate_pattern(point), nth);
    }

    bool kill_at(pid_t pid, KILL_POINT point, std::string& why) {
        double delay = std::uniform_real_distribution<double>(0.05, 1.2)(random_);
        double start = monotonic_now();
        double kill_time = -1;  // for the points that wait a random moment
        int temporaries = 0;    // state-file temporaries created by this process
        bool tool_killed = false;
        while (monotonic_now() - start < 60) {
            if (has_ended(pid)) {
                why = "the program ended by itself";
                return false;
            }
            int created = 0, renamed = 0;
            read_events(created, renamed);
            temporaries += created;
            if (point == KILL_POINT::DURING_STATE_WRITE && created && temporaries >= writes_before_kill_) {
                return kill_now(pid);
            }
            if (pid_t held = gate_.held()) {
                if (point != KILL_POINT::TOOL_KILLED) return kill_now(pid);
                kill_inside_its_command(held);
                tool_killed = true;
                renamed = 0;
            }
            if (kill_time < 0) {
                bool armed = (point == KILL_POINT::IN_A_PASS && temporaries >= 1) ||
                             (point == KILL_POINT::AFTER_FIRST_CHECKPOINT && renamed && read_state(slot_).elapsed > 0) ||
                             (point == KILL_POINT::TOOL_KILLED && tool_killed && renamed);
                if (armed) kill_time = monotonic_now() + (point == KILL_POINT::TOOL_KILLED ? 0.3 : delay);
            } else if (monotonic_now() >= kill_time) {
                return kill_now(pid);
            }
            struct pollfd p = {inotify_, POLLIN, 0};
            poll(&p, 1, 2);
        }
        why = "it never got there within 60 s";
        kill(pid, SIGKILL);
        return false;
    }

private:
    // The held command goes on into the stand-in (the same process, which
    // execs it) and waits there for the registry lock this holds; it is killed
    // in the middle of its command, and the program goes on.
    void kill_inside_its_command(pid_t tool) {
        int lock = open((slot_.home + "/vboxmanage.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock >= 0) flock(lock, LOCK_EX);
        gate_.release();
        // Killed once the kernel shows it waiting for the lock (or, should it
        // never wait, a while later: it is then killed wherever it is).
        if (lock >= 0) e2e::eventually([&] { return waits_for_a_lock(tool); }, 10);
        kill(tool, SIGKILL);
        if (lock >= 0) close(lock);
    }

    bool kill_now(pid_t pid) {
        bool ok = kill(pid, SIGKILL) == 0;
        // What the program had started goes on without it, as it would.
        gate_.release();
        return ok;
    }

    void read_events(int& created, int& renamed) {
        alignas(struct inotify_event) char buffer[4096];
        for (;;) {
            ssize_t n = read(inotify_, buffer, sizeof buffer);
            if (n <= 0) return;
            for (char* p = buffer; p < buffer + n;) {
                struct inotify_event* e = reinterpret_cast<struct inotify_event*>(p);
                std::string name = e->len ? e->name : "";
                if ((e->mask & IN_CREATE) && name == std::string(STATE_FILE) + ".tmp") created++;
                if ((e->mask & IN_MOVED_TO) && name == STATE_FILE) renamed++;
                p += sizeof(struct inotify_event) + e->len;
            }
        }
    }

    const JOB_SLOT& slot_;
    COMMAND_GATE& gate_;
    std::mt19937& random_;
    int inotify_ = -1;
    int writes_before_kill_ = 1;
};

std::string machine_name(const JOB_SLOT& slot) {
    std::string list = slot.vboxmanage({"-q", "list", "vms"});
    size_t open = list.find('"');
    size_t close = open == std::string::npos ? open : list.find('"', open + 1);
    return close == std::string::npos ? "" : list.substr(open + 1, close - open - 1);
}

std::string machine_state(const JOB_SLOT& slot, const std::string& name) {
    if (name.empty()) return "";
    std::string info = slot.vboxmanage({"-q", "showvminfo", name, "--machinereadable"});
    size_t at = info.find("VMState=\"");
    if (at == std::string::npos) return "";
    at += 9;
    return info.substr(at, info.find('"', at) - at);
}

// The seconds in the name of the current snapshot ("kavro_37 ... *"); -1 when none.
long current_snapshot_seconds(const JOB_SLOT& slot, const std::string& name) {
    if (name.empty()) return -1;
    std::string list = slot.vboxmanage({"-q", "snapshot", name, "list"});
    size_t line_start = 0;
    while (line_start < list.size()) {
        size_t line_end = list.find('\n', line_start);
        if (line_end == std::string::npos) line_end = list.size();
        std::string line = list.substr(line_start, line_end - line_start);
        size_t at = line.find("kavro_");
        if (line.find('*') != std::string::npos && at != std::string::npos) return atol(line.c_str() + at + 6);
        line_start = line_end + 1;
    }
    return -1;
}

size_t first_call(const std::vector<std::string>& calls, size_t from, const std::vector<std::string>& parts) {
    for (size_t i = from; i < calls.size(); i++) {
        bool all = true;
        for (const std::string& part : parts) all = all && calls[i].find(part) != std::string::npos;
        if (all) return i;
    }
    return calls.size();
}

// Runs the job under the client with the gate holding the first command that
// matches `pattern`, and kills the program while that command is held.
// False (with a failure) when the program never got there.
bool kill_while_held(const JOB_SLOT& slot, COMMAND_GATE& gate, const std::string& pattern) {
    gate.arm(pattern, 1);
    e2e::CLIENT_IN_BACKGROUND run(slot, client_run(90, gate.path()));
    pid_t pid = 0;
    if (!e2e::eventually([&] { return (pid = e2e::find_process_in(slot.slot, "guestpilot")) != 0; }, 10)) {
        ADD_FAILURE() << "the program did not come up\n" << slot.log();
        return false;
    }
    bool held = e2e::eventually([&] { return gate.held() != 0 || has_ended(pid); }, 60) && !has_ended(pid);
    if (held) kill(pid, SIGKILL);
    gate.release();
    e2e::CLIENT_RESULT client = run.join();
    gate.arm("", 1);
    if (!held) {
        ADD_FAILURE() << "the program never ran " << pattern << "\n" << client.render() << slot.log();
        return false;
    }
    EXPECT_EQ(-1, client.exit_status()) << "killed, not exited";
    return true;
}

// A kill while the end's clean-up removes the machine and its disk: the next
// start finds the end recorded, completes the clean-up and finishes with 0,
// without a new machine.
TEST(CrashRecovery, AKillDuringTheEndsCleanUpIsFinishedByTheNextStartWithZero) {
    JOB_SLOT slot;
    slot.write_disk_image();
    slot.write_job(job(4));
    COMMAND_GATE gate(slot);
    // (A start closes a stale disk registration without --delete.)
    ASSERT_TRUE(kill_while_held(slot, gate, "* closemedium * --delete*"));
    EXPECT_NE(std::string::npos, slot.read(STATE_FILE).find(" finished=0")) << slot.read(STATE_FILE);

    e2e::CLIENT_RESULT restart = e2e::run_with_client(slot, client_run(60));
    std::string log = slot.log();
    ASSERT_TRUE(restart.client_finished) << restart.render() << log;
    EXPECT_EQ(0, restart.exit_status()) << log;
    EXPECT_TRUE(restart.has_marker("kavro_finish_called"));
    EXPECT_NE(std::string::npos, log.find(" NOTE: The job had already ended; finishing its clean-up.\n")) << log;
    EXPECT_EQ(1u, slot.count_calls({"\"createvm\""})) << "no second machine";
    EXPECT_EQ(0u, slot.count_calls({"\"startvm\""}) - 1) << "nothing started again";
    EXPECT_EQ("", machine_name(slot)) << "the machine is removed";
    EXPECT_FALSE(slot.exists("vm_image.vdi")) << "the clean-up was completed";
}

// A kill right after createvm leaves a machine without controller or disk:
// the next start removes it and makes it again, and the job runs on its disk.
TEST(CrashRecovery, AKillRightAfterCreatevmLeavesAMachineThatIsMadeAgain) {
    JOB_SLOT slot;
    slot.write_disk_image();
    slot.write_job(job(4));
    COMMAND_GATE gate(slot);
    ASSERT_TRUE(kill_while_held(slot, gate, "* modifyvm *"));
    ASSERT_EQ(1u, slot.count_calls({"\"createvm\""}));
    ASSERT_NE("", machine_name(slot)) << "the half-made machine stays registered";

    e2e::CLIENT_RESULT restart = e2e::run_with_client(slot, client_run(60));
    std::string log = slot.log();
    ASSERT_TRUE(restart.client_finished) << restart.render() << log;
    EXPECT_EQ(0, restart.exit_status()) << log;
    EXPECT_NE(std::string::npos,
              log.find(" NOTE: The VM was left half-made by an earlier run; removing it and creating it again.\n"))
        << log;
    EXPECT_EQ(2u, slot.count_calls({"\"createvm\""}));
    // The machine that ran had its disk.
    EXPECT_EQ(1u, slot.count_calls({"\"storageattach\"", "vm_image.vdi"}));
    EXPECT_EQ("", machine_name(slot));
}

TEST(CrashRecovery, TwentyKillsAtRandomMomentsLoseNothingAndTheJobFinishesWithZero) {
    JOB_SLOT slot;
    slot.write_disk_image();
    slot.write_job(job(ROUNDS_DURATION));
    // A failing run is repeated with GUESTPILOT_CRASH_SEED set to the seed it printed.
    unsigned seed = static_cast<unsigned>(time(nullptr));
    if (const char* given = getenv("GUESTPILOT_CRASH_SEED")) seed = static_cast<unsigned>(strtoul(given, nullptr, 10));
    printf("random seed %u (GUESTPILOT_CRASH_SEED=%u repeats this run)\n", seed, seed);
    std::mt19937 random(seed);
    SCOPED_TRACE("random seed " + std::to_string(seed) + " (GUESTPILOT_CRASH_SEED repeats it)");

    const KILL_POINT cycle[] = {KILL_POINT::AT_PAUSE,           KILL_POINT::DURING_TAKE, KILL_POINT::DURING_DELETE,
                                KILL_POINT::DURING_STATE_WRITE, KILL_POINT::TOOL_KILLED, KILL_POINT::IN_A_PASS,
                                KILL_POINT::BEFORE_LAUNCH};
    std::vector<KILL_POINT> plan = {KILL_POINT::BEFORE_LAUNCH, KILL_POINT::DURING_CREATION, KILL_POINT::IN_A_PASS,
                                    KILL_POINT::AFTER_FIRST_CHECKPOINT};
    for (size_t i = 0; plan.size() < 20; i++) plan.push_back(cycle[i % (sizeof cycle / sizeof cycle[0])]);

    COMMAND_GATE gate(slot);
    KILLER killer(slot, gate, random);
    long peak_kb = 0;
    STATE last;
    std::string vm;
    for (size_t round = 0; round < plan.size(); round++) {
        KILL_POINT point = plan[round];
        SCOPED_TRACE("round " + std::to_string(round) + ", killed " + point_name(point));
        if (vm.empty()) vm = machine_name(slot);
        std::string state_before = machine_state(slot, vm);
        size_t calls_before = slot.vbox_calls().size();

        killer.prepare(point);
        e2e::CLIENT_IN_BACKGROUND run(slot, client_run(90, gate.path()));
        pid_t pid = 0;
        ASSERT_TRUE(e2e::eventually([&] { return (pid = e2e::find_process_in(slot.slot, "guestpilot")) != 0; }, 10))
            << "the program did not come up\n" << slot.log();
        std::string why;
        e2e::RSS_WATCH rss(pid);
        bool killed = killer.kill_at(pid, point, why);
        rss.stop();
        peak_kb = std::max(peak_kb, rss.peak_kb());
        e2e::CLIENT_RESULT client = run.join();
        ASSERT_TRUE(killed) << why << "\n" << slot.log();
        ASSERT_TRUE(client.client_finished) << client.render();
        EXPECT_EQ(-1, client.exit_status()) << "killed, not exited";

        if (point == KILL_POINT::TOOL_KILLED) {
            EXPECT_NE(std::string::npos, slot.log().find(" vbm_popen: VBoxManage was killed by signal 9\n"))
                << "the killed command is reported";
        }
        // The state file, once written, is always whole, and its elapsed time never goes back.
        STATE now = read_state(slot);
        if (last.present) {
            ASSERT_TRUE(now.present) << "the state file vanished";
        }
        if (now.present) {
            ASSERT_TRUE(now.valid) << "unreadable state file: '" << now.text << "'";
            EXPECT_GE(now.elapsed, last.elapsed) << "elapsed time lost";
        }
        // What the state file says was checkpointed exists as the machine's snapshot.
        if (now.cpu > 0) {
            EXPECT_GE(current_snapshot_seconds(slot, machine_name(slot)), static_cast<long>(now.elapsed))
                << "the state file holds " << now.text << " but the current snapshot is older";
        }

        // The restart took over what the killed program left.
        std::vector<std::string> calls = slot.vbox_calls();
        size_t start = first_call(calls, calls_before, {"\"startvm\""});
        if (start < calls.size()) {
            if (state_before == "running" || state_before == "paused") {
                EXPECT_LT(first_call(calls, calls_before, {"\"controlvm\"", "\"poweroff\""}), start)
                    << "a machine left " << state_before << " must be powered off first";
            }
            if (last.cpu > 0) {
                EXPECT_LT(first_call(calls, calls_before, {"\"restorecurrent\""}), start)
                    << "the restart must continue from the snapshot";
            }
        }
        if (round > 0 && plan[round - 1] == KILL_POINT::DURING_CREATION) {
            // The machine the killed creation left half-made is made again, once.
            size_t create = first_call(calls, calls_before, {"\"createvm\""});
            EXPECT_LT(create, calls.size()) << "the half-made machine is made again";
            EXPECT_EQ(calls.size(), first_call(calls, create + 1, {"\"createvm\""})) << "and only once";
            EXPECT_NE(std::string::npos, slot.log().find(" NOTE: The VM was left half-made by an earlier run;"));
        } else if (round > 1) {
            EXPECT_EQ(calls.size(), first_call(calls, calls_before, {"\"createvm\""})) << "the machine is created once";
        }
        printf("round %2zu killed %-38s state file '%s' current snapshot %ld\n", round, point_name(point),
               now.text.substr(0, now.text.size() ? now.text.size() - 1 : 0).c_str(),
               current_snapshot_seconds(slot, machine_name(slot)));
        last = now;
        if (HasFailure()) {
            ADD_FAILURE() << "log:\n" << slot.log();
            return;
        }
    }

    ASSERT_GT(last.elapsed, 0) << "the rounds never got past the first checkpoint";
    ASSERT_LT(last.elapsed, ROUNDS_DURATION) << "the rounds used up the whole job";
    const double duration = last.elapsed + 6;
    slot.write_job(job(duration));
    e2e::CLIENT_RESULT final_run = e2e::run_with_client(slot, client_run(120));
    std::string log = slot.log();
    ASSERT_TRUE(final_run.client_finished) << final_run.render() << log;
    EXPECT_EQ(0, final_run.exit_status()) << log;
    EXPECT_TRUE(final_run.has_marker("kavro_finish_called"));
    EXPECT_EQ("", machine_name(slot)) << "the machine is removed at the end";
    // The last run only ran what the rounds had not saved: it began where they stopped.
    // (The report carries six significant digits.)
    EXPECT_GE(first_progress(final_run), last.elapsed / duration - 1e-5) << final_run.render() << log;
    printf("peak RSS of the killed programs: %ld kB; elapsed time saved by the rounds: %.0f s\n", peak_kb, last.elapsed);
}

}  // namespace
