/*
 * Runs version extraction and version comparison over tables of literal text, so no VirtualBox
 * installation is needed. The two are tested apart: the comparison gets its version texts
 * directly, not through the extraction.
 */
#include "vbox/version_parse.h"

#include <gtest/gtest.h>

namespace {

// The kernel number 4.15.1 in the vboxdrv warning is not picked, because its line begins with
// spaces and only a line's first character is tested. That output also lacks a final line feed, so
// its last line must run to the end of the text.
TEST(VersionFromOutput, TakesTheLastLineThatStartsWithADigit) {
    struct Case {
        const char* output;
        const char* version;
    } cases[] = {
        {"5.0.10r104061\n", "5.0.10r104061"},
        {"4.3.28r100309\r\n", "4.3.28r100309"},
        {"WARNING: Environment variable LOGNAME or USER does not correspond to effective user id.\n7.0.18r162988\n",
         "7.0.18r162988"},
        {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel (4.15.1-2-ARCH) or it failed to\n"
         "         load. Please recompile the kernel module and install it by\n\n"
         "           sudo /sbin/vboxconfig\n\n"
         "         You will not be able to start VMs until this problem is fixed.\n"
         "5.2.6r120293",
         "5.2.6r120293"},
        // No line starts with a digit: the whole output without its line ends.
        {"VBoxManage: error: oops\r\nsecond\n", "VBoxManage: error: oopssecond"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(version_from_output(c.output), c.version) << c.output;
}

// The first differing part decides: 5.0.0 beats 4.99.99 on the major number alone. Equal versions
// are not newer, and "7.0" gives false even against 1.0.0 because its third number is missing.
TEST(VersionIsNewer, ComparesMajorMinorRelease) {
    struct Case {
        const char* version;
        int major, minor, release;
        bool newer;
    } cases[] = {
        {"4.2.0r12345", 4, 2, 0, false},
        {"4.2.0r12345", 4, 1, 99, true},
        {"4.3.0", 4, 3, 0, false},
        {"4.3.1", 4, 3, 0, true},
        {"4.3.12_Ubuntu", 4, 2, 0, true},
        {"5.0.0", 4, 99, 99, true},
        {"4.2.99", 4, 3, 0, false},
        {"3.9.9", 4, 0, 0, false},
        {"WARNING: x 7.0.18", 1, 0, 0, false},
        {"7.0", 1, 0, 0, false},
        {"", 0, 0, 0, false},
        {"99999999999.0.0", 4, 0, 0, false},   // a part beyond the int range: no version
    };
    for (const Case& c : cases) {
        EXPECT_EQ(version_is_newer(c.version, c.major, c.minor, c.release), c.newer)
            << c.version << " vs " << c.major << "." << c.minor << "." << c.release;
    }
}

}  // namespace
