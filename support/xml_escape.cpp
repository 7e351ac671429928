#include "support/xml_escape.h"

#include <cstdio>
#include <cstring>

namespace {

// Escapes byte by byte; `all` selects the full rules, else only 0x80-0xFF.
void escape(const char* in, char* out, int size, bool all) {
    if (size <= 0) return;
    int used = 0;
    for (const char* p = in; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        char piece[8];
        int length;
        if (all && c == '<') {
            length = snprintf(piece, sizeof piece, "&lt;");
        } else if (all && c == '&') {
            length = snprintf(piece, sizeof piece, "&amp;");
        } else if (c >= 0x80 || (all && (c == '\t' || c == '\n' || c == '\r'))) {
            length = snprintf(piece, sizeof piece, "&#%d;", c);
        } else if (c >= 0x20 || !all) {
            piece[0] = static_cast<char>(c);
            length = 1;
        } else {
            length = 0;  // other control bytes are dropped
        }
        // Only a buffer smaller than 8 bytes can meet this: the stop below
        // keeps room for the longest piece otherwise.
        if (used + length >= size) break;
        memcpy(out + used, piece, static_cast<size_t>(length));
        used += length;
        if (used > size - 8) break;
    }
    out[used] = '\0';
}

bool starts_with(const char* p, const char* end, const char* word) {
    size_t n = strlen(word);
    return static_cast<size_t>(end - p) >= n && memcmp(p, word, n) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unescapes in[0, length) into out, which may be in itself (the output never
// outgrows the input). Returns the output length.
size_t unescape(const char* in, size_t length, char* out) {
    static const struct {
        const char* entity;
        char c;
    } entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    const char* end = in + length;
    // The next ";" ahead, found once and reused, so that many references
    // without one do not rescan the rest of the text each time.
    const char* semicolon = nullptr;
    bool no_more_semicolons = false;
    size_t used = 0;
    const char* p = in;
    while (p < end) {
        if (*p != '&') {
            out[used++] = *p++;
            continue;
        }
        bool replaced = false;
        for (const auto& e : entities) {
            if (starts_with(p, end, e.entity)) {
                out[used++] = e.c;
                p += strlen(e.entity);
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        if (end - p >= 3 && p[1] == '#' && is_digit(p[2])) {
            const char* q = p + 2;
            unsigned code = 0;
            while (q < end && is_digit(*q)) code = (code * 10 + static_cast<unsigned>(*q++ - '0')) & 0xFF;
            if (!no_more_semicolons && (!semicolon || semicolon < p + 2)) {
                semicolon = static_cast<const char*>(memchr(p + 2, ';', static_cast<size_t>(end - (p + 2))));
                if (!semicolon) no_more_semicolons = true;
            }
            out[used++] = static_cast<char>(code);
            p = semicolon && !no_more_semicolons ? semicolon + 1 : q;
            continue;
        }
        out[used++] = *p++;
    }
    return used;
}

}  // namespace

void xml_escape_text(const char* in, char* out, int size) { escape(in, out, size, true); }

void xml_escape_non_ascii(const char* in, char* out, int size) { escape(in, out, size, false); }

void xml_unescape_text(char* text) {
    size_t n = unescape(text, strlen(text), text);
    text[n] = '\0';
}

void xml_unescape_text(std::string& text) {
    if (text.empty()) return;
    text.resize(unescape(&text[0], text.size(), &text[0]));
}
