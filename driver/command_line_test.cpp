/*
 * Checks how arguments become a COMMAND_LINE and how the help and the notice read, calling the
 * functions directly with no client or machine. Most tests are tables: each row holds the
 * arguments and the expected fields, and a loop parses the row afresh, so no row depends on
 * another. The manual page is the one outside input, found through GUESTPILOT_SOURCE_DIR or,
 * without it, from the current directory.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Puts a program name in front, because the parser skips argv[0]; without it the first option of
// each row would be lost. The vector is taken by value, so the insertion leaves the table as it
// was, and the result keeps its own copies of the strings.
COMMAND_LINE parse(std::vector<const char*> args) {
    args.insert(args.begin(), "guestpilot");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

// Fields that a row does not set are expected at their defaults, which shows that one option does
// not disturb another. The row with "stray" shows that an unknown word does not end the scan:
// "--register_only" after it still counts.
TEST(CommandLine, ReadsEachOptionAndIgnoresTheRest) {
    struct Case {
        std::vector<const char*> args;
        double trickle;
        double threads;
        int image;
        bool register_only;
    } cases[] = {
        {{}, 0, 0, 0, false},
        {{"--trickle", "3600", "--nthreads", "2"}, 3600, 2, 0, false},
        {{"--nthreads", "1.5", "--vmimage", "3", "stray", "--register_only"}, 0, 1.5, 3, true},
        // The value of "--trickle" is "--register_only" (0), and the same
        // argument is then compared with the later options of the pass.
        {{"--trickle", "--register_only"}, 0, 0, 0, true},
        {{"--trickle", "--nthreads", "4"}, 0, 4, 0, false},
        // A value option as the last argument reads nothing past the end.
        {{"--nthreads", "2", "--trickle"}, 0, 2, 0, false},
        {{"--vmimage"}, 0, 0, 0, false},
        {{"--nthreads"}, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        // Adds the row's arguments to any failure message of this pass; otherwise a failure would
        // name only the line in the loop, which the rows share.
        SCOPED_TRACE(shown);
        COMMAND_LINE options = parse(c.args);
        EXPECT_DOUBLE_EQ(c.trickle, options.trickle_period);
        EXPECT_DOUBLE_EQ(c.threads, options.requested_threads);
        EXPECT_EQ(c.image, options.disk_image_index);
        EXPECT_EQ(c.register_only, options.register_only);
    }
}

// The trailing "--trickle 5" shows that both options step over exactly one value and that the scan
// goes on behind them.
TEST(CommandLine, TheHypervisorAndItsAccelerationAreTakenAsGiven) {
    COMMAND_LINE options = parse({"--hypervisor", "qemu", "--acceleration", "tcg", "--trickle", "5"});
    EXPECT_EQ("qemu", options.hypervisor);
    EXPECT_EQ("tcg", options.acceleration);
    EXPECT_DOUBLE_EQ(5, options.trickle_period);
    // Absent, or last with no value: nothing chosen here.
    EXPECT_EQ("", parse({}).hypervisor);
    // As the last argument the option finds no value, and the parser must stop rather than read
    // past the end of the array.
    EXPECT_EQ("", parse({"--hypervisor"}).hypervisor);
    EXPECT_EQ("", parse({"--acceleration"}).acceleration);
}

// The register_only column guards the row where "--check-job" is followed by another option: that
// option must take effect and not be used up as a file name.
TEST(CommandLine, OptionsForAPersonAtATerminal) {
    struct Case {
        std::vector<const char*> args;
        bool help, version, check;
        const char* file;
        bool register_only;
    } cases[] = {
        {{"--help"}, true, false, false, "vbox_job.xml", false},
        {{"--version", "--trickle", "5"}, false, true, false, "vbox_job.xml", false},
        {{"--check-job"}, false, false, true, "vbox_job.xml", false},
        {{"--check-job", "examples/job.xml"}, false, false, true, "examples/job.xml", false},
        // An option after it is not a file name.
        {{"--check-job", "--register_only"}, false, false, true, "vbox_job.xml", true},
        // Spellings that are not these options stay ignored.
        {{"-help", "--Help", "--check_job", "-v"}, false, false, false, "vbox_job.xml", false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        COMMAND_LINE options = parse(c.args);
        EXPECT_EQ(c.help, options.show_help);
        EXPECT_EQ(c.version, options.show_version);
        EXPECT_EQ(c.check, options.check_job);
        // The parsed side is a std::string, so this compares the text and not the two pointers.
        EXPECT_EQ(c.file, options.job_file_to_check);
        EXPECT_EQ(c.register_only, options.register_only);
    }
    // "--version" does not cut the parsing short; run_guestpilot is what returns before the period
    // is used.
    EXPECT_DOUBLE_EQ(5, parse({"--version", "--trickle", "5"}).trickle_period);
}

// --check-job's file may follow other options, in either order, and the
// hypervisor options still count.
TEST(CommandLine, TheJobFileToCheckAndTheHypervisorInEitherOrder) {
    // The first and last orders have an option right after "--check-job", so the file is found by
    // the search after the scan. The two in the middle name it directly and take it during the
    // scan.
    const std::vector<std::vector<const char*>> orders = {
        {"--check-job", "--hypervisor", "qemu", "--acceleration", "tcg", "job.xml"},
        {"--check-job", "job.xml", "--hypervisor", "qemu", "--acceleration", "tcg"},
        {"--hypervisor", "qemu", "--acceleration", "tcg", "--check-job", "job.xml"},
        {"--acceleration", "tcg", "--check-job", "--hypervisor", "qemu", "job.xml"},
    };
    for (const auto& args : orders) {
        COMMAND_LINE options = parse(args);
        EXPECT_TRUE(options.check_job);
        EXPECT_EQ("job.xml", options.job_file_to_check) << args.size();
        EXPECT_EQ("qemu", options.hypervisor);
        EXPECT_EQ("tcg", options.acceleration);
        // Fails if the late search leaves the file in the list, where it would be reported as
        // ignored although it is used.
        EXPECT_TRUE(options.unknown_arguments.empty());
    }
    // "qemu" is an option's value, so it is not taken for the file and the default stays.
    EXPECT_EQ("vbox_job.xml", parse({"--check-job", "--hypervisor", "qemu"}).job_file_to_check);
    // "--bogus" is unknown, but its leading "-" keeps it from being taken as the file.
    EXPECT_EQ("vbox_job.xml", parse({"--check-job", "--bogus"}).job_file_to_check);
}

// What is neither an option nor a value, in order; an option's value is
// never unknown, even when it looks like an option.
TEST(CommandLine, ArgumentsThatAreNoOptionsAreKept) {
    struct Case {
        std::vector<const char*> args;
        // Expected in the order given. In the last row "a.xml" is taken during the scan, so the
        // late search does not run and "b.xml" stays unknown.
        std::vector<std::string> unknown;
    } cases[] = {
        {{}, {}},
        {{"--bogus"}, {"--bogus"}},
        {{"--trickle", "10", "stray", "--nthreads", "2", "-x"}, {"stray", "-x"}},
        {{"--trickle", "--bogus"}, {}},
        {{"--register_only", "--help", "--version", "--vmimage", "3"}, {}},
        {{"--hypervisor"}, {}},
        {{"--check-job", "a.xml", "b.xml"}, {"b.xml"}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(c.unknown, parse(c.args).unknown_arguments);
    }
}

TEST(CommandLine, TheNoticeOfIgnoredArgumentsNamesThemAndTheHelp) {
    EXPECT_EQ("", ignored_arguments_notice({}));
    EXPECT_EQ("ignoring '--bogus' (not an option); guestpilot --help lists the options",
              ignored_arguments_notice({"--bogus"}));
    EXPECT_EQ("ignoring '--bogus' 'x y' (not options); guestpilot --help lists the options",
              ignored_arguments_notice({"--bogus", "x y"}));
    // Nothing a terminal would act on, and a bounded line.
    EXPECT_EQ("ignoring '?[2J' (not an option); guestpilot --help lists the options",
              ignored_arguments_notice({"\x1b[2J"}));
    // The first argument is cut to 200 characters and takes 205 with its dots and quotes. That is
    // over the limit, so the second pass adds only " ..." and the other 999 never appear.
    std::vector<std::string> many(1000, std::string(300, 'a'));
    EXPECT_GT(1000u, ignored_arguments_notice(many).size());
    // Only a person at a terminal, in a run without a client, is told.
    EXPECT_TRUE(tell_of_ignored_arguments(true, true));
    // The arguments are input_is_terminal, then standalone: first a terminal with a client behind
    // the run, then a standalone run whose input is no terminal.
    EXPECT_FALSE(tell_of_ignored_arguments(true, false));
    EXPECT_FALSE(tell_of_ignored_arguments(false, true));
}

// The help text and the manual page name every option.
TEST(CommandLine, HelpAndManualPageNameEveryOption) {
    // Without the variable the test has to run from the source directory.
    const char* dir = getenv("GUESTPILOT_SOURCE_DIR");
    std::ifstream in(std::string(dir ? dir : ".") + "/docs/man/guestpilot.1");
    std::stringstream page;
    page << in.rdbuf();
    // A page that could not be opened also reads as empty. Stopping here gives one clear failure
    // instead of one for each option below.
    ASSERT_FALSE(page.str().empty());
    std::string usage = usage_text();
    for (std::string option : {"--trickle", "--nthreads", "--vmimage", "--register_only", "--check-job", "--help",
                               "--version", "--hypervisor", "--acceleration"}) {
        EXPECT_NE(std::string::npos, usage.find(option)) << option;
        std::string in_roff;
        // The page writes each hyphen as \-, so "--help" has to be looked up as \-\-help.
        for (char c : option) in_roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(std::string::npos, page.str().find(in_roff)) << option;
    }
}

// Bad values are ignored with one line each; the count is then chosen as if
// the option were absent, and a negative period switches trickle-ups off.
TEST(CommandLine, UnusableValuesAreIgnoredWithALine) {
    // The thread rows sit on both sides of the limits: 2147483647 is the largest count taken and
    // 2147483648 the first refused, while 0.5 is taken because it rounds up to 1.
    struct Case {
        std::vector<const char*> args;
        double trickle;
        double threads;
        const char* line;  // nullptr: nothing ignored
    } cases[] = {
        {{"--nthreads", "-2"}, 0, 0, "--nthreads '-2' is not a usable thread count"},
        {{"--nthreads", "0"}, 0, 0, "--nthreads '0' is not a usable thread count"},
        {{"--nthreads", "nan"}, 0, 0, "--nthreads 'nan' is not a usable thread count"},
        {{"--nthreads", "inf"}, 0, 0, "--nthreads 'inf' is not a usable thread count"},
        {{"--nthreads", "four"}, 0, 0, "--nthreads 'four' is not a usable thread count"},
        {{"--nthreads", "4x"}, 0, 0, "--nthreads '4x' is not a usable thread count"},
        {{"--nthreads", "2147483648"}, 0, 0, "--nthreads '2147483648' is not a usable thread count"},
        {{"--nthreads", "2147483647"}, 0, 2147483647.0, nullptr},
        {{"--nthreads", "0.5"}, 0, 0.5, nullptr},
        {{"--trickle", "-1"}, 0, 0, "--trickle '-1' is not a period; trickle-ups off"},
        {{"--trickle", "nan"}, 0, 0, "--trickle 'nan' is not a period; trickle-ups off"},
        {{"--trickle", "0"}, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        // Reads a second argument without a check, so each row of this table needs an option and a
        // value.
        SCOPED_TRACE(std::string(c.args[0]) + " " + c.args[1]);
        COMMAND_LINE options = parse(c.args);
        EXPECT_DOUBLE_EQ(c.trickle, options.trickle_period);
        EXPECT_DOUBLE_EQ(c.threads, options.requested_threads);
        if (c.line) {
            // Has to be an ASSERT: the next line reads ignored[0], which does not exist when the
            // list is empty.
            ASSERT_EQ(1u, options.ignored.size());
            // Position 0 means the line starts with the expected text; what follows it, such as
            // the advice on the count, may be reworded freely.
            EXPECT_EQ(0u, options.ignored[0].find(c.line)) << options.ignored[0];
        } else {
            EXPECT_TRUE(options.ignored.empty());
        }
    }
}

}  // namespace
