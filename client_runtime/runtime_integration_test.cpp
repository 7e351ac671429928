// The runtime in a real process: the test program runs in a temporary slot
// while this test plays the client (init data, the segment, control
// messages) and checks exit statuses, marker files and the runtime's log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client_runtime/shm_channels.h"
#include "client_runtime/shm_segment.h"
#include "support/clock.h"
#include "support/testing/temp_slot.h"

namespace {

// A process of the test program, started in the current directory (the slot).
class APP_PROCESS {
public:
    // clock_speed > 1 runs the app's clock that many times as fast as the
    // real one, so its long waits pass quickly.
    explicit APP_PROCESS(std::vector<std::string> args, double clock_speed = 1) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);  // its own group, so a failed test can end a forked child too
            std::vector<char*> argv;
            static std::string program = RUNTIME_TEST_APP;
            argv.push_back(&program[0]);
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            // The worker tick ends the process from its signal handler by design.
            setenv("TSAN_OPTIONS", "report_signal_unsafe=0", 1);
            if (clock_speed > 1) setenv("RUNTIME_TEST_APP_CLOCK_SPEED", std::to_string(clock_speed).c_str(), 1);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    ~APP_PROCESS() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        if (!ended_) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    APP_PROCESS(const APP_PROCESS&) = delete;
    APP_PROCESS& operator=(const APP_PROCESS&) = delete;

    pid_t pid() const { return pid_; }

    // The wait status once the process ended within `seconds`; -1 when it
    // did not (the destructor then kills it).
    int wait(double seconds) {
        const double deadline = now_seconds() + seconds;
        while (now_seconds() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return status;
            }
            kavro_sleep(0.01);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

int exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

std::string init_data(const std::string& fields) { return "<app_init_data>\n" + fields + "</app_init_data>\n"; }

// Waits until the channel holds a message and takes it; "" on time-out.
std::string receive_within(SHM_CHANNEL& slot, double seconds) {
    const double deadline = now_seconds() + seconds;
    char buffer[SHM_CHANNEL_TEXT_SIZE];
    while (now_seconds() < deadline) {
        if (try_receive(slot, buffer)) return buffer;
        kavro_sleep(0.01);
    }
    return "";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A slot whose client offers a file-backed segment.
class FileSegmentSlot {
public:
    FileSegmentSlot(const std::string& more_init_data = "") {
        TEMP_SLOT::write("init_data.xml", init_data("<shm_key>-1</shm_key>\n" + more_init_data));
        void* address = nullptr;
        EXPECT_EQ(create_shmem_mmap("kavro_mmap_file", SHM_CHANNELS_SIZE, &address), 0);
        channels = static_cast<SHM_CHANNELS*>(address);
        if (channels) reset_channels(*channels);
    }
    ~FileSegmentSlot() {
        if (channels) detach_shmem_mmap(channels, SHM_CHANNELS_SIZE);
    }
    TEMP_SLOT slot;
    SHM_CHANNELS* channels = nullptr;
};

TEST(RuntimeProcess, ConnectedThroughAFileSegmentAndQuit) {
    FileSegmentSlot client;
    ASSERT_NE(client.channels, nullptr);
    APP_PROCESS app({"run"});
    EXPECT_TRUE(contains(receive_within(client.channels->status, 5), "<current_cpu_time>"));
    EXPECT_TRUE(TEMP_SLOT::exists("kavro_lockfile"));
    ASSERT_TRUE(try_send(client.channels->control, "<quit/>"));
    const int status = app.wait(5);
    EXPECT_EQ(exit_code(status), 0);
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_lockfile"));
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_finish_called"));
    EXPECT_TRUE(contains(TEMP_SLOT::read("stderr.txt"), "started (run, standalone 0)"));
}

TEST(RuntimeProcess, ConnectedThroughASystemVSegmentAndAborted) {
    TEMP_SLOT slot;
    const key_t key = static_cast<key_t>(0x4d000000 | ((getpid() & 0xffff) << 8));
    destroy_shmem(key);
    void* address = nullptr;
    ASSERT_EQ(create_shmem(key, SHM_CHANNELS_SIZE, 0, &address), 0);
    auto* channels = static_cast<SHM_CHANNELS*>(address);
    reset_channels(*channels);
    TEMP_SLOT::write("init_data.xml", init_data("<shm_key>" + std::to_string(key) + "</shm_key>\n"));

    APP_PROCESS app({"run"});
    EXPECT_TRUE(contains(receive_within(channels->status, 5), "<current_cpu_time>"));
    ASSERT_TRUE(try_send(channels->control, "<abort/>"));
    EXPECT_EQ(exit_code(app.wait(5)), 194);
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_lockfile"));
    detach_shmem(address);
    destroy_shmem(key);
}

TEST(RuntimeProcess, StandaloneStartAndFinish) {
    TEMP_SLOT slot;
    APP_PROCESS app({"finish", "0"});
    EXPECT_EQ(exit_code(app.wait(10)), 0);
    const std::string log = TEMP_SLOT::read("stderr.txt");
    EXPECT_TRUE(contains(log, "): Can't open init data file - running in standalone mode\n")) << log;
    EXPECT_TRUE(contains(log, "started (finish, standalone 1)")) << log;
    EXPECT_TRUE(contains(log, "): called kavro_finish(0)\n")) << log;
    EXPECT_TRUE(TEMP_SLOT::exists("kavro_finish_called"));
    EXPECT_EQ(TEMP_SLOT::read("kavro_finish_called"), "");
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_lockfile"));
}

TEST(RuntimeProcess, FinishWithAFailureStatus) {
    FileSegmentSlot client;
    APP_PROCESS app({"finish", "3"});
    EXPECT_EQ(exit_code(app.wait(10)), 3);
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_finish_called"));
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_lockfile"));
}

TEST(RuntimeProcess, TemporaryExitLeavesItsMarker) {
    FileSegmentSlot client;
    APP_PROCESS app({"temporary_exit"});
    EXPECT_EQ(exit_code(app.wait(10)), 0);
    EXPECT_EQ(TEMP_SLOT::read("kavro_temporary_exit"), "300\nTesting\nnotice\n");
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_lockfile"));
}

// An exit that bypasses the runtime (as a start-up check may do) is still
// clean while the timer thread runs: nothing it uses is destroyed under it.
TEST(RuntimeProcess, PlainExitWithTheTimerRunning) {
    FileSegmentSlot client;
    for (int i = 0; i < 5; ++i) {
        APP_PROCESS app({"exit", "197"});
        EXPECT_EQ(exit_code(app.wait(10)), 197);
    }
}

// The client's process vanishes: the first probe (at 10 s of the app's clock,
// which runs ten times as fast here) notices it and the enforcing runtime ends
// the job with 0.
TEST(RuntimeProcess, LostClientEndsTheJob) {
    pid_t client_pid = fork();
    if (client_pid == 0) _exit(0);
    int ignored;
    waitpid(client_pid, &ignored, 0);
    FileSegmentSlot client("<client_pid>" + std::to_string(client_pid) + "</client_pid>\n");
    APP_PROCESS app({"run"}, 10);
    EXPECT_EQ(exit_code(app.wait(20)), 0);
    const std::string log = TEMP_SLOT::read("stderr.txt");
    EXPECT_TRUE(contains(log, "): KAVRO client no longer exists - exiting\n")) << log;
    EXPECT_TRUE(contains(log, "): timer handler: client dead, exiting\n")) << log;
}

TEST(RuntimeProcess, FatalSignalWritesATraceAndExits193) {
    TEMP_SLOT slot;
    APP_PROCESS app({"segv"});
    const int status = app.wait(10);
    EXPECT_EQ(exit_code(status), 193);
    const std::string log = TEMP_SLOT::read("stderr.txt");
    EXPECT_TRUE(contains(log, "SIGSEGV: segmentation violation\n")) << log;
    EXPECT_TRUE(contains(log, "Stack trace (")) << log;
    EXPECT_TRUE(contains(log, "\nExiting...\n")) << log;
}

// Fork mode: the parent relays the client's requests to the computing child
// and ends with the child's status.
TEST(RuntimeProcess, ForkedWorkerIsSupervisedByItsParent) {
    FileSegmentSlot client;
    APP_PROCESS app({"forked_run"});
    ASSERT_TRUE(contains(receive_within(client.channels->status, 5), "<current_cpu_time>"));
    ASSERT_TRUE(try_send(client.channels->control, "<quit/>"));
    EXPECT_EQ(exit_code(app.wait(5)), 0);
    EXPECT_FALSE(TEMP_SLOT::exists("kavro_lockfile"));

    APP_PROCESS finishing({"forked_finish", "5"});
    EXPECT_EQ(exit_code(finishing.wait(15)), 5);
    const std::string log = TEMP_SLOT::read("stderr.txt");
    EXPECT_TRUE(contains(log, "): called kavro_finish(5)\n")) << log;
}

// A second instance in a slot whose lock is held waits 35 s once (of its
// clock, which runs 35 times as fast here), then asks the client to try again
// later.
TEST(RuntimeProcess, SecondInstanceInALockedSlotExitsTemporarily) {
    // The test is the client: a live process, so the first instance stays.
    FileSegmentSlot client("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
    APP_PROCESS first({"run"});
    ASSERT_TRUE(contains(receive_within(client.channels->status, 5), "<current_cpu_time>"));
    APP_PROCESS second({"run"}, 35);
    EXPECT_EQ(exit_code(second.wait(60)), 0);
    EXPECT_EQ(TEMP_SLOT::read("kavro_temporary_exit"), "600\nWaiting to acquire lock\n");
    const std::string log = TEMP_SLOT::read("stderr.txt");
    EXPECT_TRUE(contains(log, "): Can't acquire lockfile (-154) - waiting 35s\n")) << log;
    EXPECT_TRUE(contains(log, "): Can't acquire lockfile (-154) - exiting\n")) << log;
    // The first instance still holds the slot.
    EXPECT_TRUE(TEMP_SLOT::exists("kavro_lockfile"));
    ASSERT_TRUE(try_send(client.channels->control, "<quit/>"));
    EXPECT_EQ(exit_code(first.wait(5)), 0);
}

}  // namespace
