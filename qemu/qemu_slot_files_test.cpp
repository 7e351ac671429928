/*
 * Checks the private folder against real entries in a temporary slot, and the format and argument
 * builders by their return values alone.
 */
#include "qemu/qemu_slot_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testing/temp_slot.h"

namespace {

// A failed lstat gives 0, which cannot pass for the expected 0700.
mode_t mode_of(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(QemuSlotFiles, ThePrivateFolderIsOwnerOnly) {
    TEMP_SLOT slot;
    std::string why;
    ASSERT_EQ(0, make_private_folder("qemu", why)) << why;
    EXPECT_EQ(0700u, mode_of("qemu"));
    chmod("qemu", 0755);
    ASSERT_EQ(0, make_private_folder("qemu", why));  // tightened again
    EXPECT_EQ(0700u, mode_of("qemu"));
    // The link leads to a real folder, so this fails only because the link itself is examined.
    ASSERT_EQ(0, symlink("/tmp", "link"));
    EXPECT_EQ(-1, make_private_folder("link", why));
    TEMP_SLOT::write("file", "");
    EXPECT_EQ(-1, make_private_folder("file", why));
    EXPECT_EQ("file is not a folder", why);
}

TEST(QemuSlotFiles, OnlyFormatsThatNameNoOtherFilesAreRead) {
    // "vdi" has no dot and so no ending, while "IMAGE.VDI" shows that case is ignored.
    struct CASE {
        const char* name;
        const char* format;
    } cases[] = {{"vm_image.vdi", "vdi"}, {"IMAGE.VDI", "vdi"}, {"disk.img", "raw"}, {"disk.raw", "raw"},
                 {"disk.qcow2", ""},      {"disk.vmdk", ""},    {"vdi", ""},         {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(c.format, source_image_format(c.name)) << c.name;
}

TEST(QemuSlotFiles, TheSourceIsNamedByOptionsSoItsNameIsNeverAProtocol) {
    // The name holds both a protocol prefix and a comma. The comma must come out doubled, or the
    // option's value would end at "nbd:host".
    std::vector<std::string> args = convert_image_arguments("/usr/bin/qemu-img", "nbd:host,x.vdi", "vdi", "qemu/d.qcow2");
    std::vector<std::string> expected = {"/usr/bin/qemu-img", "convert", "--image-opts", "-O", "qcow2", "--",
                                         "driver=vdi,file.driver=file,file.filename=nbd:host,,x.vdi", "qemu/d.qcow2"};
    EXPECT_EQ(expected, args);
}

}  // namespace
