#include "driver/side_channels.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "client_runtime/app_init_data.h"
#include "driver/guest_handover.h"
#include "driver/testing/fake_job.h"
#include "driver/trickle_queue.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"
#include "driver/driver_job.h"
#include "support/testing/stderr_capture.h"

namespace {

// The search resumes one character after a hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Member order matters: the slot is set up before the constructor body creates "shared" in it, and
// the job must exist before the references into it are bound. The same fake serves as both of the
// job's interfaces, so calls to either land in one list in the order they were made.
class SideChannelsTest : public ::testing::Test {
protected:
    SideChannelsTest() { mkdir("shared", 0755); }

    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    FAKE_JOB actions;
    DRIVER_JOB job{actions, actions};
    MACHINE_CONFIG& vm = job.config;
    APP_INIT_DATA& aid = job.aid;
    DRIVER_STATE& state = job.state;
};

TEST_F(SideChannelsTest, ProgressIsTheLastNumberOfTheFilesEndWithinZeroToOne) {
    vm.fraction_done_filename = "shared/progress";
    // Contents shorter than 32 bytes make the seek from the end fail, and the read then starts at
    // the beginning. In the last case the final 32 bytes are just spaces and a newline, so the 0.9
    // before them is out of reach and the result is 0.
    struct Case {
        const char* content;
        double expected;
    } cases[] = {
        {"0.1\n0.2\n0.35\n", 0.35},
        {"1.7\n", 1},
        {"-0.2\n", 0},
        {"", 0},
        {"0.5\nnot a number\n", 0.5},
        {"   0.75 done\n", 0.75},
        // Noise that strtod would read as a value is not a number.
        {"0.4\nnan\n", 0.4},
        {"0.4\n-inf\n", 0.4},
        {"infinity\n", 0},
        // Only the last 32 bytes are read.
        {"0.9\n                                          \n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        TEMP_SLOT::write("shared/progress", c.content);
        // The starting value matches no expected result, so a call that wrote nothing would fail
        // the check.
        double fraction = 0.123;
        read_fraction_done(fraction, vm);
        EXPECT_DOUBLE_EQ(c.expected, fraction);
    }
    remove("shared/progress");
    double fraction = 0.4;
    read_fraction_done(fraction, vm);
    EXPECT_DOUBLE_EQ(0.4, fraction) << "a missing file leaves the last fraction";
}

// The guest owns these files: what stands under the progress file's name
// must be a regular file reached without a link, or it counts as missing.
TEST_F(SideChannelsTest, ProgressOnlyFromARegularFileReachedWithoutALink) {
    TEMP_SLOT::write("outside.txt", "0.9\n");
    mkdir("outside", 0755);
    TEMP_SLOT::write("outside/progress", "0.9\n");
    mkdir("shared/folder", 0755);
    // The four cases stop at different points. The link fails to open because of O_NOFOLLOW, and
    // the linked folder fails one step earlier, before "progress" is looked up in it. The folder
    // and the FIFO do open, the FIFO without waiting for a writer thanks to O_NONBLOCK, and are
    // then turned down by the fstat check.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string path;
    } cases[] = {
        {"link to a file out of the slot", [] { symlink("../outside.txt", "shared/progress"); }, "shared/progress"},
        {"link to a folder on the way", [] { symlink("../outside", "shared/linked"); }, "shared/linked/progress"},
        {"a folder", [] { mkdir("shared/progress", 0755); }, "shared/progress"},
        {"a FIFO nobody writes", [] { mkfifo("shared/progress", 0644); }, "shared/progress"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the entry of the previous case; creating a link, folder or FIFO over an existing
        // name would fail.
        remove_tree(slot.file("shared/progress"));
        c.arrange();
        vm.fraction_done_filename = c.path;
        double fraction = 0.25;
        read_fraction_done(fraction, vm);
        EXPECT_DOUBLE_EQ(0.25, fraction);
    }

    // A megabyte of binary noise whose end holds NUL bytes and texts that
    // strtod reads as non-numbers.
    std::string noise(1 << 20, '\0');
    for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The tail is exactly 32 bytes long, so it fills the whole part that is parsed and the noise
    // before it is never turned into numbers.
    const char tail[] = "\xff\n\0\n nan(0x7)\x01\n  inf\xfe\n\x80\x90\n\n\n\n\n\n\n\n";
    // The explicit length keeps the NUL byte inside the tail; built from the bare pointer, the
    // string would end there.
    TEMP_SLOT::write("shared/noise", noise + std::string(tail, sizeof tail - 1));
    vm.fraction_done_filename = "shared/noise";
    double fraction = 0.25;
    read_fraction_done(fraction, vm);
    // Unlike a missing file, a regular file without a usable number does overwrite the fraction,
    // with 0.
    EXPECT_EQ(0, fraction);
}

// Read every pass, the progress file is opened only when it changed (or to
// confirm the read before): any change to its text, even at the same size,
// is still taken, and what is not a regular file reached without a link
// still leaves the fraction as it was.
TEST_F(SideChannelsTest, ProgressFileIsReadOnlyWhenItChanged) {
    vm.fraction_done_filename = "shared/progress";
    PROGRESS_FILE_SEEN seen;
    double fraction = 0;
    TEMP_SLOT::write("shared/progress", "0.3\n");
    for (int pass = 0; pass < 20; ++pass) read_fraction_done(fraction, vm, seen);
    EXPECT_DOUBLE_EQ(fraction, 0.3);
    EXPECT_EQ(seen.reads, 2u) << "read, confirmed, then left alone";

    // Written right after a read, whatever the clock's tick: the next pass has it.
    TEMP_SLOT::write("shared/progress", "0.4\n");
    read_fraction_done(fraction, vm, seen);
    EXPECT_DOUBLE_EQ(fraction, 0.4);

    auto set_mtime = [](const char* path, time_t seconds) {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        double expected;
    } cases[] = {
        {"the same size, another time",
         [&] {
             TEMP_SLOT::write("shared/progress", "0.5\n");
             set_mtime("shared/progress", 1000);
         },
         0.5},
        {"replaced by another file of the same size and time",
         [&] {
             TEMP_SLOT::write("shared/next", "0.6\n");
             set_mtime("shared/next", 1000);
             ASSERT_EQ(rename("shared/next", "shared/progress"), 0);
         },
         0.6},
        {"grown", [&] { TEMP_SLOT::write("shared/progress", "0.6\n0.7\n"); }, 0.7},
        {"a link to a file out of the slot",
         [&] {
             TEMP_SLOT::write("outside.txt", "0.9\n");
             remove("shared/progress");
             ASSERT_EQ(symlink("../outside.txt", "shared/progress"), 0);
         },
         0.7},
        {"a regular file again", [&] {
             remove("shared/progress");
             TEMP_SLOT::write("shared/progress", "0.8\n");
         },
         0.8},
        {"reached through a linked folder",
         [&] {
             mkdir("outside", 0755);
             TEMP_SLOT::write("outside/progress", "0.9\n");
             ASSERT_EQ(symlink("../outside", "shared/linked"), 0);
             vm.fraction_done_filename = "shared/linked/progress";
         },
         0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        for (int pass = 0; pass < 3; ++pass) {
            read_fraction_done(fraction, vm, seen);
            EXPECT_DOUBLE_EQ(fraction, c.expected);
        }
    }
}

TEST_F(SideChannelsTest, HostileTriggerFilesAreNeitherFollowedNorReadWithoutBound) {
    vm.trickle_trigger_files = {"result"};
    TEMP_SLOT::write("outside.txt", "secret of the host");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        size_t sent_bytes;     // 0: nothing sent
        bool entry_remains;
        const char* log_line;  // nullptr: nothing logged
    } cases[] = {
        {"exactly 1 MiB", [] { TEMP_SLOT::write("shared/result", std::string(TRICKLE_TRIGGER_LIMIT, 'x')); },
         TRICKLE_TRIGGER_LIMIT, false, " sent trickle-up of variety result\n"},
        {"one byte over 1 MiB", [] { TEMP_SLOT::write("shared/result", std::string(TRICKLE_TRIGGER_LIMIT + 1, 'x')); },
         0, false, " trickle trigger file result is larger than 1 MiB; dropped\n"},
        {"2 GB (sparse)",
         [] {
             TEMP_SLOT::write("shared/result", "");
             ASSERT_EQ(0, truncate("shared/result", 2LL << 30));
         },
         0, false, " trickle trigger file result is larger than 1 MiB; dropped\n"},
        {"link out of the slot", [] { symlink("../outside.txt", "shared/result"); }, 0, false,
         " trickle trigger file result is a symbolic link; not followed, deleted\n"},
        {"dangling link", [] { symlink("/nonexistent/result", "shared/result"); }, 0, false,
         " trickle trigger file result is a symbolic link; not followed, deleted\n"},
        {"a folder", [] { mkdir("shared/result", 0755); }, 0, true, nullptr},
        {"a FIFO nobody writes", [] { mkfifo("shared/result", 0644); }, 0, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(slot.file("shared/result"));
        actions.trickles.clear();
        fake.clock.clear_sleeps();
        c.arrange();
        capture_stderr();
        check_trickle_triggers(vm, "shared", state, actions);
        std::string log = captured_stderr();
        if (c.sent_bytes) {
            ASSERT_EQ(1u, actions.trickles.size());
            EXPECT_EQ(c.sent_bytes, actions.trickles[0].second.size());
        } else {
            EXPECT_TRUE(actions.trickles.empty());
        }
        struct stat st;
        EXPECT_EQ(c.entry_remains, lstat("shared/result", &st) == 0);
        if (c.log_line) {
            EXPECT_NE(std::string::npos, log.find(c.log_line)) << log;
        } else {
            EXPECT_EQ("", log);
        }
        EXPECT_TRUE(fake.clock.sleeps().empty()) << "the loop must not stall on it";
    }
    EXPECT_EQ("secret of the host", TEMP_SLOT::read("outside.txt"));
}

TEST_F(SideChannelsTest, ACompletionTriggerLinkCountsWithoutBeingFollowed) {
    vm.completion_trigger_file = "done";
    symlink("/nonexistent/done", "shared/done");
    check_completion_trigger(job);
    // Zero stands for "not seen yet", so this also relies on the fake's monotonic clock not
    // reading zero.
    EXPECT_NE(0, state.completion_detected_time);
}

TEST_F(SideChannelsTest, EachTriggerAppearanceSendsOneTrickleAndIsConsumed) {
    vm.trickle_trigger_files = {"result", "other"};
    TEMP_SLOT::write("shared/result", "<answer>42</answer>\n");
    capture_stderr();
    check_trickle_triggers(vm, "shared", state, actions);
    check_trickle_triggers(vm, "shared", state, actions);
    TEMP_SLOT::write("shared/result", "second");
    check_trickle_triggers(vm, "shared", state, actions);
    std::string log = captured_stderr();
    ASSERT_EQ(2u, actions.trickles.size());
    EXPECT_EQ("result", actions.trickles[0].first);
    EXPECT_EQ("<answer>42</answer>\n", actions.trickles[0].second);
    EXPECT_EQ("second", actions.trickles[1].second);
    EXPECT_FALSE(TEMP_SLOT::exists("shared/result"));
    EXPECT_NE(std::string::npos, log.find(" sent trickle-up of variety result\n"));
}

TEST_F(SideChannelsTest, ATriggerWhoseSendFailsIsStillDeleted) {
    vm.trickle_trigger_files = {"result"};
    TEMP_SLOT::write("shared/result", "x");
    actions.trickle_result = -108;
    capture_stderr();
    check_trickle_triggers(vm, "shared", state, actions);
    std::string log = captured_stderr();
    EXPECT_NE(std::string::npos, log.find(" kavro_send_trickle_up() failed: "));
    EXPECT_FALSE(TEMP_SLOT::exists("shared/result"));
    check_trickle_triggers(vm, "shared", state, actions);
    EXPECT_EQ(1u, actions.trickles.size()) << "reported once";
}

// The client removes trickle_up.xml when it collects it; until then the next
// trickle-up waits, and so does its trigger file.
TEST_F(SideChannelsTest, TrickleUpsWaitUntilTheClientHasTakenThePreviousOne) {
    actions.writes_trickle_file = true;
    vm.trickle_trigger_files = {"first", "second"};
    state.trickle_period = 60;
    state.elapsed_time = 60;
    TEMP_SLOT::write("shared/first", "one");
    TEMP_SLOT::write("shared/second", "two");
    capture_stderr();
    check_trickle_triggers(vm, "shared", state, actions);
    check_trickle_period(state, actions);
    ASSERT_EQ(1u, actions.trickles.size());
    EXPECT_EQ("<variety>first</variety>\none", TEMP_SLOT::read("trickle_up.xml"));
    EXPECT_FALSE(TEMP_SLOT::exists("shared/first"));
    EXPECT_FALSE(TEMP_SLOT::exists("shared/second")) << "out of the guest's way once read";
    EXPECT_EQ("two", TEMP_SLOT::read("shared/.second.queued")) << "kept aside until handed over";

    check_trickle_triggers(vm, "shared", state, actions);  // not collected yet: nothing read twice
    EXPECT_EQ(1u, actions.trickles.size());
    EXPECT_EQ(2u, state.pending_trickles.size());

    for (int collected = 1; collected < 3; collected++) {
        unlink("trickle_up.xml");  // the client took it
        hand_over_trickle_ups(state, actions);
        ASSERT_EQ(collected + 1u, actions.trickles.size());
    }
    std::string log = captured_stderr();
    EXPECT_EQ("second", actions.trickles[1].first);
    EXPECT_EQ("two", actions.trickles[1].second);
    EXPECT_FALSE(TEMP_SLOT::exists("shared/.second.queued"));
    EXPECT_EQ("cpu_time", actions.trickles[2].first);
    EXPECT_EQ("<cpu_time>60.000000</cpu_time>", actions.trickles[2].second);
    EXPECT_TRUE(state.pending_trickles.empty());
    EXPECT_EQ(1u, count_of(log, " sent trickle-up of variety second\n"));
}

// The guest may write a trigger again as soon as its file is gone; what it
// writes while the earlier text waits for the client is the next trickle-up.
TEST_F(SideChannelsTest, ATriggerWrittenAgainWhileItsTextWaitsIsTheNextTrickleUp) {
    actions.writes_trickle_file = true;
    vm.trickle_trigger_files = {"a", "b"};
    TEMP_SLOT::write("shared/a", "A");
    TEMP_SLOT::write("shared/b", "B1");
    capture_stderr();
    check_trickle_triggers(vm, "shared", state, actions);  // A handed over, B1 waits
    ASSERT_EQ(1u, actions.trickles.size());
    TEMP_SLOT::write("shared/b", "B2");
    check_trickle_triggers(vm, "shared", state, actions);  // B2 waits its turn, unread
    TEMP_SLOT::write("shared/b", "B3");          // so this replaces it, as before any read
    for (int round = 0; round < 3; round++) {
        unlink("trickle_up.xml");  // the client took it
        check_trickle_triggers(vm, "shared", state, actions);
    }
    captured_stderr();
    ASSERT_EQ(3u, actions.trickles.size());
    EXPECT_EQ("A", actions.trickles[0].second);
    EXPECT_EQ("B1", actions.trickles[1].second);
    EXPECT_EQ("B3", actions.trickles[2].second);
    EXPECT_FALSE(TEMP_SLOT::exists("shared/b"));
    EXPECT_FALSE(TEMP_SLOT::exists("shared/.b.queued"));
    EXPECT_TRUE(state.pending_trickles.empty());
}

// A run killed while a trigger's text waited left it aside: the next run
// sends it, before the trigger the guest wrote since.
TEST_F(SideChannelsTest, ATriggerLeftAsideByAnEarlierRunIsSentFirst) {
    vm.trickle_trigger_files = {"b"};
    TEMP_SLOT::write("shared/.b.queued", "older");
    TEMP_SLOT::write("shared/b", "newer");
    capture_stderr();
    check_trickle_triggers(vm, "shared", state, actions);
    check_trickle_triggers(vm, "shared", state, actions);
    captured_stderr();
    ASSERT_EQ(2u, actions.trickles.size());
    EXPECT_EQ("older", actions.trickles[0].second);
    EXPECT_EQ("newer", actions.trickles[1].second);
    EXPECT_FALSE(TEMP_SLOT::exists("shared/.b.queued"));
    EXPECT_FALSE(TEMP_SLOT::exists("shared/b"));
}

// The guest can put anything under the aside name; it is treated like a
// trigger file, and a folder there leaves the trigger to be read in place.
TEST_F(SideChannelsTest, WhatTheGuestPutsUnderTheAsideNameIsNeitherFollowedNorInTheWay) {
    vm.trickle_trigger_files = {"b"};
    TEMP_SLOT::write("outside.txt", "secret of the host");
    symlink("../outside.txt", "shared/.b.queued");
    TEMP_SLOT::write("shared/b", "one");
    capture_stderr();
    check_trickle_triggers(vm, "shared", state, actions);
    check_trickle_triggers(vm, "shared", state, actions);
    std::string log = captured_stderr();
    ASSERT_EQ(1u, actions.trickles.size()) << log;
    EXPECT_EQ("one", actions.trickles[0].second);
    EXPECT_EQ("secret of the host", TEMP_SLOT::read("outside.txt"));
    EXPECT_NE(std::string::npos, log.find(" is a symbolic link; not followed, deleted\n")) << log;

    mkdir("shared/.b.queued", 0755);
    TEMP_SLOT::write("shared/b", "two");
    capture_stderr();
    check_trickle_triggers(vm, "shared", state, actions);
    check_trickle_triggers(vm, "shared", state, actions);
    captured_stderr();
    ASSERT_EQ(2u, actions.trickles.size());
    EXPECT_EQ("two", actions.trickles[1].second);
    EXPECT_FALSE(TEMP_SLOT::exists("shared/b"));
}

TEST_F(SideChannelsTest, OnlyTheLatestPeriodicTrickleWaits) {
    actions.writes_trickle_file = true;
    TEMP_SLOT::write("trickle_up.xml", "<variety>x</variety>\n");
    // Without this mark the file would be taken for one left by an earlier run and announced
    // again, as the test after the next one... shows for an unmarked file.
    state.trickle_up_written = true;  // this run's own, not yet collected
    state.trickle_period = 60;
    // Each step is a full period after the last, so all three are due. While the file blocks
    // sending, a newer periodic trickle replaces the one waiting, and the 180 value is what
    // finally goes out.
    for (double t : {60.0, 120.0, 180.0}) {
        state.elapsed_time = t;
        check_trickle_period(state, actions);
    }
    ASSERT_EQ(1u, state.pending_trickles.size());
    unlink("trickle_up.xml");
    hand_over_trickle_ups(state, actions);
    ASSERT_EQ(1u, actions.trickles.size());
    EXPECT_EQ("<cpu_time>180.000000</cpu_time>", actions.trickles[0].second);
}

TEST_F(SideChannelsTest, ATrickleFileOfAnEarlierRunIsAnnouncedAgainBeforeTheNext) {
    actions.writes_trickle_file = true;
    TEMP_SLOT::write("trickle_up.xml", "<variety>result</variety>\n<answer>41</answer>");
    vm.trickle_trigger_files = {"result"};
    TEMP_SLOT::write("shared/result", "<answer>42</answer>");
    check_trickle_triggers(vm, "shared", state, actions);
    ASSERT_EQ(1u, actions.trickles.size());
    EXPECT_EQ("result", actions.trickles[0].first);
    EXPECT_EQ("<answer>41</answer>", actions.trickles[0].second);
    unlink("trickle_up.xml");
    hand_over_trickle_ups(state, actions);
    ASSERT_EQ(2u, actions.trickles.size());
    EXPECT_EQ("<answer>42</answer>", actions.trickles[1].second);
}

TEST_F(SideChannelsTest, WithoutAClientEachTrickleIsWrittenAtOnce) {
    actions.writes_trickle_file = true;
    actions.standalone = true;
    vm.trickle_trigger_files = {"first", "second"};
    TEMP_SLOT::write("shared/first", "one");
    TEMP_SLOT::write("shared/second", "two");
    check_trickle_triggers(vm, "shared", state, actions);
    EXPECT_EQ(2u, actions.trickles.size());
    EXPECT_EQ("<variety>second</variety>\ntwo", TEMP_SLOT::read("trickle_up.xml"));
    EXPECT_TRUE(state.pending_trickles.empty());
    EXPECT_FALSE(TEMP_SLOT::exists("shared/second"));
}

TEST_F(SideChannelsTest, PeriodicTrickleFailureIsLoggedWithItsCode) {
    state.trickle_period = 60;
    state.elapsed_time = 60;
    actions.trickle_result = -103;
    capture_stderr();
    check_trickle_period(state, actions);
    std::string log = captured_stderr();
    EXPECT_NE(std::string::npos, log.find(" Status Report: Trickle-Up Event.\n"));
    EXPECT_NE(std::string::npos, log.find(" Sending Trickle-Up Event failed (-103).\n"));
    // The time is moved forward before the send, so a failure is not retried on the next poll; the
    // next periodic trickle is due at 120.
    EXPECT_EQ(60, state.last_trickle_time);
}

TEST_F(SideChannelsTest, CompletionFinishesAMinuteAfterTheTriggerAppears) {
    vm.completion_trigger_file = "done";
    EXPECT_FALSE(check_completion_trigger(job));
    EXPECT_EQ(0, state.completion_detected_time);

    TEMP_SLOT::write("shared/done", "");
    double seen = monotonic_seconds();
    EXPECT_FALSE(check_completion_trigger(job));
    EXPECT_EQ(seen, state.completion_detected_time);

    // The minute is measured on the monotonic clock: wall steps neither cut nor stretch it.
    fake.clock.step_wall(86400);
    EXPECT_FALSE(check_completion_trigger(job));
    fake.clock.step_wall(-86400 - 3600);
    fake.clock.advance(60);
    EXPECT_FALSE(check_completion_trigger(job)) << "exactly 60 s is not yet past";
    fake.clock.advance(0.5);
    state.elapsed_time = 700;
    std::string at_clean_up;
    actions.on_clean_up = [&at_clean_up] { at_clean_up = TEMP_SLOT::read("vbox_checkpoint.txt"); };
    EXPECT_TRUE(check_completion_trigger(job));
    EXPECT_EQ((std::vector<std::string>{"clean_up", "dump_hypervisor_logs 1", "finish 0"}), actions.calls);
    EXPECT_EQ("700.000000 0.000000 0 0 finished=0\n", at_clean_up) << "the end is recorded before the clean-up";
    EXPECT_TRUE(TEMP_SLOT::exists("shared/done")) << "observed, not consumed";
}

TEST_F(SideChannelsTest, FloppyCarriesTheInitDataOrTheSixUserLines) {
    vm.enable_floppyio = true;
    TEMP_SLOT::write("init_data.xml", "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n");
    set_floppy_image(job);

    vm.enable_cern_dataformat = true;
    snprintf(aid.user_name, sizeof(aid.user_name), "%s", "alice");
    snprintf(aid.authenticator, sizeof(aid.authenticator), "%s", "secret");
    aid.userid = 17;
    aid.hostid = 5;
    aid.user_total_credit = 1.5;
    aid.host_total_credit = 0.1;
    set_floppy_image(job);

    // With the floppy switched off nothing is handed over, so three calls leave two texts.
    vm.enable_floppyio = false;
    set_floppy_image(job);

    ASSERT_EQ(2u, actions.floppy_texts.size());
    EXPECT_EQ("<app_init_data>\n<slot>3</slot>\n</app_init_data>\n", actions.floppy_texts[0]);
    // Credits are printed with 17 significant digits, enough to read back the same double: 1.5 is
    // exact and stays short, while 0.1 shows its nearest binary value.
    EXPECT_EQ(
        "KAVRO_USERNAME=alice\n"
        "KAVRO_AUTHENTICATOR=secret\n"
        "KAVRO_USERID=17\n"
        "KAVRO_HOSTID=5\n"
        "KAVRO_USER_TOTAL_CREDIT=1.5\n"
        "KAVRO_HOST_TOTAL_CREDIT=0.10000000000000001\n",
        actions.floppy_texts[1]);
}

TEST_F(SideChannelsTest, UserDataLongerThanTheFloppyCarriesIsLoggedWithBothSizes) {
    vm.enable_floppyio = true;
    // The sizes are 14334, which fits, and 14335, the first that does not. The message is spelled
    // out with both numbers, so changing the limit means changing this text too.
    for (size_t size : {FLOPPY_USER_DATA_LIMIT, FLOPPY_USER_DATA_LIMIT + 1}) {
        SCOPED_TRACE(size);
        TEMP_SLOT::write("init_data.xml", std::string(size, 'x'));
        capture_stderr();
        set_floppy_image(job);
        std::string log = captured_stderr();
        bool warned = log.find(" WARNING: the user data is 14335 bytes; the floppy carries only its first 14334 "
                               "bytes\n") != std::string::npos;
        EXPECT_EQ(size > FLOPPY_USER_DATA_LIMIT, warned) << log;
    }
}

TEST_F(SideChannelsTest, WithoutInitDataTheFloppyGetsAnEmptyText) {
    vm.enable_floppyio = true;
    capture_stderr();
    set_floppy_image(job);
    std::string log = captured_stderr();
    EXPECT_NE(std::string::npos, log.find(" can't write init_data.xml to floppy abstration device\n"));
    // A failed read still hands a text to the floppy, an empty one, rather than skipping the call.
    ASSERT_EQ(1u, actions.floppy_texts.size());
    EXPECT_EQ("", actions.floppy_texts[0]);
}

TEST_F(SideChannelsTest, AddressesArePublishedForTheMatchingForwardAndTheRemoteDesktop) {
    MACHINE_STATUS machine;
    // The expected address shows the order of the fields: host port, then guest port. Two forwards
    // lead to guest port 80, and 8080 is the one published, not 8081 with its flag set.
    machine.port_forwards = {{9000, 22, false}, {8080, 80, false}, {8081, 80, true}};
    machine.remote_desktop_port = 5901;
    set_web_graphics_url(80, machine, actions);
    set_remote_desktop_info(machine, actions);
    EXPECT_EQ((std::vector<std::string>{"web http://localhost:8080", "rdp localhost:5901"}), actions.published);
    EXPECT_EQ("<remote_desktop>\n  <host_port>5901</host_port>\n</remote_desktop>\n",
              TEMP_SLOT::read("vbox_remote_desktop.xml"));

    MACHINE_STATUS plain;
    FAKE_JOB quiet;
    plain.port_forwards = {{8080, 80, false}};
    // Removes the file written by the first half, so the last check speaks of the second call
    // alone.
    remove("vbox_remote_desktop.xml");
    // No forward leads to guest port 443 and no remote desktop port was set, so neither call
    // publishes an address.
    set_web_graphics_url(443, plain, quiet);
    set_remote_desktop_info(plain, quiet);
    EXPECT_TRUE(quiet.published.empty());
    EXPECT_FALSE(TEMP_SLOT::exists("vbox_remote_desktop.xml"));
}

}  // namespace
