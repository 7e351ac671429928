// GLOBAL_PREFS read with a venue (none, "home" or "work"), on the defaults and
// as an override; the full and the masked writers. What the full writer
// wrote reads back, and after one such round the preferences no longer change.
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/record_text.h"
#include "records/global_prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const uint8_t mode = fuzz_take_byte(data, size);
    const std::string text = fuzz_text(data, size);
    static const char* const venues[] = {"", "home", "work", "school"};
    const char* venue = venues[mode & 3];

    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool venue_found = false;
    parse_from_text(text, [&](XML_READER& xp) {
        return (mode & 4) ? prefs.parse_override(xp, venue, venue_found, mask)
                          : prefs.parse(xp, venue, venue_found, mask);
    });
    write_to_text([&](MIO_STREAM& out) { return prefs.write_subset(out, mask); });

    auto round = [&](const std::string& written) {
        GLOBAL_PREFS again;
        GLOBAL_PREFS_MASK again_mask;
        bool again_found = false;
        const int status = parse_from_text(written, [&](XML_READER& xp) {
            return again.parse(xp, "", again_found, again_mask);
        });
        fuzz_require(status == 0, "written preferences do not read back");
        return write_to_text([&](MIO_STREAM& out) { return again.write(out); });
    };
    const std::string first = write_to_text([&](MIO_STREAM& out) { return prefs.write(out); });
    // A text too long for its field cannot be read back.
    if (has_text_longer_than(first, 255)) return 0;
    const std::string second = round(first);
    fuzz_require_equal(second, round(second), "preferences changed on a write-read-write");
    return 0;
}
