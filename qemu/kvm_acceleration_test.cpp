/*
 * Checks how a run's accelerator is picked and how a guest started under KVM is then judged. The
 * first tests cover the pure steps: parsing a mode name, combining mode, device state and an
 * earlier failure into a choice with its reason, and finding KVM's complaint in QEMU's messages.
 * The rest drive the boot probe as a small state machine: start() fixes the time and whether KVM
 * is forced, then update() gets the current time and the signs seen so far. Times are plain
 * numbers passed in, so no test waits or needs KVM.
 */
#include "qemu/kvm_acceleration.h"

#include <gtest/gtest.h>

#include "support/testing/temp_slot.h"

namespace {

// Signs of a guest that runs normally, so that in the probe tests only the serial text and the
// time given to update() decide.
KVM_START_SIGNS serial(const std::string& text) {
    KVM_START_SIGNS signs;
    signs.serial_text = text;
    signs.state = "running";
    return signs;
}

TEST(KvmAcceleration, ModesByName) {
    ACCEL_MODE mode;
    // ASSERT rather than EXPECT: `mode` starts uninitialised, so it must not be read after a
    // failed parse.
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
    // Only AUTO lets the device decide: every state but USABLE leads to TCG. A forced KVM is kept
    // even with the device ABSENT, and a forced TCG ignores a usable one.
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
    for (const auto& c : cases) {
        ACCEL_CHOICE choice = choose_acceleration(c.mode, c.device);
        // The mode and device are printed because all rows share this line.
        EXPECT_EQ(c.use_kvm, choice.use_kvm) << accel_mode_name(c.mode) << " " << kvm_device_text(c.device);
        EXPECT_FALSE(choice.reason.empty());
    }
    EXPECT_EQ("TCG, as /dev/kvm is not accessible to this user (the kvm group grants it)",
              choose_acceleration(ACCEL_MODE::AUTO, KVM_DEVICE::NO_PERMISSION).reason);
}

// Once KVM failed a job's guest, its later runs (and their restores of
// checkpoints made under TCG) stay on TCG, unless KVM is forced.
TEST(KvmAcceleration, AKvmThatFailedTheJobBeforeIsNotChosenAgainUnlessForced) {
    // The third argument says that KVM already failed this job; without it the same mode and
    // device choose KVM.
    ACCEL_CHOICE choice = choose_acceleration(ACCEL_MODE::AUTO, KVM_DEVICE::USABLE, true);
    EXPECT_FALSE(choice.use_kvm);
    EXPECT_EQ("TCG, as KVM failed to run this job's guest before", choice.reason);
    EXPECT_TRUE(choose_acceleration(ACCEL_MODE::KVM, KVM_DEVICE::USABLE, true).use_kvm);
    // With both grounds for TCG present, the missing device is the one reported, not the earlier
    // failure.
    EXPECT_EQ("TCG, as /dev/kvm is not present (no KVM module loaded, or no hardware virtualization)",
              choose_acceleration(ACCEL_MODE::AUTO, KVM_DEVICE::ABSENT, true).reason);
}

TEST(KvmAcceleration, KvmFailuresInQemusOwnWords) {
    // As QEMU 7.2 wrote it on a host whose KVM cannot run the guest.
    const std::string seen =
        "qemu-system-x86_64: warning: host doesn't support requested feature: CPUID.01H:ECX.pni [bit 0]\n"
        "KVM internal error. Suberror: 1\nextra data[0]: 0x0000000000000001\nemulation failure\nEAX=001013b9\n";
    // The CPUID warning before it is skipped, and of the two failure lines the first is returned,
    // without its line end.
    EXPECT_EQ("KVM internal error. Suberror: 1", kvm_failure_line(seen));
    EXPECT_EQ("emulation failure", kvm_failure_line("EAX=1\nemulation failure\n"));
    EXPECT_EQ("error: kvm run failed Bad address", kvm_failure_line("error: kvm run failed Bad address"));
    EXPECT_EQ("", kvm_failure_line("qemu-system-x86_64: warning: host doesn't support requested feature\n"));
    EXPECT_EQ("", kvm_failure_line(""));
    // A long line is cut: 19 + 500 = 519 characters go in and 163 come back.
    EXPECT_EQ(163u, kvm_failure_line("KVM internal error " + std::string(500, 'x')).size());
}

TEST(KvmAcceleration, DevicesThatAreNotKvm) {
    TEMP_SLOT slot;
    EXPECT_EQ(KVM_DEVICE::ABSENT, probe_kvm_device(slot.file("no-such-device")));
    TEMP_SLOT::write("plain", "x");
    EXPECT_EQ(KVM_DEVICE::WRONG_API, probe_kvm_device(slot.file("plain")));  // the ioctl fails on a file
}

TEST(KvmBootProbe, AFirstSerialLineWithinTheBoundPasses) {
    // With a bound of 30 and a start at 1000, the decision falls due at 1030; the line at 1029.9
    // is just in time.
    KVM_BOOT_PROBE probe(30);
    probe.start(1000, false);
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::WATCHING, probe.update(1001, serial("")));
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::WATCHING, probe.update(1020, serial("SeaBIOS (vers")));  // no line end yet
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::PASSED, probe.update(1029.9, serial("SeaBIOS (version 1.16)\n")));
    // Empty serial text long past the bound would otherwise count as silence; the state reached
    // earlier is kept.
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::PASSED, probe.update(5000, serial("")));  // final
}

TEST(KvmBootProbe, SilenceUntilTheBoundMeansTcgUnlessKvmWasForced) {
    for (bool forced : {false, true}) {
        KVM_BOOT_PROBE probe(30);
        probe.start(1000, forced);
        // Text without a line end counts as silence, however much of it there is.
        EXPECT_EQ(KVM_BOOT_PROBE::STATE::WATCHING, probe.update(1029.9, serial("no end")));
        const auto expected = forced ? KVM_BOOT_PROBE::STATE::STUCK_FORCED : KVM_BOOT_PROBE::STATE::RESTART_UNDER_TCG;
        // The bound is inclusive: 1029.9 - 1000 = 29.9 still watches, 1030 - 1000 = 30 decides.
        EXPECT_EQ(expected, probe.update(1030, serial("no end")));
        EXPECT_EQ(expected, probe.update(1031, serial("now a line\n")));  // too late: the decision stands
    }
}

// Each sign that KVM failed, before the first line, means TCG under auto; a
// forced KVM is left to the ordinary rows (a crash, an ended QEMU).
TEST(KvmBootProbe, KvmErrorsAnInternalErrorOrAnEndedQemuMeanTcgUnderAuto) {
    struct CASE {
        const char* stderr_text;
        const char* state;
        bool ended;
        const char* failure;
    } cases[] = {
        {"KVM internal error. Suberror: 1\nemulation failure\n", "running", false,
         "QEMU said: KVM internal error. Suberror: 1"},
        {"", "internal-error", false, "the state became 'internal-error'"},
        {"", "poweroff", true, "QEMU ended: exit status 1"},
    };
    for (const auto& c : cases) {
        KVM_START_SIGNS signs;
        signs.stderr_text = c.stderr_text;
        signs.state = c.state;
        signs.qemu_ended = c.ended;
        // Set in every row, yet it shows up in the failure text only where QEMU has ended.
        signs.ended_how = "exit status 1";
        KVM_BOOT_PROBE probe(30);
        probe.start(1000, false);
        // Only 4 of the 30 seconds have passed, so the sign itself causes the restart, not the
        // bound.
        EXPECT_EQ(KVM_BOOT_PROBE::STATE::RESTART_UNDER_TCG, probe.update(1004, signs)) << c.failure;
        EXPECT_EQ(c.failure, probe.failure());
        KVM_BOOT_PROBE forced(30);
        forced.start(1000, true);
        // The same signs neither decide a forced probe nor leave a failure text; it goes on
        // watching.
        EXPECT_EQ(KVM_BOOT_PROBE::STATE::WATCHING, forced.update(1004, signs)) << c.failure;
        EXPECT_EQ("", forced.failure());
    }
}

// A guest that powered itself off (QEMU's SHUTDOWN "guest-shutdown", then
// its exit) ran under KVM even if it wrote nothing: its job is not run again.
TEST(KvmBootProbe, AGuestThatPoweredItselfOffPasses) {
    KVM_START_SIGNS signs = serial("");
    signs.state = "poweroff";
    signs.qemu_ended = true;
    signs.ended_how = "exit status 0";
    // This flag alone separates the two halves of the test: the state, the ended QEMU and its exit
    // status stay the same.
    signs.guest_powered_off = true;
    KVM_BOOT_PROBE probe(30);
    probe.start(1000, false);
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::PASSED, probe.update(1005, signs));
    signs.guest_powered_off = false;  // a reset under -no-reboot (a triple fault) is no such end
    // A new probe is needed, as the first has already decided and would answer PASSED again.
    KVM_BOOT_PROBE reset(30);
    reset.start(1000, false);
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::RESTART_UNDER_TCG, reset.update(1005, signs));
}

TEST(KvmBootProbe, AfterTheFirstLineKvmIsTrusted) {
    KVM_BOOT_PROBE probe(30);
    probe.start(1000, false);
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::PASSED, probe.update(1002, serial("SeaBIOS (version 1.16)\n")));
    KVM_START_SIGNS crash = serial("SeaBIOS (version 1.16)\n");
    // Before the first line this state would mean a restart under TCG; after PASSED it changes
    // nothing.
    crash.state = "internal-error";
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::PASSED, probe.update(1003, crash));  // a crash, not a failed start
}

// A restored guest may have nothing to say: its silence passes, its KVM
// failures do not.
TEST(KvmBootProbe, ARestoredGuestIsWatchedOnlyForKvmFailures) {
    KVM_BOOT_PROBE quiet(30);
    // The third argument, false here, says that no first serial line is expected.
    quiet.start(1000, false, false);
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::WATCHING, quiet.update(1029, serial("")));
    // At the bound silence turns into PASSED, where a freshly booted guest under auto would be
    // restarted under TCG.
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::PASSED, quiet.update(1030, serial("")));
    KVM_BOOT_PROBE failing(30);
    failing.start(1000, false, false);
    KVM_START_SIGNS signs = serial("");
    signs.state = "internal-error";
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::RESTART_UNDER_TCG, failing.update(1001, signs));
}

TEST(KvmBootProbe, NotStartedMeansNothingToWatch) {
    KVM_BOOT_PROBE probe;
    // Without start() the probe answers PASSED at once, so update() may be called on it
    // regardless.
    EXPECT_EQ(KVM_BOOT_PROBE::STATE::PASSED, probe.update(0, serial("")));
    EXPECT_EQ(60, probe.bound());
}

}  // namespace
