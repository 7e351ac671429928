// PROXY_INFO read after its "proxy_info" start tag; what is written reads
// back, and after one such round the record no longer changes.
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

    auto round = [&](const PROXY_INFO& from) {
        const std::string written = write_to_text([&](MIO_STREAM& out) { return from.write(out); });
        PROXY_INFO again;
        again.clear();
        const int status = parse_from_text(after_start_tag(written),
                                           [&](XML_READER& xp) { return again.parse(xp); });
        fuzz_require(status == 0, "written proxy_info does not read back");
        return again;
    };
    auto text_of = [&](const PROXY_INFO& p) {
        return write_to_text([&](MIO_STREAM& out) { return p.write(out); });
    };
    const PROXY_INFO second = round(proxy);
    // Server names and no_proxy are written as stored, unescaped: one that
    // holds markup cannot come back the same.
    const bool raw_markup = has_markup(second.http_server_name) ||
                            has_markup(second.socks_server_name) || has_markup(second.no_proxy);
    if (!raw_markup && !has_text_longer_than(text_of(second), 255)) {
        fuzz_require_equal(text_of(second), text_of(round(second)), "proxy_info changed on a write-read-write");
    }
    return 0;
}
