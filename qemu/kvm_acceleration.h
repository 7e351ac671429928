// Choosing between KVM and TCG, and checking that KVM really runs the guest.
//
// Opening /dev/kvm, or even running a few instructions in a throw-away
// machine, succeeds on hosts where a real kernel then fails under KVM: it
// hangs in early boot, or KVM stops it with an internal error ("emulation
// failure") within seconds. So a machine started under KVM is watched until
// the guest writes its first serial console line: a KVM error on QEMU's
// standard error, an `internal-error` state, QEMU ending, or silence until the
// probe's bound restart it under TCG (unless KVM was forced). The choice is
// kept for the job's later runs, whose checkpoints were made under TCG.
#pragma once

#include <string>

enum class ACCEL_MODE { AUTO, KVM, TCG };

// "auto", "kvm" or "tcg" (any case); false for anything else.
bool parse_accel_mode(const std::string& text, ACCEL_MODE& mode);
const char* accel_mode_name(ACCEL_MODE mode);

enum class KVM_DEVICE { USABLE, ABSENT, NO_PERMISSION, BUSY, WRONG_API };

// Opens `device` (/dev/kvm) and asks its API version (12). Never creates a machine.
KVM_DEVICE probe_kvm_device(const std::string& device = "/dev/kvm");
// "usable", "not present (no KVM module loaded)", "not accessible (add the user to group kvm)", ...
const char* kvm_device_text(KVM_DEVICE state);

struct ACCEL_CHOICE {
    bool use_kvm = false;
    std::string reason;  // one log line's text
};

// KVM when the mode allows it and the device is usable (and, under auto, KVM
// did not fail this job's guest before); a forced KVM on a host without a
// usable device is still tried (QEMU's own error is then logged).
ACCEL_CHOICE choose_acceleration(ACCEL_MODE mode, KVM_DEVICE device, bool kvm_failed_before = false);

// The line of QEMU's standard error that shows KVM failed to run the guest
// ("KVM internal error. Suberror: 1", "emulation failure", ...), bounded; ""
// when there is none.
std::string kvm_failure_line(const std::string& stderr_text);

// What the probe looks at, once a pass.
struct KVM_START_SIGNS {
    std::string serial_text;  // the serial console file's contents so far
    std::string state;        // QEMU's last known run state ("running", "internal-error", ...)
    bool qemu_ended = false;  // QEMU's process has ended
    std::string ended_how;    // "exit status 1", "killed by signal 9"
    bool guest_powered_off = false;  // QEMU reported the guest's own shutdown (not a reset)
    std::string stderr_text;  // QEMU's standard error since this start
};

// Watches a machine started under KVM until its guest shows a serial line.
class KVM_BOOT_PROBE {
public:
    enum class STATE {
        WATCHING,           // under KVM, no serial line yet
        PASSED,             // the guest wrote a line (or a restored guest ran its bound): KVM works
        RESTART_UNDER_TCG,  // KVM failed, or the bound passed without a line: start again under TCG
        STUCK_FORCED,       // the bound passed without a line, but KVM was forced: keep it, warn once
    };
    static constexpr double DEFAULT_BOUND_SECONDS = 60;

    explicit KVM_BOOT_PROBE(double bound_seconds = DEFAULT_BOUND_SECONDS) : bound_(bound_seconds) {}

    // `fresh_boot` false for a guest restored from a checkpoint: it may have
    // nothing to write, so its silence is no failure.
    void start(double now, bool kvm_forced, bool fresh_boot = true);
    // One look. A state other than WATCHING is final and returned again on
    // later calls. A forced KVM is only watched for silence (its failures
    // take the ordinary road).
    STATE update(double now, const KVM_START_SIGNS& signs);
    STATE state() const { return state_; }
    double bound() const { return bound_; }
    // Why RESTART_UNDER_TCG: "" for silence, else what showed KVM failed
    // ("the state became 'internal-error'", "QEMU ended: exit status 1",
    // "QEMU said: KVM internal error. Suberror: 1").
    const std::string& failure() const { return failure_; }

private:
    double bound_;
    double started_ = 0;
    bool forced_ = false;
    bool fresh_boot_ = true;
    STATE state_ = STATE::PASSED;
    std::string failure_;
};
