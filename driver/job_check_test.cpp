/*
 * Tests the job check from its single helpers up to whole runs. Each test that needs files works
 * in a temporary slot, which is also the current folder, and small shell scripts written there
 * play the hypervisor's tools. Whole checks go through run_check, which swaps the PATH for the
 * slot's bin/ and captures both output streams, so a result depends on the scripts a case provides
 * and not on what is installed on the machine running the tests. The table tests then look for
 * exact pieces of the captured text, column padding included.
 */
#include "driver/job_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "driver/job_file.h"
#include "driver/job_file_lint.h"
#include "support/testing/stderr_capture.h"
#include "support/clock.h"
#include "support/testing/temp_slot.h"
#include "machine/job_options.h"

namespace {

// `name` is relative to the slot, the current folder. The execute bit is needed both for
// find_on_path to accept the script and for execv to start it. The scripts keep to commands that
// common shells have built in wherever they run on the reduced PATH.
void write_program(const std::string& name, const std::string& script) {
    TEMP_SLOT::write(name, "#!/bin/sh\n" + script);
    chmod(name.c_str(), 0755);
}

// Fields the test leaves alone show the defaults: virtualbox, x86_64 and no network. The
// port_forward entry is listed apart from pf_host_port, which therefore still reads "(none)". The
// padding in the expected lines is part of what is checked.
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
                             "  guest_architecture           x86_64\n",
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
    // Folder a is passed over because its tool is not executable and b because its tool is a
    // directory, so the search has to go on to c.
    EXPECT_EQ(slot.path() + "/c/tool", find_on_path("tool", slot.path() + "/a:" + slot.path() + "/b:" + slot.path() + "/c"));
    EXPECT_EQ("", find_on_path("tool", slot.path() + "/a:" + slot.path() + "/b"));
    // An empty list means the current folder, which holds no tool yet. This line must stay ahead
    // of the next write_program.
    EXPECT_EQ("", find_on_path("tool", ""));
    write_program("tool", "exit 0\n");
    EXPECT_EQ("./tool", find_on_path("tool", "/nonexistent::"));  // an empty entry is the current folder
}

// The first script answers only when its first argument is --version, so success also proves that
// the argument was passed. Its warning goes to standard error and must arrive in the same text, in
// the order written.
TEST(JobCheckTest, AsksAToolForItsVersion) {
    TEMP_SLOT slot;
    write_program("good", "[ \"$1\" = --version ] && echo 'WARNING: noise' >&2 && echo 7.0.14r161095\n");
    write_program("failing", "echo broken; exit 3\n");
    // exec puts sleep in the place of the shell, so the kill hits the sleeping process itself and
    // no child of the shell is left running.
    write_program("silent", "exec sleep 30\n");
    std::string output;
    EXPECT_TRUE(ask_version(slot.file("good"), output));
    EXPECT_EQ("WARNING: noise\n7.0.14r161095\n", output);
    EXPECT_FALSE(ask_version(slot.file("failing"), output));
    // What a failing tool printed is kept, since the check quotes it.
    EXPECT_EQ("broken\n", output);
    // The child cannot start a file that does not exist and exits with 127, which counts as a
    // failure like any other status but 0.
    EXPECT_FALSE(ask_version(slot.file("missing"), output));
    // A tool that never answers is killed after the limit.
    EXPECT_FALSE(ask_version(slot.file("silent"), output, 0.2));
    // 0.2 goes through number_text, hence no trailing zeros.
    EXPECT_EQ("no answer within 0.2 seconds", output);
}

// A wall clock that leaps a day at every reading (a user setting the time, an
// NTP step): a wait measured on it ends before the tool could answer.
class LEAPING_WALL_CLOCK : public CLOCK_SOURCE {
public:
    // Each reading is 86400 s after the last, far more than the default limit of 30 s, so a
    // deadline taken from this clock would have passed by the second reading.
    double now() override { return wall_ += 86400; }
    // The monotonic time and the sleeps stay real: only the wall clock misbehaves, and the probe
    // can still wait properly.
    double monotonic() override { return system_clock().monotonic(); }
    void sleep_whole_seconds(unsigned int seconds) override { system_clock().sleep_whole_seconds(seconds); }
    void sleep_microseconds(unsigned int microseconds) override { system_clock().sleep_microseconds(microseconds); }

private:
    // The value only has to be a plausible time to start from; the test depends on the leaps
    // alone.
    double wall_ = 1700000000.0;
};

TEST(JobCheckTest, TheVersionProbeWaitsOnTheMonotonicClock) {
    TEMP_SLOT slot;
    write_program("good", "echo 7.0.14r161095\n");
    LEAPING_WALL_CLOCK leaping;
    CLOCK_SOURCE* previous = set_clock_source(&leaping);
    std::string output;
    bool answered = ask_version(slot.file("good"), output);
    // The clock source is shared by the whole process and points to a local object here, so it is
    // put back before that object goes away and before the results are checked.
    set_clock_source(previous);
    EXPECT_TRUE(answered) << output;
    EXPECT_EQ("7.0.14r161095\n", output);
}

// The flag lists cover both ends of the search: vmx between others, svm as the only word, an empty
// list, and vmxon, which merely begins like vmx and must not count. A guest without "_64" in its
// name gets no note whatever the flags are.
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
        EXPECT_EQ(c.note, !acceleration_note(job, c.flags, "x86_64").empty());
        // A 32-bit x86 host is judged by the same flags.
        EXPECT_EQ(c.note, !acceleration_note(job, c.flags, "i686").empty());
        // An ARM processor has no vmx or svm to show: no note there.
        EXPECT_EQ("", acceleration_note(job, c.flags, "aarch64"));
    }
}

// Runs the whole check on `file` with a PATH of only the slot's bin/; what it
// printed on standard output and on standard error.
struct CHECK_RUN {
    // -1 is none of the check's own statuses, so a run that never took place cannot pass for a
    // result.
    int status = -1;
    std::string out, err;
};

// The PATH belongs to the whole process, so it is changed only around the call. Both streams are
// captured because the warnings go to standard error while the options and the verdict go to
// standard output.
CHECK_RUN run_check(const TEMP_SLOT& slot, const std::string& file, const std::string& hypervisor = "",
                    const std::string& acceleration = "", const std::string& architecture = "x86_64") {
    const char* old_path = getenv("PATH");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    std::string saved = old_path ? old_path : "";
    setenv("PATH", slot.file("bin").c_str(), 1);
    CHECK_RUN run;
    capture_stdout();
    capture_stderr();
    run.status = check_job_file(file, hypervisor, acceleration, architecture);
    run.err = captured_stderr();
    run.out = captured_stdout();
    setenv("PATH", saved.c_str(), 1);
    return run;
}

// The whole check with a PATH holding only the tools a case gives; the
// command line's --hypervisor holds over the job file's, as in a job.
TEST(JobCheckTest, ChecksTheToolOfTheChosenHypervisor) {
    // Each case combines the hypervisor of the file, the one of the command line and the tools
    // present, and expects a status and one piece of standard output. "xen" shows that an unknown
    // name is ignored with a note and the file's choice stands. The emulator that answers in two
    // lines has only its first one shown.
    struct Case {
        const char* in_file;     // the job file's <hypervisor>
        const char* option;      // --hypervisor ("" none)
        const char* acceleration;
        std::vector<std::pair<const char*, const char*>> tools;  // name, what its --version prints
        int status;
        const char* says;
    } cases[] = {
        {"virtualbox", "", "", {{"VBoxManage", "7.0.14r161095"}}, 0, "  version                      VirtualBox 7.0.14r161095\n"},
        {"virtualbox", "", "", {}, 2,
         "vbox_job.xml: the job file is usable; this host lacks VBoxManage (it is not on the PATH): a job would be "
         "rescheduled in 24 hours (Detection of VM Hypervisor failed.)\n"},
        {"virtualbox", "", "", {{"VBoxManage", "4.3.0r91033"}}, 2,
         "vbox_job.xml: the job file is usable; this host lacks a VirtualBox that can run jobs (4.3.0r91033 cannot"},
        {"qemu", "", "", {{"qemu-system-x86_64", "QEMU emulator version 7.2.0\nCopyright"}, {"qemu-img", "qemu-img version 7.2.0"}},
         0, "  qemu-img version             qemu-img version 7.2.0\n"},
        {"qemu", "", "", {{"qemu-system-x86_64", "QEMU emulator version 7.2.0"}}, 2,
         "vbox_job.xml: the job file is usable; this host lacks qemu-img (it is not on the PATH)\n"},
        {"qemu", "", "", {{"VBoxManage", "7.0.14r161095"}}, 2,
         "this host lacks qemu-system-x86_64 (it is not on the PATH)\n"},
        // The job the demo runs under QEMU: its file says nothing, the app version says qemu.
        {"virtualbox", "qemu", "tcg", {{"qemu-system-x86_64", "QEMU emulator version 7.2.0"}, {"qemu-img", "qemu-img version 7.2.0"}},
         0, "  acceleration                 tcg (software emulation)\n"},
        {"virtualbox", "qemu", "", {{"VBoxManage", "7.0.14r161095"}}, 2,
         "this host lacks qemu-system-x86_64 (it is not on the PATH)\n"},
        {"qemu", "virtualbox", "", {{"VBoxManage", "7.0.14r161095"}}, 0, "  chosen by                    the command line\n"},
        {"virtualbox", "", "tcg", {{"VBoxManage", "7.0.14r161095"}}, 0,
         "NOTE: --acceleration applies to QEMU only; it is ignored for VirtualBox.\n"},
        {"virtualbox", "xen", "", {{"VBoxManage", "7.0.14r161095"}}, 0,
         "NOTE: --hypervisor must be 'virtualbox' or 'qemu', not 'xen'; it is ignored.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in_file) + " --hypervisor " + c.option + " --acceleration " + c.acceleration);
        // A new slot for each case, so that the tools of one case are not found by the next.
        TEMP_SLOT slot;
        mkdir("bin", 0755);
        for (const auto& tool : c.tools) {
            // The version text stands in single quotes in the script: a line break in it is
            // printed as it is, but it must not contain a single quote.
            write_program(std::string("bin/") + tool.first, std::string("printf '%s\\n' '") + tool.second + "'\n");
        }
        TEMP_SLOT::write("vbox_job.xml", std::string("<vbox_job><hypervisor>") + c.in_file + "</hypervisor></vbox_job>");
        CHECK_RUN run = run_check(slot, "vbox_job.xml", c.option, c.acceleration);
        EXPECT_EQ(c.status, run.status);
        EXPECT_NE(std::string::npos, run.out.find(c.says)) << run.out;
        // The full line is searched for: the verdict on a host that lacks something reads "the job
        // file is usable", which must not be taken for this one.
        EXPECT_EQ(c.status == 0, run.out.find("vbox_job.xml: usable\n") != std::string::npos) << run.out;
        EXPECT_EQ(std::string::npos, run.out.find("ERROR")) << "one line says what is missing: " << run.out;
    }
}

// On an ARM host VirtualBox is not looked for (a VBoxManage there is not
// VirtualBox's), and the check says what a job would do; QEMU is checked as
// on x86.
TEST(JobCheckTest, AnArmHostHasNoVirtualBox) {
    TEMP_SLOT slot;
    mkdir("bin", 0755);
    // The script leaves called.txt in the slot when it is run, so the missing file at the end
    // proves that it was not even asked for its version.
    write_program("bin/VBoxManage", "echo called > called.txt; printf '7.0.14r161095\\n'\n");
    write_program("bin/qemu-system-x86_64", "printf 'QEMU emulator version 7.2.0\\n'\n");
    write_program("bin/qemu-img", "printf 'qemu-img version 7.2.0\\n'\n");
    TEMP_SLOT::write("vbox_job.xml", "<vbox_job><os_name>Linux26_64</os_name></vbox_job>");
    CHECK_RUN run = run_check(slot, "vbox_job.xml", "", "", "aarch64");
    EXPECT_EQ(JOB_CHECK_NO_HYPERVISOR, run.status);
    EXPECT_NE(std::string::npos,
              run.out.find("vbox_job.xml: the job file is usable; this host lacks VirtualBox, which does not run on "
                           "this host (aarch64): a job would be rescheduled in 24 hours (Detection of VM Hypervisor "
                           "failed.)\n"))
        << run.out;
    // The guest is a 64-bit one, which on an x86 host without the flags would bring the VT-x note;
    // on aarch64 it must not appear.
    EXPECT_EQ(std::string::npos, run.out.find("VT-x")) << run.out;
    EXPECT_FALSE(TEMP_SLOT::exists("called.txt"));
    // The same job file becomes usable through the command line's qemu. tcg is software emulation,
    // so the result does not hang on KVM being available where the test runs.
    run = run_check(slot, "vbox_job.xml", "qemu", "tcg", "aarch64");
    EXPECT_EQ(JOB_CHECK_USABLE, run.status) << run.out;
}

// A guest of another kind than the host is looked for with its own emulator
// and said to be emulated; on its own kind of host KVM is asked as ever.
TEST(JobCheckTest, AnArmGuestNeedsItsOwnEmulator) {
    // The host is completed step by step, and each run must name the next thing that is missing:
    // first the emulator, then the firmware, then nothing.
    TEMP_SLOT slot;
    mkdir("bin", 0755);
    write_program("bin/qemu-system-x86_64", "printf 'QEMU emulator version 7.2.0\\n'\n");
    write_program("bin/qemu-img", "printf 'qemu-img version 7.2.0\\n'\n");
    TEMP_SLOT::write("vbox_job.xml",
                     "<vbox_job><hypervisor>qemu</hypervisor><guest_architecture>aarch64</guest_architecture></vbox_job>");
    CHECK_RUN run = run_check(slot, "vbox_job.xml");
    EXPECT_EQ(JOB_CHECK_NO_HYPERVISOR, run.status);
    // The options are printed before the hypervisor is looked for, so they appear even when the
    // check ends in a lack.
    EXPECT_NE(std::string::npos, run.out.find("  guest_architecture           aarch64\n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("this host lacks qemu-system-aarch64 (it is not on the PATH)\n")) << run.out;

    write_program("bin/qemu-system-aarch64", "printf 'QEMU emulator version 7.2.1\\n'\n");
    // The firmware is looked for too, where the variable says; its lack names the package.
    mkdir("fw", 0755);
    // The variable keeps the search away from firmware installed on the test machine. It is
    // process-wide and is removed at the end of the test.
    setenv("GUESTPILOT_AARCH64_FIRMWARE", slot.file("fw").c_str(), 1);
    run = run_check(slot, "vbox_job.xml", "", "kvm");
    EXPECT_EQ(JOB_CHECK_NO_HYPERVISOR, run.status) << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find("this host lacks the arm64 UEFI firmware in " + slot.file("fw") +
                           " (GUESTPILOT_AARCH64_FIRMWARE; AAVMF_CODE.fd and AAVMF_VARS.fd, as the package "
                           "qemu-efi-aarch64 installs them)\n"))
        << run.out;
    // The two files only have to be there under these names; their content is of no interest to
    // the check.
    TEMP_SLOT::write("fw/AAVMF_CODE.fd", "code");
    TEMP_SLOT::write("fw/AAVMF_VARS.fd", "vars");
    // KVM is asked for, yet an aarch64 guest on an x86_64 host is emulated. The check accepts that
    // and says so in the acceleration line instead of refusing for want of KVM.
    run = run_check(slot, "vbox_job.xml", "", "kvm");
    EXPECT_EQ(JOB_CHECK_USABLE, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("  qemu-system-aarch64          " + slot.file("bin/qemu-system-aarch64")))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("  firmware                     " + slot.file("fw/AAVMF_CODE.fd") + "\n"))
        << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find("  acceleration                 tcg: the aarch64 guest is emulated on this x86_64 host "
                           "(many times slower than KVM)\n"))
        << run.out;
    run = run_check(slot, "vbox_job.xml", "", "tcg", "aarch64");  // its own kind of host
    EXPECT_EQ(JOB_CHECK_USABLE, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("  acceleration                 tcg (software emulation)\n")) << run.out;
    unsetenv("GUESTPILOT_AARCH64_FIRMWARE");
}

// Every warning names the line of its element; a misspelt option gets the
// name it was likely meant to be; values a job reads as a default, or that
// make no sense, are warned of, while the job reads the file as ever.
TEST(JobCheckTest, WarningsNameTheLineAndWhatIsWrong) {
    struct Case {
        const char* body;       // the lines inside <vbox_job>, from line 2
        int status;
        std::vector<const char*> says;  // each on standard error, after the log prefix
        // Texts that must not be on standard error, such as a suggestion for "colour", which
        // resembles no option.
        std::vector<const char*> never;
    } cases[] = {
        {"<job_durration>3600</job_durration>\n", 0,
         {" parse_job_file(): unexpected tag job_durration (line 2; did you mean job_duration?)\n",
          " parse_job_file(): unexpected text 3600 (line 2)\n", " parse_job_file(): unexpected tag /job_durration (line 2)\n"},
         {}},
        {"<os_name>Linux26</os_name>\n<Enable_Network/>\n<colour>red</colour>\n", 0,
         {" parse_job_file(): unexpected tag Enable_Network/ (line 3; did you mean enable_network?)\n",
          " parse_job_file(): unexpected tag colour (line 4)\n"},
         {"did you mean os_name", "colour (line 4; did"}},
        {"<port_forward>\n  <host_port>8080</host_port>\n  <gest_port>80</gest_port>\n</port_forward>\n", 0,
         {"parse_port_forward: unparsed gest_port (line 4; did you mean guest_port?)\n",
          "parse_port_forward: unspecified guest port (line 5)\n"},
         {}},
        {"<job_duration>abc</job_duration>\n", 0,
         {" WARNING: job_duration 'abc' is not a number: a job ignores it (job_duration is 0) (line 2)\n"}, {}},
        {"<minimum_checkpoint_interval>-60</minimum_checkpoint_interval>\n<job_duration>-1</job_duration>\n", 0,
         {" WARNING: minimum_checkpoint_interval -60 is negative: checkpoints would be taken as often as the client allows (line 2)\n",
          " WARNING: job_duration -1 is negative: a job would count as done at its first second (line 3)\n"},
         {}},
        {"<minimum_checkpoint_interval></minimum_checkpoint_interval>\n", 0,
         {" WARNING: minimum_checkpoint_interval is empty: a job reads it as 0 (line 2)\n"}, {}},
        {"<memory_size_mb>12345678901234567890</memory_size_mb>\n<job_duration>nan</job_duration>\n", 0,
         {" WARNING: memory_size_mb 12345678901234567890 is more memory than any host has: the machine would not start (line 2)\n",
          " WARNING: job_duration 'nan' is not a finite number of seconds (line 3)\n"},
         {}},
        {"<enable_network>true</enable_network>\n<pf_guest_port>70000</pf_guest_port>\n", 0,
         {" WARNING: enable_network 'true' is not a number: a job leaves the flag off (write <enable_network/> to switch it on) (line 2)\n",
          " WARNING: pf_guest_port 70000 is no TCP port (0 to 65535) (line 3)\n"},
         {}},
        {"<copy_to_shared>a.txt</copy_to_shared>\n<copy_to_shared>../x</copy_to_shared>\n", 0,
         {" WARNING: ignoring copy_to_shared '../x' of the job file: it names a file outside the slot. (line 3)\n"}, {}},
        {"<os_name>Linux26</memory_size_mb>\n", 1,
         {" parse_job_file(): <os_name> on line 2 is closed by </memory_size_mb> on line 2 (line 2)\n"}, {}},
        // Sound values say nothing.
        {"<job_duration>3600.5</job_duration>\n<memory_size_mb>2048</memory_size_mb>\n<enable_network/>\n"
         "<enable_floppyio>1</enable_floppyio>\n<pf_guest_port>80</pf_guest_port>\n",
         0, {}, {"WARNING", "unexpected", "did you mean"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TEMP_SLOT slot;
        mkdir("bin", 0755);
        // A usable VBoxManage is there in each case, so that the status reflects the job file
        // alone.
        write_program("bin/VBoxManage", "echo 7.0.14r161095\n");
        TEMP_SLOT::write("job.xml", std::string("<vbox_job>\n") + c.body + "</vbox_job>\n");
        CHECK_RUN run = run_check(slot, "job.xml");
        EXPECT_EQ(c.status, run.status) << run.out;
        for (const char* line : c.says) EXPECT_NE(std::string::npos, run.err.find(line)) << line << "\n" << run.err;
        for (const char* text : c.never) EXPECT_EQ(std::string::npos, run.err.find(text)) << text << "\n" << run.err;
        // The job reads the file as before: the same values as without the checker.
        VBOX_JOB as_checked, as_read;
        std::vector<JOB_FILE_NOTE> notes;
        // Captured only to keep the parser's complaints out of the test's own output; the text is
        // thrown away two lines below.
        capture_stderr();
        // Collecting notes must change neither the parser's status, also for the refused file, nor
        // the values it reads. The values are compared through their printed form, which covers
        // the options listed there.
        EXPECT_EQ(parse_job_file(as_read, "job.xml"), parse_job_file(as_checked, "job.xml", &notes));
        captured_stderr();
        EXPECT_EQ(describe_job_options(as_read), describe_job_options(as_checked));
    }
}

// Differences in case, a hyphen for an underscore and swapped or missing letters still lead to a
// suggestion. "memory_size" is three characters short of memory_size_mb and gets none, and neither
// does a name that is already right or a closing tag. "nport" is matched with nports only inside a
// port_forward block, where that option belongs.
TEST(JobCheckTest, DidYouMeanOnlyForNamesThatAreClose) {
    struct Case {
        const char* tag;
        bool in_port_forward;
        const char* meant;
    } cases[] = {
        {"job_durations", false, "job_duration"}, {"Job-Duration", false, "job_duration"},
        {"enable_netwrok", false, "enable_network"}, {"memory_size", false, ""},
        {"os_nam", false, "os_name"}, {"os_name", false, ""}, {"/os_nam", false, ""},
        {"colour", false, ""}, {"nport", true, "nports"}, {"nport", false, ""},
        {"enable_floppy_io/", false, "enable_floppyio"}, {"copy_to_share", false, "copy_to_shared"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.meant, closest_option_name(c.tag, c.in_port_forward)) << c.tag;
}

}  // namespace
