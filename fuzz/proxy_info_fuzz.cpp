// PROXY_INFO read after its "proxy_info" start tag; what is written reads
// back to the same record.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/record_text.h"
#include "records/proxy_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const uint8_t mode = fuzz_take_byte(data, size);
    const std::string text = fuzz_text(data, size);

    PROXY_INFO proxy;
    proxy.clear();
    parse_from_text(text, [&](XML_READER& xp) {
        return (mode & 1) ? proxy.parse_and_enable(xp) : proxy.parse(xp);
    });

    const std::string first = write_to_text([&](MIO_STREAM& out) { return proxy.write(out); });
    PROXY_INFO again;
    again.clear();
    const int status = parse_from_text(after_start_tag(first),
                                       [&](XML_READER& xp) { return again.parse(xp); });
    fuzz_require(status == 0, "written proxy_info does not read back");
    // The autodetect fields are written but never read; compare the rest.
    again.autodetect_protocol = proxy.autodetect_protocol;
    again.autodetect_port = proxy.autodetect_port;
    memcpy(again.autodetect_server_name, proxy.autodetect_server_name,
           sizeof again.autodetect_server_name);
    const std::string second = write_to_text([&](MIO_STREAM& out) { return again.write(out); });
    fuzz_require(second == first, "proxy_info changed on a write-read-write");
    return 0;
}
