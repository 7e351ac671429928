// End-to-end scenarios under QEMU: the real guestpilot, run by the client
// stand-in, drives a real qemu-system-x86_64 (TCG forced: a standard guest
// hangs under the KVM of these machines) booting the test guest, whose agent
// takes its instructions from the project preferences in init_data.xml (they
// reach it on the floppy with the rest of the user data).
//
// Each scenario keeps its guest's work to seconds and its memory to 128 MB.
// Nothing here asserts how long anything took: the scenarios look at the
// order of what happened, counts and states (the log, the client's report,
// the QEMU process, the slot's files). Waits for a state are bounded and say
// what they waited for.
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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

bool have_qemu() {
    return system("command -v qemu-system-x86_64 >/dev/null 2>&1 && command -v qemu-img >/dev/null 2>&1") == 0;
}

// The test guest's image in the slot, dated at the epoch so the checkpoint
// offset is the same on every run (18 seconds).
void put_guest_image(const JOB_SLOT& slot) { qemu_e2e::put_image(slot, GUEST_IMAGE_FILE); }

// The agent's instructions as the project preferences carry them.
std::string agent_preferences(const std::string& instructions) {
    return "<project_preferences>\n<guest_agent>\n" + xml_escaped(instructions) + "</guest_agent>\n</project_preferences>\n";
}

// A job with the floppy channel, the shared folder and its progress file.
std::string qemu_job(const std::string& more = "", int checkpoint_interval = 600) {
    return "<hypervisor>qemu</hypervisor>\n<memory_size_mb>128</memory_size_mb>\n<job_duration>0</job_duration>\n"
           "<minimum_checkpoint_interval>" + std::to_string(checkpoint_interval) + "</minimum_checkpoint_interval>\n"
           "<fraction_done_filename>shared/progress.txt</fraction_done_filename>\n"
           "<enable_floppyio/>\n<enable_shared_directory/>\n" +
           more;
}

CLIENT_RUN qemu_client(const std::string& instructions, const std::string& script = "",
                       std::vector<std::string> more_options = {}) {
    CLIENT_RUN run;
    run.options = {"--init-xml", agent_preferences(instructions), "--init", "ncpus=1"};
    run.options.insert(run.options.end(), more_options.begin(), more_options.end());
    run.script = script;
    run.args = {"--acceleration", "tcg"};
    run.time_limit = 240;
    return run;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// What a TCP service on 127.0.0.1:port sends before it closes ("" when
// nothing arrives within `wait` seconds or nothing listens).
std::string tcp_banner(int port, double wait) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        if (write(fd, "\n", 1) != 1) {}
        pollfd p{fd, POLLIN, 0};
        char buffer[256];
        while (poll(&p, 1, static_cast<int>(wait * 1000)) > 0) {
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return text;
}

int qemu_pid(const JOB_SLOT& slot) { return atoi(slot.read("qemu/qemu.pid").c_str()); }

// The process's state letter from /proc ('R', 'S', 'T', 'Z', ...); 0 once it is gone.
char process_state(int pid) {
    if (pid <= 0) return 0;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size()) return 0;
    return stat[end + 2];
}

bool is_alive(int pid) {
    char state = process_state(pid);
    return state != 0 && state != 'Z';
}

// No QEMU is left in the slot once the job is over.
void expect_no_qemu_left(const JOB_SLOT& slot) {
    EXPECT_EQ(0, e2e::find_process_in(slot.slot, "qemu-system-x86")) << "a QEMU was left behind";
}

// Position of `part` in `text` (npos when missing), for order checks.
size_t at(const std::string& text, const std::string& part) { return text.find(part); }

class QemuScenario : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_qemu()) GTEST_SKIP() << "qemu-system-x86_64 and qemu-img are not installed";
    }
};

// ---- A job from its start to its end ----------------------------------------

TEST_F(QemuScenario, AFreshJobRunsToItsEndWithUserDataProgressTrickleAndAPortForward) {
    JOB_SLOT slot;
    put_guest_image(slot);
    const int port = free_port();
    slot.write_job(qemu_job("<trickle_trigger_file>summary</trickle_trigger_file>\n<enable_network/>\n"
                            "<port_forward><host_port>" + std::to_string(port) +
                            "</host_port><guest_port>80</guest_port></port_forward>\n"));
    e2e::CLIENT_IN_BACKGROUND client(slot, qemu_client("work 22\n"
                                                       "progress progress.txt 2\n"
                                                       "trickle 1 summary <step>1</step>\n"
                                                       "copy-user-data user_data.xml\n"
                                                       "network static\n"
                                                       "serve 80 hello from the guest\n"
                                                       "answer all well\n"));
    // The agent's service, reached from the host through the job's forward.
    std::string banner;
    EXPECT_TRUE(e2e::eventually([&] { return !(banner = tcp_banner(port, 1)).empty(); }, 120))
        << "the guest's service never answered on 127.0.0.1:" << port << "\n" << slot.log();
    EXPECT_EQ("hello from the guest\n", banner);
    CLIENT_RESULT run = client.join();
    const std::string log = slot.log();

    EXPECT_TRUE(run.client_finished) << run.render();
    EXPECT_EQ(0, run.exit_status()) << log;
    EXPECT_TRUE(run.has_marker("kavro_finish_called"));
    EXPECT_TRUE(contains(log, "Hypervisor: QEMU (chosen by the job file)")) << log;
    EXPECT_TRUE(contains(log, "Detected: QEMU ")) << log;
    EXPECT_TRUE(contains(log, "Acceleration: TCG (forced)")) << log;
    EXPECT_TRUE(contains(log, "Guest Log: guest-agent")) << "the guest's own lines are in the log\n" << log;
    EXPECT_LT(at(log, "Started QEMU (TCG)"), at(log, "QEMU ended: exit status 0.")) << log;
    EXPECT_LT(at(log, "QEMU ended: exit status 0."), at(log, "Virtual machine exited.")) << log;
    EXPECT_FALSE(contains(log, "Premature Shutdown")) << log;

    // The user data went to the guest whole; its answer came back on the floppy.
    const std::string answer = floppy_answer(slot);
    EXPECT_TRUE(contains(answer, "guest-agent done\n")) << answer;
    EXPECT_TRUE(contains(answer, "\nall well")) << answer;
    const std::string user_data = slot.read("shared/user_data.xml");
    EXPECT_TRUE(contains(user_data, "<guest_agent>")) << user_data;
    EXPECT_EQ(std::to_string(user_data.size()), answer_value(answer, "user-data-bytes")) << answer;

    // Progress from the guest's file, rising (its last 1.0 may come as the
    // guest powers off, after the last pass).
    std::vector<double> fractions = progress_reported(run);
    ASSERT_FALSE(fractions.empty());
    EXPECT_GT(fractions.back(), 0.5) << run.render();
    for (size_t i = 1; i < fractions.size(); i++) EXPECT_GE(fractions[i], fractions[i - 1]);
    size_t between = 0;
    for (double f : fractions) between += f > 0 && f < 1 ? 1 : 0;
    EXPECT_GE(between, 2u) << run.render();

    std::vector<std::string> trickles = run.trickle_files();
    ASSERT_EQ(1u, trickles.size()) << run.render();
    EXPECT_TRUE(contains(trickles[0], "<variety>summary</variety>")) << trickles[0];
    EXPECT_TRUE(contains(trickles[0], "<step>1</step>")) << trickles[0];

    // No remote desktop under QEMU: the client is given no address.
    EXPECT_FALSE(slot.exists("vbox_remote_desktop.xml"));
    // The slot as the other hypervisor leaves it: the disk copy and the
    // monitor's files are gone, the logs stay; the project's image untouched.
    EXPECT_FALSE(slot.exists("qemu/disk.qcow2"));
    EXPECT_FALSE(slot.exists("qemu/monitor.sock"));
    EXPECT_FALSE(slot.exists("qemu/qemu.pid"));
    EXPECT_TRUE(slot.exists("qemu/serial.log"));
    EXPECT_EQ(read_file(GUEST_IMAGE_FILE), slot.read("vm_image.vdi"));
    expect_no_qemu_left(slot);
}

// ---- The client's requests -----------------------------------------------------

TEST_F(QemuScenario, SuspendAndResumeStopAndContinueTheMachine) {
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(qemu_job());
    CLIENT_RESULT run = e2e::run_with_client(slot, qemu_client("work 25\nprogress progress.txt 5\n",
                                                               "20 suspend\n26 resume\n"));
    const std::string log = slot.log();
    EXPECT_EQ(0, run.exit_status()) << log;
    const size_t paused = at(log, "(old = 'running', new = 'paused')");
    const size_t running = log.find("(old = 'paused', new = 'running')", paused == std::string::npos ? 0 : paused);
    ASSERT_NE(std::string::npos, paused) << log;
    ASSERT_NE(std::string::npos, running) << log;
    EXPECT_LT(paused, running);
    EXPECT_LT(running, at(log, "Virtual machine exited.")) << log;
    EXPECT_EQ(1u, e2e::occurrences(log, "new = 'paused'")) << log;
    expect_no_qemu_left(slot);
}

TEST_F(QemuScenario, AbortPowersOffCleansUpAndEndsWith194) {
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(qemu_job());
    e2e::CLIENT_IN_BACKGROUND client(slot, qemu_client("work 120\n", "25 abort\n"));
    int pid = 0;
    EXPECT_TRUE(e2e::eventually([&] { return (pid = qemu_pid(slot)) > 0; }, 60)) << slot.log();
    CLIENT_RESULT run = client.join();
    const std::string log = slot.log();
    EXPECT_EQ(194, run.exit_status()) << log;
    EXPECT_FALSE(run.has_marker("kavro_finish_called"));
    EXPECT_TRUE(contains(log, "Powering off VM.")) << log;
    EXPECT_FALSE(is_alive(pid)) << "QEMU " << pid << " outlived the aborted job";
    EXPECT_FALSE(slot.exists("qemu/disk.qcow2"));
    expect_no_qemu_left(slot);
}

TEST_F(QemuScenario, AQemuThatStopsAnsweringIsEndedAndTheJobRescheduled) {
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(qemu_job());
    e2e::CLIENT_IN_BACKGROUND client(slot, qemu_client("work 200\n"));
    int pid = 0;
    EXPECT_TRUE(e2e::eventually([&] { return contains(slot.log(), "Guest Log: ") && (pid = qemu_pid(slot)) > 0; }, 120))
        << slot.log();
    // Stopped, QEMU keeps its monitor socket open and answers nothing, as a
    // stuck hypervisor does.
    if (pid > 0) kill(pid, SIGSTOP);
    CLIENT_RESULT run = client.join();
    const std::string log = slot.log();
    if (is_alive(pid)) kill(pid, SIGCONT);
    EXPECT_EQ("86400\nQEMU stopped answering, restarting later.\n", run.marker("kavro_temporary_exit")) << log;
    EXPECT_TRUE(contains(log, "ERROR: QEMU did not answer 3 state queries in a row")) << log;
    EXPECT_LT(at(log, "did not answer 3 state queries"), at(log, "VM was successfully terminated.")) << log;
    EXPECT_FALSE(is_alive(pid)) << "the stuck QEMU " << pid << " outlived its run";
    expect_no_qemu_left(slot);
}

TEST_F(QemuScenario, NetworkAccessOffUnplugsTheCableAndOnPlugsItBack) {
    JOB_SLOT slot;
    put_guest_image(slot);
    const int port = free_port();
    slot.write_job(qemu_job("<enable_network/>\n<port_forward><host_port>" + std::to_string(port) +
                            "</host_port><guest_port>80</guest_port></port_forward>\n"));
    e2e::CLIENT_IN_BACKGROUND client(
        slot, qemu_client("work 55\nnetwork static\nserve 80 up\n", "30 heartbeat suspend_network\n42 heartbeat on\n"));
    EXPECT_TRUE(e2e::eventually([&] { return contains(slot.read("stderr.txt"), "Disabling network access for VM."); },
                                120))
        << slot.log();
    // The forward still listens on the host, but nothing reaches the guest.
    EXPECT_EQ("", tcp_banner(port, 2));
    EXPECT_TRUE(e2e::eventually([&] { return contains(slot.read("stderr.txt"), "Enabling network access for VM."); },
                                120))
        << slot.log();
    std::string banner;
    EXPECT_TRUE(e2e::eventually([&] { return !(banner = tcp_banner(port, 1)).empty(); }, 60)) << slot.log();
    EXPECT_EQ("up\n", banner);
    CLIENT_RESULT run = client.join();
    EXPECT_EQ(0, run.exit_status()) << slot.log();
    expect_no_qemu_left(slot);
}

TEST_F(QemuScenario, TheCpuCapHoldsTheMachineBackByCgroupOrByStoppingIt) {
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(qemu_job());
    e2e::CLIENT_IN_BACKGROUND client(
        slot, qemu_client("work 12\n", "",
                          {"--init-xml", "<global_preferences>\n<cpu_usage_limit>40</cpu_usage_limit>\n"
                                         "</global_preferences>\n"}));
    int pid = 0;
    ASSERT_TRUE(e2e::eventually([&] { return contains(slot.read("stderr.txt"), "CPU cap by "); }, 120)) << slot.log();
    pid = qemu_pid(slot);
    const std::string log_now = slot.read("stderr.txt");
    if (contains(log_now, "CPU cap by cgroup")) {
        EXPECT_TRUE(contains(read_file("/proc/" + std::to_string(pid) + "/cgroup"), "guestpilot-qemu-"));
    } else {
        // Stopped and continued in slices: both states are seen.
        size_t stopped = 0, going = 0;
        for (int i = 0; i < 400 && (stopped == 0 || going == 0); i++) {
            char state = process_state(pid);
            if (state == 'T') stopped++;
            else if (state != 0) going++;
            e2e::sleep_seconds(0.01);
        }
        EXPECT_GT(stopped, 0u) << "QEMU was never seen stopped";
        EXPECT_GT(going, 0u) << "QEMU was never seen running";
    }
    CLIENT_RESULT run = client.join();
    const std::string log = slot.log();
    EXPECT_EQ(0, run.exit_status()) << log;
    EXPECT_TRUE(contains(log, "Setting CPU throttle for VM. (40%)")) << log;
    expect_no_qemu_left(slot);
}

// ---- Checkpoints and restarts ----------------------------------------------------

// A job whose guest works long enough for checkpoints every 2 s after the
// first (at 20 s of the job's time: 2 plus the epoch image's 18).
std::string checkpoint_job() { return qemu_job("", 2); }
const char* const LONG_WORK = "work 70\nprogress progress.txt 20\n";

// How long a QEMU may outlive the program that started it, or its slot. It
// gets SIGKILL as the program dies; the bound is for a loaded host.
const double QEMU_GONE_BOUND = 10;

// Whether the log has a checkpoint completed after the guest read its floppy,
// so a restore brings back a guest that has its instructions.
bool checkpoint_after_received(const std::string& log) {
    const size_t received = log.find("received ");
    return received != std::string::npos && log.find("Checkpoint completed.", received) != std::string::npos;
}

// Waits for that checkpoint, then asks the running program to stop as the
// client's quit does (SIGTERM is taken as a quit request): the quit comes
// after the checkpoint whatever the host's load.
void quit_after_checkpoint_with_instructions(const JOB_SLOT& slot) {
    EXPECT_TRUE(e2e::eventually([&] { return checkpoint_after_received(slot.read("stderr.txt")); }, 180))
        << slot.log();
    const pid_t guestpilot = e2e::find_process_in(slot.slot, "guestpilot");
    EXPECT_GT(guestpilot, 0);
    if (guestpilot > 0) kill(guestpilot, SIGTERM);
}

TEST_F(QemuScenario, QuitAfterACheckpointAndTheRestartRestoresTheSnapshot) {
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(checkpoint_job());
    e2e::CLIENT_IN_BACKGROUND client(slot, qemu_client(LONG_WORK, "", {"--init", "checkpoint_period=1"}));
    quit_after_checkpoint_with_instructions(slot);
    CLIENT_RESULT run1 = client.join();
    const std::string log1 = slot.read("stderr.txt");
    EXPECT_TRUE(contains(log1, "leaving as on a quit request")) << log1;
    EXPECT_EQ("86400\n", run1.marker("kavro_temporary_exit")) << log1;
    ASSERT_TRUE(contains(log1, "Checkpoint completed.")) << log1;
    EXPECT_TRUE(slot.exists("qemu/disk.qcow2")) << "the disk and its snapshots stay for the restart";
    expect_no_qemu_left(slot);
    double elapsed = 0;
    sscanf(slot.read("vbox_checkpoint.txt").c_str(), "%lf", &elapsed);
    EXPECT_GE(elapsed, 20) << slot.read("vbox_checkpoint.txt");

    CLIENT_RESULT run2 = e2e::run_with_client(slot, qemu_client(LONG_WORK, "", {"--init", "checkpoint_period=1"}));
    const std::string log2 = last_run(slot.read("stderr.txt"));
    EXPECT_EQ(0, run2.exit_status()) << log2;
    EXPECT_TRUE(contains(log2, "Using the disk copy qemu/disk.qcow2 of an earlier run.")) << log2;
    EXPECT_TRUE(contains(log2, "Restore from previously saved snapshot kavro_")) << log2;
    EXPECT_LT(at(log2, "Restore completed."), at(log2, "Virtual machine exited.")) << log2;
    // The restored guest went on where it was: it read its instructions once,
    // in the first run, and never again.
    EXPECT_FALSE(contains(log2, "received ")) << log2;
    EXPECT_TRUE(contains(floppy_answer(slot), "guest-agent done\n"));
    EXPECT_FALSE(slot.exists("qemu/disk.qcow2"));
    expect_no_qemu_left(slot);
}

TEST_F(QemuScenario, AKilledGuestpilotTakesItsQemuAlongAndTheRestartRestoresTheJob) {
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(checkpoint_job());
    CLIENT_RESULT run1 = e2e::run_with_client(
        slot, qemu_client(LONG_WORK, "34 signal SIGKILL\n", {"--init", "checkpoint_period=1"}));
    const std::string log1 = slot.read("stderr.txt");
    EXPECT_EQ(-1, run1.exit_status()) << run1.render();
    ASSERT_TRUE(contains(log1, "Checkpoint completed.")) << log1;
    // QEMU is tied to the program that started it: it does not outlive it.
    const int left = qemu_pid(slot);
    EXPECT_TRUE(e2e::eventually([&] { return !is_alive(left); }, QEMU_GONE_BOUND))
        << "QEMU " << left << " outlived the killed program";

    CLIENT_RESULT run2 = e2e::run_with_client(slot, qemu_client(LONG_WORK, "", {"--init", "checkpoint_period=1"}));
    const std::string log2 = last_run(slot.read("stderr.txt"));
    EXPECT_EQ(0, run2.exit_status()) << log2;
    EXPECT_FALSE(contains(log2, "Found the QEMU process")) << log2;
    EXPECT_TRUE(contains(log2, "Restore from previously saved snapshot kavro_")) << log2;
    EXPECT_TRUE(contains(floppy_answer(slot), "guest-agent done\n"));
    expect_no_qemu_left(slot);
}

// QEMU killed mid-run (as the OOM killer does) is not the guest's end: the job
// is rescheduled with its disk copy and checkpoints, and the restart resumes.
TEST_F(QemuScenario, AQemuKilledMidRunIsRescheduledWithItsDiskAndTheRestartResumes) {
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(checkpoint_job());
    const char* const work = "work 45\nprogress progress.txt 15\n";
    e2e::CLIENT_IN_BACKGROUND client(slot, qemu_client(work, "", {"--init", "checkpoint_period=1"}));
    int pid = 0;
    EXPECT_TRUE(e2e::eventually(
        [&] { return checkpoint_after_received(slot.read("stderr.txt")) && (pid = qemu_pid(slot)) > 0; }, 180))
        << slot.log();
    if (pid > 0) kill(pid, SIGKILL);
    CLIENT_RESULT run1 = client.join();
    const std::string log1 = slot.read("stderr.txt");
    EXPECT_EQ("86400\nQEMU failed while the job ran, restarting later.\n", run1.marker("kavro_temporary_exit"))
        << log1;
    EXPECT_FALSE(run1.has_marker("kavro_finish_called"));
    EXPECT_LT(at(log1, "QEMU ended: killed by signal 9."),
              at(log1, "ERROR: The machine stopped without its guest powering it off (QEMU ended: killed by signal 9)"))
        << log1;
    EXPECT_FALSE(contains(log1, "Premature Shutdown")) << log1;
    EXPECT_TRUE(slot.exists("qemu/disk.qcow2")) << "the disk and its checkpoints stay for the restart";
    expect_no_qemu_left(slot);

    CLIENT_RESULT run2 = e2e::run_with_client(slot, qemu_client(work, "", {"--init", "checkpoint_period=1"}));
    const std::string log2 = last_run(slot.read("stderr.txt"));
    EXPECT_EQ(0, run2.exit_status()) << log2;
    EXPECT_TRUE(run2.has_marker("kavro_finish_called")) << log2;
    EXPECT_LT(at(log2, "Restore completed."), at(log2, "Virtual machine exited.")) << log2;
    EXPECT_FALSE(contains(log2, "received ")) << "the restored guest read its instructions again\n" << log2;
    EXPECT_FALSE(slot.exists("qemu/disk.qcow2"));
    expect_no_qemu_left(slot);
}

// A QEMU started by this test, in `directory`, with the command line's shape
// given; no guest (it idles paused). Its process id.
pid_t start_test_qemu(const std::string& directory, const std::vector<std::string>& shape) {
    std::vector<std::string> args = {"qemu-system-x86_64", "-machine", "none", "-nodefaults", "-display", "none", "-S"};
    args.insert(args.end(), shape.begin(), shape.end());
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(directory.c_str()) == 0) execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

bool test_qemu_alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

void end_test_qemu(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Another job's live QEMU named in this slot's pid file (ids are reused after
// a reboot) is left alone; a QEMU of this program whose slot was removed is
// ended at the next job's start.
TEST_F(QemuScenario, APidFileNamingAnotherLiveQemuLeavesItRunningAndAnOrphanOfARemovedSlotIsEnded) {
    JOB_SLOT slot;
    JOB_SLOT other;  // another job's slot, still there
    put_guest_image(slot);
    slot.write_job(qemu_job());
    // As this program starts QEMU: only its working directory tells it apart.
    const std::vector<std::string> shape = {"-chardev", "socket,id=monitor0,path=qemu/monitor.sock,server=on,wait=off",
                                            "-mon", "chardev=monitor0,mode=control", "-pidfile", "qemu/qemu.pid"};
    other.make_dir("qemu");
    const pid_t others = start_test_qemu(other.slot, shape);
    ASSERT_GT(others, 0);
    slot.make_dir("qemu");
    slot.write("qemu/qemu.pid", std::to_string(others) + "\n");
    // An orphan: this program's command line, its slot then removed.
    const std::string gone = other.root + "/removed-slot";
    mkdir(gone.c_str(), 0700);
    mkdir((gone + "/qemu").c_str(), 0700);
    const pid_t orphan = start_test_qemu(gone, shape);
    ASSERT_GT(orphan, 0);
    // Started (its pid file written) before its slot goes.
    EXPECT_TRUE(e2e::eventually([&] { return atoi(read_file(gone + "/qemu/qemu.pid").c_str()) == orphan; }, 30));
    EXPECT_EQ(0, system(("rm -rf '" + gone + "'").c_str()));

    CLIENT_RESULT run = e2e::run_with_client(slot, qemu_client("work 5\n"));
    const std::string log = slot.log();
    EXPECT_EQ(0, run.exit_status()) << log;
    EXPECT_TRUE(contains(log, "qemu/qemu.pid names process " + std::to_string(others) +
                                  ", which is not this slot's QEMU; it is left alone."))
        << log;
    EXPECT_FALSE(contains(log, "Found the QEMU process")) << log;
    EXPECT_TRUE(test_qemu_alive(others)) << "another job's QEMU was signalled";
    // Ended by this job's start (or by another's that started meanwhile).
    siginfo_t info{};
    EXPECT_EQ(0, waitid(P_PID, orphan, &info, WEXITED | WNOHANG));
    EXPECT_EQ(orphan, info.si_pid) << "the orphan of the removed slot is still running\n" << log;
    EXPECT_EQ(SIGKILL, info.si_status);
    end_test_qemu(others);
    if (info.si_pid != orphan) end_test_qemu(orphan);
    expect_no_qemu_left(slot);
}

// The client gives up on a task: guestpilot killed, the slot removed. Its
// QEMU must not run on with nobody to find it.
TEST_F(QemuScenario, AKilledGuestpilotWhoseSlotIsRemovedLeavesNoQemu) {
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(qemu_job());
    e2e::CLIENT_IN_BACKGROUND client(slot, qemu_client("work 200\n"));
    int pid = 0;
    EXPECT_TRUE(e2e::eventually([&] { return contains(slot.log(), "Guest Log: ") && (pid = qemu_pid(slot)) > 0; }, 120))
        << slot.log();
    const pid_t guestpilot = e2e::find_process_in(slot.slot, "guestpilot");
    ASSERT_GT(guestpilot, 0);
    kill(guestpilot, SIGKILL);
    EXPECT_EQ(0, system(("rm -rf '" + slot.slot + "'").c_str()));
    EXPECT_TRUE(e2e::eventually([&] { return !is_alive(pid); }, QEMU_GONE_BOUND))
        << "QEMU " << pid << " runs on after its program and slot are gone";
    client.join();
}

// ---- The guest's trigger files ------------------------------------------------------

TEST_F(QemuScenario, TheCompletionTriggerEndsTheJobAMinuteLater) {
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(qemu_job("<trickle_trigger_file>result</trickle_trigger_file>\n"
                            "<completion_trigger_file>job_done</completion_trigger_file>\n"));
    CLIENT_RESULT run = e2e::run_with_client(
        slot, qemu_client("work 200\ntrickle 1 result <answer>42</answer>\ncomplete 2 job_done ok\n"));
    const std::string log = slot.log();
    EXPECT_EQ(0, run.exit_status()) << log;
    EXPECT_TRUE(run.has_marker("kavro_finish_called"));
    std::vector<std::string> trickles = run.trickle_files();
    ASSERT_EQ(1u, trickles.size()) << run.render();
    EXPECT_TRUE(contains(trickles[0], "<answer>42</answer>"));
    // Ended by the trigger, long before the guest's own end.
    EXPECT_LT(at(log, "sent trickle-up of variety result"), at(log, "Powering off VM.")) << log;
    EXPECT_FALSE(contains(log, "work done")) << log;
    EXPECT_FALSE(contains(log, "] powering off")) << log;
    expect_no_qemu_left(slot);
}

// ---- What a guest and other accounts can reach -----------------------------------

// The inodes of the TCP sockets listening in this network namespace.
std::vector<std::string> listening_tcp_inodes() {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(read_file(table));
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() > 9 && f[3] == "0A") inodes.push_back(f[9]);
        }
    }
    return inodes;
}

// How many TCP ports the process listens on (its sockets that are listening).
int listening_ports_of(int pid) {
    const std::vector<std::string> listening = listening_tcp_inodes();
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int count = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(dir.c_str()), closedir);
    if (!fds) return -1;
    while (dirent* entry = readdir(fds.get())) {
        char target[128] = {};
        if (readlink((dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1) <= 0) continue;
        std::string link = target;
        if (link.compare(0, 8, "socket:[") != 0) continue;
        const std::string inode = link.substr(8, link.size() - 9);
        for (const std::string& l : listening) count += l == inode ? 1 : 0;
    }
    return count;
}

std::string command_line_of(int pid) {
    std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line) c = c ? c : ' ';
    return line;
}

// Connects to a Unix socket as the given account (a child that switched to
// it) and reads what the server says first: "" with `error` set when refused.
std::string unix_socket_greeting(const std::string& path, uid_t uid, gid_t gid, int& error) {
    int result[2];
    if (pipe(result) != 0) return "";
    pid_t child = fork();
    if (child == 0) {
        close(result[0]);
        std::string text;
        int err = 0;
        if (gid != getegid() && (setgroups(0, nullptr) != 0 || setgid(gid) != 0)) err = errno;
        if (!err && uid != geteuid() && setuid(uid) != 0) err = errno;
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        if (!err && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) err = errno;
        if (!err) {
            pollfd p{fd, POLLIN, 0};
            char buffer[64];
            if (poll(&p, 1, 10000) == 1) {
                ssize_t n = read(fd, buffer, sizeof(buffer));
                if (n > 0) text.assign(buffer, static_cast<size_t>(n));
            }
        }
        const std::string message = std::to_string(err) + " " + text;
        if (write(result[1], message.data(), message.size()) < 0) _exit(1);
        _exit(0);
    }
    close(result[1]);
    std::string message;
    char buffer[128];
    for (ssize_t n; (n = read(result[0], buffer, sizeof(buffer))) > 0;) message.append(buffer, static_cast<size_t>(n));
    close(result[0]);
    waitpid(child, nullptr, 0);
    error = atoi(message.c_str());
    const size_t space = message.find(' ');
    return space == std::string::npos ? "" : message.substr(space + 1);
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Without the remote desktop no display server runs: no console socket, no
// -vnc, no listening TCP port of QEMU's (its forwards are passt's).
TEST_F(QemuScenario, AJobWithoutTheRemoteDesktopHasNoConsole) {
    JOB_SLOT slot;
    put_guest_image(slot);
    const int port = free_port();
    slot.write_job(qemu_job("<enable_network/>\n<port_forward><host_port>" + std::to_string(port) +
                            "</host_port><guest_port>80</guest_port></port_forward>\n"));
    e2e::CLIENT_IN_BACKGROUND client(slot, qemu_client("work 15\nnetwork static\nserve 80 up\n"));
    int pid = 0;
    EXPECT_TRUE(e2e::eventually([&] { return contains(slot.log(), "Guest Log: ") && (pid = qemu_pid(slot)) > 0; }, 120))
        << slot.log();
    const std::string line = command_line_of(pid);
    EXPECT_FALSE(contains(line, "-vnc")) << line;
    // The installed QEMU took the hardened line, sandbox and all.
    EXPECT_TRUE(contains(line, " -no-user-config ")) << line;
    EXPECT_TRUE(contains(line, " -sandbox on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny "))
        << line;
    EXPECT_FALSE(contains(line, "-spice")) << line;
    EXPECT_EQ(0, listening_ports_of(pid)) << "QEMU listens on a TCP port";
    EXPECT_FALSE(slot.exists("qemu/vnc.sock"));
    CLIENT_RESULT run = client.join();
    const std::string log = slot.log();
    EXPECT_EQ(0, run.exit_status()) << log;
    EXPECT_FALSE(contains(log, "Remote desktop")) << log;
    EXPECT_FALSE(slot.exists("vbox_remote_desktop.xml"));
    expect_no_qemu_left(slot);
}

// With it, the console is a Unix socket in the owner-only folder: this
// account gets VNC's greeting, another account is refused.
TEST_F(QemuScenario, TheRemoteDesktopConsoleOpensOnlyForTheVolunteersAccount) {
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(qemu_job("<enable_remotedesktop/>\n"));
    e2e::CLIENT_IN_BACKGROUND client(slot, qemu_client("work 20\n"));
    const std::string socket_path = slot.slot + "/qemu/vnc.sock";
    int pid = 0;
    EXPECT_TRUE(e2e::eventually(
        [&] { return contains(slot.log(), "Remote desktop: a VNC console on the Unix socket ") && (pid = qemu_pid(slot)) > 0; },
        120))
        << slot.log();
    EXPECT_TRUE(contains(slot.log(), "Remote desktop: a VNC console on the Unix socket " + socket_path +
                                         ", which only this account can open."))
        << slot.log();
    EXPECT_EQ(0700u, mode_of(slot.slot + "/qemu"));
    EXPECT_EQ(0600u, mode_of(socket_path));
    EXPECT_EQ(0, listening_ports_of(pid)) << "QEMU listens on a TCP port";
    int error = 0;
    EXPECT_EQ(0u, unix_socket_greeting(socket_path, geteuid(), getegid(), error).find("RFB 003.")) << error;
    EXPECT_EQ(0, error);
    if (geteuid() == 0) {
        // nobody: a second local account.
        EXPECT_EQ("", unix_socket_greeting(socket_path, 65534, 65534, error));
        EXPECT_EQ(EACCES, error) << strerror(error);
    }
    CLIENT_RESULT run = client.join();
    EXPECT_EQ(0, run.exit_status()) << slot.log();
    EXPECT_FALSE(slot.exists("qemu/vnc.sock"));
    expect_no_qemu_left(slot);
}

// A TCP service sending `line` to each connection, on
// address:port (in the network namespace at `netns` when one is named),
// until the object goes.
class LINE_SERVICE {
public:
    LINE_SERVICE(const char* address, const std::string& line, const std::string& netns = "") : line_(line) {
        std::promise<int> bound;
        std::future<int> port_of = bound.get_future();
        thread_ = std::thread([this, address, netns, &bound] {
            int ns = netns.empty() ? -1 : open(netns.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0) {
                if (setns(ns, CLONE_NEWNET) != 0) fprintf(stderr, "setns: %s\n", strerror(errno));
                close(ns);
            }
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            inet_pton(AF_INET, address, &addr.sin_addr);
            socklen_t len = sizeof(addr);
            if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 8) != 0 ||
                getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
                bound.set_value(0);
                return;
            }
            bound.set_value(ntohs(addr.sin_port));
            serve();
        });
        port = port_of.get();
    }
    ~LINE_SERVICE() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port = 0;
    std::atomic<int> connections{0};

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            connections++;
            if (write(client, line_.data(), line_.size()) < 0) {}
            // The client's line is read before the close, which would
            // otherwise reset the connection.
            pollfd c{client, POLLIN, 0};
            char buffer[64];
            shutdown(client, SHUT_WR);
            while (poll(&c, 1, 3000) == 1 && read(client, buffer, sizeof(buffer)) > 0) {}
            close(client);
        }
    }
    int fd_ = -1;
    std::string line_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A network of this test's own: the test enters a new network namespace
// ("the host", 192.0.2.2/24, its loopback its own) whose only link leads to
// a second one ("the outside", 192.0.2.1, the host's gateway). Nothing the
// guest sends can leave the two.
class OWN_NETWORK {
public:
    OWN_NETWORK() : name_("gp-outside-" + std::to_string(getpid())) {
        if (unshare(CLONE_NEWNET) != 0) return;
        const std::string outside = "ip netns exec " + name_ + " ";
        ready_ = system(("ip netns add " + name_).c_str()) == 0 && (made_ = true) &&
                 system(("ip link set lo up && ip link add gp-host type veth peer name gp-far netns " + name_ +
                         " && ip link set gp-host up && ip addr add 192.0.2.2/24 dev gp-host && "
                         "ip route add default via 192.0.2.1 && " + outside + "ip link set lo up && " + outside +
                         "ip link set gp-far up && " + outside + "ip addr add 192.0.2.1/24 dev gp-far")
                            .c_str()) == 0;
    }
    ~OWN_NETWORK() {
        if (made_ && system(("ip netns delete " + name_).c_str()) != 0) {}
    }
    bool ready() const { return ready_; }
    std::string outside() const { return "/run/netns/" + name_; }

private:
    std::string name_;
    bool made_ = false;
    bool ready_ = false;
};

// Through passt the guest reaches the outside, but not the host's loopback:
// neither through the gateway nor through the host's own address.
TEST_F(QemuScenario, ANetworkedGuestCannotReachTheHostsLoopback) {
    if (system("command -v passt >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "passt or ip is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "needs network namespaces of its own (root)";
    OWN_NETWORK network;
    ASSERT_TRUE(network.ready()) << "could not make the test's own network";
    LINE_SERVICE loopback("127.0.0.1", "the volunteer's loopback-only service\n");
    LINE_SERVICE outside("192.0.2.1", "outside\n", network.outside());
    ASSERT_TRUE(loopback.port && outside.port);
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(qemu_job("<enable_network/>\n"));
    const std::string lo = std::to_string(loopback.port), out = std::to_string(outside.port);
    CLIENT_RESULT run = e2e::run_with_client(slot, qemu_client("network static\n"
                                                              "connect 192.0.2.1 " + out + "\n"
                                                              "connect 10.0.2.2 " + lo + "\n"
                                                              "connect 192.0.2.2 " + lo + "\n"
                                                              "work 3\n"));
    const std::string log = slot.log();
    EXPECT_EQ(0, run.exit_status()) << log;
    EXPECT_TRUE(contains(log, "Guest network by passt, process ID: ")) << log;
    EXPECT_TRUE(contains(log, "connect 192.0.2.1:" + out + ": received 'outside'"))
        << "the guest's network works at all\n" << log;
    EXPECT_TRUE(contains(log, "connect 10.0.2.2:" + lo + ": failed")) << log;
    EXPECT_TRUE(contains(log, "connect 192.0.2.2:" + lo + ": failed")) << log;
    EXPECT_EQ(0, loopback.connections.load());
    EXPECT_EQ(1, outside.connections.load());
    expect_no_qemu_left(slot);
    EXPECT_EQ(0, e2e::find_process_in(slot.slot, "passt")) << "passt outlived its QEMU";
}

// A host without a network passt could take its settings from (offline):
// the networked job runs with its forwards and without outbound network,
// never on a network that maps the gateway to the host.
TEST_F(QemuScenario, OnAnOfflineHostANetworkedJobRunsWithItsForwardsOnly) {
    if (system("command -v passt >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "passt or ip is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own (root)";
    ASSERT_EQ(0, unshare(CLONE_NEWNET));
    ASSERT_EQ(0, system("ip link set lo up"));
    JOB_SLOT slot;
    put_guest_image(slot);
    const int port = free_port();
    slot.write_job(qemu_job("<enable_network/>\n<port_forward><host_port>" + std::to_string(port) +
                            "</host_port><guest_port>80</guest_port></port_forward>\n"));
    e2e::CLIENT_IN_BACKGROUND client(slot, qemu_client("work 20\nnetwork static\nserve 80 offline\n"));
    std::string banner;
    EXPECT_TRUE(e2e::eventually([&] { return !(banner = tcp_banner(port, 1)).empty(); }, 120)) << slot.log();
    EXPECT_EQ("offline\n", banner);
    CLIENT_RESULT run = client.join();
    const std::string log = slot.log();
    EXPECT_EQ(0, run.exit_status()) << log;
    EXPECT_TRUE(contains(log, "NOTE: passt could not start (External interface not usable); the guest runs without "
                              "outbound network this time."))
        << log;
    EXPECT_FALSE(contains(log, "Guest network by passt")) << log;
    expect_no_qemu_left(slot);
}

// A guest's own suspend to RAM is woken at once, and the job runs to its end.
// (The guest keeps off the share: Linux's 9p client does not survive a
// suspend, see docs/qemu.md.)
TEST_F(QemuScenario, AGuestThatSuspendsItselfDoesNotFreezeTheJob) {
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(qemu_job());
    CLIENT_RESULT run = e2e::run_with_client(slot, qemu_client("suspend\nwork 6\n"));
    const std::string log = slot.log();
    EXPECT_EQ(0, run.exit_status()) << log;
    EXPECT_TRUE(run.has_marker("kavro_finish_called"));
    EXPECT_TRUE(contains(log, "Guest Log: ") && contains(log, "suspending to RAM")) << log;
    EXPECT_LT(at(log, "suspending to RAM"), at(log, "NOTE: The guest suspended itself to RAM; it was woken.")) << log;
    EXPECT_LT(at(log, "suspended to RAM and woken"), at(log, "work done")) << log;
    expect_no_qemu_left(slot);
}

// ---- Jobs side by side ----------------------------------------------------------------

// The number after `key` in `text`, or 0.
int number_after(const std::string& text, const std::string& key) {
    size_t found = text.find(key);
    return found == std::string::npos ? 0 : atoi(text.c_str() + found + key.size());
}

TEST_F(QemuScenario, TwoJobsStartedTogetherEachGetTheirOwnForwardedPortAndFilesAndFinish) {
    const int jobs = 2;
    std::vector<std::unique_ptr<JOB_SLOT>> slots;
    std::vector<std::unique_ptr<e2e::CLIENT_IN_BACKGROUND>> clients;
    for (int i = 0; i < jobs; ++i) {
        slots.emplace_back(new JOB_SLOT());
        put_guest_image(*slots.back());
        slots.back()->write_job(qemu_job("<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"));
    }
    for (int i = 0; i < jobs; ++i) {
        const std::string me = "job " + std::to_string(i);
        clients.emplace_back(new e2e::CLIENT_IN_BACKGROUND(
            *slots[i], qemu_client("work 20\nnetwork static\nserve 80 " + me + "\nanswer " + me + "\n", "",
                                   {"--init", "result_name=side_" + std::to_string(i), "--init",
                                    "slot=" + std::to_string(i)})));
    }
    // Each job's forward, chosen by the job itself, reaches its own guest.
    std::vector<int> ports(jobs, 0);
    for (int i = 0; i < jobs; ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        const JOB_SLOT& s = *slots[i];
        EXPECT_TRUE(e2e::eventually(
            [&] { return (ports[i] = number_after(s.read("stderr.txt"), "forwarding host port ")) > 0; }, 120))
            << s.log();
        std::string banner;
        EXPECT_TRUE(e2e::eventually([&] { return !(banner = tcp_banner(ports[i], 1)).empty(); }, 120)) << s.log();
        EXPECT_EQ("job " + std::to_string(i) + "\n", banner);
    }
    EXPECT_NE(ports[0], ports[1]) << "both jobs were given host port " << ports[0];
    for (int i = 0; i < jobs; ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        CLIENT_RESULT run = clients[i]->join();
        const JOB_SLOT& s = *slots[i];
        const JOB_SLOT& other = *slots[1 - i];
        const std::string log = s.log();
        EXPECT_EQ(0, run.exit_status()) << log;
        EXPECT_TRUE(run.has_marker("kavro_finish_called")) << log;
        // Its own guest answered on its own floppy; nothing of it names the other slot.
        EXPECT_TRUE(contains(floppy_answer(s, i), "\njob " + std::to_string(i))) << floppy_answer(s, i);
        EXPECT_FALSE(s.exists("vm_floppy_" + std::to_string(1 - i) + ".img"));
        EXPECT_FALSE(contains(log, other.slot)) << log;
        EXPECT_FALSE(contains(s.read("qemu/serial.log"), other.slot));
        EXPECT_EQ(read_file(GUEST_IMAGE_FILE), s.read("vm_image.vdi"));
        expect_no_qemu_left(s);
    }
}

// ---- Untrusted images ------------------------------------------------------------------

// A dynamic VDI of nothing but its 512-byte header, claiming a disk of
// `bytes`: qemu-img allocates its block map (4 bytes per MiB) whole, and a
// conversion walks the whole claim.
void put_vdi_header(const JOB_SLOT& slot, uint64_t bytes) {
    unsigned char h[512] = {};
    auto put32 = [&h](size_t at, uint32_t v) { memcpy(h + at, &v, 4); };
    const char text[] = "<<< Oracle VM VirtualBox Disk Image >>>\n";
    memcpy(h, text, sizeof(text) - 1);
    const uint64_t blocks = bytes >> 20;
    put32(0x40, 0xbeda107f);
    put32(0x44, 0x00010001);
    put32(0x48, 0x180);
    put32(0x4c, 1);
    put32(0x154, 512);
    put32(0x158, static_cast<uint32_t>(512 + ((blocks * 4 + 511) / 512) * 512));
    put32(0x168, 512);
    memcpy(h + 0x170, &bytes, 8);
    put32(0x178, 1 << 20);
    put32(0x180, static_cast<uint32_t>(blocks));
    memset(h + 0x188, 0x11, 16);
    std::ofstream out(slot.slot + "/vm_image.vdi", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(h), sizeof(h));
}

// 256 TiB claimed by 512 bytes: refused at the facts, nothing converted.
TEST_F(QemuScenario, AHugeClaimOfAVdiHeaderIsRefusedBeforeAnythingIsConverted) {
    JOB_SLOT slot;
    put_vdi_header(slot, 256ull << 40);
    slot.write_job(qemu_job());
    CLIENT_RESULT run = e2e::run_with_client(slot, qemu_client(""));
    const std::string log = slot.log();
    EXPECT_EQ(-108 & 0xff, run.exit_status()) << log;  // the image cannot be used: a final end
    EXPECT_FALSE(run.has_marker("kavro_temporary_exit"));
    EXPECT_TRUE(contains(log, "ERROR: The disk image could not be read within the limits of an untrusted image "
                              "(1024 MB of memory, 30 seconds of CPU): qemu-img: Could not open"))
        << log;
    EXPECT_TRUE(contains(log, "Cannot allocate memory")) << log;
    EXPECT_FALSE(contains(log, "Started QEMU")) << log;
    EXPECT_FALSE(slot.exists("qemu/disk.qcow2.partial"));
    EXPECT_FALSE(slot.exists("qemu/disk.qcow2"));
}

// A claim the job's disk bound allows but that takes hours to convert: the
// client keeps hearing from the job, and its quit stops the conversion.
TEST_F(QemuScenario, AQuitDuringASlowConversionIsObeyedAndLeavesNoPartialDisk) {
    JOB_SLOT slot;
    put_vdi_header(slot, 1ull << 40);
    slot.write_job(qemu_job());
    e2e::CLIENT_IN_BACKGROUND client(slot, qemu_client("", "6 quit\n", {"--init", "rsc_disk_bound=4398046511104"}));
    int converter = 0;
    EXPECT_TRUE(e2e::eventually([&] { return (converter = e2e::find_process_in(slot.slot, "qemu-img")) > 0; }, 60))
        << slot.log();
    CLIENT_RESULT run = client.join();
    const std::string log = slot.log();
    EXPECT_EQ(0, run.exit_status()) << log;
    EXPECT_EQ("86400\n", run.marker("kavro_temporary_exit")) << log;
    EXPECT_TRUE(contains(log, "Stopped converting the disk image: the client asked the job to end.")) << log;
    EXPECT_FALSE(contains(log, "Started QEMU")) << log;
    EXPECT_GE(run.messages("status").size(), 3u) << "status reports stopped during the conversion\n" << run.render();
    EXPECT_FALSE(is_alive(converter)) << "qemu-img " << converter << " outlived the job";
    EXPECT_FALSE(slot.exists("qemu/disk.qcow2.partial"));
    EXPECT_FALSE(slot.exists("qemu/disk.qcow2"));
}

// ---- KVM under auto ---------------------------------------------------------------------

// The one scenario under auto: where KVM is present but cannot run the guest
// (these machines stop it with "KVM internal error" within seconds), the
// machine is started again under TCG and the job runs to its end there.
TEST_F(QemuScenario, UnderAutoAKvmThatFailsTheGuestFallsBackToTcgAndTheJobFinishes) {
    if (access("/dev/kvm", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/kvm: auto means TCG from the start";
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(qemu_job());
    CLIENT_RUN auto_run = qemu_client("work 6\nanswer all well\n");
    auto_run.args = {"--acceleration", "auto"};
    CLIENT_RESULT run = e2e::run_with_client(slot, auto_run);
    const std::string log = slot.log();
    EXPECT_EQ(0, run.exit_status()) << log;
    EXPECT_TRUE(run.has_marker("kavro_finish_called")) << log;
    EXPECT_TRUE(contains(log, "Acceleration: KVM, watched until the guest's first serial line")) << log;
    if (!contains(log, "restarting it under TCG.")) {
        // A host whose KVM runs the guest: nothing to fall back from.
        EXPECT_TRUE(contains(log, "Started QEMU (KVM)")) << log;
        EXPECT_FALSE(contains(log, "Started QEMU (TCG)")) << log;
    } else {
        EXPECT_EQ(1u, e2e::occurrences(log, "restarting it under TCG.")) << log;
        EXPECT_LT(at(log, "Started QEMU (KVM)"), at(log, "NOTE: KVM failed to start the guest (")) << log;
        EXPECT_LT(at(log, "NOTE: KVM failed to start the guest ("), at(log, "Started QEMU (TCG)")) << log;
        EXPECT_LT(at(log, "Started QEMU (TCG)"), at(log, "Guest Log: guest-agent")) << log;
        EXPECT_FALSE(contains(log, "Premature Shutdown")) << log;
    }
    EXPECT_TRUE(contains(floppy_answer(slot), "\nall well")) << floppy_answer(slot);
    expect_no_qemu_left(slot);
}

// ---- Hostile names and a host without QEMU -----------------------------------------

TEST_F(QemuScenario, CommasAndEqualsInTheSlotPathAndNamesAddNoQemuOption) {
    // Every path QEMU is given lies in the slot: a slot whose path reads like
    // option text must still be only a path.
    std::string base = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/gp_qemu,id=x,file=y";
    mkdir(base.c_str(), 0755);
    setenv("TMPDIR", base.c_str(), 1);
    {
        JOB_SLOT slot;
        ASSERT_TRUE(contains(slot.slot, ",id=x,file=y")) << slot.slot;
        put_guest_image(slot);
        slot.write_job(qemu_job("<trickle_trigger_file>a,b=c</trickle_trigger_file>\n"));
        CLIENT_RESULT run = e2e::run_with_client(
            slot, qemu_client("work 16\ntrickle 1 a,b=c comma,text\n", "",
                              {"--init", "result_name=w,format=raw,file=/etc/passwd", "--init", "slot=3"}));
        const std::string log = slot.log();
        EXPECT_EQ(0, run.exit_status()) << log;
        EXPECT_TRUE(contains(log, "Guest Log: guest-agent")) << log;
        std::vector<std::string> trickles = run.trickle_files();
        ASSERT_EQ(1u, trickles.size()) << run.render();
        EXPECT_TRUE(contains(trickles[0], "comma,text"));
        EXPECT_FALSE(e2e::tree_has_entry_named(slot.root, "y"));
        expect_no_qemu_left(slot);
    }
    rmdir(base.c_str());
}

TEST_F(QemuScenario, AHostWithoutQemuReschedulesTheJobNamingWhatIsMissing) {
    JOB_SLOT slot;
    put_guest_image(slot);
    slot.write_job(qemu_job());
    CLIENT_RESULT run = e2e::run_with_client(slot, qemu_client("", "", {"--env", "PATH=/nonexistent"}));
    const std::string log = slot.log();
    EXPECT_EQ("86400\nDetection of VM Hypervisor failed.\n", run.marker("kavro_temporary_exit")) << log;
    EXPECT_TRUE(contains(log, "ERROR: QEMU cannot run this job: qemu-system-x86_64 and qemu-img not found on PATH."))
        << log;
    EXPECT_TRUE(contains(log, "Could not detect VM Hypervisor. Rescheduling execution for a later date.")) << log;
    EXPECT_FALSE(slot.exists("qemu/disk.qcow2"));
}

}  // namespace
