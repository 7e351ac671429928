/*
 * Implements the bounded copy, append and trim helpers; both trims share one byte test, and copy
 * and append report the untruncated length so that callers can detect a cut.
 */
#include "support/bounded_string.h"

#include <cctype>
#include <cmath>
#include <cstring>

size_t copy_bounded(char* dst, const char* src, size_t size) {
    size_t length = strlen(src);
    if (size == 0) return length;
    size_t n = length < size - 1 ? length : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return length;
}

size_t append_bounded(char* dst, const char* src, size_t size) {
    size_t src_length = strlen(src);
    // dst may not be terminated within size: then it already fills it.
    size_t dst_length = size ? strnlen(dst, size) : 0;
    // No byte is left even for a terminator, so dst stays untouched. Size 0 also ends here, before
    // size - 1 could wrap around.
    if (dst_length >= size) return dst_length + src_length;
    // With size 4, dst "ab" and src "xyz", room is 1: dst becomes "abx" and the result is 5.
    size_t room = size - 1 - dst_length;
    size_t n = src_length < room ? src_length : room;
    memcpy(dst + dst_length, src, n);
    dst[dst_length + n] = '\0';
    return dst_length + src_length;
}

static bool is_space_byte(char c) {
    return is_ascii_space(static_cast<unsigned char>(c));
}

void trim_whitespace(char* text) {
    size_t start = 0;
    while (is_space_byte(text[start])) start++;
    // The ranges overlap, hence memmove; the extra byte carries the terminator along. For an
    // all-blank text only the terminator moves.
    if (start) memmove(text, text + start, strlen(text + start) + 1);
    size_t n = strlen(text);
    while (n > 0 && is_space_byte(text[n - 1])) n--;
    text[n] = '\0';
}

void trim_whitespace(std::string& text) {
    size_t start = 0;
    while (start < text.size() && is_space_byte(text[start])) start++;
    size_t end = text.size();
    while (end > start && is_space_byte(text[end - 1])) end--;
    text = text.substr(start, end - start);
}

bool is_finite_number(double value) {
    return std::isfinite(value);
}
