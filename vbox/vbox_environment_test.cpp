/*
 * Checks how VBOX_MACHINE finds and judges the VirtualBox installation on a host: its home
 * directory, version, guest additions, readiness and extension pack. A fake VBoxManage answers in
 * place of the tool, either by run number or for the runs that follow, and records its runs and
 * their environment. Calling initialize reads and may change process-wide environment variables,
 * so a guard puts them back after each test. The later tests skip initialize and set the version
 * or the replies directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"
#include "vbox/testing/fake_vboxmanage.h"
#include "vbox/vbox_machine.h"
#include "support/testing/stderr_capture.h"

namespace {

using ::testing::HasSubstr;

// Only the last line's path is expected back from initialize, as virtualbox_guest_additions; the
// others are there to be passed over.
const char SYSTEM_PROPERTIES[] =
    "API version:                     7_0\n"
    "Default machine folder:          /home/u/VirtualBox VMs\n"
    "Default Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso\n";

// Saves and restores the environment variables and the runtime's init data
// that initialize reads.
class EnvironmentGuard {
public:
    EnvironmentGuard() {
        for (const char* name : {"HOME", "VBOX_USER_HOME"}) {
            // getenv returns null for an unset variable, which must not reach std::string; the
            // flag records the difference between unset and empty.
            const char* v = getenv(name);
            saved_.push_back({name, v ? v : "", v != nullptr});
        }
    }
    ~EnvironmentGuard() {
        for (const Saved& s : saved_) {
            if (s.set) {
                setenv(s.name, s.value.c_str(), 1);
            } else {
                // Writing back an empty string would leave the variable set, and a later test
                // would see a home that was never there.
                unsetenv(s.name);
            }
        }
    }

private:
    struct Saved {
        const char* name;
        std::string value;
        bool set;
    };
    std::vector<Saved> saved_;
};

// Members are destroyed in reverse order, so the machine and the fake tool are gone before the
// guard restores the environment, and the slot directory goes last.
class VboxEnvironmentTest : public ::testing::Test {
protected:
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    EnvironmentGuard guard;
    FAKE_VBOXMANAGE tool;
    VBOX_MACHINE vm;
    MACHINE_HOST_FACTS facts;

    void SetUp() override {
        // Run 1 answers the version query. The warning ahead of the number makes sure that
        // initialize finds the version on a later line too.
        tool.reply_to(1, "WARNING: Environment variable LOGNAME or USER does not correspond to effective user id.\n"
                         "7.0.18r162988\n");
        tool.reply_to(2, SYSTEM_PROPERTIES);
        // The relative path lands in the slot, which is why project_dir below can name it through
        // slot.path().
        mkdir("project", 0755);
        facts.project_dir = slot.path() + "/project";
        facts.using_sandbox = false;
    }
};

TEST_F(VboxEnvironmentTest, UserHomeFromTheEnvironmentIsKept) {
    setenv("VBOX_USER_HOME", "/somewhere/vbox", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(vm.initialize(facts), 0);
    EXPECT_EQ(vm.virtualbox_home_directory, "/somewhere/vbox");
    EXPECT_STREQ(getenv("VBOX_USER_HOME"), "/somewhere/vbox");
    EXPECT_EQ(vm.virtualbox_version, "7.0.18r162988");
    EXPECT_EQ(vm.virtualbox_guest_additions, "/usr/share/virtualbox/VBoxGuestAdditions.iso");
    // A full comparison: initialize makes exactly these two runs, in this order, which the
    // numbered replies rely on.
    EXPECT_EQ(TEMP_SLOT::read("vbox_replay.txt"),
              "VBoxManage -q --version \nVBoxManage -q list systemproperties\n");

    // With only HOME left, the home directory becomes HOME plus "/.VirtualBox". The environment
    // variable stays unset, as VirtualBox uses that default by itself.
    unsetenv("VBOX_USER_HOME");
    VBOX_MACHINE other;
    other.initialize(facts);
    EXPECT_EQ(other.virtualbox_home_directory, "/home/u/.VirtualBox");
    EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);
}

TEST_F(VboxEnvironmentTest, SandboxOrNoHomeGetsAPrivateHomeBesideTheProject) {
    // The ".." is kept as written and not resolved, so the comparison is with the literal string.
    const std::string expected = slot.path() + "/project/../virtualbox";
    struct Case {
        bool sandbox;
        bool home;
        // The first case shows that the sandbox wins even when both variables are set. The third
        // shows that without HOME an existing VBOX_USER_HOME of "/old" is replaced too.
        bool user_home;
    } cases[] = {{true, true, true}, {false, false, false}, {false, false, true}};
    for (const Case& c : cases) {
        // Restarts the run count, so that replies 1 and 2 match the version and properties queries
        // of each new machine.
        tool.reset();
        tool.reply_to(1, "7.0.18r162988\n");
        tool.reply_to(2, SYSTEM_PROPERTIES);
        facts.using_sandbox = c.sandbox;
        c.home ? setenv("HOME", "/home/u", 1) : unsetenv("HOME");
        c.user_home ? setenv("VBOX_USER_HOME", "/old", 1) : unsetenv("VBOX_USER_HOME");
        VBOX_MACHINE m;
        EXPECT_EQ(m.initialize(facts), 0);
        EXPECT_EQ(m.virtualbox_home_directory, expected) << c.sandbox << c.home << c.user_home;
        // Has to be an ASSERT: building a std::string from a null pointer on the next line would
        // be undefined.
        ASSERT_NE(getenv("VBOX_USER_HOME"), nullptr);
        EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), expected);
        struct stat info;
        // The relative name and the ".." path above meet in the same directory, since project lies
        // directly in the slot.
        EXPECT_EQ(stat("virtualbox", &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
    }
    // The tool runs inherit the new home.
    EXPECT_THAT(tool.environment_of(1), HasSubstr("VBOX_USER_HOME=" + expected + "\n"));
}

TEST_F(VboxEnvironmentTest, FailingQueriesReturnTheirCodes) {
    setenv("VBOX_USER_HOME", "/v", 1);
    // A failing version query is repeated, so all six attempts need the error; a good reply among
    // them would let initialize go on.
    for (int run = 1; run <= 6; ++run) tool.reply_to(run, "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
    capture_stderr();
    EXPECT_EQ(vm.initialize(facts), static_cast<int>(0x80004005u));
    captured_stderr();
    EXPECT_EQ(tool.runs().size(), 6u);  // retried; no guest additions query after it

    tool.reset();
    tool.reply_to(1, "6.1.50r161033\n");
    // The listing succeeds but has no Guest Additions line. That gives -161, while the version
    // from the first run stays stored.
    tool.reply_to(2, "API version: 6_1\n");
    VBOX_MACHINE m;
    EXPECT_EQ(m.initialize(facts), -161);
    EXPECT_EQ(m.virtualbox_version, "6.1.50r161033");
    EXPECT_EQ(m.virtualbox_guest_additions, "");
}

// VirtualBox is made for x86 hosts: on any other no VBoxManage is run, and
// initialize fails as on a host without VirtualBox.
TEST_F(VboxEnvironmentTest, OnlyAnX86HostLooksForVirtualBox) {
    // Keeps the choice of home directory out of this test, so the cases differ by architecture
    // alone.
    setenv("VBOX_USER_HOME", "/v", 1);
    const struct {
        const char* architecture;
        bool looked_for;
    } cases[] = {{"aarch64", false}, {"armv7l", false}, {"riscv64", false},
                 {"x86_64", true},   {"i686", true},    {"", true}};  // "": not known, as before
    for (const auto& c : cases) {
        tool.reset();
        tool.reply_to(1, "7.0.18r162988\n");
        tool.reply_to(2, SYSTEM_PROPERTIES);
        facts.architecture = c.architecture;
        VBOX_MACHINE m;
        capture_stderr();
        const int rc = m.initialize(facts);
        const std::string log = captured_stderr();
        if (c.looked_for) {
            EXPECT_EQ(0, rc) << c.architecture;
            // Two runs are the version and properties queries, so an unknown architecture goes
            // through the same steps as an x86 one.
            EXPECT_EQ(2u, tool.runs().size()) << c.architecture;
            EXPECT_THAT(log, ::testing::Not(HasSubstr("does not run"))) << c.architecture;
        } else {
            EXPECT_NE(0, rc) << c.architecture;
            // The refusal must come before the first tool run; replies are scripted above, so a
            // run would have succeeded.
            EXPECT_TRUE(tool.runs().empty()) << c.architecture;
            EXPECT_THAT(log, HasSubstr(std::string("VirtualBox does not run on this host (") + c.architecture + ")"));
        }
    }
}

TEST_F(VboxEnvironmentTest, VersionComparisonsUseTheStoredVersion) {
    // The revision suffix plays no part: 4.2.0r12345 equals 4.2.0 and so is not newer. Against
    // 4.1.99 the minor number decides before the patch level is looked at.
    vm.virtualbox_version = "4.2.0r12345";
    EXPECT_FALSE(vm.is_virtualbox_version_newer(4, 2, 0));
    EXPECT_TRUE(vm.is_virtualbox_version_newer(4, 1, 99));
    // Text without a version is newer than nothing, not even 0.0.0, so steps that depend on a
    // newer version are skipped.
    vm.virtualbox_version = "VBoxManage: error";
    EXPECT_FALSE(vm.is_virtualbox_version_newer(0, 0, 0));
}

// Runs is_system_ready over four host listings. Empty output logs an extra memory hint. "Processor
// online count" alone is not enough; the "Processor count" line must be there. The kernel module
// warning outweighs a complete listing that follows it.
TEST_F(VboxEnvironmentTest, SystemReadiness) {
    const std::string hostinfo = "Host Information:\n\nProcessor online count: 2\nProcessor count: 2\n";
    const std::string warning =
        "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
        "         available for the current kernel (6.1.0) or it failed to\n";
    struct Case {
        std::string output;
        bool ready;
        std::string message;
        std::vector<std::string> logged;
    } cases[] = {
        {hostinfo, true, "unchanged", {}},
        {"", false, "Communication with VM Hypervisor failed.",
         {" WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
          " WARNING: Communication with VM Hypervisor failed.\n"}},
        {"Host Information:\n\nProcessor online count: 2\n", false, "Communication with VM Hypervisor failed.",
         {" WARNING: Communication with VM Hypervisor failed.\n"}},
        {warning + hostinfo, false, "Please update/recompile VirtualBox kernel drivers.",
         {" WARNING: The vboxdrv kernel module is not loaded.\n",
          " WARNING: Please update/recompile VirtualBox kernel drivers.\n"}},
    };
    tool.reset();
    for (const Case& c : cases) {
        tool.reply(c.output);
        // A marker value: the ready case must leave the caller's message untouched.
        std::string message = "unchanged";
        capture_stderr();
        bool ready = vm.is_system_ready(message);
        std::string errors = captured_stderr();
        EXPECT_EQ(ready, c.ready) << c.output;
        EXPECT_EQ(message, c.message) << c.output;
        for (const std::string& line : c.logged) EXPECT_THAT(errors, HasSubstr(line)) << c.output;
        // A ready host must log nothing at all, which the loop above can't show with an empty
        // list.
        if (c.logged.empty()) {
            EXPECT_EQ(errors, "");
        }
    }
    EXPECT_THAT(TEMP_SLOT::read("vbox_replay.txt"), HasSubstr("VBoxManage -q list hostinfo \n"));
}

TEST_F(VboxEnvironmentTest, ExtensionPack) {
    tool.reset();
    // The listing names both the pack and its VBoxVRDP module, and the answer is yes.
    tool.reply("Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n");
    EXPECT_TRUE(vm.is_extpack_installed());
    tool.reply("Extension Packs: 0\n");
    EXPECT_FALSE(vm.is_extpack_installed());
    // A failed listing says nothing was found, however it reads.
    tool.reply("Oracle VM VirtualBox Extension Pack VBoxVRDP\nerror (0x80004005)\n");
    EXPECT_FALSE(vm.is_extpack_installed());
    EXPECT_THAT(TEMP_SLOT::read("vbox_replay.txt"), HasSubstr("VBoxManage -q list extpacks\n"));

    // From 7.2.6 the server is VirtualBox's own: no listing is needed.
    tool.reset();
    vm.virtualbox_version = "7.2.6r172322";
    // This reply would give false if it were asked for, so true can come only from the version,
    // and the empty run list confirms it.
    tool.reply("Extension Packs: 0\n");
    EXPECT_TRUE(vm.is_extpack_installed());
    EXPECT_TRUE(tool.runs().empty());
}

}  // namespace
