// QEMU_MACHINE driving a real QEMU under TCG, with a blank disk: the machine
// never boots an OS, which is all these cases need (run control, snapshots,
// the cable, power-off and finding a machine again after a restart).
#include "qemu/qemu_machine.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "machine/machine_codes.h"
#include "qemu/image_preparation.h"
#include "qemu/kvm_acceleration.h"
#include "qemu/program_output.h"
#include "qemu/qemu_process.h"
#include "qemu/qemu_slot_files.h"
#include "qemu/qemu_tools.h"
#include "support/testing/temp_slot.h"

namespace {

// Standard error into a file for the life of the scope.
class STDERR_TO_FILE {
public:
    explicit STDERR_TO_FILE(const std::string& path) {
        // Anything still buffered goes to the old standard error before descriptor 2 changes, so
        // it does not end up in the file.
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The switch is made on the descriptor and not on the stderr stream, so processes started
        // in the scope inherit it too. Descriptor 2 then keeps the file open by itself and fd can
        // go.
        dup2(fd, 2);
        close(fd);
    }
    ~STDERR_TO_FILE() {
        // This flush has to come before descriptor 2 is switched back, or buffered text meant for
        // the file would go to the old target.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

// getenv gives null for an unset PATH, so an empty search path is passed in its place.
std::string qemu_img() { return find_program(QEMU_IMG_PROGRAM, getenv("PATH") ? getenv("PATH") : ""); }

bool qemu_installed() {
    return !qemu_img().empty() && !find_program(QEMU_SYSTEM_PROGRAM, getenv("PATH") ? getenv("PATH") : "").empty();
}

// A dynamic VDI of nothing but its 512-byte header, claiming a disk of
// `bytes` (its block map, 4 bytes per MiB, lies past the file's end).
void write_vdi_header(const std::string& path, uint64_t bytes) {
    unsigned char h[512] = {};
    auto put32 = [&h](size_t at, uint32_t v) { memcpy(h + at, &v, 4); };
    const char text[] = "<<< Oracle VM VirtualBox Disk Image >>>\n";
    memcpy(h, text, sizeof(text) - 1);
    const uint64_t blocks = bytes >> 20;
    put32(0x40, 0xbeda107f);  // signature
    put32(0x44, 0x00010001);  // version 1.1
    put32(0x48, 0x180);       // header size
    put32(0x4c, 1);           // dynamic
    put32(0x154, 512);        // block map offset
    put32(0x158, static_cast<uint32_t>(512 + ((blocks * 4 + 511) / 512) * 512));  // data offset
    put32(0x168, 512);        // sector size
    memcpy(h + 0x170, &bytes, 8);
    put32(0x178, 1 << 20);    // block size
    put32(0x180, static_cast<uint32_t>(blocks));
    memset(h + 0x188, 0x11, 16);  // the image's own UUID
    TEMP_SLOT::write(path, std::string(reinterpret_cast<char*>(h), sizeof(h)));
}

// One slot with a blank VDI named to test the escaping, and a machine for it.
struct RealQemu : ::testing::Test {
    TEMP_SLOT slot;
    MACHINE_CONFIG config;
    QEMU_MACHINE_OPTIONS options;

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the cases can count on both
        // programs.
        if (!qemu_installed()) GTEST_SKIP() << "qemu-system-x86_64 and qemu-img are not installed";
        std::string output;
        int status = 0;
        ASSERT_EQ(0, run_program({qemu_img(), "create", "-f", "vdi", "vm,image=x.vdi", "16M"}, {}, output, status));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        mkdir("shared", 0755);
        // QEMU separates options by commas, so an unescaped name would be taken for an extra
        // option, here debug-threads=on. The disk name (image=x.vdi) and the floppy name
        // (readonly=on.img) below set the same trap.
        config.vm_base_name = "kavro_test,debug-threads=on";
        config.memory_size_mb = "64";
        config.vm_cpu_count = "1";
        config.disk_image_filename = "vm,image=x.vdi";
        config.enable_floppyio = true;
        config.floppy_image_filename = "floppy,readonly=on.img";
        config.enable_shared_directory = true;
        config.enable_network = true;
        config.pf_guest_port = 80;  // the web graphics forward, on a port chosen here
        options.acceleration = ACCEL_MODE::TCG;
        // Nothing in the fixture creates this folder, so the machines here run without a cgroup;
        // the CPU cap case depends on that.
        options.cgroup_root = slot.file("no-cgroups");
        options.power_off_wait = 30;
    }

    // Runs the whole start order: initialize, prepare with the current config, then launch. A test
    // must therefore change config or options before calling it. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value, so a machine whose launch failed
    // is still returned.
    std::unique_ptr<QEMU_MACHINE> started(bool restore = false) {
        auto machine = std::make_unique<QEMU_MACHINE>(options);
        EXPECT_EQ(0, machine->initialize(MACHINE_HOST_FACTS{}));
        machine->prepare(config);
        EXPECT_EQ(0, machine->launch(restore));
        return machine;
    }
};

TEST_F(RealQemu, StartsPausesResumesAndPowersOffLeavingTheImageUntouched) {
    // The image bytes are kept for comparison at the end: a run may write to QEMU_DISK_COPY but
    // not to the user's image.
    const std::string before = TEMP_SLOT::read("vm,image=x.vdi");
    auto machine = started();
    EXPECT_NE("", machine->describe());
    ASSERT_TRUE(machine->status().online);
    const int pid = machine->status().process_id;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid, read_pid_file(QEMU_PID_FILE));
    struct stat st;
    ASSERT_EQ(0, stat(QEMU_MONITOR_SOCKET, &st));
    // The mask drops the file type bits. Only the owner may reach the monitor socket, and the slot
    // folder below is closed to others too.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(QEMU_SLOT_FOLDER, &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    ASSERT_EQ(0, machine->pause());
    // The new run state is looked up after a poll, here and after resume.
    machine->poll(true);
    EXPECT_TRUE(machine->status().suspended);
    ASSERT_EQ(0, machine->resume());
    machine->poll(true);
    EXPECT_FALSE(machine->status().suspended);
    EXPECT_TRUE(machine->status().online);

    // The forward listens on the host's loopback (the guest need not answer for the connect).
    const int port = machine->status().pf_host_port;
    // The config names only the guest port, so the host port has to be learned from the status.
    ASSERT_GT(port, 0);
    ASSERT_EQ(1u, machine->status().port_forwards.size());
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    close(s);

    EXPECT_EQ(0, machine->set_network_access(false));
    EXPECT_TRUE(machine->status().network_suspended);
    EXPECT_EQ(0, machine->set_network_access(true));
    EXPECT_EQ(0, machine->send_floppy("user data"));
    EXPECT_GE(machine->cpu_time(), 0.0);

    EXPECT_EQ(0, machine->power_off());
    EXPECT_FALSE(machine->status().online);
    EXPECT_FALSE(is_qemu_process(pid));
    // -1 is not the wait status of a normal exit, so the check below fails if get_exit_status
    // stores nothing.
    int status = -1;
    machine->get_exit_status(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    machine->clean_up();
    EXPECT_FALSE(TEMP_SLOT::exists(QEMU_DISK_COPY));
    EXPECT_EQ(before, TEMP_SLOT::read("vm,image=x.vdi"));
}

TEST_F(RealQemu, CheckpointsArePrunedAndRestoredOnTheNextLaunch) {
    auto machine = started();
    bool deferred = false;
    ASSERT_EQ(0, machine->take_checkpoint(300.7, deferred));
    ASSERT_EQ(0, machine->take_checkpoint(600, deferred));
    ASSERT_FALSE(deferred);
    ASSERT_EQ(0, machine->power_off());
    machine.reset();

    std::string output;
    int status = 0;
    ASSERT_EQ(0, run_program({qemu_img(), "snapshot", "-l", "-U", QEMU_DISK_COPY}, {}, output, status));
    EXPECT_NE(std::string::npos, output.find("kavro_600")) << output;
    EXPECT_EQ(std::string::npos, output.find("kavro_300")) << output;

    auto again = started(true);
    EXPECT_TRUE(again->status().online);
    again->clean_up();
}

// QEMU's command line, its arguments joined by spaces.
std::string command_line_of(int pid) {
    std::string line = TEMP_SLOT::read("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

// A disk copy without the adapter's note, as an earlier version left it: its
// machine keeps that version's e1000 with its boot ROM, so a checkpoint taken
// then restores into a fresh machine object (a virtio-net machine refuses the
// e1000's ROM in the saved state).
TEST_F(RealQemu, ACheckpointOfAnEarlierVersionsDiskCopyRestoresIntoItsE1000) {
    // A copy made as an earlier version made it: converted, with no note.
    mkdir(QEMU_SLOT_FOLDER, 0700);
    std::string output;
    int status = 0;
    ASSERT_EQ(0, run_program({qemu_img(), "convert", "-O", "qcow2", "vm,image=x.vdi", QEMU_DISK_COPY}, {}, output,
                             status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    ASSERT_FALSE(TEMP_SLOT::exists(QEMU_ADAPTER_FILE));

    std::unique_ptr<QEMU_MACHINE> earlier;
    {
        STDERR_TO_FILE redirect(slot.file("first.txt"));
        earlier = started();
    }
    ASSERT_TRUE(earlier->status().online) << TEMP_SLOT::read("first.txt");
    const std::string first_line = command_line_of(earlier->status().process_id);
    EXPECT_NE(std::string::npos, first_line.find(" e1000,netdev=")) << first_line;
    EXPECT_EQ(std::string::npos, first_line.find("romfile=")) << first_line;
    bool deferred = false;
    ASSERT_EQ(0, earlier->take_checkpoint(300, deferred));
    ASSERT_FALSE(deferred);
    ASSERT_EQ(0, earlier->power_off());
    earlier.reset();

    std::unique_ptr<QEMU_MACHINE> again;
    {
        STDERR_TO_FILE redirect(slot.file("restore.txt"));
        again = started(true);
    }
    const std::string log = TEMP_SLOT::read("restore.txt");
    EXPECT_NE(std::string::npos,
              log.find(" NOTE: The disk copy was made by an earlier version, with an e1000 network adapter; the "
                       "machine keeps that adapter so its checkpoints restore.\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Restore completed.")) << log;
    ASSERT_TRUE(again->status().online) << log;
    const std::string line = command_line_of(again->status().process_id);
    EXPECT_NE(std::string::npos, line.find(" e1000,netdev=")) << line;
    EXPECT_EQ(std::string::npos, line.find("virtio-net-pci")) << line;
    EXPECT_EQ(std::string::npos, line.find("romfile=")) << line;
    EXPECT_FALSE(TEMP_SLOT::exists(QEMU_ADAPTER_FILE)) << "the copy is still an earlier version's";
    again->clean_up();
}

// The earlier run starts its machine and hangs, as a stuck guestpilot would
// (one that dies takes its QEMU with it). Its id and that of its QEMU.
std::pair<pid_t, int> leave_a_machine_running(const QEMU_MACHINE_OPTIONS& options, const MACHINE_CONFIG& config) {
    int ready[2];
    if (pipe(ready) != 0) return {0, 0};
    pid_t earlier = fork();
    if (earlier == 0) {
        char launched = 'n';
        {
            QEMU_MACHINE machine(options);
            machine.initialize(MACHINE_HOST_FACTS{});
            machine.prepare(config);
            if (machine.launch(false) == 0) launched = 'y';
        }  // its monitor connection closed, as a dead run's is
        if (write(ready[1], &launched, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char launched = 'n';
    if (earlier < 0 || read(ready[0], &launched, 1) != 1 || launched != 'y') launched = 'n';
    close(ready[0]);
    return {earlier, launched == 'y' ? read_pid_file(QEMU_PID_FILE) : 0};
}

void end_earlier_run(pid_t earlier) {
    if (earlier <= 0) return;
    kill(earlier, SIGKILL);
    waitpid(earlier, nullptr, 0);
}

TEST_F(RealQemu, AMachineLeftRunningByAnEarlierRunIsFoundAndPoweredOff) {
    const auto left = leave_a_machine_running(options, config);
    ASSERT_TRUE(is_qemu_process(left.second));
    std::unique_ptr<QEMU_MACHINE> second;
    {
        STDERR_TO_FILE capture(slot.file("launch.txt"));
        second = started();
    }
    const std::string log = TEMP_SLOT::read("launch.txt");
    EXPECT_NE(std::string::npos, log.find("Found the QEMU process " + std::to_string(left.second))) << log;
    EXPECT_NE(std::string::npos, log.find("Successfully powered off VM.")) << log;
    EXPECT_EQ(std::string::npos, log.find("did not power off")) << log;  // asked to quit, and it did
    EXPECT_NE(left.second, second->status().process_id);
    EXPECT_FALSE(is_qemu_process(left.second));
    EXPECT_TRUE(second->status().online);
    second->clean_up();
    end_earlier_run(left.first);
}

// A pid file naming another job's QEMU (ids are reused after a reboot): that
// QEMU is neither signalled nor asked anything, and this job starts its own.
TEST_F(RealQemu, APidFileNamingAnotherJobsQemuLeavesItAlone) {
    auto other_job = started();
    const int other = other_job->status().process_id;
    mkdir("b", 0755);
    ASSERT_EQ(0, chdir("b"));
    mkdir("shared", 0755);
    mkdir(QEMU_SLOT_FOLDER, 0700);
    TEMP_SLOT::write(QEMU_PID_FILE, std::to_string(other) + "\n");
    config.disk_image_filename = "../vm,image=x.vdi";
    std::unique_ptr<QEMU_MACHINE> mine;
    {
        STDERR_TO_FILE capture(slot.file("launch.txt"));
        mine = started();
    }
    const std::string log = TEMP_SLOT::read(slot.file("launch.txt"));
    EXPECT_NE(std::string::npos,
              log.find("qemu/qemu.pid names process " + std::to_string(other) +
                       ", which is not this slot's QEMU; it is left alone."))
        << log;
    EXPECT_EQ(std::string::npos, log.find("Found the QEMU process")) << log;
    EXPECT_TRUE(mine->status().online) << log;
    mine->clean_up();
    ASSERT_EQ(0, chdir(".."));
    other_job->poll(false);
    EXPECT_TRUE(other_job->status().online);
    EXPECT_TRUE(is_qemu_process(other));
    other_job->clean_up();
}

// QEMU killed (as the OOM killer does) is no end of the guest: the machine is
// a failure of the host, its disk copy and checkpoints stay. A checkpoint is
// only complete in the disk copy the slot has.
TEST_F(RealQemu, AKilledQemuIsAFailureOfTheHostAndACheckpointNeedsTheDiskCopyInPlace) {
    auto machine = started();
    const int pid = machine->status().process_id;
    bool deferred = false;
    ASSERT_EQ(0, machine->take_checkpoint(300, deferred));
    ASSERT_EQ(0, rename(QEMU_DISK_COPY, "moved.qcow2"));
    EXPECT_EQ(ERR_FOPEN, machine->take_checkpoint(360, deferred));
    ASSERT_EQ(0, rename("moved.qcow2", QEMU_DISK_COPY));

    ASSERT_EQ(0, kill(pid, SIGKILL));
    siginfo_t info;
    ASSERT_EQ(0, waitid(P_PID, pid, &info, WEXITED | WNOWAIT));  // ended, left for the machine to reap
    machine->poll(true);
    EXPECT_FALSE(machine->status().online);
    EXPECT_TRUE(machine->status().hypervisor_failed);
    EXPECT_EQ("QEMU ended: killed by signal 9", machine->status().hypervisor_failure);
    EXPECT_EQ(0, machine->power_off());
    EXPECT_TRUE(TEMP_SLOT::exists(QEMU_DISK_COPY));
    machine.reset();

    auto again = started(true);
    EXPECT_TRUE(again->status().online);
    again->clean_up();
    EXPECT_FALSE(TEMP_SLOT::exists(QEMU_DISK_COPY));

    // The job has run, but its disk copy is gone: said, and the guest starts afresh.
    std::unique_ptr<QEMU_MACHINE> afresh;
    {
        STDERR_TO_FILE capture(slot.file("launch.txt"));
        afresh = started(true);
    }
    const std::string log = TEMP_SLOT::read("launch.txt");
    EXPECT_NE(std::string::npos, log.find("WARNING: The disk copy qemu/disk.qcow2 is gone although the job has run "
                                          "before: its checkpoints are lost"))
        << log;
    afresh->clean_up();
}

// A start that only completes the clean-up of a run killed during it (the
// job's end was recorded) ends that run's QEMU too, and removes its disk copy.
TEST_F(RealQemu, ACleanUpWithoutALaunchEndsTheEarlierRunsMachine) {
    const auto left = leave_a_machine_running(options, config);
    ASSERT_TRUE(is_qemu_process(left.second));
    QEMU_MACHINE restarted(options);
    ASSERT_EQ(0, restarted.initialize(MACHINE_HOST_FACTS{}));
    restarted.prepare(config);
    {
        STDERR_TO_FILE capture(slot.file("clean_up.txt"));
        restarted.poll(false);
        restarted.clean_up();
    }
    const std::string log = TEMP_SLOT::read("clean_up.txt");
    EXPECT_NE(std::string::npos, log.find("Found the QEMU process " + std::to_string(left.second))) << log;
    EXPECT_FALSE(is_qemu_process(left.second)) << log;
    EXPECT_FALSE(TEMP_SLOT::exists(QEMU_DISK_COPY));
    end_earlier_run(left.first);
}

// The forward's host port saved by an earlier run is another program's now:
// the launch forwards a free port instead and says so.
TEST_F(RealQemu, ASavedForwardPortTakenMeanwhileIsMoved) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 1));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    const int taken = ntohs(address.sin_port);
    config.pf_host_port = taken;  // as the state file gives it
    std::unique_ptr<QEMU_MACHINE> machine;
    {
        STDERR_TO_FILE capture(slot.file("launch.txt"));
        machine = started();
    }
    close(listener);
    const std::string log = TEMP_SLOT::read("launch.txt");
    const int now = machine->status().pf_host_port;
    EXPECT_NE(taken, now);
    EXPECT_NE(std::string::npos, log.find("NOTE: Host port " + std::to_string(taken) +
                                          " of the port forward is in use by another program; forwarding host port " +
                                          std::to_string(now) + " to guest port 80 instead."))
        << log;
    EXPECT_TRUE(machine->status().online);
    machine->clean_up();
}

TEST_F(RealQemu, TheCpuCapStopsTheProcessInSlicesWithoutACgroup) {
    auto machine = started();
    const int pid = machine->status().process_id;
    ASSERT_EQ(0, machine->set_cpu_cap(30));
    bool seen_stopped = false;
    for (int i = 0; i < 500 && !seen_stopped; ++i) {  // at most about 5 s
        std::string stat = TEMP_SLOT::read("/proc/" + std::to_string(pid) + "/stat");
        // The second field of the stat line is the program name in parentheses, which may itself
        // contain ')', so the last one is searched. The state letter stands two places after it:
        // in "123 (qemu) T" the parenthesis is at 9 and the T, for stopped, at 11.
        size_t close = stat.rfind(')');
        seen_stopped = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
        usleep(10000);
    }
    EXPECT_TRUE(seen_stopped) << "QEMU was never seen stopped by the duty cycle";
    // Lifting the cap must not leave QEMU stopped or lost, so the machine is polled once more and
    // has to be online.
    ASSERT_EQ(0, machine->set_cpu_cap(100));
    machine->poll(false);
    EXPECT_TRUE(machine->status().online);
    machine->clean_up();
}

TEST_F(RealQemu, AJobWithoutNetworkingHasNoForwardsAndNoCable) {
    config.enable_network = false;
    auto machine = started();
    EXPECT_TRUE(machine->status().port_forwards.empty());
    EXPECT_TRUE(machine->status().network_suspended);
    machine->clean_up();
}

TEST_F(RealQemu, ALaunchIsJudgedByItsOwnMessagesOnly) {
    mkdir(QEMU_SLOT_FOLDER, 0700);
    // Plants the log of an earlier failed run. If launch left it in place, refresh_logs would read
    // its memory error as this run's own; it has to be moved to the ".old" name checked below.
    TEMP_SLOT::write(QEMU_STDERR_LOG, "qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory\n");
    auto machine = started();
    machine->refresh_logs();
    EXPECT_FALSE(machine->failure_facts().memory_refused);
    EXPECT_EQ(QEMU_START_FAILURE::NONE, machine->start_failure());
    EXPECT_NE("", TEMP_SLOT::read(std::string(QEMU_STDERR_LOG) + ".old"));
    machine->clean_up();
}

TEST_F(RealQemu, NotEnoughMemoryIsClassified) {
    config.memory_size_mb = "100000000";
    // The steps are written out because started() expects launch to succeed, and here it should
    // fail.
    QEMU_MACHINE machine(options);
    ASSERT_EQ(0, machine.initialize(MACHINE_HOST_FACTS{}));
    machine.prepare(config);
    const int rc = machine.launch(false);
    // Whether such a reservation is refused depends on the host's overcommit setting, so a
    // successful launch proves nothing here and the case is skipped after cleaning up.
    if (rc == 0) {
        machine.clean_up();
        GTEST_SKIP() << "this host lets QEMU reserve 100 TB (memory overcommit)";
    }
    EXPECT_EQ(ERR_EXEC, rc);
    EXPECT_EQ(QEMU_START_FAILURE::NOT_ENOUGH_MEMORY, machine.start_failure());
    EXPECT_TRUE(machine.failure_facts().memory_refused);
    EXPECT_FALSE(machine.status().online);
    machine.clean_up();
}

// A stop asked for while the disk copy was made ends the launch there: the
// copy stays for the next start, and no QEMU runs.
TEST_F(RealQemu, AStopAskedForBeforeTheStartRunsNoQemu) {
    config.stop_requested = [] { return true; };
    QEMU_MACHINE machine(options);
    ASSERT_EQ(0, machine.initialize(MACHINE_HOST_FACTS{}));
    machine.prepare(config);
    EXPECT_EQ(MACHINE_LAUNCH_STOPPED, machine.launch(false));
    EXPECT_EQ(0, machine.status().process_id);
    EXPECT_FALSE(machine.status().online);
    EXPECT_TRUE(TEMP_SLOT::exists(QEMU_DISK_COPY));
    machine.clean_up();
}

TEST_F(RealQemu, AnUnreadableImageIsClassified) {
    config.disk_image_filename = "missing.vdi";
    QEMU_MACHINE machine(options);
    ASSERT_EQ(0, machine.initialize(MACHINE_HOST_FACTS{}));
    machine.prepare(config);
    EXPECT_EQ(ERR_FOPEN, machine.launch(false));
    // The reason must be known as soon as launch returns; the facts are checked after the logs
    // have been read again.
    EXPECT_EQ(QEMU_START_FAILURE::UNREADABLE_IMAGE, machine.start_failure());
    machine.refresh_logs();
    EXPECT_TRUE(machine.failure_facts().image_unreadable);
    machine.clean_up();
}

// A 512-byte header claiming 256 TiB would make qemu-img allocate (and fill)
// a 1 GiB block map: under the facts' address-space cap it is refused at once.
TEST_F(RealQemu, AHugeClaimOfAVdiHeaderIsRefusedWithinTheFactsLimits) {
    write_vdi_header("huge.vdi", 256ull << 40);
    IMAGE_FACTS facts;
    IMAGE_STEP step = read_image_facts(qemu_img(), "huge.vdi", nullptr, facts);
    EXPECT_EQ(IMAGE_STEP_END::FAILED, step.end);
    EXPECT_NE(std::string::npos, step.detail.find("Cannot allocate memory")) << step.detail;
    // A claim whose block map fits is read, and held against the job's disk bound.
    write_vdi_header("big.vdi", 64ull << 30);
    step = read_image_facts(qemu_img(), "big.vdi", nullptr, facts);
    ASSERT_EQ(IMAGE_STEP_END::DONE, step.end) << step.detail;
    EXPECT_EQ(64ull << 30, facts.virtual_size);

    config.disk_image_filename = "big.vdi";
    MACHINE_HOST_FACTS host;
    host.disk_bound = 10.0 * (1 << 30);
    QEMU_MACHINE machine(options);
    ASSERT_EQ(0, machine.initialize(host));
    machine.prepare(config);
    {
        STDERR_TO_FILE capture(slot.file("launch.txt"));
        EXPECT_EQ(ERR_FILE_TOO_BIG, machine.launch(false));
    }
    const std::string log = TEMP_SLOT::read("launch.txt");
    EXPECT_NE(std::string::npos,
              log.find("ERROR: The disk image big.vdi claims a disk of 68719476736 bytes, more than the job's disk "
                       "bound of 10737418240 bytes; it is not converted."))
        << log;
    machine.refresh_logs();
    EXPECT_TRUE(machine.failure_facts().image_too_large);
    EXPECT_FALSE(TEMP_SLOT::exists(QEMU_DISK_COPY));
    EXPECT_FALSE(TEMP_SLOT::exists(std::string(QEMU_DISK_COPY) + ".partial"));
}

// A stand-in for the emulator that fails under KVM as these hosts' KVM does
// (at once, or a moment after the start), and runs the real one under TCG.
void put_kvm_failing_emulator(const TEMP_SLOT& slot, bool fails_at_start) {
    mkdir("bin", 0755);
    const std::string real = find_program(QEMU_SYSTEM_PROGRAM, getenv("PATH") ? getenv("PATH") : "");
    std::string script =
        "#!/bin/sh\nn=$#; kvm=0\n"
        "while [ $n -gt 0 ]; do a=$1; shift; n=$((n-1)); [ \"$a\" = kvm ] && { kvm=1; a=tcg; }; set -- \"$@\" \"$a\"; "
        "done\n";
    if (fails_at_start)
        script += "[ $kvm = 1 ] && { echo 'KVM internal error. Suberror: 1' >&2; echo 'emulation failure' >&2; exit 1; }\n";
    else
        script += "[ $kvm = 1 ] && ( sleep 1; echo 'KVM internal error. Suberror: 1' >&2 ) &\n";
    script += "exec " + real + " \"$@\"\n";
    TEMP_SLOT::write("bin/qemu-system-x86_64", script);
    chmod("bin/qemu-system-x86_64", 0755);
    symlink(qemu_img().c_str(), "bin/qemu-img");
    (void)slot;
}

// Under auto, a KVM that fails before the guest's first line (QEMU ending at
// its start, or its KVM error a moment later) means the same machine under
// TCG, and the job's later runs start there.
TEST_F(RealQemu, AFailingKvmStartIsRestartedUnderTcgAndTheChoiceKept) {
    if (probe_kvm_device() != KVM_DEVICE::USABLE) GTEST_SKIP() << "/dev/kvm is not usable here";
    for (bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "QEMU ends at its start" : "KVM's error comes a moment later");
        remove(QEMU_KVM_FAILED_FILE);
        remove("bin/qemu-system-x86_64");
        remove("bin/qemu-img");
        put_kvm_failing_emulator(slot, at_start);
        options.acceleration = ACCEL_MODE::AUTO;
        options.search_path = slot.file("bin");
        QEMU_MACHINE machine(options);
        ASSERT_EQ(0, machine.initialize(MACHINE_HOST_FACTS{}));
        machine.prepare(config);
        {
            STDERR_TO_FILE capture(slot.file("launch.txt"));
            ASSERT_EQ(0, machine.launch(false));
            for (int i = 0; i < 100 && machine.using_kvm(); ++i) {  // at most about 10 s
                machine.poll(true);
                usleep(100000);
            }
        }
        const std::string log = TEMP_SLOT::read("launch.txt");
        EXPECT_FALSE(machine.using_kvm()) << log;
        EXPECT_NE(std::string::npos, log.find("Acceleration: KVM, watched until the guest's first serial line")) << log;
        EXPECT_NE(std::string::npos,
                  log.find("NOTE: KVM failed to start the guest (QEMU said: KVM internal error. Suberror: 1); "
                           "restarting it under TCG."))
            << log;
        EXPECT_NE(std::string::npos, log.find("Started QEMU (TCG)")) << log;
        machine.poll(true);
        EXPECT_TRUE(machine.status().online) << log;
        EXPECT_FALSE(machine.status().crashed) << log;
        EXPECT_TRUE(TEMP_SLOT::exists(QEMU_KVM_FAILED_FILE));
        ASSERT_EQ(0, machine.power_off());

        QEMU_MACHINE later(options);
        ASSERT_EQ(0, later.initialize(MACHINE_HOST_FACTS{}));
        later.prepare(config);
        {
            STDERR_TO_FILE capture(slot.file("later.txt"));
            ASSERT_EQ(0, later.launch(false));
        }
        EXPECT_NE(std::string::npos,
                  TEMP_SLOT::read("later.txt").find("Acceleration: TCG, as KVM failed to run this job's guest before"));
        later.clean_up();
        EXPECT_FALSE(TEMP_SLOT::exists(QEMU_KVM_FAILED_FILE));
    }
}

TEST_F(RealQemu, MissingProgramsAreNamed) {
    // The search path names a folder that was never made, so no program can be found and
    // initialize already fails, before prepare or launch.
    options.search_path = slot.file("empty");
    QEMU_MACHINE machine(options);
    EXPECT_EQ(ERR_EXEC, machine.initialize(MACHINE_HOST_FACTS{}));
    EXPECT_EQ(QEMU_START_FAILURE::MISSING_BINARY, machine.start_failure());
}

}  // namespace
