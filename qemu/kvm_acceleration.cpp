/*
 * Decides whether a guest runs under KVM or TCG and judges whether a KVM start worked. The
 * configured mode and the result of opening the KVM device go into choose_acceleration, which
 * returns the choice with a reason for the log. After a start under KVM, KVM_BOOT_PROBE is started
 * once and then updated with the latest signs until it leaves WATCHING. It uses kvm_failure_line
 * to find an error in QEMU's output.
 */
#include "qemu/kvm_acceleration.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/kvm.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

// On unknown text mode keeps its old value, so a caller may set a default beforehand.
bool parse_accel_mode(const std::string& text, ACCEL_MODE& mode) {
    if (strcasecmp(text.c_str(), "auto") == 0) mode = ACCEL_MODE::AUTO;
    else if (strcasecmp(text.c_str(), "kvm") == 0) mode = ACCEL_MODE::KVM;
    else if (strcasecmp(text.c_str(), "tcg") == 0) mode = ACCEL_MODE::TCG;
    else return false;
    return true;
}

const char* accel_mode_name(ACCEL_MODE mode) {
    switch (mode) {
        case ACCEL_MODE::AUTO: return "auto";
        case ACCEL_MODE::KVM: return "kvm";
        case ACCEL_MODE::TCG: return "tcg";
    }
    return "?";
}

KVM_DEVICE probe_kvm_device(const std::string& device) {
    // Opened for reading and writing, as using KVM needs both, so a user with read access alone is
    // reported as lacking permission. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return KVM_DEVICE::NO_PERMISSION;
        if (errno == EBUSY) return KVM_DEVICE::BUSY;
        // Other errors, such as a missing file or a device node without a driver, count as absent.
        return KVM_DEVICE::ABSENT;
    }
    int version = ioctl(fd, KVM_GET_API_VERSION, 0);
    close(fd);
    // A failed ioctl gives -1, which never equals the expected version, so it ends up as WRONG_API
    // too.
    return version == KVM_API_VERSION ? KVM_DEVICE::USABLE : KVM_DEVICE::WRONG_API;
}

const char* kvm_device_text(KVM_DEVICE state) {
    switch (state) {
        case KVM_DEVICE::USABLE: return "usable";
        case KVM_DEVICE::ABSENT: return "not present (no KVM module loaded, or no hardware virtualization)";
        case KVM_DEVICE::NO_PERMISSION: return "not accessible to this user (the kvm group grants it)";
        case KVM_DEVICE::BUSY: return "held by another hypervisor";
        case KVM_DEVICE::WRONG_API: return "of an unknown API version";
    }
    return "?";
}

ACCEL_CHOICE choose_acceleration(ACCEL_MODE mode, KVM_DEVICE device, bool kvm_failed_before) {
    ACCEL_CHOICE choice;
    // The texts of kvm_device_text are written to finish this sentence, so a new one must read
    // well after "is".
    const std::string state = std::string("/dev/kvm is ") + kvm_device_text(device);
    switch (mode) {
        case ACCEL_MODE::TCG:
            choice.reason = "TCG (forced)";
            break;
        case ACCEL_MODE::KVM:
            choice.use_kvm = true;
            choice.reason = device == KVM_DEVICE::USABLE ? "KVM (forced)" : "KVM (forced, although " + state + ")";
            break;
        case ACCEL_MODE::AUTO:
            // Under AUTO an earlier failure outweighs a usable device; a forced KVM above ignores
            // both.
            choice.use_kvm = device == KVM_DEVICE::USABLE && !kvm_failed_before;
            if (choice.use_kvm) choice.reason = "KVM, watched until the guest's first serial line";
            else if (device == KVM_DEVICE::USABLE) choice.reason = "TCG, as KVM failed to run this job's guest before";
            else choice.reason = "TCG, as " + state;
            break;
    }
    return choice;
}

std::string kvm_failure_line(const std::string& stderr_text) {
    // QEMU's own words when KVM cannot run the guest's code.
    static const char* const signs[] = {"KVM internal error", "emulation failure", "KVM: entry failed",
                                        "kvm run failed"};
    // The signs are tried in array order, not by place in the text: if two occur, the one listed
    // first picks the line, even if it appears later.
    for (const char* sign : signs) {
        const size_t at = stderr_text.find(sign);
        if (at == std::string::npos) continue;
        const size_t begin = stderr_text.rfind('\n', at);
        // For "a\nKVM internal error\nb" the sign is at 2 and the newline before it at 1, so the
        // line starts at 2. With no newline before it, the line starts at 0.
        const size_t from = begin == std::string::npos ? 0 : begin + 1;
        const size_t end = stderr_text.find('\n', at);
        std::string line = stderr_text.substr(from, (end == std::string::npos ? stderr_text.size() : end) - from);
        return line.size() > 160 ? line.substr(0, 160) + "..." : line;
    }
    return "";
}

void KVM_BOOT_PROBE::start(double now, bool kvm_forced, bool fresh_boot) {
    started_ = now;
    forced_ = kvm_forced;
    fresh_boot_ = fresh_boot;
    state_ = STATE::WATCHING;
    failure_.clear();
}

KVM_BOOT_PROBE::STATE KVM_BOOT_PROBE::update(double now, const KVM_START_SIGNS& signs) {
    // Before start() the state is PASSED, so a probe that was never started reports no trouble, as
    // for a machine under TCG.
    if (state_ != STATE::WATCHING) return state_;
    // Failures are checked before the serial text, so an error seen in the same look as a first
    // line still leads to a restart. The most telling sign is tried first, as only one is kept.
    if (!forced_) {
        const std::string said = kvm_failure_line(signs.stderr_text);
        if (!said.empty()) failure_ = "QEMU said: " + said;
        else if (signs.state == "internal-error") failure_ = "the state became 'internal-error'";
        else if (signs.qemu_ended && !signs.guest_powered_off) failure_ = "QEMU ended: " + signs.ended_how;
        if (!failure_.empty()) return state_ = STATE::RESTART_UNDER_TCG;
    }
    // A guest that powered itself off ran under KVM, whatever it wrote.
    if (signs.serial_text.find('\n') != std::string::npos || (signs.qemu_ended && signs.guest_powered_off)) {
        // A whole line is needed: text without a newline does not count. As this is tested before
        // the bound, a line found in a late look still passes.
        state_ = STATE::PASSED;
    } else if (now - started_ >= bound_) {
        // Started at 100 with a bound of 60, a silent guest is decided at the first look from 160
        // on. failure_ stays empty, which is how callers tell silence from an error.
        state_ = !fresh_boot_ ? STATE::PASSED : forced_ ? STATE::STUCK_FORCED : STATE::RESTART_UNDER_TCG;
    }
    return state_;
}
