#include "vbox/vm_process_id_parse.h"

#include <gtest/gtest.h>

#include "support/testing/temp_slot.h"

TEST(ParseVmProcessId, ReadsTheNumberOfTheProcessIdLine) {
    const char head[] =
        "VirtualBox VM 7.0.18 r162988 linux.amd64 (May  2 2024 13:24:49) release log\n"
        "00:00:00.912340 Log opened 2026-12-22T06:10:00.000000000Z\n"
        "00:00:00.912371 Executable: /usr/lib/virtualbox/VBoxHeadless\n"
        "00:00:00.912372 Process ID: 4242\n"
        "00:00:00.912373 Package type: LINUX_64BITS_GENERIC\n";
    struct CASE { std::string log; int result; int pid; };
    const CASE cases[] = {
        {head, 0, 4242},
        {"00:00:01.440870 Process ID: 8384\r\n", 0, 8384},
        {"00:00:01.440870 Process ID:   77  ", 0, 77},          // last line, no line feed
        {"00:00:01.440871 Package type: X\n", -161, -1},       // no such line
        {"00:00:01.440870 Process ID: \n", -161, -1},          // empty
        {"00:00:01.440870 Process ID: 12ab\n", -161, -1},      // not a number
        {"00:00:01.440870 Process ID: 0\n", -161, -1},         // never signal process 0
        {"00:00:01.440870 Process ID: 99999999999\n", -161, -1},
    };
    for (const CASE& c : cases) {
        int pid = -1;
        EXPECT_EQ(parse_vm_process_id(c.log, pid), c.result) << c.log;
        EXPECT_EQ(pid, c.pid) << c.log;
    }
}

// Read block by block from the file, the log gives the same answers, and a
// line far down a huge log or cut by a block boundary is still found.
TEST(FindVmProcessId, InAFileOfAnySize) {
    TEMP_SLOT slot;
    const std::string filler(65536 - 10, 'f');  // the key then starts 6 bytes before 64 KiB
    struct CASE { std::string log; int result; int pid; };
    const CASE cases[] = {
        {"00:00:00.912372 Process ID: 4242\n00:00:00.9 Package type: X\n", 0, 4242},
        {"00:00:01.440870 Process ID:   77  ", 0, 77},
        {"00:00:01.440870 Process ID: 12ab\n", -161, -1},
        {"no such line\n", -161, -1},
        {filler + "\n00 Process ID: 555\n", 0, 555},             // the key across the first block's end
        {filler + "\n00 Process I", -161, -1},                   // cut off at the end of the file
        {std::string(3 << 20, 'x') + "\nProcess ID: 31337\n", 0, 31337},
        {"Process ID: " + std::string(5000, ' ') + "9\n", -161, -1},  // no id line is that long
        {"Process ID: 1\nProcess ID: 2\n", 0, 1},                 // the first one counts
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.log.substr(0, 80));
        TEMP_SLOT::write("VBox.log", c.log);
        int pid = -1;
        EXPECT_EQ(find_vm_process_id("VBox.log", pid), c.result);
        EXPECT_EQ(pid, c.pid);
    }
    int pid = -1;
    EXPECT_EQ(find_vm_process_id("missing.log", pid), -161);
}
