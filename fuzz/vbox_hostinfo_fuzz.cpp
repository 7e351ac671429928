// `list hostinfo` and `list extpacks` outputs: the readiness check and the
// remote desktop module.
#include <string>

#include "fuzz/fuzz_support.h"
#include "vbox/host_query_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const std::string output = fuzz_text(data, size);
    const HOSTINFO_VERDICT verdict = read_hostinfo_output(output);
    fuzz_require(!(verdict.empty && verdict.has_processor_count), "empty output with a processor count");
    extpacks_include_remote_desktop(output);
    return 0;
}
