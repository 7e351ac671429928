/*
 * Checks the script parser from both sides, without running any command. One test feeds a script
 * with many directives through parse_script and compares the fields of the resulting SCRIPT; the
 * other feeds malformed lines one at a time and expects each to be listed as a problem while the
 * checked fields keep their defaults. The defaults declared in SCRIPT are therefore part of what
 * the second test pins, and changing one means changing it here too.
 */
#include "testbed/vboxmanage/script.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

// One script holds all the directives, so this also shows that they do not disturb each other.
// Delays and failures are checked by index, which relies on their being stored in script order.
TEST(StandinScriptFile, DirectivesSetTheirFaults) {
    SCRIPT s = parse_script(
        "# a comment\n"
        "\n"
        "version 4.2.0r83540\n"
        "version-warning WARNING: something\n"
        "hostinfo vboxdrv-warning\n"
        "extpack none\n"
        "fail 3 0x80BB0007 modifyvm * --cpus *\n"
        "fail always RPC_S_SERVER_UNAVAILABLE snapshot *\n"
        "start-fails VERR_VMX_NO_VMX\n"
        "startvm-killed after\n"
        "guest-log 2.5 Error: VERR_NO_MEMORY in the guest\n"
        "guest-oom-after 12.5\n"
        "guest-poweroff-after 30\n"
        "guest-abort-after 40\n"
        "guest-guru-meditation-after 12.5\n"
        "guest-pause-after 7\n"
        "ignore-poweroff\n"
        "no-process-id\n"
        "guest-file 5 shared_dir/progress 0.5\\n0.75\\n\n"
        "translations on\n"
        "network-rates 10 20\n"
        "bridgedifs none\n"
        "hang 2 showvminfo *\n"
        "slow 1.5 always snapshot * take *\n"
        "late 40 1 createvm *\n"
        "hang-seconds 0.5\n");
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    // An ASSERT rather than an EXPECT, because the lines below index into the vector.
    ASSERT_EQ(3u, s.delays.size());
    EXPECT_DOUBLE_EQ(40, s.delays[2].seconds);
    EXPECT_EQ(1, s.delays[2].count);
    EXPECT_TRUE(s.delays[2].after_work);
    EXPECT_FALSE(s.delays[1].after_work);
    EXPECT_EQ(2, s.delays[0].count);
    // "hang" takes no seconds, so the default -1 has to survive; the 2 in "hang 2" is the count
    // checked above.
    EXPECT_DOUBLE_EQ(-1, s.delays[0].seconds);
    EXPECT_EQ("showvminfo *", s.delays[0].pattern);
    EXPECT_EQ(-1, s.delays[1].count);
    EXPECT_DOUBLE_EQ(1.5, s.delays[1].seconds);
    // Distinct keys give each directive its own use counter.
    EXPECT_NE(s.delays[0].key, s.delays[1].key);
    EXPECT_DOUBLE_EQ(0.5, s.hang_seconds);
    EXPECT_EQ("4.2.0r83540", s.version);
    EXPECT_EQ("WARNING: something", s.version_warning);
    EXPECT_EQ("vboxdrv-warning", s.hostinfo);
    EXPECT_EQ(s.extpack, "none");
    ASSERT_EQ(2u, s.failures.size());
    EXPECT_EQ(3, s.failures[0].count);
    EXPECT_EQ(0x80BB0007u, s.failures[0].code);
    EXPECT_EQ("modifyvm * --cpus *", s.failures[0].pattern);
    EXPECT_EQ(-1, s.failures[1].count);
    // The symbolic name sets the flag that makes the name appear in place of a number.
    EXPECT_TRUE(s.failures[1].rpc_text);
    EXPECT_NE(s.failures[0].key, s.failures[1].key);
    EXPECT_EQ("VERR_VMX_NO_VMX", s.start_failure);
    EXPECT_EQ("after", s.startvm_killed);
    ASSERT_EQ(1u, s.guest_lines.size());
    EXPECT_DOUBLE_EQ(2.5, s.guest_lines[0].at_seconds);
    EXPECT_EQ("Error: VERR_NO_MEMORY in the guest", s.guest_lines[0].text);
    EXPECT_DOUBLE_EQ(12.5, s.oom_after);
    EXPECT_DOUBLE_EQ(30, s.poweroff_after);
    EXPECT_DOUBLE_EQ(40, s.abort_after);
    EXPECT_DOUBLE_EQ(12.5, s.guru_meditation_after);
    EXPECT_DOUBLE_EQ(7, s.pause_after);
    EXPECT_TRUE(s.ignore_poweroff);
    EXPECT_TRUE(s.no_process_id);
    ASSERT_EQ(1u, s.guest_files.size());
    EXPECT_EQ("shared_dir/progress", s.guest_files[0].name);
    // The doubled backslashes in the C++ source put a backslash and an "n" into the script, which
    // the parser then turns into real line breaks.
    EXPECT_EQ("0.5\n0.75\n", s.guest_files[0].content);
    EXPECT_TRUE(s.translations);
    EXPECT_DOUBLE_EQ(20, s.transmit_rate);
    EXPECT_TRUE(s.bridged_override);
    // Together with the flag above this tells "no interfaces" from "not scripted", where the list
    // would be empty as well.
    EXPECT_TRUE(s.bridged_interfaces.empty());
    int major = 0, minor = 0, release = 0;
    ASSERT_TRUE(script_version_numbers(s, &major, &minor, &release));
    EXPECT_EQ(4, major);
    EXPECT_EQ(2, minor);
    // The revision after the "r" is not taken into the release number: "4.2.0r83540" ends in 0.
    EXPECT_EQ(0, release);
}

TEST(StandinScriptFile, LinesNotUnderstoodAreListedAndChangeNothing) {
    const char* rejected[] = {
        "fail 0 0x80BB0007 modifyvm *",       // no failures to give
        "fail 2 0x0 modifyvm *",              // code 0 is success
        "fail 2 80BB0007 modifyvm *",         // not hexadecimal with 0x
        "fail 2 0x80BB0007",                  // no pattern
        "hostinfo broken",
        "start-fails SVM_DISABLED",
        "startvm-killed sometimes",
        "guest-log 3",                        // no text
        "guest-oom-after -1",
        "guest-file 1 ../outside text",       // only inside the shared folder
        "guest-file 1 /etc/passwd text",
        "floppy-copy a/../../b",
        "translations maybe",
        "ignore-poweroff now",
        "guest-log-interval 0",
        "guest-cpu-percent 150",
        "network-rates 5",
        "version",
        "hang 0 showvminfo *",
        "hang 2",                             // no pattern
        "slow x 1 list *",
        "slow 2 list *",                      // no count
        "hang-seconds -1",
        "frobnicate",
    };
    // Each line is parsed as a script of its own, so every problem carries the number 1 and no
    // earlier line can hide a change.
    for (const char* line : rejected) {
        SCRIPT s = parse_script(line);
        ASSERT_EQ(1u, s.problems.size()) << line;
        // The problem repeats the line word for word, since these lines have no outer blanks for
        // the parser to trim.
        EXPECT_EQ(std::string("line 1: ") + line, s.problems[0]);
        EXPECT_TRUE(s.failures.empty()) << line;
        EXPECT_TRUE(s.delays.empty()) << line;
        EXPECT_TRUE(s.guest_files.empty()) << line;
        EXPECT_EQ("floppy_received.txt", s.floppy_copy) << line;
        EXPECT_EQ("", s.start_failure) << line;
        EXPECT_EQ("", s.startvm_killed) << line;
        EXPECT_TRUE(s.guest_lines.empty()) << line;
        EXPECT_DOUBLE_EQ(5, s.guest_log_interval) << line;
        EXPECT_DOUBLE_EQ(5, s.guest_cpu_percent) << line;
        // Guards against half-applied lines: "network-rates 5" has a valid first rate, which must
        // not be kept when the second is missing.
        EXPECT_DOUBLE_EQ(1500, s.receive_rate) << line;
        EXPECT_EQ("6.1.50r161033", s.version) << line;
    }
}

}  // namespace
}  // namespace standin
