// SIGINT and SIGTERM from the outside: the program leaves as on a quit
// request, with no lock file and no temporary file in the slot, the machine
// powered off but registered, and the next start carries on to the end.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace {

using e2e::JOB_SLOT;

// Names in the slot that look like a file left half-written.
std::vector<std::string> temporary_files(const std::string& dir) {
    std::vector<std::string> found;
    DIR* d = opendir(dir.c_str());
    if (!d) return found;
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name.find(".tmp") != std::string::npos || name.find("~") != std::string::npos ||
            name.find(".new") != std::string::npos || name.find(".part") != std::string::npos) {
            found.push_back(name);
        }
    }
    closedir(d);
    return found;
}

TEST(StopSignal, InterruptAndTerminateLeaveAsAQuitAndTheNextStartCarriesOn) {
    JOB_SLOT slot;
    slot.write_disk_image();
    slot.write_job("<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>6</job_duration>\n");
    const int signals[] = {SIGINT, SIGTERM};
    double elapsed_before = 0;
    for (int sig : signals) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        slot.remove("kavro_temporary_exit");
        // The signal comes while the job runs: the machine is up, the state
        // file written, and the supervising loop's first pass (which applies
        // the preferences and says so) has run.
        const char* const loop_running = " Checkpoint Interval is now ";
        size_t passes_before = e2e::occurrences(slot.log(), loop_running);
        pid_t program = slot.start_guestpilot({});
        ASSERT_TRUE(e2e::eventually([&] { return e2e::occurrences(slot.log(), loop_running) > passes_before; }, 60))
            << slot.log();
        kill(program, sig);
        e2e::RUN_RESULT result = e2e::wait_for(program, 60);
        std::string log = slot.log();
        ASSERT_FALSE(result.timed_out) << log;
        EXPECT_EQ(0, result.exit_status) << log;
        EXPECT_EQ("86400\n", slot.read("kavro_temporary_exit"));
        EXPECT_FALSE(slot.exists("kavro_lockfile"));
        EXPECT_TRUE(temporary_files(slot.slot).empty()) << temporary_files(slot.slot).front();
        EXPECT_NE(std::string::npos, log.find(std::string(" Received signal ") + std::to_string(sig))) << log;
        // Powered off, still registered, the state file holding the time run so far.
        std::string info = slot.vboxmanage({"-q", "showvminfo", "kavro_standalone", "--machinereadable"});
        EXPECT_NE(std::string::npos, info.find("VMState=\"poweroff\"")) << info;
        double elapsed = atof(slot.read("vbox_checkpoint.txt").c_str());
        EXPECT_GE(elapsed, elapsed_before);
        elapsed_before = elapsed;
    }
    slot.remove("kavro_temporary_exit");
    e2e::RUN_RESULT last = slot.run_guestpilot({}, 60);
    EXPECT_EQ(0, last.exit_status) << slot.log();
    EXPECT_TRUE(slot.exists("kavro_finish_called"));
    EXPECT_EQ(1u, slot.count_calls({"\"createvm\""})) << "the machine was taken over, not made anew";
}

// A SIGTERM while the machine is being made: the making ends, nothing is
// started, and the job leaves as on a quit; the next start takes the machine
// over and runs the job to its end.
TEST(StopSignal, ATerminateDuringCreationStartsNothing) {
    JOB_SLOT slot;
    slot.write_disk_image();
    slot.write_job("<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>4</job_duration>\n");
    // A busy service: the first settings change after createvm takes 4 s.
    slot.write_vbox_script("slow 4 1 modifyvm *\n");
    pid_t program = slot.start_guestpilot({});
    ASSERT_TRUE(e2e::eventually([&] { return slot.count_calls({"\"createvm\""}) == 1; }, 60)) << slot.log();
    kill(program, SIGTERM);
    e2e::RUN_RESULT result = e2e::wait_for(program, 60);
    std::string log = slot.log();
    ASSERT_FALSE(result.timed_out) << log;
    EXPECT_EQ(0, result.exit_status) << log;
    EXPECT_EQ("86400\n", slot.read("kavro_temporary_exit"));
    EXPECT_FALSE(slot.exists("kavro_lockfile"));
    EXPECT_NE(std::string::npos, log.find(" Received signal 15 (SIGTERM): leaving as on a quit request.")) << log;
    EXPECT_EQ(0u, slot.count_calls({"\"startvm\""})) << log;
    EXPECT_EQ(0u, slot.count_calls({"\"controlvm\"", "\"poweroff\""})) << "nothing to power off";

    slot.remove("kavro_temporary_exit");
    slot.write_vbox_script("");
    e2e::RUN_RESULT last = slot.run_guestpilot({}, 60);
    EXPECT_EQ(0, last.exit_status) << slot.log();
    EXPECT_TRUE(slot.exists("kavro_finish_called"));
    EXPECT_EQ(1u, slot.count_calls({"\"createvm\""})) << "the machine was taken over, not made anew";
}

}  // namespace
