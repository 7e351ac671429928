// Boots the test guest's disk image in QEMU (software emulation) with a
// floppy written by the host side of the floppy channel and a 9p shared
// folder, and checks what the guest agent did.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guest_floppy/floppy_io.h"
#include "support/network.h"
#include "support/testing/temp_slot.h"
#include "testbed/guest/guest_boot.h"

namespace {

// A hang guard, not a measure: a healthy run takes a fraction of it.
constexpr double kGuardSeconds = 240;

class GuestImage : public ::testing::Test {
protected:
    // Skipping here also keeps the test's body from running, so a host without QEMU reports
    // skipped tests, not failures.
    void SetUp() override {
        if (!on_path("qemu-system-x86_64")) {
            GTEST_SKIP() << "qemu-system-x86_64 is not installed (scripts/test installs qemu-system-x86 "
                            "when run as root on Debian)";
        }
    }
};

TEST_F(GuestImage, IsARealVdi) {
    TEMP_SLOT slot;
    ASSERT_EQ(0, system(("qemu-img info --output=json " + std::string(GUEST_IMAGE_FILE) + " > info.json").c_str()));
    std::string info = TEMP_SLOT::read("info.json");
    // The match depends on the exact blank that qemu-img's JSON output puts after the colon.
    EXPECT_NE(std::string::npos, info.find("\"format\": \"vdi\"")) << info;
}

TEST_F(GuestImage, BootsTakesTheFloppyReportsThroughTheShareAnswersAndPowersOff) {
    TEMP_SLOT slot;
    ASSERT_EQ(0, mkdir("shared", 0755));
    const std::string message = agent_message(5);
    {
        FloppyIO host("vm_floppy.img", 0);
        ASSERT_TRUE(host.ready()) << host.error_message;
        ASSERT_EQ(static_cast<int>(message.size()), host.send(message));
    }
    int host_port = 0;
    ASSERT_EQ(0, find_free_port(false, host_port));

    std::vector<std::string> args = {
        "qemu-system-x86_64", "-accel", "tcg", "-machine", "pc", "-m", "128", "-smp", "2",
        "-display", "none", "-no-reboot", "-monitor", "none", "-serial", "file:guest.log",
        "-drive", std::string("file=") + GUEST_IMAGE_FILE + ",format=vdi,if=ide,snapshot=on",
        "-drive", "file=vm_floppy.img,if=floppy,format=raw,cache=directsync",
        "-virtfs", "local,path=shared,mount_tag=shared,security_model=none,id=shared",
        "-nic", "user,model=e1000,hostfwd=tcp:127.0.0.1:" + std::to_string(host_port) + "-:8080",
    };
    // While the guest works, its service answers through the port forward.
    std::string service_line;
    GuestRun run = run_guest(args, "qemu.out", kGuardSeconds, [&] {
        if (service_line.empty()) service_line = read_line_from(host_port);
        return true;
    });
    std::string log = TEMP_SLOT::read("guest.log");
    ASSERT_TRUE(run.exited) << "the guest did not power off; qemu: " << TEMP_SLOT::read("qemu.out") << "\nlog:\n" << log;
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << TEMP_SLOT::read("qemu.out") << log;
    printf("guest booted, worked 5 s and powered off in %.1f s (TCG, 2 CPUs, 128 MB)\n", run.seconds);
    expect_the_agents_work(message, log, service_line);
}

}  // namespace
