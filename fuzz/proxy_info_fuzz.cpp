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

    auto text_of = [&](const PROXY_INFO& p) {
        return write_to_text([&](MIO_STREAM& out) { return p.write(out); });
    };
    const std::string first = text_of(proxy);
    // Server names and no_proxy are written as stored, unescaped, so markup in
    // them breaks the document; a text too long for its field cannot be read
    // back. Neither is expected to survive a round trip.
    if (has_markup(proxy.http_server_name) || has_markup(proxy.socks_server_name) ||
        has_markup(proxy.no_proxy) || has_text_longer_than(first, 255)) {
        return 0;
    }
    auto round = [&](const std::string& written) {
        PROXY_INFO again;
        again.clear();
        const int status = parse_from_text(after_start_tag(written),
                                           [&](XML_READER& xp) { return again.parse(xp); });
        fuzz_require(status == 0, "written proxy_info does not read back");
        return text_of(again);
    };
    // The first round may normalise (white space at the ends of a text is
    // trimmed on reading); after it nothing may change.
    const std::string second = round(first);
    fuzz_require_equal(second, round(second), "proxy_info changed on a write-read-write");
    return 0;
}
