// Escaping and the searches over XML text held in memory. Escaping then
// unescaping gives back the text, less the control bytes escaping drops.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/xml_escape.h"
#include "support/xml_find.h"

namespace {

// The expected result of a round trip: bytes below 0x20 go, except tab, line feed and carriage
// return, so "a", 0x01, tab, "b" becomes "a", tab, "b". The loop variable is unsigned because
// bytes from 0x80 up can be negative as plain char and would then be dropped here.
std::string without_dropped_controls(const std::string& in) {
    std::string out;
    for (unsigned char c : in) {
        if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += static_cast<char>(c);
    }
    return out;
}

void check_escape_round_trip(const std::string& text) {
    // "&#255;" is the longest form: six bytes for one, plus the reserve.
    std::vector<char> escaped(text.size() * 6 + 16);
    xml_escape_text(text.c_str(), escaped.data(), static_cast<int>(escaped.size()));
    std::string back = escaped.data();
    xml_unescape_text(back);
    fuzz_require(back == without_dropped_controls(text), "escape then unescape changed the text");

    // Too small for longer texts, so both escapers must cut their output and still end it within
    // the 24 bytes.
    char small[24];
    xml_escape_text(text.c_str(), small, sizeof small);
    fuzz_require(strlen(small) < sizeof small, "escape overran a small buffer");
    xml_escape_non_ascii(text.c_str(), small, sizeof small);
    fuzz_require(strlen(small) < sizeof small, "non-ASCII escape overran a small buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const std::string text = fuzz_text(data, size);
    const char* c = text.c_str();
    // Passing c rather than text rebuilds the string up to its first NUL, the part the C-string
    // calls see; bytes after a NUL would otherwise make the comparison fail.
    check_escape_round_trip(c);

    std::string unescaped = c;
    xml_unescape_text(unescaped);
    fuzz_require(unescaped.size() <= strlen(c), "unescaping made the text longer");

    char out[32];
    find_element_text(c, "<soft_link>", out, sizeof out);
    std::string found;
    find_element_text(c, "<a>", found);
    bool flag = false;
    find_bool_element(c, "suspend_network", flag);
    find_attribute(c, "name", out, sizeof out);
    fuzz_require(strlen(out) < sizeof out, "attribute overran its buffer");

    std::vector<char> venue(64);
    extract_venue(c, "home", venue.data(), static_cast<int>(venue.size()));
    fuzz_require(memchr(venue.data(), 0, venue.size()) != nullptr, "venue left unterminated");

    // The edits work in place, one after the other: the first swaps 3 characters for 29 and the
    // second puts in 26, so the 64 spare bytes cover the growth of both.
    std::vector<char> edit(text.size() + 64);
    const int edit_size = static_cast<int>(edit.size());
    strcpy(edit.data(), c);
    replace_first(edit.data(), edit_size, "<a>", "<replaced-with-a-longer-text>");
    fuzz_require(strlen(edit.data()) < edit.size(), "replace_first overran");
    replace_element_contents(edit.data(), edit_size, "<b>", "</b>", "a much longer content text");
    fuzz_require(strlen(edit.data()) < edit.size(), "replace_element_contents overran");
    remove_element(edit.data(), "<c>", "</c>");
    return 0;
}
