/*
 * Routes formatted output and character or line input to whichever targets have been attached.
 * Attaching only stores pointers, and each call picks its target anew from those that are set, so
 * attaching one kind does not detach another. Strings and MFILEs share the generic sink slot,
 * where the latest attachment replaces the one before.
 */
#include "support/mio_stream.h"

#include <cstring>

namespace {

int print_to_string(void* target, const char* format, va_list args) {
    std::string& out = *static_cast<std::string*>(target);
    // The first vsnprintf uses up args, so a second pass over a long text needs its own copy.
    va_list again;
    va_copy(again, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        size_t start = out.size();
        // Makes room for the NUL that vsnprintf writes; the second resize removes it. A
        // 600-character result grows the string by 601 and then drops one.
        out.resize(start + static_cast<size_t>(n) + 1);
        vsnprintf(&out[start], static_cast<size_t>(n) + 1, format, again);
        out.resize(start + static_cast<size_t>(n));
    }
    va_end(again);
    return n;
}

}  // namespace

void MIO_STREAM::attach_file(FILE* f) { file = f; }

void MIO_STREAM::attach_text(const char* text) { in_cursor = text; }

void MIO_STREAM::attach_buffer(char* buffer, int size) {
    out_buffer = buffer;
    out_size = size;
    if (buffer && size > 0) buffer[0] = '\0';
}

void MIO_STREAM::attach_string(std::string& out) { attach_sink(&out, print_to_string); }

void MIO_STREAM::attach_sink(void* target, MIO_SINK_PRINT print_function) {
    sink_target = target;
    sink_print = print_function;
}

int MIO_STREAM::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vprint(format, args);
    va_end(args);
    return n;
}

int MIO_STREAM::vprint(const char* format, va_list args) {
    if (sink_print) return sink_print(sink_target, format, args);
    if (file) return vfprintf(file, format, args);
    if (out_buffer && out_size > 0) {
        // The buffer may have been filled by the caller meanwhile: find its end
        // without reading past it.
        size_t used = strnlen(out_buffer, static_cast<size_t>(out_size));
        // No terminator within out_size means there is no place to append, so nothing is written.
        if (used >= static_cast<size_t>(out_size)) return 0;
        // With out_size 8 and 5 characters present, 3 bytes remain: two more characters and the
        // NUL.
        return vsnprintf(out_buffer + used, static_cast<size_t>(out_size) - used, format, args);
    }
    return -1;
}

char* MIO_STREAM::read_line(char* buf, int size) {
    if (file) return fgets(buf, size, file);
    if (!in_cursor || size <= 0) return nullptr;
    const char* newline = strchr(in_cursor, '\n');
    if (!newline) return nullptr;
    size_t length = static_cast<size_t>(newline - in_cursor) + 1;
    // For size 4 and the line "abcdef\n", length is 7 and n is 3: buf gets "abc" and the cursor
    // still moves past the newline.
    size_t n = length < static_cast<size_t>(size) - 1 ? length : static_cast<size_t>(size) - 1;
    memcpy(buf, in_cursor, n);
    buf[n] = '\0';
    in_cursor = newline + 1;
    return buf;
}

int MIO_STREAM::next_char() {
    // The reader holds the FILE's lock for the whole parse (see XML_READER).
    if (file) return getc_unlocked(file);
    // The cursor stays on the NUL, so further calls keep returning -1.
    if (!in_cursor || *in_cursor == '\0') return -1;
    return static_cast<signed char>(*in_cursor++);
}

void MIO_STREAM::push_back(int c) {
    if (file) {
        ungetc(c, file);
    } else if (in_cursor) {
        // The value of c is not used here: stepping back exposes the byte that is already in the
        // text.
        in_cursor--;
    }
}
