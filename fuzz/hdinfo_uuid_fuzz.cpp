// `showhdinfo` output: the registration verdict and the owner's UUID.
#include <string>

#include "fuzz/fuzz_support.h"
#include "vbox/host_query_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const std::string output = fuzz_text(data, size);
    // The verdict is ignored: arbitrary bytes have no known right answer, so this call just
    // exercises the parser for crashes.
    hdinfo_says_registered(output);
    std::string uuid;
    if (hdinfo_owner_uuid(output, uuid)) {
        fuzz_require(uuid.find(')') == std::string::npos, "UUID runs past its group");
        // The UUID must be a literal piece of the input.
        fuzz_require(output.find(uuid) != std::string::npos, "UUID not taken from the output");
    }
    return 0;
}
