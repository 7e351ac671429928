// The host's processor architecture, as the kernel names it (uname -m):
// "x86_64", "i686", "aarch64", ... VirtualBox runs on x86 hosts only; QEMU's
// acceleration and emulator depend on it.
#pragma once

#include <string>

// uname's machine field; "" when uname fails.
std::string host_architecture();

// True for the 32- and 64-bit x86 names ("x86_64", "amd64", "i386" to "i686").
bool is_x86_architecture(const std::string& architecture);
