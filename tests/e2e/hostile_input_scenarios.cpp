// Hostile input, end to end: job files whose strings hold shell or path
// syntax, init data with hostile or enormous texts, VBoxManage output that is
// huge, holds NUL bytes or has no line ends, a VBox.log of 200 MB, and guest
// files that are huge, links, folders or noise. Each
// case must end with a clear line and a defined status, run nothing but
// VBoxManage (with each value as one argument), leave everything outside the
// slot and VirtualBox's home as it was, and stay within bounded memory (its
// peak resident set is printed; the bounds hold for the debug build, not
// under the sanitizers, whose allocator keeps freed memory).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/client_harness.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/e2e/process_watch.h"

namespace {

using e2e::JOB_SLOT;
using e2e::RUN_RESULT;

// What a watched run of guestpilot left.
struct OUTCOME {
    RUN_RESULT run;
    long peak_kb = 0;
    std::string log;
};

OUTCOME run_standalone(JOB_SLOT& slot, double limit, const std::function<void(pid_t)>& during = nullptr) {
    OUTCOME o;
    pid_t pid = slot.start_guestpilot({});
    e2e::RSS_WATCH rss(pid);
    if (during) during(pid);
    o.run = e2e::wait_for(pid, limit);
    rss.stop();
    o.peak_kb = rss.peak_kb();
    o.log = slot.log();
    return o;
}

OUTCOME run_with_client(JOB_SLOT& slot, const e2e::CLIENT_RUN& plan) {
    OUTCOME o;
    e2e::CLIENT_IN_BACKGROUND client(slot, plan);
    pid_t pid = 0;
    e2e::eventually([&] { return (pid = e2e::find_process_in(slot.slot, "guestpilot")) != 0; }, 10);
    long peak = 0;
    if (pid) {
        e2e::RSS_WATCH rss(pid);
        e2e::CLIENT_RESULT result = client.join();
        rss.stop();
        peak = rss.peak_kb();
        o.run.exit_status = result.exit_status();
        o.run.timed_out = !result.client_finished || result.end_reason() != "program_exit";
    } else {
        client.join();
        o.run.timed_out = true;
    }
    o.peak_kb = peak;
    o.log = slot.log();
    return o;
}

// A sentinel folder beside the slot, the place hostile paths point at.
struct OUTSIDE {
    explicit OUTSIDE(const JOB_SLOT& slot) : dir(slot.root + "/outside") {
        mkdir(dir.c_str(), 0755);
        write(dir + "/keep.txt", "stays as it is\n");
        write(slot.root + "/escape", "beside the slot\n");
        before = fingerprint(slot);
    }
    static void write(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
    }
    // Everything under the scenario's folder except the slot, VirtualBox's
    // home and the harness's own files.
    std::string fingerprint(const JOB_SLOT& slot) const {
        std::string all = e2e::tree_fingerprint(slot.root), kept;
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            std::string line = all.substr(start, end - start);
            start = end + 1;
            bool ours = false;
            for (const char* name : {"slot", "vbox", "tools", "console.txt", "client_report.txt", "client_script.txt",
                                     "vboxmanage-output.txt"}) {
                std::string n = name;
                ours = ours || line.rfind(n + " ", 0) == 0 || line.rfind(n + "/", 0) == 0;
            }
            if (!ours) kept += line + "\n";
        }
        return kept;
    }
    const std::string dir;
    std::string before;
};

// The hostile texts make a shell create "pwned" in its working directory.
bool shell_ran(const JOB_SLOT& slot) { return e2e::tree_has_entry_named(slot.root, "pwned"); }

void expect_defined_end(const JOB_SLOT& slot, const OUTCOME& o, const std::string& label) {
    EXPECT_FALSE(o.run.timed_out) << label;
    EXPECT_EQ(0, o.run.signal) << label;
    EXPECT_NE(193, o.run.exit_status) << label << ": a fatal signal";
    bool clear = o.log.find(" called kavro_finish(") != std::string::npos || slot.exists("kavro_temporary_exit") ||
                 o.log.find(" can't parse job file: ") != std::string::npos;
    EXPECT_TRUE(clear) << label << ": no line says how it ended";
    EXPECT_FALSE(shell_ran(slot)) << label << ": a shell ran a hostile value";
    printf("peak RSS %-60s %6ld kB (exit %d)\n", label.c_str(), o.peak_kb, o.run.exit_status);
}

// A value as the stand-in's call log quotes one argument.
std::string logged_argument(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string xml_text(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Shell syntax of every kind in one text, and one without a "/" so that it
// can be a file name.
const std::string SHELL_TEXT = "x\" \"--type\" \"sdl $(touch pwned) `touch pwned` ; touch pwned | touch pwned\n"
                               "touch pwned it's \\ a \\\" test' $HOME";
const std::string SHELL_NAME = "n\" $(touch pwned) `touch pwned`; x | y \n it's \\ $HOME";
const std::string LONG_NAME(4000, 'n');

struct JOB_CASE {
    const char* name;
    // The job's hostile strings, given the slot (for absolute paths).
    std::function<std::vector<std::string>(const JOB_SLOT&)> values;
};

void PrintTo(const JOB_CASE& c, std::ostream* os) { *os << c.name; }

std::string absolute_outside(const JOB_SLOT& s) { return s.root + "/outside/keep.txt"; }

// The strings VirtualBox gets: the OS type and the disk controller's bus and
// chipset (values[0..2]) go to VBoxManage as single arguments; the memory
// size (values[3]), placed without quotes, is refused unless it is a number.
class HostileMachineStrings : public ::testing::TestWithParam<JOB_CASE> {};

TEST_P(HostileMachineStrings, ReachVirtualBoxOnlyAsSingleArguments) {
    JOB_SLOT slot;
    OUTSIDE outside(slot);
    slot.write_disk_image();
    std::vector<std::string> v = GetParam().values(slot);
    slot.write_job("<os_name>" + xml_text(v[0]) + "</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
                   "<vm_disk_controller_type>" + xml_text(v[1]) + "</vm_disk_controller_type>\n"
                   "<vm_disk_controller_model>" + xml_text(v[2]) + "</vm_disk_controller_model>\n"
                   "<job_duration>2</job_duration>\n");
    OUTCOME o = run_standalone(slot, 90);
    expect_defined_end(slot, o, std::string("machine strings, ") + GetParam().name);
    EXPECT_EQ(1u, slot.count_calls({"\"createvm\"", "\"--ostype\" " + logged_argument(v[0])})) << o.log;
    EXPECT_LE(1u, slot.count_calls({"\"storagectl\"", "\"--add\" " + logged_argument(v[1]),
                                    "\"--controller\" " + logged_argument(v[2])}))
        << o.log;
    EXPECT_EQ(outside.before, outside.fingerprint(slot));
    if (HasFailure()) ADD_FAILURE() << o.log;

    JOB_SLOT memory;
    OUTSIDE memory_outside(memory);
    memory.write_disk_image();
    memory.write_job("<os_name>Linux26</os_name>\n<memory_size_mb>" + xml_text(v[3]) +
                     "</memory_size_mb>\n<job_duration>2</job_duration>\n");
    OUTCOME m = run_standalone(memory, 90);
    expect_defined_end(memory, m, std::string("memory size, ") + GetParam().name);
    EXPECT_EQ(0u, memory.count_calls({"\"--memory\""})) << m.log;
    EXPECT_EQ(memory_outside.before, memory_outside.fingerprint(memory));
    if (HasFailure()) ADD_FAILURE() << m.log;
}

INSTANTIATE_TEST_SUITE_P(
    E2E, HostileMachineStrings,
    ::testing::Values(JOB_CASE{"ShellSyntax", [](const JOB_SLOT&) {
                                   return std::vector<std::string>{SHELL_TEXT, SHELL_TEXT + ";type",
                                                                   SHELL_TEXT + ";model", "64; touch pwned"};
                               }},
                      JOB_CASE{"PathSyntaxAndLength",
                               [](const JOB_SLOT& s) {
                                   return std::vector<std::string>{LONG_NAME, "../escape", absolute_outside(s),
                                                                   "../../" + LONG_NAME};
                               }}),
    [](const ::testing::TestParamInfo<JOB_CASE>& info) { return std::string(info.param.name); });

// The names that stand for files (values[0]: the copy for the guest and the
// trickle trigger; values[1]: the completion trigger and the progress file).
// A name with path syntax is refused with a line saying so; any other name
// only ever names a file in the slot.
class HostileFileNames : public ::testing::TestWithParam<JOB_CASE> {};

TEST_P(HostileFileNames, NameOnlyFilesInTheSlot) {
    JOB_SLOT slot;
    OUTSIDE outside(slot);
    slot.write_disk_image();
    std::vector<std::string> v = GetParam().values(slot);
    slot.make_dir("shared");
    bool plain = v[0].size() < 255 && v[0].find('/') == std::string::npos;
    if (plain) {
        slot.write(v[0], "for the guest");
        slot.write("shared/" + v[0] + "-t", "trigger text");
    }
    slot.write_job("<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
                   "<copy_to_shared>" + xml_text(v[0]) + "</copy_to_shared>\n"
                   "<trickle_trigger_file>" + xml_text(v[0]) + "-t</trickle_trigger_file>\n"
                   "<completion_trigger_file>" + xml_text(v[1]) + "</completion_trigger_file>\n"
                   "<fraction_done_filename>" + xml_text(v[1]) + "</fraction_done_filename>\n");
    // No duration: the progress file is read on every pass until the machine stops.
    slot.write_vbox_script("guest-poweroff-after 12\n");
    OUTCOME o = run_standalone(slot, 90);
    expect_defined_end(slot, o, std::string("file names, ") + GetParam().name);
    EXPECT_EQ(0, o.run.exit_status) << o.log;
    if (plain) {
        EXPECT_EQ("for the guest", slot.read("shared/" + v[0])) << o.log;
        EXPECT_NE(std::string::npos, o.log.find(" sent trickle-up of variety ")) << o.log;
        EXPECT_FALSE(slot.exists("shared/" + v[0] + "-t")) << "the trigger is consumed";
    } else if (v[0].find('/') != std::string::npos) {
        EXPECT_NE(std::string::npos, o.log.find(" WARNING: ignoring trickle_trigger_file '" + v[0] + "-t'")) << o.log;
    }
    if (v[1].find('/') != std::string::npos) {
        EXPECT_NE(std::string::npos, o.log.find(" WARNING: ignoring completion_trigger_file '" + v[1] + "'"))
            << o.log;
    }
    EXPECT_EQ(outside.before, outside.fingerprint(slot));
    if (HasFailure()) ADD_FAILURE() << o.log;
}

INSTANTIATE_TEST_SUITE_P(
    E2E, HostileFileNames,
    ::testing::Values(
        JOB_CASE{"ShellSyntax", [](const JOB_SLOT&) { return std::vector<std::string>{SHELL_NAME, SHELL_NAME + "2"}; }},
        JOB_CASE{"ParentAndAbsolutePaths",
                 [](const JOB_SLOT& s) { return std::vector<std::string>{"../escape", absolute_outside(s)}; }},
        JOB_CASE{"FourThousandCharacters",
                 [](const JOB_SLOT&) { return std::vector<std::string>{LONG_NAME, LONG_NAME + "/../x"}; }}),
    [](const ::testing::TestParamInfo<JOB_CASE>& info) { return std::string(info.param.name); });

// Init data from a client is outside input too: texts with shell and path
// syntax, or far larger than their fields, and preferences that are not
// numbers at all.
std::string first_chars(const std::string& text, size_t n) { return text.substr(0, n); }

const char* const FLOPPY_JOB =
    "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>3</job_duration>\n"
    "<enable_shared_directory/>\n<enable_floppyio/>\n<enable_cern_dataformat/>\n<enable_network/>\n";

// The CPU cap sent to VirtualBox, -1000 when none was sent.
int cpu_cap_sent(const JOB_SLOT& slot) {
    for (const std::string& call : slot.vbox_calls()) {
        size_t at = call.find("\"cpuexecutioncap\" \"");
        if (at != std::string::npos) return atoi(call.c_str() + at + 19);
    }
    return -1000;
}

TEST(HostileInitData, ShellAndPathSyntaxAndPreferencesThatAreNotNumbers) {
    JOB_SLOT slot;
    OUTSIDE outside(slot);
    slot.write_disk_image();
    slot.write_job(FLOPPY_JOB);
    e2e::CLIENT_RUN plan;
    plan.options = {"--init", "result_name=" + SHELL_TEXT, "--init", "user_name=" + SHELL_TEXT,
                    "--init", "authenticator=" + SHELL_TEXT, "--init",
                    "project_dir=" + slot.root + "/outside/$(touch pwned)/../..",
                    "--init-xml",
                    "<global_preferences>\n<cpu_usage_limit>nan</cpu_usage_limit>\n"
                    "<max_bytes_sec_up>nan</max_bytes_sec_up>\n<max_bytes_sec_down>-nan</max_bytes_sec_down>\n"
                    "<daily_xfer_limit_mb>inf</daily_xfer_limit_mb>\n</global_preferences>\n"};
    OUTCOME o = run_with_client(slot, plan);
    expect_defined_end(slot, o, "init data: shell and path syntax, preferences not numbers");
    EXPECT_EQ(0, o.run.exit_status) << o.log;
    // The machine's description is the (bounded) result name, as one argument.
    EXPECT_EQ(1u, slot.count_calls({"\"--description\" " + logged_argument(first_chars(SHELL_TEXT, 255))})) << o.log;
    std::string floppy = slot.read("shared/floppy_received.txt");
    EXPECT_EQ(0u, floppy.find("KAVRO_USERNAME=" + first_chars(SHELL_TEXT, 255) + "\n")) << floppy;
    int cap = cpu_cap_sent(slot);
    EXPECT_TRUE(cap >= 1 && cap <= 100) << "CPU cap " << cap;
    EXPECT_EQ(slot.count_calls({"\"bandwidthctl\"", "\"set\""}),
              slot.count_calls({"\"bandwidthctl\"", "\"set\"", "\"--limit\" \"1024G\""}))
        << "no network limit was set";
    EXPECT_EQ(outside.before, outside.fingerprint(slot));
    if (HasFailure()) ADD_FAILURE() << o.log;
}

// Texts far past their 256-byte fields are cut to them, and what follows
// them in the file is still read.
TEST(HostileInitData, EnormousTextsAreBoundedAndTheJobRuns) {
    struct CASE {
        const char* name;
        size_t text_size;
    } cases[] = {{"200 KB texts", 200000}, {"4 MB texts", 4 << 20}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        JOB_SLOT slot;
        OUTSIDE outside(slot);
        slot.write_disk_image();
        slot.write_job(FLOPPY_JOB);
        // Written by hand so that it can be that big; the client then only
        // creates the segment it names.
        int key = 0x47500000 + (getpid() & 0xffff) * 4 + (c.text_size > 200000 ? 1 : 0);
        const std::string huge(c.text_size, 'h');
        slot.write("init_data.xml", "<app_init_data>\n<major_version>7</major_version>\n<shm_key>" +
                                        std::to_string(key) + "</shm_key>\n<slot>0</slot>\n"
                                        "<result_name>" + huge + "</result_name>\n<user_name>" + huge +
                                        "</user_name>\n<project_dir>" + huge + "</project_dir>\n"
                                        "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
                                        "<mod_time>" + huge + "</mod_time>\n</global_preferences>\n"
                                        "</app_init_data>\n");
        e2e::CLIENT_RUN plan;
        plan.options = {"--no-init-data", "--shm-key", std::to_string(key)};
        OUTCOME o = run_with_client(slot, plan);
        expect_defined_end(slot, o, std::string("init data: ") + c.name);
        EXPECT_EQ(0, o.run.exit_status) << o.log.substr(0, 20000);
        EXPECT_EQ(50, cpu_cap_sent(slot)) << "the preferences after the huge texts are read";
        EXPECT_EQ(1u, slot.count_calls({"\"--description\" " + logged_argument(first_chars(huge, 255))}));
        EXPECT_LT(o.peak_kb, 64 * 1024) << "memory is not bounded by the fields";
        EXPECT_EQ(outside.before, outside.fingerprint(slot));
        if (HasFailure()) {
            ADD_FAILURE() << o.log.substr(0, 20000);
            return;
        }
    }
}

// VBoxManage output that no VirtualBox prints: a VBoxManage in front of the
// stand-in rewrites it. The job need not succeed, but it must end clearly.
struct OUTPUT_CASE {
    const char* name;
    const char* shell;  // runs the stand-in as "$real" "$@" and changes what it prints
};

void PrintTo(const OUTPUT_CASE& c, std::ostream* os) { *os << c.name; }

class HostileToolOutput : public ::testing::TestWithParam<OUTPUT_CASE> {};

TEST_P(HostileToolOutput, EndsClearlyWithBoundedMemory) {
    JOB_SLOT slot;
    OUTSIDE outside(slot);
    slot.write_disk_image();
    slot.write_job("<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>3</job_duration>\n");
    std::string tools = slot.root + "/tools";
    mkdir(tools.c_str(), 0755);
    OUTSIDE::write(tools + "/VBoxManage",
                   "#!/bin/sh\nreal='" + e2e::vboxmanage_dir() + "/VBoxManage'\n" + GetParam().shell + "\n");
    chmod((tools + "/VBoxManage").c_str(), 0755);
    e2e::CLIENT_RUN plan;
    const char* path = getenv("PATH");
    plan.options = {"--env", "PATH=" + tools + ":" + (path ? path : "/usr/bin:/bin")};
    plan.time_limit = 120;
    OUTCOME o = run_with_client(slot, plan);
    expect_defined_end(slot, o, std::string("VBoxManage output: ") + GetParam().name);
    EXPECT_LT(o.peak_kb, 256 * 1024);
    EXPECT_EQ(outside.before, outside.fingerprint(slot));
    if (HasFailure()) ADD_FAILURE() << o.log.substr(0, 20000);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, HostileToolOutput,
    ::testing::Values(
        // 10 MB after every machine-state query and host listing.
        OUTPUT_CASE{"TenMegabytes",
                    "\"$real\" \"$@\"\ncase \"$*\" in *showvminfo*|*hostinfo*) yes 'filler of a listing' | "
                    "head -c 10485760;; esac"},
        // The machine-state query is left alone in these two: without its
        // VMState line the machine never counts as online, and the program
        // waits its 300 s for that before it reschedules the job.
        OUTPUT_CASE{"NulBytes",
                    "case \"$*\" in *showvminfo*) exec \"$real\" \"$@\";; esac\n"
                    "\"$real\" \"$@\" | sed 's/^/\\x00/; s/=/=\\x00/; s/$/\\x00/'"},
        OUTPUT_CASE{"NoLineEnds",
                    "case \"$*\" in *showvminfo*) exec \"$real\" \"$@\";; esac\n"
                    "\"$real\" \"$@\" | tr -d '\\n'"}),
    [](const ::testing::TestParamInfo<OUTPUT_CASE>& info) { return std::string(info.param.name); });

// The guest's log grows to 200 MB while the job runs; the program copies it
// and reads its end on every poll.
TEST(HostileVmLog, TwoHundredMegabytesAreCopiedWithBoundedMemory) {
    JOB_SLOT slot;
    OUTSIDE outside(slot);
    slot.write_disk_image();
    slot.write_job("<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>4</job_duration>\n");
    std::string vm_log = slot.slot + "/kavro_standalone/Logs/VBox.log";
    bool grown = false;
    OUTCOME o = run_standalone(slot, 120, [&](pid_t) {
        if (!e2e::eventually([&] { return access(vm_log.c_str(), F_OK) == 0; }, 30)) return;
        int fd = open(vm_log.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) return;
        std::string block;
        while (block.size() < (1 << 20)) block += "00:00:01.000000 main     filler line of a very talkative hypervisor\n";
        block.resize(1 << 20);
        grown = true;
        for (int i = 0; i < 200 && grown; i++) grown = write(fd, block.data(), block.size()) == (ssize_t)block.size();
        close(fd);
    });
    ASSERT_TRUE(grown) << o.log.substr(0, 20000);
    expect_defined_end(slot, o, "VBox.log of 200 MB");
    EXPECT_EQ(0, o.run.exit_status) << o.log.substr(0, 20000);
    EXPECT_LT(o.peak_kb, 64 * 1024) << "the log is read whole into memory";
    EXPECT_EQ(outside.before, outside.fingerprint(slot));
}

// The guest writes the trigger and progress files: a trigger of 2 GB, one
// that is a folder, one that is a link out of the slot, and a progress file
// of binary noise must not be read without bound, followed, or stall the loop.
TEST(HostileGuestFiles, AreNeitherFollowedNorReadWithoutBound) {
    JOB_SLOT slot;
    OUTSIDE outside(slot);
    slot.write_disk_image();
    slot.make_dir("shared");
    slot.write("shared/big", "");
    ASSERT_EQ(0, truncate((slot.slot + "/shared/big").c_str(), 2LL << 30));
    slot.make_dir("shared/folder");
    ASSERT_EQ(0, symlink((slot.root + "/outside/keep.txt").c_str(), (slot.slot + "/shared/link").c_str()));
    std::string noise(1 << 20, '\0');
    for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<char>((i * 2654435761u) >> 11);
    slot.write("shared/progress", noise + "\nnan\n");
    slot.write_job("<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
                   "<trickle_trigger_file>big</trickle_trigger_file>\n"
                   "<trickle_trigger_file>folder</trickle_trigger_file>\n"
                   "<trickle_trigger_file>link</trickle_trigger_file>\n"
                   "<fraction_done_filename>shared/progress</fraction_done_filename>\n");
    slot.write_vbox_script("guest-poweroff-after 14\n");
    e2e::CLIENT_RUN plan;
    plan.time_limit = 90;
    e2e::CLIENT_IN_BACKGROUND client(slot, plan);
    pid_t pid = 0;
    ASSERT_TRUE(e2e::eventually([&] { return (pid = e2e::find_process_in(slot.slot, "guestpilot")) != 0; }, 10));
    e2e::RSS_WATCH rss(pid);
    e2e::CLIENT_RESULT result = client.join();
    rss.stop();
    OUTCOME o;
    o.run.exit_status = result.exit_status();
    o.run.timed_out = !result.client_finished;
    o.peak_kb = rss.peak_kb();
    o.log = slot.log();
    expect_defined_end(slot, o, "guest files: 2 GB trigger, folder, link, noise");
    EXPECT_EQ(0, o.run.exit_status);
    EXPECT_NE(std::string::npos, o.log.find(" trickle trigger file big is larger than 1 MiB; dropped\n"));
    EXPECT_NE(std::string::npos, o.log.find(" trickle trigger file link is a symbolic link; not followed, deleted\n"));
    EXPECT_FALSE(slot.exists("shared/big"));
    EXPECT_FALSE(slot.exists("shared/link"));
    EXPECT_TRUE(slot.exists("shared/folder"));
    EXPECT_TRUE(result.trickle_files().empty()) << "nothing was sent";
    // Every pass reported a fraction in 0..1 (noise and "nan" are no progress).
    std::vector<std::string> status = result.messages("status");
    EXPECT_GE(status.size(), 10u) << "the loop kept its pace";
    size_t fractions = 0;
    for (const std::string& m : status) {
        size_t at = m.find("<fraction_done>");
        if (at == std::string::npos) continue;
        fractions++;
        double f = atof(m.c_str() + at + 15);
        EXPECT_TRUE(f >= 0 && f <= 1) << m;
    }
    EXPECT_GT(fractions, 0u);
    EXPECT_LT(o.peak_kb, 64 * 1024);
    EXPECT_EQ(outside.before, outside.fingerprint(slot));
    if (HasFailure()) ADD_FAILURE() << o.log.substr(0, 20000);
}

}  // namespace
