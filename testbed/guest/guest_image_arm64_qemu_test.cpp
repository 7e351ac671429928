// Boots the arm64 test guest's disk image under qemu-system-aarch64 (virt,
// UEFI, software emulation) the way an arm64 machine carries the floppy
// channel: its image as a small raw virtio disk, written by the host side
// only once the agent is polling it, so the guest sees the message only if it
// drops its cached copy of the disk before each read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
constexpr int kWorkSeconds = 3;

// Debian's qemu-efi-aarch64: the code and a template of the variables as
// pflash images, or the older single file.
const char kFirmwareCode[] = "/usr/share/AAVMF/AAVMF_CODE.fd";
const char kFirmwareVars[] = "/usr/share/AAVMF/AAVMF_VARS.fd";
const char kFirmwareSingle[] = "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd";

bool readable(const char* path) { return access(path, R_OK) == 0; }

class GuestImageArm64 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_path("qemu-system-aarch64")) {
            GTEST_SKIP() << "qemu-system-aarch64 is not installed (scripts/test installs qemu-system-arm "
                            "when run as root on Debian)";
        }
        if (!(readable(kFirmwareCode) && readable(kFirmwareVars)) && !readable(kFirmwareSingle)) {
            GTEST_SKIP() << "no UEFI firmware for arm64 (" << kFirmwareCode << " or " << kFirmwareSingle
                         << "; scripts/test installs qemu-efi-aarch64 when run as root on Debian)";
        }
        std::string unavailable = TEMP_SLOT::read(GUEST_IMAGE_ARM64_UNAVAILABLE);
        if (!unavailable.empty()) GTEST_SKIP() << "the arm64 guest image was not built: " << unavailable;
        ASSERT_EQ(0, access(GUEST_IMAGE_ARM64_FILE, R_OK)) << GUEST_IMAGE_ARM64_FILE << " is missing";
    }

    // The firmware's options: a writable copy of the variables in the slot.
    static std::vector<std::string> firmware() {
        if (!(readable(kFirmwareCode) && readable(kFirmwareVars))) return {"-bios", kFirmwareSingle};
        std::string vars = TEMP_SLOT::read(kFirmwareVars);
        TEMP_SLOT::write("efi_vars.fd", vars);
        return {"-drive", std::string("if=pflash,format=raw,readonly=on,file=") + kFirmwareCode,
                "-drive", "if=pflash,format=raw,file=efi_vars.fd"};
    }
};

TEST_F(GuestImageArm64, IsARealVdiWithAnEfiSystemPartition) {
    TEMP_SLOT slot;
    std::string image = GUEST_IMAGE_ARM64_FILE;
    ASSERT_EQ(0, system(("qemu-img info --output=json " + image + " > info.json").c_str()));
    EXPECT_NE(std::string::npos, TEMP_SLOT::read("info.json").find("\"format\": \"vdi\""));
    ASSERT_EQ(0, system(("qemu-img convert -f vdi -O raw " + image + " disk.raw && PATH=$PATH:/usr/sbin:/sbin sfdisk -J disk.raw > parts.json").c_str()));
    std::string parts = TEMP_SLOT::read("parts.json");
    EXPECT_NE(std::string::npos, parts.find("\"label\": \"gpt\"")) << parts;
    EXPECT_NE(std::string::npos, parts.find("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")) << parts;
}

TEST_F(GuestImageArm64, BootsUnderUefiTakesTheChannelDiskReportsAnswersAndPowersOff) {
    TEMP_SLOT slot;
    ASSERT_EQ(0, mkdir("shared", 0755));
    {
        FloppyIO empty("vm_floppy.img", 0);
        ASSERT_TRUE(empty.ready()) << empty.error_message;
    }
    int host_port = 0;
    ASSERT_EQ(0, find_free_port(false, host_port));

    std::vector<std::string> args = {
        "qemu-system-aarch64", "-machine", "virt", "-cpu", "max", "-accel", "tcg", "-m", "256", "-smp", "2",
        "-display", "none", "-no-reboot", "-monitor", "none", "-serial", "file:guest.log"};
    for (const std::string& option : firmware()) args.push_back(option);
    std::vector<std::string> devices = {
        "-drive", std::string("file=") + GUEST_IMAGE_ARM64_FILE + ",format=vdi,if=none,id=disk,snapshot=on",
        "-device", "virtio-blk-pci,drive=disk",
        "-drive", "file=vm_floppy.img,format=raw,if=none,id=channel,cache=directsync",
        "-device", "virtio-blk-pci,drive=channel",
        "-virtfs", "local,path=shared,mount_tag=shared,security_model=none,id=shared",
        "-nic", "user,model=virtio-net-pci,hostfwd=tcp:127.0.0.1:" + std::to_string(host_port) + "-:8080",
    };
    args.insert(args.end(), devices.begin(), devices.end());

    const std::string message = agent_message(kWorkSeconds);
    bool sent = false;
    bool missed = false;
    std::string service_line;
    GuestRun run = run_guest(args, "qemu.out", kGuardSeconds, [&] {
        std::string log = TEMP_SLOT::read("guest.log");
        if (!sent && log.find("waiting for the host's message") != std::string::npos) {
            FloppyIO host("vm_floppy.img", F_NOCREATE | F_NOCLEAR);
            sent = host.send(message) == static_cast<int>(message.size());
        }
        // The agent says so 30 s into its wait: it keeps reading its stale copy.
        missed = sent && log.find("still waiting for the host's message") != std::string::npos;
        if (sent && service_line.empty()) service_line = read_line_from(host_port);
        return !missed;
    });
    std::string log = TEMP_SLOT::read("guest.log");
    ASSERT_FALSE(missed) << "the guest did not see the message written after its first read\n" << log;
    ASSERT_TRUE(run.exited) << "the guest did not power off; qemu: " << TEMP_SLOT::read("qemu.out") << "\nlog:\n" << log;
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << TEMP_SLOT::read("qemu.out") << log;
    ASSERT_TRUE(sent) << log;
    printf("arm64 guest booted, worked %d s and powered off in %.1f s (virt, UEFI, TCG, 2 CPUs, 256 MB)\n",
           kWorkSeconds, run.seconds);

    EXPECT_NE(std::string::npos, log.find("the floppy channel is the disk /dev/vd")) << log;
    char received[96];
    snprintf(received, sizeof(received), "received %zu bytes of user data", message.size());
    EXPECT_NE(std::string::npos, log.find(received)) << log;
    expect_the_agents_work(message, log, service_line);
}

}  // namespace
