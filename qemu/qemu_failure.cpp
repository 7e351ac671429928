/*
 * Sorts QEMU start-up trouble into QEMU_START_FAILURE values. Message text is matched against a
 * table of substrings, and an errno from starting the program is mapped directly; either way NONE
 * means no match. A separate check reads the same kind of text line by line and accepts it when it
 * holds nothing but routine lines. The functions share no changing state, so they can be called in
 * any order.
 */
#include "qemu/qemu_failure.h"

#include <cerrno>

const char* qemu_start_failure_name(QEMU_START_FAILURE failure) {
    switch (failure) {
        case QEMU_START_FAILURE::NONE: return "unrecognised failure";
        case QEMU_START_FAILURE::MISSING_BINARY: return "QEMU program missing or not executable";
        case QEMU_START_FAILURE::NO_USABLE_KVM: return "no usable KVM";
        case QEMU_START_FAILURE::KVM_HELD: return "KVM held or refused";
        case QEMU_START_FAILURE::NOT_ENOUGH_MEMORY: return "not enough memory";
        case QEMU_START_FAILURE::UNREADABLE_IMAGE: return "image cannot be read";
        case QEMU_START_FAILURE::IMAGE_TOO_LARGE: return "image larger than the job's disk bound";
        case QEMU_START_FAILURE::DISK_FULL: return "disk full";
        case QEMU_START_FAILURE::PREPARATION_TIMED_OUT: return "disk preparation timed out";
    }
    // Reached for a value outside the enumerators. With no default case, a compiler can warn when
    // a new enumerator has no name here.
    return "?";
}

namespace {
struct PATTERN {
    const char* text;
    QEMU_START_FAILURE failure;
};
// Checked in order: the more specific KVM messages come first.
const PATTERN patterns[] = {
    {"KVM_CREATE_VM", QEMU_START_FAILURE::KVM_HELD},
    {"Device or resource busy", QEMU_START_FAILURE::KVM_HELD},
    {"Could not access KVM kernel module", QEMU_START_FAILURE::NO_USABLE_KVM},
    {"failed to initialize kvm", QEMU_START_FAILURE::NO_USABLE_KVM},
    {"failed to initialize KVM", QEMU_START_FAILURE::NO_USABLE_KVM},
    {"No accelerator found", QEMU_START_FAILURE::NO_USABLE_KVM},
    {"invalid accelerator kvm", QEMU_START_FAILURE::NO_USABLE_KVM},
    {"cannot set up guest memory", QEMU_START_FAILURE::NOT_ENOUGH_MEMORY},
    {"Cannot allocate memory", QEMU_START_FAILURE::NOT_ENOUGH_MEMORY},
    {"Out of memory", QEMU_START_FAILURE::NOT_ENOUGH_MEMORY},
    {"Could not open", QEMU_START_FAILURE::UNREADABLE_IMAGE},
    {"Image is not in", QEMU_START_FAILURE::UNREADABLE_IMAGE},
    {"Unknown driver", QEMU_START_FAILURE::UNREADABLE_IMAGE},
    {"Could not read image", QEMU_START_FAILURE::UNREADABLE_IMAGE},
    {"Failed to get \"write\" lock", QEMU_START_FAILURE::UNREADABLE_IMAGE},
};
}  // namespace

// The table's order decides, not the position in the text: a message holding both "failed to
// initialize kvm" and "KVM_CREATE_VM" gives KVM_HELD, whichever comes first. Matching is
// case-sensitive, hence the two spellings of one KVM message.
QEMU_START_FAILURE classify_qemu_failure(const std::string& stderr_text) {
    for (const auto& p : patterns)
        if (stderr_text.find(p.text) != std::string::npos) return p.failure;
    return QEMU_START_FAILURE::NONE;
}

QEMU_START_FAILURE classify_spawn_error(int error_number) {
    if (error_number == ENOENT || error_number == EACCES || error_number == ENOEXEC || error_number == ENOTDIR)
        return QEMU_START_FAILURE::MISSING_BINARY;
    // Other errors, such as ENOMEM, stay NONE, which QEMU_MACHINE::launch() counts among the
    // causes worth a second try under TCG.
    return QEMU_START_FAILURE::NONE;
}

bool qemu_messages_are_informational(const std::string& stderr_text) {
    size_t start = 0;
    while (start < stderr_text.size()) {
        size_t end = stderr_text.find('\n', start);
        // A last line without a newline still counts; start then becomes size + 1 and ends the
        // loop.
        if (end == std::string::npos) end = stderr_text.size();
        const std::string line = stderr_text.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // 22 is the length of the prefix, trailing space included; change both together. The text
        // must begin the line.
        if (line.compare(0, 22, "VNC server running on ") == 0) continue;
        // Searched anywhere in the line, because QEMU puts its program name before it.
        if (line.find(": terminating on signal ") != std::string::npos) continue;
        return false;
    }
    return true;
}
