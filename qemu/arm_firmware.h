// The UEFI firmware of the arm64 machine (virt): where the host keeps it,
// and the writable copy of its variables each slot gets.
//
// The firmware is two flash images of the same size: its code, which QEMU
// only reads, and a template of its variables, which the guest's boot writes
// to (boot entries). Every slot copies the template once, into its
// owner-only qemu/ folder, so no job writes the host's file or another
// job's copy.
#pragma once

#include <string>

// The environment variable that names a folder to take the firmware from
// instead of the places distributions install it.
constexpr const char* ARM_FIRMWARE_FOLDER_VARIABLE = "GUESTPILOT_AARCH64_FIRMWARE";
// The package that installs it on Debian and Ubuntu.
constexpr const char* ARM_FIRMWARE_PACKAGE = "qemu-efi-aarch64";
// The slot's copy of the variables.
constexpr const char* QEMU_FIRMWARE_VARS_COPY = "qemu/efi-vars.fd";
// The largest flash image virt takes.
constexpr long long ARM_FIRMWARE_MAX_BYTES = 64LL << 20;

struct ARM_FIRMWARE {
    std::string code;     // "" when not found
    std::string vars;     // its variables' template
    // "" when found, else what is missing and what to install.
    std::string missing;
};

// The first pair (code and variables, both regular files within 64 MB) in
// `folder`, or, when `folder` is empty, in the places distributions install
// it (/usr/share/AAVMF of Debian's qemu-efi-aarch64 first).
ARM_FIRMWARE find_arm_firmware(const std::string& folder);

// Makes `copy` from `vars` when it is not there yet (a copy of an earlier run
// is kept: it holds the guest's boot entries). Written beside it and renamed
// when whole, sparse where the template is zero. 0, or -1 with `why` set.
int make_firmware_vars_copy(const std::string& vars, const std::string& copy, std::string& why);
