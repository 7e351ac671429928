/*
 * Runs find_channel_device on made-up dev and sys directories, so no real device is needed. Each
 * test fills both trees through add_disk and compares the path found.
 */
#include "testbed/guest/agent/channel_device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/testing/temp_slot.h"

namespace {

// A fake /dev and /sys/block: each disk NAME with its size in sectors.
void add_disk(const std::string& name, const std::string& sectors) {
    mkdir(("sys/" + name).c_str(), 0755);
    TEMP_SLOT::write("sys/" + name + "/size", sectors);
    TEMP_SLOT::write("dev/" + name, "");
}

class AgentChannelDevice : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir("dev", 0755);
        mkdir("sys", 0755);
    }
    std::string found() { return find_channel_device(slot.file("dev"), slot.file("sys")); }
    TEMP_SLOT slot;
};

TEST_F(AgentChannelDevice, TheDiskOfTheImagesSizeWhenThereIsNoFloppyDrive) {
    add_disk("vda", "131072\n");
    // Sizes 131072 and 57 around the 56 show that only an exact match counts.
    add_disk("vdb", "56\n");
    add_disk("vdc", "57\n");
    EXPECT_EQ(slot.file("dev/vdb"), found());
}

TEST_F(AgentChannelDevice, TheFloppyDriveFirst) {
    add_disk("vdb", "56\n");
    TEMP_SLOT::write("dev/fd0", "");
    EXPECT_EQ(slot.file("dev/fd0"), found());
}

TEST_F(AgentChannelDevice, NoneWhenNoDiskHasTheSizeOrItsNodeIsMissing) {
    EXPECT_EQ("", found());
    add_disk("vda", "131072\n");
    // An empty size file holds no number, so sectors_of gives -1 and the drive is passed over.
    add_disk("sr0", "");
    mkdir("sys/vdb", 0755);
    TEMP_SLOT::write("sys/vdb/size", "56\n");  // not (yet) in /dev
    EXPECT_EQ("", found());
}

}  // namespace
