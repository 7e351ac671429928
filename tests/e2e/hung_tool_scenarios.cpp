// A VirtualBox that stops answering: the stand-in's commands hang once the
// machine runs, guestpilot's deadlines (shortened for the scenario through
// GUESTPILOT_VBOXMANAGE_DEADLINES) kill them, and the job is rescheduled,
// quit or abandoned without a VBoxManage left behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/client_harness.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/e2e/process_watch.h"

namespace {

using e2e::JOB_SLOT;

const char* const LONG_JOB =
    "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>120</job_duration>\n";
const char* const STARTED = "Successfully started VM.";

// Processes that run with this scenario's VirtualBox home: the stand-in's
// VBoxManage runs and its guest processes.
std::vector<pid_t> processes_of_home(const std::string& home) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    const std::string key = std::string("VBOX_USER_HOME=") + home;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string env = text.str();
        for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
            if (env.compare(at, key.size() + 1, key + '\0') == 0 ||
                (env.compare(at, key.size(), key) == 0 && at + key.size() == env.size())) {
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string line;
                std::getline(stat, line);
                if (line.find(") Z ") == std::string::npos) found.push_back(pid);
                break;
            }
            if (env.find('\0', at) == std::string::npos) break;
        }
    }
    closedir(proc);
    return found;
}

class HungTool : public ::testing::Test {
protected:
    HungTool() {
        // Queries give up after 1 s, changes after 4 s, snapshots after 8 s.
        setenv("GUESTPILOT_VBOXMANAGE_DEADLINES", "1,4,8", 1);
        slot.write_disk_image();
        slot.write_job(LONG_JOB);
    }
    ~HungTool() override { unsetenv("GUESTPILOT_VBOXMANAGE_DEADLINES"); }

    // From now on every state query hangs for `seconds`.
    void hang_state_queries(double seconds) {
        slot.write_vbox_script("hang always showvminfo *\nhang-seconds " + std::to_string(seconds) + "\n");
    }

    JOB_SLOT slot;
};

TEST_F(HungTool, ThreeUnansweredStateQueriesRescheduleTheJobAndLeaveNoToolBehind) {
    pid_t program = slot.start_guestpilot({});
    ASSERT_TRUE(e2e::eventually([&] { return slot.log().find(STARTED) != std::string::npos; }, 60)) << slot.log();
    hang_state_queries(120);
    e2e::RUN_RESULT result = e2e::wait_for(program, 90);
    std::string log = slot.log();
    ASSERT_FALSE(result.timed_out) << log;
    EXPECT_EQ(0, result.exit_status) << log;
    EXPECT_EQ("86400\nVirtualBox stopped answering, restarting later.\n", slot.read("kavro_temporary_exit")) << log;
    EXPECT_FALSE(slot.exists("kavro_lockfile"));
    EXPECT_GE(e2e::occurrences(log, " vbm_popen: VBoxManage did not finish within 1 seconds; it was killed\n"), 3u);
    EXPECT_NE(std::string::npos, log.find(" ERROR: VirtualBox did not answer 3 state queries in a row")) << log;
    // The power-off still got through; the guest then ends, and no hung tool is left.
    EXPECT_EQ(1u, slot.count_calls({"\"controlvm\"", "\"poweroff\""}));
    EXPECT_TRUE(e2e::eventually([&] { return processes_of_home(slot.home).empty(); }, 20));
}

TEST_F(HungTool, AQuitWhileAStateQueryHangsIsCarriedOut) {
    e2e::CLIENT_RUN run;
    run.script = "8 quit\n";
    run.time_limit = 60;
    e2e::CLIENT_IN_BACKGROUND client(slot, run);
    ASSERT_TRUE(e2e::eventually([&] { return slot.log().find(STARTED) != std::string::npos; }, 60)) << slot.log();
    hang_state_queries(120);
    e2e::CLIENT_RESULT result = client.join();
    std::string log = slot.log();
    EXPECT_EQ(0, result.exit_status()) << result.render() << log;
    // The quit's own temporary exit, without a reason (unless the hangs came first).
    std::string marker = result.marker("kavro_temporary_exit");
    EXPECT_TRUE(marker == "86400\n" || marker == "86400\nVirtualBox stopped answering, restarting later.\n")
        << marker;
    EXPECT_EQ(1u, slot.count_calls({"\"controlvm\"", "\"poweroff\""}));
    EXPECT_TRUE(e2e::eventually([&] { return processes_of_home(slot.home).empty(); }, 20));
}

// The hung state query of a running pass: its process id, 0 when none.
pid_t hung_query(const std::string& home) {
    for (pid_t pid : processes_of_home(home)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (args.find("showvminfo") != std::string::npos) return pid;
    }
    return 0;
}

TEST_F(HungTool, AHungToolDoesNotOutliveAKilledProgramByMoreThanItsDeadline) {
    pid_t program = slot.start_guestpilot({});
    ASSERT_TRUE(e2e::eventually([&] { return slot.log().find(STARTED) != std::string::npos; }, 60)) << slot.log();
    // Hangs far longer than the test waits: only the tool's own alarm ends it.
    hang_state_queries(600);
    ASSERT_TRUE(e2e::eventually([&] { return slot.log().find("did not finish within 1 seconds") != std::string::npos; },
                                30));
    pid_t tool = 0;
    ASSERT_TRUE(e2e::eventually([&] { return (tool = hung_query(slot.home)) != 0; }, 30));
    kill(program, SIGKILL);
    e2e::wait_for(program, 10);
    // Gone within the query deadline (1 s) and the alarm's grace (5 s), long
    // before its own hang would end.
    EXPECT_TRUE(e2e::eventually([&] { return kill(tool, 0) != 0 && hung_query(slot.home) == 0; }, 30));
    slot.write_vbox_script("");
    slot.vboxmanage({"-q", "controlvm", "kavro_standalone", "poweroff"});
}

}  // namespace
