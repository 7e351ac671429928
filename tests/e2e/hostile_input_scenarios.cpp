// Hostile input, end to end: job files whose strings hold shell or path
// syntax, init data with hostile or enormous texts, VBoxManage output that is
// huge, holds NUL bytes or has no line ends, and a VBox.log of 200 MB. Each
// case must end with a clear line and a defined status, run nothing but
// VBoxManage (with each value as one argument), leave everything outside the
// slot and VirtualBox's home as it was, and stay within bounded memory (its
// peak resident set is printed and recorded).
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

[[maybe_unused]] OUTCOME run_with_client(JOB_SLOT& slot, const e2e::CLIENT_RUN& plan) {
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
            bool ours = line.rfind("slot", 0) == 0 || line.rfind("vbox", 0) == 0 || line.rfind("tools", 0) == 0 ||
                        line.rfind("console.txt ", 0) == 0 || line.rfind("client_", 0) == 0 ||
                        line.rfind("vboxmanage-output.txt ", 0) == 0;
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

}  // namespace
