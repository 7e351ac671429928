/*
 * Checks how a slot is made ready before a machine starts, using real files in a temporary slot
 * and a fake job that records the calls made on it. The first tests call the naming, CPU count and
 * shared folder helpers directly; the later ones run prepare_machine as a whole and compare the
 * recorded calls, so both the choice of ending and the order of steps are pinned. Relative paths
 * such as "shared" resolve inside the slot, so a TEMP_SLOT has to exist before any file is
 * written. Log text is read back by capturing stderr around the call under test.
 */
#include "driver/preparation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

#include "client_runtime/app_init_data.h"
#include "driver/testing/fake_job.h"
#include "support/md5.h"
#include "support/testing/temp_slot.h"
#include "driver/driver_job.h"
#include "support/testing/stderr_capture.h"

namespace {

TEST(Preparation, MachineAndImageNamesForAClientAndForStandalone) {
    APP_INIT_DATA aid;
    snprintf(aid.result_name, sizeof(aid.result_name), "%s", "wu_1234_0");
    aid.slot = 7;

    MACHINE_CONFIG vm;
    vm.enable_floppyio = true;
    vm.enable_cache_disk = true;
    vm.enable_isocontextualization = true;
    choose_machine_names(vm, aid, false, 2);
    EXPECT_EQ("kavro_" + md5_hex_string(std::string("wu_1234_0")).substr(0, 16), vm.vm_base_name);
    // 6 characters of "kavro_" plus 16 hex digits make 22.
    EXPECT_EQ(22u, vm.vm_base_name.size());
    EXPECT_EQ("wu_1234_0", vm.vm_description);
    EXPECT_EQ("vm_image_2.vdi", vm.disk_image_filename);
    EXPECT_EQ("vm_floppy_7.img", vm.floppy_image_filename);
    EXPECT_EQ("vm_cache.vdi", vm.cache_disk_filename);
    EXPECT_EQ("vm_isocontext.iso", vm.iso_image_filename);

    MACHINE_CONFIG same;
    // Index 0 means no numbered image, so the plain name stays. The floppy name stays empty
    // because its option is off in this configuration.
    choose_machine_names(same, aid, false, 0);
    EXPECT_EQ(vm.vm_base_name, same.vm_base_name) << "one result name, one machine name";
    EXPECT_EQ("vm_image.vdi", same.disk_image_filename);
    EXPECT_EQ("", same.floppy_image_filename);

    MACHINE_CONFIG alone;
    alone.enable_floppyio = true;
    // The index 2 is passed on purpose: the standalone branch ignores it, and the slot number too.
    choose_machine_names(alone, aid, true, 2);
    EXPECT_EQ("kavro_standalone", alone.vm_base_name);
    EXPECT_EQ("standalone", alone.vm_description);
    EXPECT_EQ("vm_image.vdi", alone.disk_image_filename) << "--vmimage needs a client";
    EXPECT_EQ("vm_floppy.img", alone.floppy_image_filename);
}

TEST(Preparation, CpuCountFromThreadsOrTheClientsCpus) {
    struct Case {
        double ncpus, threads;
        const char* expected;
    } cases[] = {
        {4, 0, "4"}, {1, 1.5, "2"}, {4, 1, "1"}, {1, 0, "1"}, {0, 0, "1"}, {2.5, 0, "3"}, {1, 8, "8"},
        // A thread count that is no count at all is treated as not given.
        {4, NAN, "4"}, {4, -3, "4"}, {4, INFINITY, "4"}, {NAN, NAN, "1"}, {1e300, 0, "2147483647"},
    };
    // Worked cases: {1, 1.5} passes the "above 1" test through the threads and rounds up to 2. {4,
    // 1} passes it through ncpus, but the given thread count still wins, so the result is 1. NAN
    // fails every comparison, so as a thread count it becomes 0 and ncpus decides. 1e300 is cut to
    // INT_MAX before the cast, which would otherwise be undefined.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, choose_cpu_count(c.ncpus, c.threads)) << c.ncpus << " " << c.threads;
    }
}

TEST(Preparation, SharedDirectoryIsMadeAndFilledOnce) {
    TEMP_SLOT slot;
    MACHINE_CONFIG vm;
    vm.enable_shared_directory = true;
    vm.copy_to_shared = {"input.dat", "missing.dat", "kept.dat"};
    // missing.dat is listed but never written, so its copy fails at opening the source; the loop
    // must still go on to kept.dat.
    TEMP_SLOT::write("input.dat", "input");
    TEMP_SLOT::write("kept.dat", "new");
    mkdir("shared", 0755);
    TEMP_SLOT::write("shared/kept.dat", "old");
    capture_stderr();
    prepare_shared_directory(vm, "shared");
    std::string log = captured_stderr();
    EXPECT_EQ("input", TEMP_SLOT::read("shared/input.dat"));
    EXPECT_EQ("old", TEMP_SLOT::read("shared/kept.dat"));
    EXPECT_NE(std::string::npos, log.find(" successfully copied 'input.dat' to the shared directory.\n"));
    EXPECT_NE(std::string::npos, log.find(" failed to copy 'missing.dat' to the shared directory.\n"));
    // An entry already present is skipped before either message is printed, so its name must not
    // appear in the log at all.
    EXPECT_EQ(std::string::npos, log.find("kept.dat"));
}

// On a restart "shared" holds whatever the guest left there. A link under a
// copy's name (dangling, so "not there" to stat) must not carry the copy out
// of the slot.
TEST(Preparation, ACopyNeverWritesThroughALinkTheGuestLeftInShared) {
    TEMP_SLOT slot;
    MACHINE_CONFIG vm;
    vm.enable_shared_directory = true;
    vm.copy_to_shared = {"input.dat", "script.sh"};
    TEMP_SLOT::write("input.dat", "input");
    TEMP_SLOT::write("script.sh", "#!/bin/sh\n");
    // The copy is created with mode 0600 and gets the source's mode by fchmod afterwards, so the
    // umask cannot take bits away from 0750.
    chmod("script.sh", 0750);
    mkdir("shared", 0755);
    mkdir("outside", 0755);
    // "outside" exists but "planted" does not, so a copy that followed the link would succeed in
    // creating the file and be noticed. The target is absolute because a relative one would be
    // resolved from within "shared".
    ASSERT_EQ(0, symlink((slot.path() + "/outside/planted").c_str(), "shared/input.dat"));
    capture_stderr();
    prepare_shared_directory(vm, "shared");
    std::string log = captured_stderr();
    EXPECT_FALSE(TEMP_SLOT::exists("outside/planted")) << log;
    struct stat st;
    // lstat looks at the link itself; stat would follow it and fail on the absent target.
    ASSERT_EQ(0, lstat("shared/input.dat", &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the guest's entry is left alone";
    EXPECT_EQ(std::string::npos, log.find("input.dat")) << log;
    ASSERT_EQ(0, stat("shared/script.sh", &st));
    EXPECT_EQ(0750u, st.st_mode & 07777) << "a copy keeps the file's permissions";

    // Called directly, the copy has no earlier path_entry_exists check to skip the entry, so this
    // exercises the exclusive open itself, which must refuse the link.
    EXPECT_EQ(-108, copy_into_shared("input.dat", "shared/input.dat"));
    EXPECT_FALSE(TEMP_SLOT::exists("outside/planted"));
}

TEST(Preparation, ASharedFileInThePlaceOfTheDirectoryIsReported) {
    TEMP_SLOT slot;
    MACHINE_CONFIG vm;
    vm.enable_shared_directory = true;
    TEMP_SLOT::write("shared", "not a directory");
    capture_stderr();
    prepare_shared_directory(vm, "shared");
    std::string log = captured_stderr();
    EXPECT_NE(std::string::npos, log.find(" 'shared' exists but is not a directory.\n"));
}

// The folder made and filled is the one the machine shares with its guest.
TEST(Preparation, TheSharedFolderIsWhereTheMachineSaysItIs) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("input.dat", "input");
    FAKE_JOB actions;
    // A name other than "shared" shows that the folder comes from shared_folder_path() and not
    // from a fixed string.
    actions.shared_folder = "to_guest";
    // One fake stands for both the machine and the client, so calls to either land in a single
    // list and their relative order can be compared.
    DRIVER_JOB job(actions, actions);
    job.config.enable_shared_directory = true;
    job.config.copy_to_shared = {"input.dat"};
    capture_stderr();
    prepare_machine(job);
    std::string log = captured_stderr();
    EXPECT_EQ("input", TEMP_SLOT::read("to_guest/input.dat")) << log;
    EXPECT_FALSE(TEMP_SLOT::exists("shared"));
}

TEST(Preparation, SavedStateSetsTheTimesAndProgressAndAnExpiredJobEndsWith197) {
    struct Case {
        const char* state_file;
        double job_duration;
        bool goes_on;
        double fraction_done;  // what the client is told first
    } cases[] = {
        {nullptr, 3600, true, 0},
        {"900.000000 100.000000 0 0\n", 3600, true, 0.25},  // a restart goes on from its progress
        {"3600.000000 100.000000 0 0\n", 3600, true, 1},  // equal is not beyond
        {"3600.500000 100.000000 0 0\n", 3600, false, 1},
        {"99999.000000 100.000000 0 0\n", 0, true, 0},  // no duration, no limit
    };
    // The first two numbers in the state file are elapsed time and CPU time. 900 / 3600 gives
    // 0.25, and 3600.5 / 3600 is capped at 1. A duration of 0 skips both the division and the
    // limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state_file ? c.state_file : "(none)");
        TEMP_SLOT slot;
        if (c.state_file) TEMP_SLOT::write("vbox_checkpoint.txt", c.state_file);
        FAKE_JOB actions;
        DRIVER_JOB job(actions, actions);
        job.config.job_duration = c.job_duration;
        DRIVER_STATE& state = job.state;
        EXPECT_EQ(c.goes_on, prepare_machine(job));
        if (c.goes_on) {
            EXPECT_EQ((std::vector<std::string>{"prepare"}), actions.calls);
        } else {
            // The fake's exit_now returns, so this also shows that prepare_machine stops there and
            // the machine is never prepared.
            EXPECT_EQ((std::vector<std::string>{"exit_now 197"}), actions.calls);
        }
        // The fraction is set while loading the state, ahead of the duration check, so it holds
        // for the expired case as well.
        EXPECT_DOUBLE_EQ(c.fraction_done, state.fraction_done);
        if (c.state_file) {
            EXPECT_EQ(100, state.starting_cpu_time);
            EXPECT_EQ(100, state.last_checkpoint_time);
        }
    }
}

// A start that finds the job's end recorded (the last run was killed during
// its clean-up) completes the clean-up and ends as the job ended, without
// launching a machine; an expired duration does not make it a 197.
TEST(Preparation, ARecordedEndFinishesTheCleanUpWithoutALaunch) {
    struct Case {
        const char* state_file;
        const char* finish;
    } cases[] = {
        {"3601.000000 900.000000 0 0 finished=0\n", "finish 0"},
        {"100.000000 50.000000 0 0 finished=194\n", "finish 194"},
    };
    // 3601 is beyond the duration of 3600, so the first case gives "finish 0" only while the
    // recorded end is looked at before the limit. The second is well within it and shows a
    // non-zero status passed on unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state_file);
        TEMP_SLOT slot;
        TEMP_SLOT::write("vbox_checkpoint.txt", c.state_file);
        FAKE_JOB actions;
        actions.on_poll = [](MACHINE_STATUS& m) { m.online = false; };
        DRIVER_JOB job(actions, actions);
        job.config.job_duration = 3600;
        capture_stderr();
        EXPECT_FALSE(prepare_machine(job));
        std::string log = captured_stderr();
        // The machine needs its configuration and a poll before the clean-up, and the client hears
        // of the end last, once the clean-up is done.
        EXPECT_EQ((std::vector<std::string>{"prepare", "poll 0", "clean_up", c.finish}), actions.calls);
        EXPECT_NE(std::string::npos, log.find(" NOTE: The job had already ended; finishing its clean-up.\n")) << log;
    }
}

}  // namespace
