/*
 * Checks how the machine state is read from literal listings and log text, with no virtual machine
 * involved. One part covers finding a quoted value by its key at the start of a line, another the
 * flags that follow from a state name, and the last the detection of new state lines in a growing
 * log. Outputs are preset to a marker text where a failed search must leave them alone.
 */
#include "vbox/vm_state_parse.h"

#include <gtest/gtest.h>

namespace {

// A trimmed machine-readable listing in the layout VirtualBox prints.
std::string showvminfo_with_state(const std::string& state) {
    // The state goes in unescaped, between keys that could be confused with it: VMStateChangeTime
    // follows directly and shares its first seven letters. The cableconnected1 line serves the
    // test of the general key lookup.
    return "name=\"kavro_0123456789abcdef\"\n"
           "groups=\"/\"\n"
           "ostype=\"Linux 2.6 / 3.x / 4.x (64-bit)\"\n"
           "UUID=\"5b3c1f2e-9d8a-4e6b-b1c7-0a2d3e4f5a6b\"\n"
           "description=\"result_42_0\"\n"
           "memory=2048\n"
           "VMState=\"" + state + "\"\n"
           "VMStateChangeTime=\"2026-12-22T06:10:01.000000000\"\n"
           "cableconnected1=\"on\"\n";
}

}  // namespace

TEST(ParseVmState, ReadsTheStateLine) {
    std::string state;
    ASSERT_TRUE(parse_vm_state(showvminfo_with_state("running"), state));
    EXPECT_EQ(state, "running");
    // The saved-state form adds VMStateFile after the state; it must not be taken for it.
    std::string saved = "VMStateChangeTime=\"x\"\nVMState=\"saved\"\nVMStateFile=\"/s/a.sav\"\n";
    // Both neighbours begin with VMState but go on with a letter instead of the equals sign and
    // quote, so neither matches. The variable still holds "running" here, which shows that a
    // successful call replaces the old value.
    ASSERT_TRUE(parse_vm_state(saved, state));
    EXPECT_EQ(state, "saved");
    // Windows line ends.
    ASSERT_TRUE(parse_vm_state("name=\"a\"\r\nVMState=\"paused\"\r\n", state));
    EXPECT_EQ(state, "paused");
}

TEST(ParseVmState, NoStateLineLeavesStateUnchanged) {
    const char* outputs[] = {
        "",
        // Two lines, one element.
        ("VBoxManage: error: Could not find a registered machine named 'x'\n"
         "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n"),
        // Only inside another value, not at the start of a line.
        "description=\"VMState=\"running\"\"\nname=\"a\"\n",
    };
    for (const char* output : outputs) {
        // Set anew for each output, so a value written by one failing case cannot affect the next.
        std::string state = "unchanged";
        EXPECT_FALSE(parse_vm_state(output, state)) << output;
        EXPECT_EQ(state, "unchanged") << output;
    }
}

// The whole key must match: cableconnected10 is longer than the key asked for and cableconnected
// shorter, and both count as missing.
TEST(ParseMachinereadableValue, ReadsTheKeyLineOnly) {
    std::string value;
    ASSERT_TRUE(parse_machinereadable_value(showvminfo_with_state("saved"), "cableconnected1", value));
    EXPECT_EQ(value, "on");
    struct CASE { const char* output; const char* key; };
    const CASE missing[] = {
        {"cableconnected10=\"off\"\n", "cableconnected1"},
        {"description=\"x\ncableconnected=\"on\"\n", "cableconnected1"},
        {"nic1=\"nat\"\n", "cableconnected1"},
    };
    for (const CASE& c : missing) {
        value = "unchanged";
        EXPECT_FALSE(parse_machinereadable_value(c.output, c.key, value)) << c.output;
        EXPECT_EQ(value, "unchanged") << c.output;
    }
}

// Flags can combine: "paused" is online and suspended, "saving" online and saving.
// "deletingsnapshotlivepaused" is online but not suspended, despite its name. "poweroff" and
// "saved" give the same all-clear result as an unknown name, and the match is case-sensitive, so
// "Running" is unknown.
TEST(VmStateFlags, FollowTheStateTable) {
    struct CASE { const char* state; bool online, suspended, saving, restoring, crashed, known; };
    const CASE cases[] = {
        {"running", 1, 0, 0, 0, 0, 1},
        {"paused", 1, 1, 0, 0, 0, 1},
        {"starting", 1, 0, 0, 0, 0, 1},
        {"stopping", 1, 0, 0, 0, 0, 1},
        {"saving", 1, 0, 1, 0, 0, 1},
        {"restoring", 1, 0, 0, 1, 0, 1},
        {"livesnapshotting", 1, 0, 0, 0, 0, 1},
        {"deletingsnapshotlive", 1, 0, 0, 0, 0, 1},
        {"deletingsnapshotlivepaused", 1, 0, 0, 0, 0, 1},
        {"aborted", 0, 0, 0, 0, 1, 1},
        {"gurumeditation", 0, 0, 0, 0, 1, 1},
        {"poweroff", 0, 0, 0, 0, 0, 0},
        {"saved", 0, 0, 0, 0, 0, 0},
        {"Running", 0, 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0},
    };
    for (const CASE& c : cases) {
        VM_STATE_FLAGS f = vm_state_flags(c.state);
        EXPECT_EQ(f.online, c.online) << c.state;
        EXPECT_EQ(f.suspended, c.suspended) << c.state;
        EXPECT_EQ(f.saving, c.saving) << c.state;
        EXPECT_EQ(f.restoring, c.restoring) << c.state;
        EXPECT_EQ(f.crashed, c.crashed) << c.state;
        EXPECT_EQ(f.known, c.known) << c.state;
    }
}

// What counts is where the state line ends, not where it starts. The "Process ID" line is 25 bytes
// long, so offset 26 lies one byte inside the state line, which is still found. With the offset at
// line.size() the state line ends exactly there and is taken as already seen.
TEST(StateChangeLine, OnlyVirtualBoxsOwnLinesAfterTheOffset) {
    const std::string line = "00:00:01.618750 Console: Machine state changed to 'PoweredOff'\n";
    const std::string guest = "00:00:02.000000 VMMDev: Guest Log: Console: Machine state changed to 'x'\n";
    struct CASE { std::string text; size_t from; bool found; };
    const CASE cases[] = {
        {line, 0, true},
        {"00:00:00.1 Process ID: 7\n" + line, 0, true},
        {"00:00:00.1 Process ID: 7\n" + line, 26, true},
        {line + "00:00:03.0 later\n", line.size(), false},   // seen before
        {line.substr(0, 30), 0, false},                       // cut before the quote
        {line, 20, true},                                     // a line cut at the last look
        {guest, 0, false},
        {"Console: Machine state changed to 'Starting'\n", 0, false},  // no time stamp
        {"", 0, false},
    };
    for (const CASE& k : cases) EXPECT_EQ(has_state_change_line(k.text, k.from), k.found) << k.text << " @" << k.from;
}
