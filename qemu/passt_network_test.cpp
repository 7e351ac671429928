#include "qemu/passt_network.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testing/temp_slot.h"

namespace {

// The value after `option` each time it appears.
std::vector<std::string> values_of(const std::vector<std::string>& args, const std::string& option) {
    std::vector<std::string> values;
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == option) values.push_back(args[i + 1]);
    return values;
}

bool has(const std::vector<std::string>& args, const std::string& item) {
    return std::find(args.begin(), args.end(), item) != args.end();
}

// The gateway is not mapped to the host; the forwards listen on 127.0.0.1
// unless remote; passt is one client's and this user's.
TEST(PasstNetwork, TheArgumentsKeepTheHostOutOfReach) {
    const std::vector<std::string> args =
        passt_arguments("/usr/bin/passt", {{8080, 80, false}, {2222, 22, true}}, 1000, 100);
    EXPECT_EQ("/usr/bin/passt", args[0]);
    EXPECT_TRUE(has(args, "--no-map-gw"));
    EXPECT_TRUE(has(args, "--one-off"));
    EXPECT_TRUE(has(args, "--foreground"));
    EXPECT_TRUE(has(args, "--ipv4-only"));
    EXPECT_EQ(std::vector<std::string>{"3"}, values_of(args, "--fd"));
    EXPECT_EQ(std::vector<std::string>{"1000:100"}, values_of(args, "--runas"));
    EXPECT_TRUE(has(args, "--quiet"));
    EXPECT_FALSE(has(args, "--log-file"));  // crashes Debian 12's passt
    EXPECT_EQ((std::vector<std::string>{"10.0.2.15"}), values_of(args, "--address"));
    EXPECT_EQ((std::vector<std::string>{"10.0.2.2"}), values_of(args, "--gateway"));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1/8080:80", "2222:22"}), values_of(args, "--tcp-ports"));
    EXPECT_FALSE(has(args, "--udp-ports"));
    EXPECT_TRUE(values_of(passt_arguments("passt", {}, 0, 0), "--tcp-ports").empty());
}

// A stand-in passt: it writes down what it was given and copies what arrives
// on its descriptor 3 until QEMU's end closes, as the real one ends then.
TEST(PasstNetwork, ThePeerGetsTheOtherEndAndPasstEndsWithIt) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("fake-passt",
                     "#!/bin/sh\n"
                     "ls /proc/$$/fd > fds.txt\n"
                     "cat <&3 > received.txt\n");
    chmod("fake-passt", 0755);
    PASST_PROCESS passt;
    int qemu_fd = -1;
    ASSERT_EQ(0, passt.start(slot.file("fake-passt"), {}, "passt.log", qemu_fd));
    ASSERT_GE(qemu_fd, 0);
    EXPECT_GT(passt.pid(), 0);
    ASSERT_EQ(5, write(qemu_fd, "frame", 5));
    close(qemu_fd);
    passt.stop();  // ends by itself first: its peer is gone
    EXPECT_FALSE(passt.running());
    EXPECT_EQ("frame", TEMP_SLOT::read("received.txt"));
    // Standard input, output and error, the socket, and the shell's own
    // descriptor for the listing: nothing else of ours was inherited.
    const std::string fds = TEMP_SLOT::read("fds.txt");
    EXPECT_EQ(std::string::npos, fds.find("\n5\n")) << fds;
    EXPECT_NE(std::string::npos, fds.find("3\n")) << fds;
    struct stat st;
    ASSERT_EQ(0, stat("passt.log", &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(PasstNetwork, ItsMessagesStartAgainPastTheirBound) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("passt.log", std::string(PASST_LOG_BYTES, 'w'));
    keep_passt_log_bounded("passt.log");
    EXPECT_EQ(static_cast<size_t>(PASST_LOG_BYTES), TEMP_SLOT::read("passt.log").size());  // at the bound: kept
    TEMP_SLOT::write("passt.log", std::string(PASST_LOG_BYTES + 1, 'w'));
    keep_passt_log_bounded("passt.log");
    EXPECT_EQ("", TEMP_SLOT::read("passt.log"));
    keep_passt_log_bounded("no-such.log");
}

TEST(PasstNetwork, AMissingProgramIsAnErrorAndLeavesNoDescriptor) {
    TEMP_SLOT slot;
    PASST_PROCESS passt;
    int qemu_fd = 7;
    EXPECT_NE(0, passt.start(slot.file("no-such-passt"), {}, "passt.log", qemu_fd));
    EXPECT_EQ(-1, qemu_fd);
    EXPECT_FALSE(passt.running());
}

}  // namespace
