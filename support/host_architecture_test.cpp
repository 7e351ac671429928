/*
 * Checks the reported name against a direct uname call, and the classifier against near misses:
 * "i786" fails on the digit range, "i86" and "x86" on the length of four.
 */
#include "support/host_architecture.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

TEST(HostArchitecture, NamesTheKernelsMachine) {
    struct utsname names;
    ASSERT_EQ(0, uname(&names));
    EXPECT_EQ(names.machine, host_architecture());
}

TEST(HostArchitecture, TellsX86FromTheOthers) {
    for (const char* x86 : {"x86_64", "amd64", "i386", "i486", "i586", "i686"}) {
        EXPECT_TRUE(is_x86_architecture(x86)) << x86;
    }
    for (const char* other : {"aarch64", "arm64", "armv7l", "riscv64", "ppc64le", "s390x", "i786", "i86", "", "x86"}) {
        EXPECT_FALSE(is_x86_architecture(other)) << other;
    }
}
