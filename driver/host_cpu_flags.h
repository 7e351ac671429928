// The host's processor features, for a job run by hand (no client, so no host
// description in the init data).
#pragma once

#include <string>

// The value of the first "flags" line of a /proc/cpuinfo-style file, in lower
// case with surrounding blanks removed; empty when there is none.
std::string read_host_cpu_flags(const char* cpuinfo_path);
