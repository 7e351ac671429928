#include "qemu/arm_firmware.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testing/temp_slot.h"

namespace {

// A folder named by the variable holds the pair under the names a
// distribution gives them; without it the missing firmware is named, with
// what to install.
TEST(ArmFirmware, FoundInTheFolderGivenOrNamedWithItsPackage) {
    TEMP_SLOT slot;
    mkdir("fw", 0755);
    ARM_FIRMWARE firmware = find_arm_firmware(slot.file("fw"));
    EXPECT_EQ("", firmware.code);
    EXPECT_EQ("the arm64 UEFI firmware in " + slot.file("fw") +
                  " (GUESTPILOT_AARCH64_FIRMWARE; AAVMF_CODE.fd and AAVMF_VARS.fd, as the package "
                  "qemu-efi-aarch64 installs them)",
              firmware.missing);
    TEMP_SLOT::write("fw/AAVMF_CODE.fd", std::string(4096, 'c'));
    EXPECT_NE("", find_arm_firmware(slot.file("fw")).missing);  // the code alone is not enough
    TEMP_SLOT::write("fw/AAVMF_VARS.fd", std::string(4096, '\0'));
    firmware = find_arm_firmware(slot.file("fw"));
    EXPECT_EQ("", firmware.missing);
    EXPECT_EQ(slot.file("fw/AAVMF_CODE.fd"), firmware.code);
    EXPECT_EQ(slot.file("fw/AAVMF_VARS.fd"), firmware.vars);

    // Fedora's names; an image larger than virt's flash is no firmware.
    mkdir("fedora", 0755);
    TEMP_SLOT::write("fedora/QEMU_EFI-pflash.raw", "c");
    TEMP_SLOT::write("fedora/vars-template-pflash.raw", "v");
    EXPECT_EQ(slot.file("fedora/QEMU_EFI-pflash.raw"), find_arm_firmware(slot.file("fedora")).code);
    ASSERT_EQ(0, truncate("fedora/vars-template-pflash.raw", ARM_FIRMWARE_MAX_BYTES + 1));
    EXPECT_NE("", find_arm_firmware(slot.file("fedora")).missing);
    // The host's own places: found there, or named with the package.
    const ARM_FIRMWARE host = find_arm_firmware("");
    if (host.code.empty()) {
        EXPECT_EQ("the arm64 UEFI firmware (/usr/share/AAVMF/AAVMF_CODE.fd and AAVMF_VARS.fd; install the package "
                  "qemu-efi-aarch64)",
                  host.missing);
    }
}

// The copy is the template's bytes, owner-only, made once: a later run keeps
// the one the guest has written to.
TEST(ArmFirmware, TheVariablesAreCopiedOnceIntoTheSlot) {
    TEMP_SLOT slot;
    std::string vars(3 * 65536 + 100, '\0');
    vars[70000] = 'x';
    vars[vars.size() - 1] = 'y';
    TEMP_SLOT::write("vars.fd", vars);
    mkdir("qemu", 0700);
    std::string why;
    ASSERT_EQ(0, make_firmware_vars_copy("vars.fd", "qemu/efi-vars.fd", why)) << why;
    EXPECT_EQ(vars, TEMP_SLOT::read("qemu/efi-vars.fd"));
    struct stat st;
    ASSERT_EQ(0, stat("qemu/efi-vars.fd", &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_FALSE(TEMP_SLOT::exists("qemu/efi-vars.fd.partial"));

    TEMP_SLOT::write("qemu/efi-vars.fd", "written by the guest");
    ASSERT_EQ(0, make_firmware_vars_copy("vars.fd", "qemu/efi-vars.fd", why));
    EXPECT_EQ("written by the guest", TEMP_SLOT::read("qemu/efi-vars.fd"));

    // A template that is a distribution's link to the file is read through it.
    ASSERT_EQ(0, symlink("vars.fd", "link.fd"));
    ASSERT_EQ(0, make_firmware_vars_copy("link.fd", "qemu/linked.fd", why)) << why;
    EXPECT_EQ(vars, TEMP_SLOT::read("qemu/linked.fd"));

    EXPECT_EQ(-1, make_firmware_vars_copy("missing.fd", "qemu/other.fd", why));
    EXPECT_NE(std::string::npos, why.find("missing.fd")) << why;
    EXPECT_FALSE(TEMP_SLOT::exists("qemu/other.fd"));
}

}  // namespace
