/*
 * Runs the lookup and the version probe against small shell scripts that stand in for QEMU's
 * programs in a temporary slot. Each script's body decides how the probe sees it: accepting the
 * sandbox option, refusing it, or never answering. The parser is also fed plain strings, with no
 * program involved.
 */
#include "qemu/qemu_tools.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qemu/qemu_command_line.h"
#include "support/testing/fake_clock.h"
#include "support/testing/temp_slot.h"

namespace {

// The explicit chmod gives the exact mode whatever the umask is, which the 0644 case relies on.
void make_program(const std::string& path, const std::string& body, mode_t mode = 0755) {
    TEMP_SLOT::write(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), mode);
}

TEST(QemuTools, ProgramsAreFoundOnAbsolutePathEntriesOnly) {
    TEMP_SLOT slot;
    mkdir("a", 0755);
    mkdir("b", 0755);
    mkdir("b/qemu-img", 0755);  // a folder of that name is no program
    make_program("a/qemu-img", "", 0644);  // not executable
    mkdir("c", 0755);
    make_program("c/qemu-img", "");
    make_program("qemu-img", "");  // in the working directory: never searched
    // Each entry before the last fails for a reason of its own: a relative name, a file that is
    // not executable, an empty entry, a folder. Only "c" is left to answer.
    const std::string path = "relative:" + slot.file("a") + "::" + slot.file("b") + ":" + slot.file("c");
    EXPECT_EQ(slot.file("c/qemu-img"), find_program("qemu-img", path));
    // A qemu-img does lie in the working directory, so an empty answer shows that "." was skipped
    // and not merely searched in vain.
    EXPECT_EQ("", find_program("qemu-img", "." ));
    // The slot does hold c/qemu-img, so only the refusal of slashes keeps it from being found.
    EXPECT_EQ("", find_program("c/qemu-img", slot.path()));
    EXPECT_EQ("", find_program("", path));
}

TEST(QemuTools, VersionsFromTheProgramsOwnWords) {
    // The "x.1" row has a marker with no number before the real one, so it passes only if the
    // search goes on after a failed candidate.
    struct CASE {
        const char* output;
        bool found;
        const char* version;
        int major, minor, micro;
    } cases[] = {
        {"QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18+b3)\nCopyright ...\n", true, "7.2.22", 7, 2, 22},
        {"qemu-img version 8.2.2 (Debian 1:8.2.2+ds-0ubuntu1)\n", true, "8.2.2", 8, 2, 2},
        {"QEMU emulator version 9.1\n", true, "9.1.0", 9, 1, 0},
        {"no version here\n", false, "", 0, 0, 0},
        {"version x.1 then version 6.0.0\n", true, "6.0.0", 6, 0, 0},
        {"", false, "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::string version;
        int major = 0, minor = 0, micro = 0;
        EXPECT_EQ(c.found, parse_qemu_version(c.output, version, major, minor, micro)) << c.output;
        EXPECT_EQ(c.version, version) << c.output;
        // The numbers are compared only after a successful parse, since a failed one does not set
        // them.
        if (c.found) {
            EXPECT_EQ(c.major, major);
            EXPECT_EQ(c.minor, minor);
            EXPECT_EQ(c.micro, micro);
        }
    }
}

TEST(QemuTools, DiscoveryNamesWhatIsMissingAndReadsTheVersion) {
    TEMP_SLOT slot;
    mkdir("bin", 0755);
    EXPECT_EQ("qemu-system-x86_64 and qemu-img not found on PATH", discover_qemu_tools(slot.file("bin")).missing);
    // An empty body is enough for qemu-img: discovery only looks it up and does not run it.
    make_program("bin/qemu-img", "");
    EXPECT_EQ("qemu-system-x86_64 not found on PATH", discover_qemu_tools(slot.file("bin")).missing);
    make_program("bin/qemu-system-x86_64", "echo 'QEMU emulator version 7.2.22 (test)'");
    QEMU_TOOLS tools = discover_qemu_tools(slot.file("bin"));
    EXPECT_EQ("", tools.missing);
    EXPECT_EQ(slot.file("bin/qemu-system-x86_64"), tools.system_path);
    EXPECT_EQ(slot.file("bin/qemu-img"), tools.img_path);
    EXPECT_EQ("7.2.22", tools.version);
}

// An aarch64 guest needs qemu-system-aarch64; the x86 emulator does not serve it.
TEST(QemuTools, TheEmulatorIsTheGuestArchitectures) {
    EXPECT_EQ("qemu-system-x86_64", qemu_system_program("x86_64"));
    EXPECT_EQ("qemu-system-aarch64", qemu_system_program("aarch64"));
    TEMP_SLOT slot;
    mkdir("bin", 0755);
    make_program("bin/qemu-img", "");
    make_program("bin/qemu-system-x86_64", "echo 'QEMU emulator version 7.2.22 (x86)'");
    // The x86 emulator is present at this point, so the message shows that it is not taken as a
    // substitute.
    EXPECT_EQ("qemu-system-aarch64 not found on PATH", discover_qemu_tools(slot.file("bin"), "aarch64").missing);
    // The two scripts report different versions, 7.2.22 and 7.2.23, so the version read below
    // tells which one was run.
    make_program("bin/qemu-system-aarch64", "echo 'QEMU emulator version 7.2.23 (arm)'");
    QEMU_TOOLS tools = discover_qemu_tools(slot.file("bin"), "aarch64");
    EXPECT_EQ("", tools.missing);
    EXPECT_EQ(slot.file("bin/qemu-system-aarch64"), tools.system_path);
    EXPECT_EQ("7.2.23", tools.version);
    EXPECT_EQ(slot.file("bin/qemu-system-x86_64"), discover_qemu_tools(slot.file("bin"), "x86_64").system_path);
}

// QEMU's seccomp sandbox is used where the installed QEMU accepts the option;
// one built without it is still found, and its version read.
TEST(QemuTools, TheSandboxIsUsedWhereQemuAcceptsIt) {
    TEMP_SLOT slot;
    mkdir("bin", 0755);
    make_program("bin/qemu-img", "");
    // Exits with 3 unless the first two arguments are exactly the sandbox option and its value.
    // The plain second question would fail as well, so the version can only come from the first.
    make_program("bin/qemu-system-x86_64",
                 "[ \"$1\" = -sandbox ] && [ \"$2\" = '" + std::string(QEMU_SANDBOX_OPTION) +
                     "' ] || exit 3; echo 'QEMU emulator version 7.2.22'");
    QEMU_TOOLS tools = discover_qemu_tools(slot.file("bin"));
    EXPECT_TRUE(tools.has_sandbox);
    EXPECT_EQ("7.2.22", tools.version);
    // Fails only when -sandbox comes first. The second question starts with --version and gets the
    // answer, so the version is known although has_sandbox is false.
    make_program("bin/qemu-system-x86_64",
                 "[ \"$1\" = -sandbox ] && { echo '-sandbox support is not enabled' >&2; exit 1; }; "
                 "echo 'QEMU emulator version 6.2.0'");
    tools = discover_qemu_tools(slot.file("bin"));
    EXPECT_FALSE(tools.has_sandbox);
    EXPECT_EQ("6.2.0", tools.version);
}

// An emulator that never answers leaves the version unknown after the probe's
// deadline (on the fake clock), instead of holding the start-up for good.
TEST(QemuTools, AVersionProbeThatHangsIsCutOffAtItsDeadline) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE clock;
    mkdir("bin", 0755);
    make_program("bin/qemu-img", "");
    // `exec` puts sleep in the shell's place, so no child is left behind when the process is
    // killed. Its output is redirected, so the probe gets nothing to read while the program is
    // still running.
    make_program("bin/qemu-system-x86_64", "exec sleep 1000 >/dev/null 2>&1");
    QEMU_TOOLS tools = discover_qemu_tools(slot.file("bin"));
    EXPECT_EQ("", tools.missing);
    EXPECT_EQ("", tools.version);
    // The upper bound also shows that a hanging emulator is asked once: a second probe would bring
    // the total to about 20 seconds instead of 10.
    EXPECT_GE(clock.clock.total_slept(), VERSION_PROBE_SECONDS);
    EXPECT_LT(clock.clock.total_slept(), VERSION_PROBE_SECONDS + 1);
}

}  // namespace
