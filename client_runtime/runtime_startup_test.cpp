// Start-up before the timer: init data, standalone fallback, both segment
// forms and the slot lock.
#include "client_runtime/runtime_startup.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "client_runtime/app_init_data.h"
#include "client_runtime/app_operations.h"
#include "client_runtime/client_status.h"
#include "client_runtime/runtime_setup.h"
#include "client_runtime/runtime_state.h"
#include "client_runtime/shm_segment.h"
#include "client_runtime/slot_lock.h"
#include "client_runtime/testing/startup_test_fixture.h"
#include "client_runtime/timer_tick.h"
#include "support/testing/stderr_capture.h"

namespace {


using RuntimeStartup = StartupTest;

std::string init_data(const std::string& fields) { return "<app_init_data>\n" + fields + "</app_init_data>\n"; }

TEST_F(RuntimeStartup, MissingInitDataRunsStandalone) {
    runtime_state().options = self_managed_preset();
    capture_stderr();
    EXPECT_EQ(setup_runtime(), 0);
    const std::string log = captured_stderr();
    EXPECT_NE(log.find("): Can't open init data file - running in standalone mode\n"), std::string::npos) << log;
    EXPECT_TRUE(kavro_is_standalone());
    EXPECT_EQ(kavro_app_init_data.checkpoint_period, 300.0);
    EXPECT_EQ(runtime_state().checkpoint_countdown, 300);
    EXPECT_EQ(runtime_state().options.watch_client, 0);
    EXPECT_EQ(runtime_state().channels, nullptr);
    EXPECT_EQ(runtime_state().heartbeat_deadline, 300);
    EXPECT_TRUE(slot_lock().locked);
    EXPECT_TRUE(TEMP_SLOT::exists("kavro_lockfile"));
}

// A slot the client prepared but that does not lead to it: the run ends before
// anything else happens, with a temporary exit, instead of going on unmanaged.
TEST_F(RuntimeStartup, AClientThatCannotBeReachedEndsTheStartWithATemporaryExit) {
    const char* const UNREADABLE = "Can't read the init data file";
    const char* const NO_SEGMENT = "Can't attach the client's shared memory";
    const struct {
        const char* name;
        void (*arrange)();
        const char* line;    // what the log says about the cause
        const char* reason;  // line 2 of the marker
    } cases[] = {
        {"init data without its start tag", [] { TEMP_SLOT::write("init_data.xml", "<something_else/>\n"); },
         "Can't parse init data file \\(-112\\)", UNREADABLE},
        {"init data cut short", [] { TEMP_SLOT::write("init_data.xml", "<app_init_data>\n<slot>3</slot>\n"); },
         "Can't parse init data file \\(-112\\)", UNREADABLE},
        {"a folder in place of the init data", [] { mkdir("init_data.xml", 0755); },
         "Can't parse init data file", UNREADABLE},
        {"no mapped file", [] { TEMP_SLOT::write("init_data.xml", init_data("<shm_key>-1</shm_key>\n")); },
         "Can't set up shared mem: -1.", NO_SEGMENT},
        {"a short mapped file",
         [] {
             TEMP_SLOT::write("init_data.xml", init_data("<shm_key>-1</shm_key>\n"));
             TEMP_SLOT::write("kavro_mmap_file", std::string(100, 'x'));
         },
         "Can't set up shared mem: -1.", NO_SEGMENT},
        {"a segment key that names none",
         [] { TEMP_SLOT::write("init_data.xml", init_data("<shm_key>1234567</shm_key>\n")); },
         "Can't set up shared mem: -1.", NO_SEGMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        unlink("kavro_temporary_exit");
        unlink("kavro_mmap_file");
        unlink("init_data.xml");
        rmdir("init_data.xml");
        c.arrange();
        runtime_state().options = self_managed_preset();
        EXPECT_EXIT(setup_runtime(), testing::ExitedWithCode(0),
                    std::string(c.line) + ".*\n.*" + c.reason + " - the job will be started again in 600 s\n");
        EXPECT_EQ(TEMP_SLOT::read("kavro_temporary_exit"), std::string("600\n") + c.reason + "\n");
        EXPECT_FALSE(TEMP_SLOT::exists("kavro_lockfile")) << "the slot lock is given up";
    }
}

// Unreadable for a reason other than its absence: present, so not standalone.
TEST_F(RuntimeStartup, AnInitDataFileThatCannotBeOpenedIsNotAbsent) {
    if (geteuid() == 0) GTEST_SKIP() << "skipped as root: file permissions do not stop root, so no file is unreadable";
    TEMP_SLOT::write("init_data.xml", init_data("<slot>1</slot>\n"));
    chmod("init_data.xml", 0);
    runtime_state().options = self_managed_preset();
    EXPECT_EXIT(setup_runtime(), testing::ExitedWithCode(0),
                "Can't open init data file: Permission denied\n.*Can't read the init data file - ");
    EXPECT_EQ(TEMP_SLOT::read("kavro_temporary_exit"), "600\nCan't read the init data file\n");
}

// Without a marker the client would read a plain 0 as success: the start
// ends with a failure status instead of going on.
TEST_F(RuntimeStartup, AnUnreachableClientWithoutAMarkerStillEndsTheStart) {
    TEMP_SLOT::write("init_data.xml", "<something_else/>\n");
    ASSERT_EQ(mkdir("kavro_temporary_exit", 0755), 0);
    runtime_state().options = self_managed_preset();
    EXPECT_EXIT(setup_runtime(), testing::ExitedWithCode(148),
                "Can't write the temporary exit marker \\(-108\\) - exiting\n");
}

TEST_F(RuntimeStartup, StatusFlagsStartClearedExceptRereadAppInfo) {
    kavro_status.client_lost = 1;
    kavro_status.suspended = 1;
    kavro_status.quit_requested = 1;
    kavro_status.abort_requested = 1;
    kavro_status.reread_app_info = 1;
    capture_stderr();
    setup_runtime();
    captured_stderr();
    EXPECT_EQ(kavro_status.client_lost + kavro_status.suspended + kavro_status.quit_requested +
                  kavro_status.abort_requested,
              0);
    EXPECT_EQ(kavro_status.reread_app_info, 1);
}

TEST_F(RuntimeStartup, FileSegmentConnectsAndTakesTheInitData) {
    TEMP_SLOT::write("init_data.xml",
                     init_data("<shm_key>-1</shm_key>\n<wu_cpu_time>12.5</wu_cpu_time>\n"
                               "<checkpoint_period>60</checkpoint_period>\n<client_pid>4321</client_pid>\n"
                               "<fraction_done_start>0.5</fraction_done_start>\n"));
    void* client_view = nullptr;
    ASSERT_EQ(create_shmem_mmap("kavro_mmap_file", SHM_CHANNELS_SIZE, &client_view), 0);
    runtime_state().options = kavro_init_preset();
    EXPECT_EQ(setup_runtime(), 0);

    EXPECT_FALSE(kavro_is_standalone());
    ASSERT_NE(runtime_state().channels, nullptr);
    EXPECT_EQ(runtime_state().options.watch_client, 1);
    EXPECT_EQ(runtime_state().base_cpu_time, 12.5);
    EXPECT_EQ(runtime_state().last_checkpoint_cpu_time, 12.5);
    EXPECT_EQ(kavro_get_fraction_done(), -1);
    EXPECT_EQ(runtime_state().checkpoint_countdown, 60);
    EXPECT_EQ(runtime_state().client_pid, 4321);
    EXPECT_EQ(runtime_state().fraction_done_start, 0.5);
    double cpu = 0;
    kavro_get_cpu_time(&cpu);
    EXPECT_EQ(cpu, 12.5);

    // What the runtime sends arrives in the client's mapping.
    ASSERT_EQ(kavro_report_app_status(1, 1, 0.5), 0);
    char buffer[SHM_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(try_receive(static_cast<SHM_CHANNELS*>(client_view)->status, buffer));
    EXPECT_EQ(std::string(buffer).find("<current_cpu_time>1.000000e+00"), 0u);
    detach_shmem_mmap(client_view, SHM_CHANNELS_SIZE);
    detach_shmem_mmap(runtime_state().channels, SHM_CHANNELS_SIZE);
}

key_t fresh_key(int salt) { return static_cast<key_t>(0x4c000000 | ((getpid() & 0xffff) << 8) | salt); }

TEST_F(RuntimeStartup, SystemVSegmentConnectsWhenItHoldsAllChannels) {
    const struct {
        int size;
        bool connected;
    } cases[] = {{8192, true}, {16384, true}};
    int salt = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        reset();
        const key_t key = fresh_key(++salt);
        destroy_shmem(key);
        void* client_view = nullptr;
        ASSERT_EQ(create_shmem(key, c.size, 0, &client_view), 0);
        TEMP_SLOT::write("init_data.xml", init_data("<shm_key>" + std::to_string(key) + "</shm_key>\n"));
        capture_stderr();
        EXPECT_EQ(setup_runtime(), 0);
        captured_stderr();
        EXPECT_EQ(!kavro_is_standalone(), c.connected);
        if (c.connected) {
            ASSERT_TRUE(try_send(static_cast<SHM_CHANNELS*>(client_view)->control, "<suspend/>"));
            EXPECT_TRUE(has_message(runtime_state().channels->control));
            detach_shmem(runtime_state().channels);
            runtime_state().channels = nullptr;
        }
        detach_shmem(client_view);
        destroy_shmem(key);
    }
}

TEST_F(RuntimeStartup, EarlierStandaloneStartSkipsTheSegment) {
    TEMP_SLOT::write("init_data.xml", init_data("<shm_key>-1</shm_key>\n"));
    TEMP_SLOT::write("kavro_mmap_file", std::string(SHM_CHANNELS_SIZE, '\0'));
    runtime_state().standalone = true;
    capture_stderr();
    EXPECT_EQ(setup_runtime(), 0);
    const std::string log = captured_stderr();
    EXPECT_NE(log.find("): Standalone mode, so not using shared memory.\n"), std::string::npos) << log;
    EXPECT_EQ(runtime_state().channels, nullptr);
}

TEST_F(RuntimeStartup, RereadingInitDataReplacesTheRecord) {
    TEMP_SLOT::write("init_data.xml", init_data("<client_pid>77</client_pid>\n<checkpoint_period>0</checkpoint_period>\n"));
    EXPECT_EQ(kavro_parse_init_data_file(), 0);
    EXPECT_EQ(runtime_state().client_pid, 77);
    EXPECT_EQ(kavro_app_init_data.checkpoint_period, 0.0);
    EXPECT_EQ(kavro_app_init_data.fraction_done_end, 1.0);

    TEMP_SLOT::write("init_data.xml", init_data("<client_pid>78</client_pid>\n<checkpoint_period>60</checkpoint_period>\n"));
    EXPECT_EQ(kavro_parse_init_data_file(), 0);
    EXPECT_EQ(runtime_state().client_pid, 78);
    EXPECT_EQ(kavro_app_init_data.checkpoint_period, 60.0);
}

// A re-read that fails (the client rewriting the file in place, a file gone
// or cut short) keeps the record read before, for the driver and the timer.
TEST_F(RuntimeStartup, AFailedRereadKeepsTheRecordReadBefore) {
    TEMP_SLOT::write("init_data.xml", init_data("<client_pid>77</client_pid>\n<checkpoint_period>60</checkpoint_period>\n"));
    ASSERT_EQ(kavro_parse_init_data_file(), 0);
    struct Case {
        const char* what;
        const char* text;  // nullptr: no file
        int status;
        const char* line;
    } cases[] = {
        {"missing", nullptr, -108, "Can't open init data file - running in standalone mode\n"},
        {"empty (being rewritten)", "", -112, "Can't parse init data file - running in standalone mode\n"},
        {"cut short", "<app_init_data>\n<client_pid>5</client_pid>\n<checkpoint_period>1", -112,
         "Can't parse init data file - running in standalone mode\n"},
    };
    for (const Case& c : cases) {
        unlink("init_data.xml");
        if (c.text) TEMP_SLOT::write("init_data.xml", c.text);
        capture_stderr();
        EXPECT_EQ(kavro_parse_init_data_file(), c.status) << c.what;
        const std::string log = captured_stderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.what << log;
        EXPECT_EQ(runtime_state().client_pid, 77) << c.what;
        EXPECT_EQ(kavro_app_init_data.checkpoint_period, 60.0) << c.what;
        APP_INIT_DATA copy;
        kavro_get_init_data(copy);
        EXPECT_EQ(copy.checkpoint_period, 60.0) << c.what;
    }
    EXPECT_FALSE(kavro_is_standalone()) << "only start-up turns standalone on";
}

// Another process holds the slot: one retry after 35 s, then a temporary
// exit that asks the client to try again in 600 s.
TEST_F(RuntimeStartup, BusySlotLockWaitsOnceThenExitsTemporarily) {
    LOCK_HOLDER holder("kavro_lockfile");
    runtime_state().options = self_managed_preset();
    fake.clock.on_sleep([](double seconds) { fprintf(stderr, "slept %g\n", seconds); });
    EXPECT_EXIT(setup_runtime(), testing::ExitedWithCode(0),
                "Can't acquire lockfile \\(-154\\) - waiting 35s\nslept 35\n.*Can't acquire lockfile \\(-154\\) - "
                "exiting\n");
    EXPECT_EQ(TEMP_SLOT::read("kavro_temporary_exit"), "600\nWaiting to acquire lock\n");
}

TEST_F(RuntimeStartup, BusySlotLockWithoutAMarkerGoesOnUnlocked) {
    LOCK_HOLDER holder("kavro_lockfile");
    runtime_state().options = self_managed_preset();
    ASSERT_EQ(mkdir("kavro_temporary_exit", 0755), 0);
    capture_stderr();
    EXPECT_EQ(setup_runtime(), 0);
    captured_stderr();
    EXPECT_FALSE(slot_lock().locked);
    EXPECT_DOUBLE_EQ(fake.clock.total_slept(), 35.0);
}

// Fork mode: the supervisor forks before it takes the slot lock, so a busy
// lock ends it through a temporary exit while its worker already runs. The
// worker must not be left computing alone in a slot the client believes
// empty. This process adopts the orphaned worker to learn how it ended.
TEST_F(RuntimeStartup, SupervisorLeavingAtABusyLockTakesItsWorkerAlong) {
    LOCK_HOLDER holder("kavro_lockfile");
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    runtime_state().options = kavro_init_forked_preset();
    EXPECT_EXIT(
        {
            if (start_fork_mode() == 0) {
                // The worker: runs until killed, or until the test lets it go.
                // It keeps no other descriptor, so a worker left alive cannot
                // hold the death test's pipes open.
                for (int fd = 0; fd < 1024; ++fd) {
                    if (fd != release[0]) close(fd);
                }
                char byte;
                (void)!read(release[0], &byte, 1);
                _exit(0);
            }
            _exit(99);  // the supervisor never gets here
        },
        testing::ExitedWithCode(0), "Can't acquire lockfile \\(-154\\) - exiting");
    EXPECT_EQ(TEMP_SLOT::read("kavro_temporary_exit"), "600\nWaiting to acquire lock\n");

    // A worker still alive now ends on its own, with 0.
    close(release[1]);
    int status = 0;
    const pid_t worker = waitpid(-1, &status, 0);
    close(release[0]);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_GT(worker, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the worker outlived its supervisor";
}

// The whole start-up, in a child of its own (it leaves a thread and an armed
// timer behind): the worker tick takes SIGALRM with restarted system calls
// and no extra mask, and the interval timer fires every 0.1 s.
TEST_F(RuntimeStartup, StartUpArmsTheWorkerTickEveryTenthOfASecond) {
    EXPECT_EXIT(
        {
            const int retval = kavro_init_options(self_managed_preset());
            struct sigaction action;
            sigaction(SIGALRM, nullptr, &action);
            struct itimerval timer;
            getitimer(ITIMER_REAL, &timer);
            fprintf(stderr, "init %d handler %d restart %d empty mask %d interval %ld.%06ld first %d\n", retval,
                    action.sa_handler == worker_tick, (action.sa_flags & SA_RESTART) != 0,
                    sigisemptyset(&action.sa_mask), static_cast<long>(timer.it_interval.tv_sec),
                    static_cast<long>(timer.it_interval.tv_usec),
                    timer.it_value.tv_sec == 0 && timer.it_value.tv_usec > 0 && timer.it_value.tv_usec <= 100000);
            _exit(0);
        },
        testing::ExitedWithCode(0), "init 0 handler 1 restart 1 empty mask 1 interval 0.100000 first 1\n");
}

}  // namespace
