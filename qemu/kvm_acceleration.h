// Choosing between KVM and TCG, and checking that KVM really runs the guest.
//
// Opening /dev/kvm, or even running a few instructions in a throw-away
// machine, succeeds on hosts where a real kernel then hangs in early boot
// under KVM. So a machine started under KVM is watched: unless the guest
// writes its first serial console line within the probe's bound, the machine
// is restarted under TCG (unless KVM was forced).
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

// KVM when the mode allows it and the device is usable; a forced KVM on a
// host without a usable device is still tried (QEMU's own error is then logged).
ACCEL_CHOICE choose_acceleration(ACCEL_MODE mode, KVM_DEVICE device);

// Watches a machine started under KVM until its guest shows a serial line.
class KVM_BOOT_PROBE {
public:
    enum class STATE {
        WATCHING,           // under KVM, no serial line yet
        PASSED,             // the guest wrote a line: KVM works
        RESTART_UNDER_TCG,  // the bound passed without a line: power off, start again under TCG
        STUCK_FORCED,       // as RESTART_UNDER_TCG, but KVM was forced: keep it, warn once
    };
    static constexpr double DEFAULT_BOUND_SECONDS = 60;

    explicit KVM_BOOT_PROBE(double bound_seconds = DEFAULT_BOUND_SECONDS) : bound_(bound_seconds) {}

    void start(double now, bool kvm_forced);
    // One look: `serial_text` is the serial console file's contents so far.
    // A state other than WATCHING is final and returned again on later calls.
    STATE update(double now, const std::string& serial_text);
    STATE state() const { return state_; }
    double bound() const { return bound_; }

private:
    double bound_;
    double started_ = 0;
    bool forced_ = false;
    STATE state_ = STATE::PASSED;
};
