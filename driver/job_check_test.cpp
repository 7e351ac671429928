#include "driver/job_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/clock.h"
#include "support/testing/temp_slot.h"
#include "machine/job_options.h"

namespace {

void write_program(const std::string& name, const std::string& script) {
    TEMP_SLOT::write(name, "#!/bin/sh\n" + script);
    chmod(name.c_str(), 0755);
}

TEST(JobCheckTest, DescribesTheOptionsInEffect) {
    VBOX_JOB job;
    job.os_name = "Linux26_64";
    job.memory_size_mb = "2048";
    job.job_duration = 3600;
    job.enable_floppyio = true;
    job.copy_to_shared = {"a.txt", "b.txt"};
    PORT_FORWARD pf;
    pf.host_port = 8080;
    pf.guest_port = 80;
    job.port_forwards.push_back(pf);
    std::string text = describe_job_options(job);
    for (const char* line : {"  hypervisor                   virtualbox\n",
                             "  os_name                      Linux26_64\n",
                             "  memory_size_mb               2048\n",
                             "  job_duration                 3600 s\n",
                             "  enable_floppyio              yes\n",
                             "  enable_network               no\n",
                             "  copy_to_shared               a.txt\n",
                             "  copy_to_shared               b.txt\n",
                             "  port_forward                 host 8080 -> guest 80 (127.0.0.1)\n",
                             "  pf_host_port                 (none)\n"}) {
        EXPECT_NE(std::string::npos, text.find(line)) << line << text;
    }
}

TEST(JobCheckTest, FindsExecutablesOnThePath) {
    TEMP_SLOT slot;
    mkdir("a", 0755);
    mkdir("b", 0755);
    mkdir("b/tool", 0755);  // a directory of that name is no program
    TEMP_SLOT::write("a/tool", "not executable");
    mkdir("c", 0755);
    write_program("c/tool", "exit 0\n");
    EXPECT_EQ(slot.path() + "/c/tool", find_on_path("tool", slot.path() + "/a:" + slot.path() + "/b:" + slot.path() + "/c"));
    EXPECT_EQ("", find_on_path("tool", slot.path() + "/a:" + slot.path() + "/b"));
    EXPECT_EQ("", find_on_path("tool", ""));
    write_program("tool", "exit 0\n");
    EXPECT_EQ("./tool", find_on_path("tool", "/nonexistent::"));  // an empty entry is the current folder
}

TEST(JobCheckTest, AsksAToolForItsVersion) {
    TEMP_SLOT slot;
    write_program("good", "[ \"$1\" = --version ] && echo 'WARNING: noise' >&2 && echo 7.0.14r161095\n");
    write_program("failing", "echo broken; exit 3\n");
    write_program("silent", "exec sleep 30\n");
    std::string output;
    EXPECT_TRUE(ask_version(slot.file("good"), output));
    EXPECT_EQ("WARNING: noise\n7.0.14r161095\n", output);
    EXPECT_FALSE(ask_version(slot.file("failing"), output));
    EXPECT_EQ("broken\n", output);
    EXPECT_FALSE(ask_version(slot.file("missing"), output));
    // A tool that never answers is killed after the limit.
    EXPECT_FALSE(ask_version(slot.file("silent"), output, 0.2));
    EXPECT_EQ("no answer within 0.2 seconds", output);
}

// A wall clock that leaps a day at every reading (a user setting the time, an
// NTP step): a wait measured on it ends before the tool could answer.
class LEAPING_WALL_CLOCK : public CLOCK_SOURCE {
public:
    double now() override { return wall_ += 86400; }
    double monotonic() override { return system_clock().monotonic(); }
    void sleep_whole_seconds(unsigned int seconds) override { system_clock().sleep_whole_seconds(seconds); }
    void sleep_microseconds(unsigned int microseconds) override { system_clock().sleep_microseconds(microseconds); }

private:
    double wall_ = 1700000000.0;
};

TEST(JobCheckTest, TheVersionProbeWaitsOnTheMonotonicClock) {
    TEMP_SLOT slot;
    write_program("good", "echo 7.0.14r161095\n");
    LEAPING_WALL_CLOCK leaping;
    CLOCK_SOURCE* previous = set_clock_source(&leaping);
    std::string output;
    bool answered = ask_version(slot.file("good"), output);
    set_clock_source(previous);
    EXPECT_TRUE(answered) << output;
    EXPECT_EQ("7.0.14r161095\n", output);
}

TEST(JobCheckTest, NotesA64BitGuestOnAHostWithoutAcceleration) {
    struct Case {
        const char* os_name;
        const char* flags;
        bool note;
    } cases[] = {
        {"Linux26_64", "fpu sse2", true},
        {"Linux26_64", "fpu vmx sse2", false},
        {"Linux26_64", "svm", false},
        {"Linux26_64", "", true},
        {"Linux26", "fpu sse2", false},
        {"Linux26_64", "fpu vmxon", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.os_name) + " / " + c.flags);
        VBOX_JOB job;
        job.os_name = c.os_name;
        EXPECT_EQ(c.note, !acceleration_note(job, c.flags).empty());
    }
}

// The whole check with a PATH holding only the tools a case gives.
TEST(JobCheckTest, ChecksTheToolOfTheChosenHypervisor) {
    struct Case {
        const char* hypervisor;
        std::vector<std::pair<const char*, const char*>> tools;  // name, what its --version prints
        int status;
        const char* says;
    } cases[] = {
        {"virtualbox", {{"VBoxManage", "7.0.14r161095"}}, 0, "  version                      VirtualBox 7.0.14r161095\n"},
        {"virtualbox", {}, 2, "ERROR: VBoxManage is not on the PATH\n"},
        {"virtualbox", {{"VBoxManage", "4.3.0r91033"}}, 2, "ERROR: VirtualBox 4.3.0r91033 cannot run jobs"},
        {"qemu", {{"qemu-system-x86_64", "QEMU emulator version 7.2.0\nCopyright"}, {"qemu-img", "qemu-img version 7.2.0"}},
         0, "  qemu-img version             qemu-img version 7.2.0\n"},
        {"qemu", {{"qemu-system-x86_64", "QEMU emulator version 7.2.0"}}, 2, "ERROR: qemu-img is not on the PATH\n"},
        {"qemu", {{"VBoxManage", "7.0.14r161095"}}, 2, "ERROR: qemu-system-x86_64 is not on the PATH\n"},
    };
    const char* old_path = getenv("PATH");
    std::string saved = old_path ? old_path : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hypervisor) + " " + c.says);
        TEMP_SLOT slot;
        mkdir("bin", 0755);
        for (const auto& tool : c.tools) {
            write_program(std::string("bin/") + tool.first, std::string("printf '%s\\n' '") + tool.second + "'\n");
        }
        TEMP_SLOT::write("vbox_job.xml", std::string("<vbox_job><hypervisor>") + c.hypervisor + "</hypervisor></vbox_job>");
        setenv("PATH", slot.file("bin").c_str(), 1);
        testing::internal::CaptureStdout();
        int status = check_job_file("vbox_job.xml");
        std::string out = testing::internal::GetCapturedStdout();
        setenv("PATH", saved.c_str(), 1);
        EXPECT_EQ(c.status, status);
        EXPECT_NE(std::string::npos, out.find(c.says)) << out;
        EXPECT_EQ(c.status == 0, out.find("vbox_job.xml: usable\n") != std::string::npos) << out;
    }
}

}  // namespace
