/*
 * Runs read_host_cpu_flags on small cpuinfo files written into a temporary slot.
 */
#include "driver/host_cpu_flags.h"

#include <gtest/gtest.h>

#include "support/testing/temp_slot.h"

namespace {

TEST(HostCpuFlags, TakesTheFirstFlagsLineInLowerCase) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("cpuinfo",
                     "processor\t: 0\n"
                     "model name\t: Some CPU\n"
                     "flags\t\t: FPU vme VMX sse2 hypervisor \n"
                     "vmx flags\t: ept\n"
                     "processor\t: 1\n"
                     "flags\t\t: other\n");
    EXPECT_EQ("fpu vme vmx sse2 hypervisor", read_host_cpu_flags("cpuinfo"));

    // A key that merely ends in "flags" must not match, and a file that does not exist gives the
    // same empty result as one without the line.
    TEMP_SLOT::write("no_flags", "processor\t: 0\nvmx flags\t: ept\n");
    EXPECT_EQ("", read_host_cpu_flags("no_flags"));
    EXPECT_EQ("", read_host_cpu_flags("missing"));
}

}  // namespace
