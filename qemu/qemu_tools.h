// Finding QEMU's programs on the host and reading their versions.
#pragma once

#include <string>

constexpr const char* QEMU_SYSTEM_PROGRAM = "qemu-system-x86_64";
constexpr const char* QEMU_IMG_PROGRAM = "qemu-img";

// The system emulator for a guest of `guest_architecture` ("x86_64",
// "aarch64"): qemu-system-x86_64, qemu-system-aarch64.
std::string qemu_system_program(const std::string& guest_architecture);

// The first executable regular file named `name` in the colon-separated
// `search_path` (empty entries are skipped: the slot is never searched).
// "" when there is none.
std::string find_program(const std::string& name, const std::string& search_path);

// The version out of "QEMU emulator version 7.2.22 (Debian ...)" or
// "qemu-img version 7.2.22 ...": "7.2.22" and its numbers (a missing micro
// number is 0). False when the text has no version.
bool parse_qemu_version(const std::string& output, std::string& version, int& major, int& minor, int& micro);

struct QEMU_TOOLS {
    std::string system_path;   // qemu-system-x86_64 (or the guest architecture's)
    std::string img_path;      // qemu-img
    std::string version;       // of the system emulator, "" when unknown
    bool has_sandbox = false;  // it accepts this program's -sandbox option (built with seccomp)
    // "" when both were found, else the line naming what is missing.
    std::string missing;
};

// How long the emulator may take to tell its version before it is killed
// (the version is then unknown).
constexpr double VERSION_PROBE_SECONDS = 10;

// Looks both programs up on `search_path` and asks the emulator its version;
// the emulator is the one of `guest_architecture`.
QEMU_TOOLS discover_qemu_tools(const std::string& search_path, const std::string& guest_architecture = "x86_64");
