/*
 * Covers the choice of accelerator and the boot probe without needing KVM or a running machine.
 * Mode and device states are passed in directly, and the device probe is pointed at a missing path
 * and a plain file. The boot probe takes its time as an argument, so the tests step through the
 * bound with plain numbers instead of waiting.
 */
#include "qemu/kvm_acceleration.h"

#include <gtest/gtest.h>

#include "support/testing/temp_slot.h"

namespace {

TEST(KvmAcceleration, ModesByName) {
    ACCEL_MODE mode;
    ASSERT_TRUE(parse_accel_mode("TCG", mode));
    EXPECT_EQ(ACCEL_MODE::TCG, mode);
    ASSERT_TRUE(parse_accel_mode("kvm", mode));
    EXPECT_EQ(ACCEL_MODE::KVM, mode);
    ASSERT_TRUE(parse_accel_mode("auto", mode));
    EXPECT_EQ(ACCEL_MODE::AUTO, mode);
    EXPECT_FALSE(parse_accel_mode("hvf", mode));
    EXPECT_FALSE(parse_accel_mode("", mode));
}

TEST(KvmAcceleration, TheChoiceFollowsTheModeAndTheDevice) {
    struct CASE {
        ACCEL_MODE mode;
        KVM_DEVICE device;
        bool use_kvm;
    } cases[] = {
        {ACCEL_MODE::AUTO, KVM_DEVICE::USABLE, true},
        {ACCEL_MODE::AUTO, KVM_DEVICE::ABSENT, false},
        {ACCEL_MODE::AUTO, KVM_DEVICE::NO_PERMISSION, false},
        {ACCEL_MODE::AUTO, KVM_DEVICE::BUSY, false},
        {ACCEL_MODE::AUTO, KVM_DEVICE::WRONG_API, false},
        {ACCEL_MODE::TCG, KVM_DEVICE::USABLE, false},
        {ACCEL_MODE::KVM, KVM_DEVICE::USABLE, true},
        {ACCEL_MODE::KVM, KVM_DEVICE::ABSENT, true},
    };
    // The modes differ on an absent device: AUTO falls back to TCG, while a forced KVM is still
    // tried.
    for (const auto& c : cases) {
        ACCEL_CHOICE choice = choose_acceleration(c.mode, c.device);
        EXPECT_EQ(c.use_kvm, choice.use_kvm) << accel_mode_name(c.mode) << " " << kvm_device_text(c.device);
        EXPECT_FALSE(choice.reason.empty());
    }
    // Checks the full sentence, since it is joined from two functions and goes into the log as it
    // stands.
    EXPECT_EQ("TCG, as /dev/kvm is not accessible to this user (the kvm group grants it)",
              choose_acceleration(ACCEL_MODE::AUTO, KVM_DEVICE::NO_PERMISSION).reason);
}

TEST(KvmAcceleration, DevicesThatAreNotKvm) {
    TEMP_SLOT slot;
    EXPECT_EQ(KVM_DEVICE::ABSENT, probe_kvm_device(slot.file("no-such-device")));
    TEMP_SLOT::write("plain", "x");
    EXPECT_EQ(KVM_DEVICE::WRONG_API, probe_kvm_device(slot.file("plain")));  // the ioctl fails on a file
}

TEST(KvmBootProbe, AFirstSerialLineWithinTheBoundPasses) {
    KVM_BOOT_PROBE probe(30);
    probe.start(1000, false);
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::WATCHING, probe.update(1001, ""));
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::WATCHING, probe.update(1020, "SeaBIOS (vers"));  // no line end yet
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::PASSED, probe.update(1029.9, "SeaBIOS (version 1.16)\n"));
    // Neither the late time nor the now empty text can undo a pass.
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::PASSED, probe.update(5000, ""));  // final
}

TEST(KvmBootProbe, SilenceUntilTheBoundMeansTcgUnlessKvmWasForced) {
    for (bool forced : {false, true}) {
        KVM_BOOT_PROBE probe(30);
        probe.start(1000, forced);
        // At 29.9 s of 30 the probe still waits; the text has no line end, so it does not pass
        // either.
        EXPECT_EQ(KVM_BOOT_PROBE::STATE::WATCHING, probe.update(1029.9, "no end"));
        const auto expected = forced ? KVM_BOOT_PROBE::STATE::STUCK_FORCED : KVM_BOOT_PROBE::STATE::RESTART_UNDER_TCG;
        EXPECT_EQ(expected, probe.update(1030, "no end"));
        EXPECT_EQ(expected, probe.update(1031, "now a line\n"));  // too late: the decision stands
    }
}

TEST(KvmBootProbe, NotStartedMeansNothingToWatch) {
    KVM_BOOT_PROBE probe;
    // A probe that was never started reports PASSED, so a caller polling it under TCG is not told
    // to restart.
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::PASSED, probe.update(0, ""));
    EXPECT_EQ(60, probe.bound());
}

}  // namespace
