// kavro_resolve_filename on a soft-link file of any content: the result is
// always terminated within its buffer, and the name itself when there is no
// soft_link element.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/soft_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const uint8_t mode = fuzz_take_byte(data, size);
    fuzz_write_file("input_file", data, size);

    const int sizes[] = {1, 2, 16, 256, 4096};
    const int result_size = sizes[mode % 5];
    std::string result_buffer(static_cast<size_t>(result_size) + 8, '#');
    fuzz_require(kavro_resolve_filename("input_file", &result_buffer[0], result_size) == 0,
                 "resolve failed on a name");
    fuzz_require(memchr(result_buffer.data(), 0, static_cast<size_t>(result_size)) != nullptr,
                 "result not terminated within its buffer");
    fuzz_require(result_buffer.compare(static_cast<size_t>(result_size), 8, "########") == 0,
                 "result written past its buffer");

    std::string result;
    kavro_resolve_filename("input_file", result);
    if (fuzz_text(data, size).find("<soft_link>") == std::string::npos) {
        fuzz_require(result == "input_file", "a file without a link changed the name");
    }
    return 0;
}
