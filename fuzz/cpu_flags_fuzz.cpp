// A /proc/cpuinfo-style file: the first "flags" line, lower case and trimmed.
#include <cctype>
#include <string>

#include "driver/host_cpu_flags.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    fuzz_write_file("cpuinfo", data, size);
    const std::string flags = read_host_cpu_flags("cpuinfo");
    // The cast matters for arbitrary bytes: isupper is undefined for a negative char.
    for (char c : flags) fuzz_require(!isupper(static_cast<unsigned char>(c)), "flags not lower case");
    // An empty result is accepted, and is tested first because front() and back() need at least
    // one character.
    fuzz_require(flags.empty() || (flags.front() != ' ' && flags.back() != ' '), "flags not trimmed");
    fuzz_require(flags.find('\n') == std::string::npos, "flags run past their line");
    return 0;
}
