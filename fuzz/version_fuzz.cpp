// The VirtualBox version out of `--version` output, and the comparisons.
#include <string>

#include "fuzz/fuzz_support.h"
#include "vbox/version_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const std::string output = fuzz_text(data, size);
    const std::string version = version_from_output(output);
    fuzz_require(version.find_first_of("\r\n") == std::string::npos, "line end left in version");
    int major = 0, minor = 0, release = 0;
    if (parse_version_numbers(version, major, minor, release)) {
        // The numbers come from the version itself, so a strict comparison must say no: 4.3.0 is
        // not newer than 4, 3, 0.
        fuzz_require(!version_is_newer(version, major, minor, release), "newer than itself");
    }
    // Takes the raw output, which may still hold line ends, and ignores the answer.
    version_is_newer(output, 4, 3, 0);
    return 0;
}
