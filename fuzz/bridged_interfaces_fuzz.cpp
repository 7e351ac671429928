// `list bridgedifs` output: the first interface's "Name:" value.
#include <string>

#include "fuzz/fuzz_support.h"
#include "vbox/host_query_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const std::string output = fuzz_text(data, size);
    // A marker value, so that a lookup that returns false can also be checked for leaving the
    // caller's string as it was.
    std::string name = "unchanged";
    if (find_labelled_value(output, "Name:", name)) {
        fuzz_require(name.find('\n') == std::string::npos, "value runs past its line");
    } else {
        fuzz_require(name == "unchanged", "value changed without a label");
    }
    return 0;
}
