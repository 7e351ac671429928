// A slot on a file system that fills up while the job runs: a small tmpfs
// (mounting needs root; without it the cases are skipped), filled once the
// first state file is written, either to its last byte or to its last
// inode. The state file must stay whole (the old one), nothing may crash,
// the job must leave without running on unsaved, and once there is room
// again the next start carries on to the end.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/client_harness.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/e2e/process_watch.h"

namespace {

using e2e::JOB_SLOT;

struct FULL_DISK_CASE {
    const char* name;
    const char* mount_options;
    bool by_inodes;  // fill with empty files (no new file can be made) or with bytes
};

void PrintTo(const FULL_DISK_CASE& c, std::ostream* os) { *os << c.name; }

// Fills the file system of `dir` completely; returns how many filler files
// were made (all named "filler.N").
int fill(const std::string& dir, bool by_inodes) {
    int made = 0;
    std::vector<char> block(65536, 'f');
    for (;; ++made) {
        std::string path = dir + "/filler." + std::to_string(made);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) break;
        if (!by_inodes) {
            while (write(fd, block.data(), block.size()) > 0) {
            }
            // The last partial block too, a byte at a time.
            while (write(fd, block.data(), 1) > 0) {
            }
        }
        close(fd);
        if (!by_inodes) break;
        if (made > 100000) break;
    }
    return made + 1;
}

void remove_filler(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "filler.", 7) == 0) names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& n : names) unlink((dir + "/" + n).c_str());
}

bool is_whole_state_file(const std::string& text) {
    double elapsed = 0, cpu = 0;
    int a = 0, b = 0;
    return sscanf(text.c_str(), "%lf %lf %d %d", &elapsed, &cpu, &a, &b) == 4 && text.back() == '\n';
}

class FullDisk : public ::testing::TestWithParam<FULL_DISK_CASE> {};

TEST_P(FullDisk, TheStateStaysWholeTheJobLeavesAndLaterCarriesOn) {
    const FULL_DISK_CASE& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "skipped when not root: mounting a small tmpfs for the slot needs root";
    JOB_SLOT slot;
    if (mount("tmpfs", slot.slot.c_str(), "tmpfs", 0, c.mount_options) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    // Unmounted before the slot goes, with its logs carried over for the
    // layer's log check.
    struct UNMOUNT {
        const JOB_SLOT& slot;
        ~UNMOUNT() {
            std::string log = slot.read("stderr.txt"), old = slot.read("stderr.old");
            umount2(slot.slot.c_str(), MNT_DETACH);
            if (!log.empty()) slot.write("stderr.txt", log);
            if (!old.empty()) slot.write("stderr.old", old);
        }
    } unmount{slot};
    slot.write_disk_image();
    // The first snapshot comes at 20 s of run time (offset 18 s, interval 2 s).
    slot.write_job("<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>24</job_duration>\n"
                   "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n");

    // The client allows a checkpoint every second.
    e2e::CLIENT_RUN run;
    run.options = {"--init", "checkpoint_period=1"};
    run.time_limit = 80;
    e2e::CLIENT_IN_BACKGROUND client(slot, run);
    ASSERT_TRUE(e2e::eventually([&] { return slot.exists("vbox_checkpoint.txt"); }, 60)) << slot.log();
    std::string before = slot.read("vbox_checkpoint.txt");
    fill(slot.slot, c.by_inodes);

    e2e::CLIENT_RESULT full = client.join();
    std::string log = slot.log();
    EXPECT_EQ("program_exit", full.end_reason()) << full.render() << log;
    // A temporary exit, or (when not even its marker fits) the status that says so.
    EXPECT_TRUE(full.exit_status() == 0 || full.exit_status() == 196) << full.render() << "\n" << log;
    EXPECT_FALSE(full.has_marker("kavro_finish_called")) << "the job did not run on unsaved";
    EXPECT_EQ(before, slot.read("vbox_checkpoint.txt")) << "the old state file stays";
    EXPECT_TRUE(is_whole_state_file(slot.read("vbox_checkpoint.txt")));
    EXPECT_FALSE(slot.exists("vbox_checkpoint.txt.tmp"));
    if (c.by_inodes) {
        // Files already open still grow: the log says why.
        EXPECT_TRUE(log.find("could not be saved") != std::string::npos ||
                    log.find("Checkpoint maintenance failed") != std::string::npos)
            << log;
    }

    remove_filler(slot.slot);
    slot.remove("kavro_temporary_exit");
    // The rest of the job made short: the restart only has to carry it on.
    slot.write_job("<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>4</job_duration>\n"
                   "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n");
    e2e::CLIENT_RESULT again = e2e::run_with_client(slot, run);
    log = slot.log();
    EXPECT_EQ(0, again.exit_status()) << again.render() << log;
    EXPECT_TRUE(again.has_marker("kavro_finish_called")) << log;
    EXPECT_EQ(1u, slot.count_calls({"\"createvm\""})) << "the machine was carried on, not made anew";
}

INSTANTIATE_TEST_SUITE_P(E2E, FullDisk,
                         ::testing::Values(FULL_DISK_CASE{"NoByteLeft", "size=4m", false},
                                           FULL_DISK_CASE{"NoFileLeft", "size=16m,nr_inodes=64", true}),
                         [](const ::testing::TestParamInfo<FULL_DISK_CASE>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
