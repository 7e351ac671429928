// The stand-in run as a program: it starts small programs in a temporary slot
// and its report says what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testing/temp_slot.h"
#include "testbed/client/report.h"

namespace {

struct RUN {
    int exit_code = -1;
    double seconds = 0;
    std::vector<REPORT_ENTRY> entries;

    // An empty name matches every entry of the kind. The order of the report is kept, so the first
    // match is also the earliest one written.
    std::vector<REPORT_ENTRY> find(const std::string& kind, const std::string& name = "") const {
        std::vector<REPORT_ENTRY> out;
        for (const REPORT_ENTRY& e : entries) {
            if (e.kind == kind && (name.empty() || e.name == name)) out.push_back(e);
        }
        return out;
    }
    // "(none)" keeps a missing entry apart from one whose text is empty, as for a marker file
    // without content. With several matches the first one counts.
    std::string value(const std::string& kind, const std::string& name) const {
        auto found = find(kind, name);
        return found.empty() ? "(none)" : found.front().text;
    }
    // Compares the whole text, not a part of it; a search for a fragment has to go through find.
    bool has_message(const std::string& channel, const std::string& text) const {
        for (const REPORT_ENTRY& e : find("message", channel)) {
            if (e.text == text) return true;
        }
        return false;
    }
};

// A steady clock, so setting the system time during a run does not distort the duration.
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class ClientStandinTest : public ::testing::Test {
protected:
    std::string slot_dir() const { return slot.file("slot"); }

    // The name is bare here, while the runs pass slot.file("script.txt"). Both have to lead to the
    // same file.
    void write_script(const std::string& text) { TEMP_SLOT::write("script.txt", text); }

    // Runs kavro-client with the slot and report given, then reads the report.
    // `during` runs while it is running, with its process id.
    RUN run(const std::vector<std::string>& options, const std::vector<std::string>& program,
            const std::function<void(pid_t)>& during = nullptr) {
        std::vector<std::string> args = {KAVRO_CLIENT_PATH, "--slot", slot_dir(), "--report", slot.file("report.txt")};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--");
        args.insert(args.end(), program.begin(), program.end());
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must not grow or change between
        // here and execv. The list also has to end in a null pointer.
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);

        RUN result;
        double start = monotonic();
        pid_t pid = fork();
        if (pid == 0) {
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit leaves at once, without running the test
            // program's exit handlers or flushing its copied buffers a second time in the child.
            _exit(126);
        }
        if (during) during(pid);
        int status = 0;
        waitpid(pid, &status, 0);
        result.seconds = monotonic() - start;
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(slot.file("report.txt"));
        for (std::string line; std::getline(in, line);) {
            // Lines that do not parse are dropped. A text with line breaks still comes from one
            // line, so parse_report_line has to restore them.
            REPORT_ENTRY e;
            if (parse_report_line(line, e)) result.entries.push_back(e);
        }
        return result;
    }

    static std::vector<std::string> sh(const std::string& command) { return {"/bin/sh", "-c", command}; }

    TEMP_SLOT slot;
};

TEST_F(ClientStandinTest, ReportsTheExitStatusAndTheMarkerFilesWithTheirContents) {
    RUN r = run({"--marker", "extra_marker"},
                sh("printf '600\\nWaiting to acquire lock\\n' > kavro_temporary_exit; : > kavro_finish_called;"
                   " echo x > extra_marker; exit 3"));
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.value("result", "exit_status"), "3");
    EXPECT_EQ(r.value("result", "signal"), "0");
    EXPECT_EQ(r.value("result", "end"), "program_exit");
    EXPECT_EQ(r.value("marker", "kavro_temporary_exit"), "600\nWaiting to acquire lock\n");
    EXPECT_EQ(r.value("marker", "kavro_finish_called"), "");
    EXPECT_EQ(r.value("marker", "extra_marker"), "x\n");
    EXPECT_TRUE(r.find("marker", "kavro_lockfile").empty()) << "absent markers are not listed";
}

TEST_F(ClientStandinTest, TheProgramRunsInTheSlotWithTheInitDataAndTheGivenEnvironment) {
    RUN r = run({"--env", "PROBE=42", "--init", "checkpoint_period=60.000000", "--init-xml", "<proxy_info/>",
                 "--client-pid", "--output", slot.file("out.txt")},
                sh("pwd; echo $PROBE; cat init_data.xml"));
    ASSERT_EQ(r.value("result", "exit_status"), "0");
    std::string out = TEMP_SLOT::read("out.txt");
    // rfind with position 0 matches only at the very start. The output is the working directory,
    // then PROBE, then init_data.xml, which the program opens by a relative name.
    EXPECT_EQ(out.rfind(slot_dir() + "\n42\n<app_init_data>\n", 0), 0u) << out;
    EXPECT_NE(out.find("<checkpoint_period>60.000000</checkpoint_period>\n"), std::string::npos);
    EXPECT_NE(out.find("<shm_key>" + r.value("setup", "shm_key") + "</shm_key>\n"), std::string::npos);
    EXPECT_NE(out.find("<client_pid>" + r.value("setup", "client_pid") + "</client_pid>\n"), std::string::npos);
    // The raw XML is the last thing before the closing tag.
    EXPECT_NE(out.find("<proxy_info/>\n</app_init_data>\n"), std::string::npos);
}

TEST_F(ClientStandinTest, BothSegmentFormsCarryMessagesBothWays) {
    for (bool mmap : {false, true}) {
        SCOPED_TRACE(mmap ? "file-backed" : "System V");
        // The times are seconds into the run. The gaps let the peer answer one message before the
        // next is sent.
        write_script("0.3 control <suspend/><resume/>\n0.4 trickle_down job_trickle_down data\n0.6 quit\n");
        std::vector<std::string> options = {"--script", slot.file("script.txt"), "--time-limit", "10"};
        if (mmap) options.push_back("--mmap");
        RUN r = run(options, {TEST_PEER_PATH, "echo"});
        ASSERT_EQ(r.value("result", "exit_status"), "0") << "the peer ended on <quit/>";
        // A key of -1 in the init data stands for the file-backed form, so the two forms must
        // differ here.
        if (mmap) EXPECT_EQ(r.value("setup", "shm_key"), "-1");
        else EXPECT_NE(r.value("setup", "shm_key"), "-1");
        EXPECT_TRUE(r.has_message("status", "<ready/>"));
        EXPECT_TRUE(r.has_message("status", "heartbeat: <heartbeat/>"));
        // The peer sends back what it receives as a status message, with the channel name in
        // front. Seeing it here proves both directions at once.
        EXPECT_TRUE(r.has_message("status", "control: <suspend/><resume/>"));
        EXPECT_TRUE(r.has_message("status", "trickle_down: <have_trickle_down/>"));
        EXPECT_TRUE(r.has_message("status", "control: <quit/>"));
        EXPECT_TRUE(r.has_message("graphics_info", "<web_graphics_url>http://localhost:8080/</web_graphics_url>"));
        EXPECT_EQ(r.value("trickle_up", "trickle_up.xml"), "<variety>test</variety>\nbody\n");
        EXPECT_EQ(r.find("upload", "kavro_ufr_result.zip").size(), 1u);
        // "quit" travels on the control channel as well, so the second entry is the quit and the
        // first the suspend and resume.
        auto quit = r.find("sent", "control");
        ASSERT_EQ(quit.size(), 2u);
        EXPECT_GE(quit[1].time, 0.6) << "played on time";
        if (!mmap) {
            int key = std::atoi(r.value("setup", "shm_key").c_str());
            // Without IPC_CREAT shmget only looks the key up, so a negative result means that no
            // such segment is left.
            EXPECT_LT(shmget(key, 0, 0), 0) << "the segment is removed at the end";
        }
    }
}

TEST_F(ClientStandinTest, HeartbeatsCanBeOffOrCarryANetworkSuspension) {
    write_script("0.5 quit\n");
    RUN off = run({"--heartbeat", "off", "--script", slot.file("script.txt")}, {TEST_PEER_PATH, "echo"});
    EXPECT_TRUE(off.has_message("status", "control: <quit/>"));
    // has_message compares whole texts, so each status message is searched for the word instead.
    for (const REPORT_ENTRY& e : off.find("message", "status")) EXPECT_EQ(e.text.find("heartbeat"), std::string::npos);

    RUN suspended = run({"--heartbeat", "suspend_network", "--script", slot.file("script.txt")},
                        {TEST_PEER_PATH, "echo"});
    EXPECT_TRUE(suspended.has_message("status", "heartbeat: <heartbeat/><suspend_network/>"));
}

TEST_F(ClientStandinTest, ADyingClientTakesItsProcessIdWithIt) {
    // The report is still completed after "die": the process behind client_pid goes away, and the
    // run lasts until the program has noticed and exits.
    write_script("0.3 die\n");
    RUN r = run({"--client-pid", "--script", slot.file("script.txt"), "--time-limit", "5"},
                {TEST_PEER_PATH, "watch_pid"});
    EXPECT_EQ(r.value("result", "exit_status"), "42") << "the program saw the client_pid vanish";
    ASSERT_EQ(r.find("action", "die").size(), 1u);
}

TEST_F(ClientStandinTest, TheTimeLimitStopsTheProgramWithSigtermThenSigkill) {
    RUN polite = run({"--time-limit", "0.3"}, {"sleep", "30"});
    EXPECT_EQ(polite.value("result", "end"), "time_limit");
    EXPECT_EQ(polite.value("result", "signal"), std::to_string(SIGTERM));
    // -1 means there is no exit status, because the program was ended by a signal.
    EXPECT_EQ(polite.value("result", "exit_status"), "-1");

    // The shell ignores SIGTERM, and its sleep children inherit that. Only SIGKILL, after the 0.2
    // seconds of grace, can end the loop.
    RUN stubborn = run({"--time-limit", "0.2", "--grace", "0.2"}, sh("trap '' TERM; while :; do sleep 0.05; done"));
    EXPECT_EQ(stubborn.value("result", "signal"), std::to_string(SIGKILL));
}

TEST_F(ClientStandinTest, TheScriptCanSignalTheProgramOrEndTheRun) {
    write_script("0.2 signal SIGSEGV\n");
    RUN crashed = run({"--script", slot.file("script.txt")}, {"sleep", "30"});
    EXPECT_EQ(crashed.value("result", "signal"), std::to_string(SIGSEGV));
    // A signal played from the script is treated like a crash of the program itself, so the end is
    // "program_exit". Only "stop" counts as the script ending the run.
    EXPECT_EQ(crashed.value("result", "end"), "program_exit");

    write_script("0.2 stop\n");
    RUN stopped = run({"--script", slot.file("script.txt")}, {"sleep", "30"});
    EXPECT_EQ(stopped.value("result", "end"), "script_stop");
}

// The report grows while the run goes on: the program's start is in it long
// before the end, which a signal then brings.
TEST_F(ClientStandinTest, TheReportGrowsAsTheRunGoesAndASignalEndsTheRunWithIt) {
    std::string while_running;
    RUN r = run({"--time-limit", "30"}, {"sleep", "30"}, [&](pid_t pid) {
        const double give_up = monotonic() + 20;
        while (while_running.find("\tprogram_pid\t") == std::string::npos && monotonic() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            while_running = TEMP_SLOT::read("report.txt");
        }
        kill(pid, SIGTERM);
    });
    EXPECT_EQ(while_running.rfind("# kavro-client report\nsetup\t", 0), 0u) << while_running;
    EXPECT_NE(while_running.find("\tprogram_pid\t"), std::string::npos) << while_running;
    EXPECT_EQ(while_running.find("result\t"), std::string::npos) << "the run was not over yet";
    EXPECT_EQ(r.exit_code, 0);
    // Ended by the signal, not by the 30 s time limit.
    EXPECT_EQ(r.value("result", "end"), "client_signal");
}

TEST_F(ClientStandinTest, StandaloneAndMissingSegmentSetUps) {
    RUN no_data = run({"--no-init-data"}, sh("test ! -e init_data.xml"));
    EXPECT_EQ(no_data.value("result", "exit_status"), "0");

    // The init data names the file-backed segment while the file is absent; the program checks
    // both halves itself, and its status 0 means they hold.
    RUN no_file = run({"--mmap", "--no-segment"}, sh("grep -q '<shm_key>-1</shm_key>' init_data.xml && test ! -e kavro_mmap_file"));
    EXPECT_EQ(no_file.value("result", "exit_status"), "0");
}

TEST_F(ClientStandinTest, SetUpFailuresAreReported) {
    RUN missing = run({}, {"/nonexistent/program"});
    // Exit code 1 means the set-up failed and the report says why, while a wrong option gives 2.
    EXPECT_EQ(missing.exit_code, 1);
    ASSERT_EQ(missing.find("error", "setup").size(), 1u);
    EXPECT_NE(missing.value("error", "setup").find("/nonexistent/program"), std::string::npos);

    // An unknown action; the message has to name the line of the script where it stands.
    write_script("1 dance\n");
    RUN bad_script = run({"--script", slot.file("script.txt")}, {"true"});
    EXPECT_EQ(bad_script.exit_code, 1);
    EXPECT_NE(bad_script.value("error", "setup").find("line 1"), std::string::npos);

    RUN usage = run({"--heartbeat", "sometimes"}, {"true"});
    EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
