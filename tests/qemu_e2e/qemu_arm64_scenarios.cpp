// End-to-end scenarios of the arm64 machine: the real guestpilot (of this
// host's kind), run by the client stand-in, drives qemu-system-aarch64 under
// TCG (an arm64 guest on an x86 host is always emulated) booting the arm64
// test guest on the virt board under UEFI. The agent is the x86 guest's,
// cross-built: it takes its instructions from the floppy channel's image,
// which this machine attaches as a small raw disk.
//
// The arm64 boot takes about 17 s under TCG: the guests work for seconds.
// Nothing here asserts how long anything took.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guest_floppy/floppy_io.h"
#include "tests/e2e/client_harness.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/e2e/process_watch.h"
#include "tests/qemu_e2e/qemu_scenario_support.h"

namespace {

using e2e::CLIENT_RESULT;
using e2e::CLIENT_RUN;
using e2e::JOB_SLOT;
using qemu_e2e::answer_value;
using qemu_e2e::floppy_answer;
using qemu_e2e::last_run;
using qemu_e2e::progress_reported;
using qemu_e2e::read_file;
using qemu_e2e::xml_escaped;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
size_t at(const std::string& text, const std::string& part) { return text.find(part); }

bool readable(const char* path) { return access(path, R_OK) == 0; }

// Where `program` is on this test's PATH ("" when it is not).
std::string path_of(const std::string& program) {
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
    return "";
}

// The arm64 image in the slot as the job's vm_image.vdi, dated at the epoch
// so the checkpoint offset is the same on every run (18 seconds).
void put_arm64_image(const JOB_SLOT& slot) { qemu_e2e::put_image(slot, GUEST_IMAGE_ARM64_FILE); }

std::string arm64_job(const std::string& more = "", int checkpoint_interval = 600) {
    return "<hypervisor>qemu</hypervisor>\n<guest_architecture>aarch64</guest_architecture>\n"
           "<memory_size_mb>256</memory_size_mb>\n<job_duration>0</job_duration>\n"
           "<minimum_checkpoint_interval>" + std::to_string(checkpoint_interval) + "</minimum_checkpoint_interval>\n"
           "<fraction_done_filename>shared/progress.txt</fraction_done_filename>\n"
           "<enable_floppyio/>\n<enable_shared_directory/>\n" +
           more;
}

CLIENT_RUN arm64_client(const std::string& instructions, const std::string& script = "",
                        std::vector<std::string> more_options = {}) {
    CLIENT_RUN run;
    run.options = {"--init-xml",
                   "<project_preferences>\n<guest_agent>\n" + xml_escaped(instructions) +
                       "</guest_agent>\n</project_preferences>\n",
                   "--init", "ncpus=1"};
    run.options.insert(run.options.end(), more_options.begin(), more_options.end());
    run.script = script;
    run.args = {"--acceleration", "tcg"};
    run.time_limit = 300;
    return run;
}

void expect_no_qemu_left(const JOB_SLOT& slot) {
    EXPECT_EQ(0, e2e::find_process_in(slot.slot, "qemu-system-aar")) << "a QEMU was left behind";
}

class QemuArm64Scenario : public ::testing::Test {
protected:
    void SetUp() override {
        if (system("command -v qemu-system-aarch64 >/dev/null 2>&1 && command -v qemu-img >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "qemu-system-aarch64 is not installed (Debian: qemu-system-arm)";
        if (!readable("/usr/share/AAVMF/AAVMF_CODE.fd") || !readable("/usr/share/AAVMF/AAVMF_VARS.fd"))
            GTEST_SKIP() << "the arm64 UEFI firmware is not installed (Debian: qemu-efi-aarch64)";
        const std::string unavailable = read_file(GUEST_IMAGE_ARM64_UNAVAILABLE);
        if (!unavailable.empty()) GTEST_SKIP() << "the arm64 guest image was not built: " << unavailable;
        ASSERT_TRUE(readable(GUEST_IMAGE_ARM64_FILE)) << GUEST_IMAGE_ARM64_FILE << " is missing";
    }
};

TEST_F(QemuArm64Scenario, AJobRunsToItsEndWithUserDataOnTheChannelDiskProgressAndATrickle) {
    JOB_SLOT slot;
    put_arm64_image(slot);
    slot.write_job(arm64_job("<trickle_trigger_file>summary</trickle_trigger_file>\n"));
    CLIENT_RESULT run = e2e::run_with_client(slot, arm64_client("work 8\n"
                                                                "progress progress.txt 2\n"
                                                                "trickle 1 summary <step>1</step>\n"
                                                                "copy-user-data user_data.xml\n"
                                                                "answer all well\n"));
    const std::string log = slot.log();
    EXPECT_TRUE(run.client_finished) << run.render();
    EXPECT_EQ(0, run.exit_status()) << log;
    EXPECT_TRUE(run.has_marker("kavro_finish_called"));
    EXPECT_TRUE(contains(log, "Acceleration: TCG, as the aarch64 guest is not of this x86_64 host's kind")) << log;
    EXPECT_TRUE(contains(log, "Guest Log: guest-agent")) << log;
    // The agent found the floppy channel as a disk of its size.
    EXPECT_TRUE(contains(log, "the floppy channel is the disk /dev/vd")) << log;
    EXPECT_LT(at(log, "Started QEMU (TCG)"), at(log, "QEMU ended: exit status 0.")) << log;
    EXPECT_FALSE(contains(log, "Premature Shutdown")) << log;

    const std::string answer = floppy_answer(slot);
    EXPECT_TRUE(contains(answer, "guest-agent done\n")) << answer;
    EXPECT_TRUE(contains(answer, "\nall well")) << answer;
    const std::string user_data = slot.read("shared/user_data.xml");
    EXPECT_TRUE(contains(user_data, "<guest_agent>")) << user_data;
    EXPECT_EQ(std::to_string(user_data.size()), answer_value(answer, "user-data-bytes")) << answer;

    std::vector<double> fractions = progress_reported(run);
    ASSERT_FALSE(fractions.empty()) << run.render();
    EXPECT_GT(fractions.back(), 0.5) << run.render();
    for (size_t i = 1; i < fractions.size(); i++) EXPECT_GE(fractions[i], fractions[i - 1]);
    std::vector<std::string> trickles = run.trickle_files();
    ASSERT_EQ(1u, trickles.size()) << run.render();
    EXPECT_TRUE(contains(trickles[0], "<step>1</step>")) << trickles[0];

    // The slot's copies (the disk and the firmware's variables) are gone; the
    // project's image is untouched.
    EXPECT_FALSE(slot.exists("qemu/disk.qcow2"));
    EXPECT_FALSE(slot.exists("qemu/efi-vars.fd"));
    EXPECT_EQ(read_file(GUEST_IMAGE_ARM64_FILE), slot.read("vm_image.vdi"));
    expect_no_qemu_left(slot);
}

TEST_F(QemuArm64Scenario, SuspendAndResumeStopAndContinueTheMachine) {
    JOB_SLOT slot;
    put_arm64_image(slot);
    slot.write_job(arm64_job());
    CLIENT_RESULT run = e2e::run_with_client(slot, arm64_client("work 25\nprogress progress.txt 5\n",
                                                                "20 suspend\n26 resume\n"));
    const std::string log = slot.log();
    EXPECT_EQ(0, run.exit_status()) << log;
    const size_t paused = at(log, "(old = 'running', new = 'paused')");
    ASSERT_NE(std::string::npos, paused) << log;
    const size_t running = log.find("(old = 'paused', new = 'running')", paused);
    ASSERT_NE(std::string::npos, running) << log;
    EXPECT_LT(running, at(log, "Virtual machine exited.")) << log;
    EXPECT_EQ(1u, e2e::occurrences(log, "new = 'paused'")) << log;
    EXPECT_TRUE(contains(floppy_answer(slot), "guest-agent done\n"));
    expect_no_qemu_left(slot);
}

// Checkpoints every 2 s of the job's time after the first (at 20 s: 2 plus
// the epoch image's 18); a quit after one taken once the guest had its
// instructions, and a restart that restores it: the guest goes on where it
// was, on the virt board whose firmware variables stay in the slot's copy.
TEST_F(QemuArm64Scenario, QuitAfterACheckpointAndTheRestartRestoresTheSnapshot) {
    JOB_SLOT slot;
    put_arm64_image(slot);
    slot.write_job(arm64_job("", 2));
    const char* work = "work 60\nprogress progress.txt 20\n";
    e2e::CLIENT_IN_BACKGROUND client(slot, arm64_client(work, "", {"--init", "checkpoint_period=1"}));
    EXPECT_TRUE(e2e::eventually(
        [&] {
            const std::string log = slot.read("stderr.txt");
            const size_t received = log.find("received ");
            return received != std::string::npos && log.find("Checkpoint completed.", received) != std::string::npos;
        },
        240))
        << slot.log();
    const pid_t guestpilot = e2e::find_process_in(slot.slot, "guestpilot");
    EXPECT_GT(guestpilot, 0);
    if (guestpilot > 0) kill(guestpilot, SIGTERM);  // as the client's quit
    CLIENT_RESULT run1 = client.join();
    const std::string log1 = slot.read("stderr.txt");
    EXPECT_TRUE(contains(log1, "leaving as on a quit request")) << log1;
    EXPECT_EQ("86400\n", run1.marker("kavro_temporary_exit")) << log1;
    EXPECT_FALSE(contains(log1, "Snapshot failed")) << log1;
    EXPECT_TRUE(slot.exists("qemu/disk.qcow2")) << "the disk and its snapshots stay for the restart";
    EXPECT_TRUE(slot.exists("qemu/efi-vars.fd")) << "the firmware's variables stay for the restart";
    expect_no_qemu_left(slot);

    CLIENT_RESULT run2 = e2e::run_with_client(slot, arm64_client(work, "", {"--init", "checkpoint_period=1"}));
    const std::string log2 = last_run(slot.read("stderr.txt"));
    EXPECT_EQ(0, run2.exit_status()) << log2;
    EXPECT_TRUE(contains(log2, "Using the disk copy qemu/disk.qcow2 of an earlier run.")) << log2;
    EXPECT_TRUE(contains(log2, "Restore from previously saved snapshot kavro_")) << log2;
    EXPECT_LT(at(log2, "Restore completed."), at(log2, "Virtual machine exited.")) << log2;
    EXPECT_FALSE(contains(log2, "received ")) << "the restored guest read its instructions again\n" << log2;
    EXPECT_TRUE(contains(floppy_answer(slot), "guest-agent done\n"));
    EXPECT_FALSE(slot.exists("qemu/disk.qcow2"));
    EXPECT_FALSE(slot.exists("qemu/efi-vars.fd"));
    expect_no_qemu_left(slot);
}

// Without the arm64 emulator, or without its firmware, the job is
// rescheduled as on a host without QEMU, and the log names what is missing.
TEST_F(QemuArm64Scenario, AHostWithoutTheEmulatorOrTheFirmwareReschedulesNamingWhatIsMissing) {
    // A PATH with the x86 emulator and qemu-img only: neither serves an arm64 guest.
    JOB_SLOT tools;
    tools.make_dir("bin");
    for (const char* program : {"qemu-system-x86_64", "qemu-img"}) {
        const std::string found = path_of(program);
        ASSERT_FALSE(found.empty()) << program;
        ASSERT_EQ(0, symlink(found.c_str(), (tools.slot + "/bin/" + program).c_str()));
    }
    struct CASE {
        const char* what;
        std::string env;
        std::string line;
    } cases[] = {
        {"no qemu-system-aarch64", "PATH=" + tools.slot + "/bin",
         "ERROR: QEMU cannot run this job: qemu-system-aarch64 not found on PATH."},
        {"no firmware", "GUESTPILOT_AARCH64_FIRMWARE=/nonexistent",
         "ERROR: QEMU cannot run this job: the arm64 UEFI firmware in /nonexistent (GUESTPILOT_AARCH64_FIRMWARE; "
         "AAVMF_CODE.fd and AAVMF_VARS.fd, as the package qemu-efi-aarch64 installs them)."},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        JOB_SLOT slot;
        put_arm64_image(slot);
        slot.write_job(arm64_job());
        CLIENT_RESULT run = e2e::run_with_client(slot, arm64_client("", "", {"--env", c.env}));
        const std::string log = slot.log();
        EXPECT_EQ("86400\nDetection of VM Hypervisor failed.\n", run.marker("kavro_temporary_exit")) << log;
        EXPECT_TRUE(contains(log, c.line)) << log;
        EXPECT_TRUE(contains(log, "Could not detect VM Hypervisor. Rescheduling execution for a later date.")) << log;
        EXPECT_FALSE(slot.exists("qemu/disk.qcow2"));
        EXPECT_FALSE(slot.exists("qemu/efi-vars.fd"));
    }
}

}  // namespace
