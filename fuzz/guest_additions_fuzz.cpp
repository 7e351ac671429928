// `list systemproperties` output: the guest additions ISO path.
#include <string>

#include "fuzz/fuzz_support.h"
#include "vbox/host_query_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const std::string output = fuzz_text(data, size);
    std::string path;
    if (find_labelled_value(output, "Default Guest Additions ISO:", path)) {
        fuzz_require(path.find('\n') == std::string::npos, "path runs past its line");
        // A label with nothing after it may give an empty path, so emptiness is tested before
        // front() and back(), which are undefined on an empty string.
        fuzz_require(path.empty() || (path.front() != ' ' && path.back() != ' '), "path not trimmed");
    }
    return 0;
}
