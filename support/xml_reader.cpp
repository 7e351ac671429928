#include "support/xml_reader.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/bounded_string.h"
#include "support/error_codes.h"
#include "support/xml_escape.h"

namespace {

// A character value of 0 or -1 ends the input: a NUL byte, EOF, and in
// memory input the byte 0xFF (which reads as -1).
bool is_end(int c) { return c == 0 || c == -1; }

// One character of the stream, as MIO_STREAM::next_char gives it, with the
// FILE case inline: it is asked for every character of every document. The
// reader holds the FILE's lock (see the constructor).
// `file` is stream->file, read once per token by the caller.
inline int read_char(MIO_STREAM* stream, FILE* file) {
    if (file) return getc_unlocked(file);
    return stream->next_char();
}

bool ends_with(const char* text, size_t length, const char* tail, size_t tail_length) {
    return length >= tail_length && memcmp(text + length - tail_length, tail, tail_length) == 0;
}

std::string end_tag_of(const char* name) { return std::string("/") + name; }

bool convert_int(const char* text, int& value) {
    char* end;
    errno = 0;
    long n = strtol(text, &end, 0);
    // int is 32 bits; so is long on the 32-bit build, where strtol itself
    // reports a range error for what this test catches on 64-bit hosts.
    if (*end || errno || n < INT_MIN || n > INT_MAX) return false;
    value = static_cast<int>(n);
    return true;
}

// strtoul semantics of a 32-bit unsigned long: "-N" wraps around 2^32, and a
// magnitude beyond 32 bits is a range error.
bool convert_uint32(const char* text, unsigned long& value) {
    char* end;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 0);
    if (*end || errno) return false;
    const char* p = text;
    while (is_ascii_space(static_cast<unsigned char>(*p))) p++;
    unsigned long long magnitude = *p == '-' ? 0 - n : n;
    if (magnitude > 0xFFFFFFFFull) return false;
    value = static_cast<unsigned long>(static_cast<uint32_t>(n));
    return true;
}

bool convert_uint(const char* text, unsigned int& value) {
    unsigned long n;
    if (!convert_uint32(text, n)) return false;
    value = static_cast<unsigned int>(n);
    return true;
}

bool convert_ulonglong(const char* text, unsigned long long& value) {
    char* end;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 0);
    if (*end || errno) return false;
    value = n;
    return true;
}

bool convert_double(const char* text, double& value) {
    char* end;
    errno = 0;
    double d = strtod(text, &end);
    if (*end || errno) return false;
    value = d;
    return true;
}

}  // namespace

XML_READER::XML_READER(MIO_STREAM& in) : token_is_tag(false), stream(&in), locked_file_(in.file) {
    current_tag[0] = '\0';
    // One lock for the whole parse instead of one per character.
    if (locked_file_) flockfile(locked_file_);
}

XML_READER::~XML_READER() {
    if (locked_file_) funlockfile(locked_file_);
}

XML_TOKEN XML_READER::next_token(char* buf, int size, char* attr, int attr_size) {
    FILE* const file = stream->file;
    if (size < 1) return XML_TOKEN::TOKEN_OVERFLOW;
    for (;;) {
        int c;
        do {
            c = read_char(stream, file);
        } while (is_ascii_space(c));
        if (is_end(c)) {
            buf[0] = '\0';
            return XML_TOKEN::TOKEN_END_OF_INPUT;
        }
        if (c != '<') {
            int n = 0;
            for (;;) {
                if (n >= size - 1) {
                    buf[n] = '\0';
                    return XML_TOKEN::TOKEN_OVERFLOW;
                }
                buf[n++] = static_cast<char>(c);
                c = read_char(stream, file);
                if (is_end(c)) {
                    buf[0] = '\0';  // a text cut off by the end is dropped
                    return XML_TOKEN::TOKEN_END_OF_INPUT;
                }
                if (c == '<') {
                    stream->push_back(c);
                    break;
                }
            }
            buf[n] = '\0';
            trim_whitespace(buf);
            return XML_TOKEN::TOKEN_TEXT;
        }
        bool was_comment = false;
        XML_TOKEN kind = read_tag(buf, size, attr, attr_size, was_comment);
        if (!was_comment || kind == XML_TOKEN::TOKEN_END_OF_INPUT) return kind;
        // A comment was skipped: read on.
    }
}

XML_TOKEN XML_READER::read_tag(char* buf, int size, char* attr, int attr_size, bool& was_comment) {
    FILE* const file = stream->file;
    was_comment = false;
    int n = 0;
    int attr_length = 0;
    bool has_attr = attr && attr_size > 0;
    if (has_attr) attr[0] = '\0';
    bool seen_space = false;
    auto add_attr = [&](int c) {
        if (attr_length < attr_size - 1) {
            attr[attr_length++] = static_cast<char>(c);
            attr[attr_length] = '\0';
        }
    };
    for (int count = 1;; count++) {
        int c = read_char(stream, file);
        if (is_end(c)) {
            buf[n] = '\0';
            return XML_TOKEN::TOKEN_END_OF_INPUT;
        }
        if (c == '>') {
            // No white space is ever stored in a tag name, so there is
            // nothing to trim.
            buf[n] = '\0';
            return XML_TOKEN::TOKEN_TAG;
        }
        if (is_ascii_space(c)) {
            // The first separating space is dropped; later ones are attribute text.
            if (has_attr && seen_space) add_attr(c);
            seen_space = true;
        } else if (c == '/' || !seen_space) {
            if (n >= size - 1) {
                buf[n] = '\0';
                return XML_TOKEN::TOKEN_OVERFLOW;
            }
            buf[n++] = static_cast<char>(c);
        } else if (has_attr) {
            add_attr(c);
        }
        if (count > 8) continue;  // past where a comment or CDATA would show
        if (count == 3 && n == 3 && memcmp(buf, "!--", 3) == 0) {
            was_comment = true;
            buf[0] = '\0';
            return skip_comment() ? XML_TOKEN::TOKEN_TEXT : XML_TOKEN::TOKEN_END_OF_INPUT;
        }
        if (count == 8 && n == 8 && memcmp(buf, "![CDATA[", 8) == 0) return read_cdata(buf, size);
    }
}

bool XML_READER::skip_comment() {
    FILE* const file = stream->file;
    // Only the last characters matter for finding "-->"; the ones after the
    // opening "!--" count, so "<!-->" does not close the comment.
    char last[3] = {0, 0, 0};
    for (;;) {
        int c = read_char(stream, file);
        if (is_end(c)) return false;
        last[0] = last[1];
        last[1] = last[2];
        last[2] = static_cast<char>(c);
        if (last[0] == '-' && last[1] == '-' && last[2] == '>') return true;
    }
}

XML_TOKEN XML_READER::read_cdata(char* buf, int size) {
    FILE* const file = stream->file;
    // The content is stored over the "![CDATA[" in the room the tag left.
    int room = size - 9 > 0 ? size - 9 : 0;
    int n = 0;
    // Content longer than the room is cut: the rest is read past, watching the
    // last three characters for the closing, so the element still ends there.
    long long total = 0;
    char last[3] = {0, 0, 0};
    for (;;) {
        int c = read_char(stream, file);
        if (is_end(c)) {
            buf[n] = '\0';
            return XML_TOKEN::TOKEN_END_OF_INPUT;
        }
        ++total;
        last[0] = last[1];
        last[1] = last[2];
        last[2] = static_cast<char>(c);
        if (n < room) buf[n++] = static_cast<char>(c);
        if (last[0] == ']' && last[1] == ']' && last[2] == '>') {
            const long long content = total - 3;
            buf[content < n ? content : n] = '\0';
            trim_whitespace(buf);
            return XML_TOKEN::TOKEN_CDATA;
        }
    }
}

bool XML_READER::next_tag(char* attr, int attr_size) {
    XML_TOKEN kind = next_token(current_tag, TAG_BUFFER_SIZE, attr, attr_size);
    if (kind == XML_TOKEN::TOKEN_END_OF_INPUT || kind == XML_TOKEN::TOKEN_OVERFLOW) return true;
    token_is_tag = kind == XML_TOKEN::TOKEN_TAG;
    if (strlen(current_tag) > static_cast<size_t>(TAG_KEEP_LENGTH)) current_tag[TAG_KEEP_LENGTH] = '\0';
    return false;
}

bool XML_READER::tag_is(const char* name) const { return strcmp(current_tag, name) == 0; }

bool XML_READER::expect_root(const char* name) {
    char tag[VALUE_BUFFER_SIZE];
    token_is_tag = next_token(tag, sizeof tag) == XML_TOKEN::TOKEN_TAG;
    if (!token_is_tag) return false;
    if (strstr(tag, "?xml")) {
        token_is_tag = next_token(tag, sizeof tag) == XML_TOKEN::TOKEN_TAG;
        if (!token_is_tag) return false;
    }
    return strcmp(tag, name) == 0;
}

bool XML_READER::read_end_tag(const char* end_tag) {
    char tag[VALUE_BUFFER_SIZE];
    return next_token(tag, sizeof tag) == XML_TOKEN::TOKEN_TAG && strcmp(tag, end_tag) == 0;
}

template <class T>
bool XML_READER::read_number(const char* name, T& value, bool (*convert)(const char*, T&)) {
    if (!tag_is(name)) return false;
    std::string end_tag = end_tag_of(name);
    char text[VALUE_BUFFER_SIZE];
    XML_TOKEN kind = next_token(text, sizeof text);
    if (kind == XML_TOKEN::TOKEN_END_OF_INPUT || kind == XML_TOKEN::TOKEN_OVERFLOW) return false;
    if (kind == XML_TOKEN::TOKEN_TAG) {
        if (end_tag != text) return false;
        value = T();
        return true;
    }
    T converted;
    if (!convert(text, converted)) return false;
    if (!read_end_tag(end_tag.c_str())) return false;
    value = converted;
    return true;
}

bool XML_READER::read_int(const char* name, int& value) { return read_number(name, value, convert_int); }

bool XML_READER::read_uint(const char* name, unsigned int& value) {
    return read_number(name, value, convert_uint);
}

bool XML_READER::read_uint(const char* name, unsigned long& value) {
    return read_number(name, value, convert_uint32);
}

bool XML_READER::read_ulonglong(const char* name, unsigned long long& value) {
    return read_number(name, value, convert_ulonglong);
}

bool XML_READER::read_double(const char* name, double& value) {
    return read_number(name, value, convert_double);
}

// Is current_tag the empty-element form "name/"?
static bool is_empty_form(const char* tag, const char* name) {
    size_t n = strlen(name);
    return strncmp(tag, name, n) == 0 && tag[n] == '/' && tag[n + 1] == '\0';
}

bool XML_READER::read_bool(const char* name, bool& value) {
    if (is_empty_form(current_tag, name)) {
        value = true;
        return true;
    }
    if (!tag_is(name)) return false;
    std::string end_tag = end_tag_of(name);
    char text[VALUE_BUFFER_SIZE];
    XML_TOKEN kind = next_token(text, sizeof text);
    // <name></name> has no text: it reads as false (its end tag is taken).
    if (kind == XML_TOKEN::TOKEN_TAG && end_tag == text) {
        value = false;
        return true;
    }
    if (kind != XML_TOKEN::TOKEN_TEXT && kind != XML_TOKEN::TOKEN_CDATA) return false;
    char* end;
    long n = strtol(text, &end, 0);
    if (*end) return false;
    if (!read_end_tag(end_tag.c_str())) return false;
    value = n != 0;
    return true;
}

bool XML_READER::read_text(const char* name, char* buf, int size) {
    if (is_empty_form(current_tag, name)) {
        if (size > 0) buf[0] = '\0';
        return true;
    }
    if (!tag_is(name)) return false;
    std::string end_tag = end_tag_of(name);
    XML_TOKEN kind = next_token(buf, size);
    if (kind == XML_TOKEN::TOKEN_END_OF_INPUT || kind == XML_TOKEN::TOKEN_OVERFLOW) return false;
    if (kind == XML_TOKEN::TOKEN_TAG) {
        if (end_tag != buf) return false;
        buf[0] = '\0';
        return true;
    }
    if (!read_end_tag(end_tag.c_str())) return false;
    if (kind == XML_TOKEN::TOKEN_TEXT) xml_unescape_text(buf);
    return true;
}

bool XML_READER::read_string(const char* name, std::string& value) {
    if (is_empty_form(current_tag, name)) {
        value.clear();
        return true;
    }
    if (!tag_is(name)) return false;
    std::string end_tag = end_tag_of(name);
    // On the heap: the timer thread that parses messages has a small stack.
    std::unique_ptr<char[]> text(new char[STRING_BUFFER_SIZE]);
    XML_TOKEN kind = next_token(text.get(), STRING_BUFFER_SIZE);
    if (kind == XML_TOKEN::TOKEN_END_OF_INPUT || kind == XML_TOKEN::TOKEN_OVERFLOW) return false;
    if (kind == XML_TOKEN::TOKEN_TAG) {
        if (end_tag != text.get()) return false;
        value.clear();
        return true;
    }
    if (!read_end_tag(end_tag.c_str())) return false;
    if (kind == XML_TOKEN::TOKEN_TEXT) xml_unescape_text(text.get());
    value = text.get();
    return true;
}

void XML_READER::skip_element(const char* tag, bool verbose, const char* where) {
    if (verbose) fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag, where);
    if (strchr(tag, '/')) return;
    // The end tags still awaited, innermost last: nested elements are skipped
    // with a list instead of recursion, so deep nesting cannot exhaust the stack.
    std::vector<std::string> awaited{end_tag_of(tag)};
    char buf[VALUE_BUFFER_SIZE];
    FILE* const file = stream->file;
    for (;;) {
        int c = read_char(stream, file);
        if (is_end(c)) return;
        if (c != '<') continue;
        bool was_comment = false;
        XML_TOKEN kind = read_tag(buf, sizeof buf, nullptr, 0, was_comment);
        if (kind == XML_TOKEN::TOKEN_END_OF_INPUT) return;
        // Comments, CDATA and over-long tags (whose rest passes as text) hold
        // nothing to match.
        if (was_comment || kind != XML_TOKEN::TOKEN_TAG) continue;
        if (awaited.back() == buf) {
            awaited.pop_back();
            if (awaited.empty()) return;
        } else if (!strchr(buf, '/')) {
            awaited.push_back(end_tag_of(buf));
        }
    }
}

int XML_READER::element_as_text(std::string& out) {
    size_t tag_length = strlen(current_tag);
    std::string start = std::string("<") + current_tag + ">";
    if (tag_length && current_tag[tag_length - 1] == '/') {
        out = start;
        return 0;
    }
    if (strchr(current_tag, '/')) return ERR_XML_PARSE;
    std::string end_tag = std::string("</") + current_tag + ">";
    char window[1024];
    size_t n = 0;
    FILE* const file = stream->file;
    for (;;) {
        if (n >= sizeof window - 1) return ERR_XML_PARSE;
        int c = read_char(stream, file);
        if (is_end(c)) return ERR_XML_PARSE;
        window[n++] = static_cast<char>(c);
        if (ends_with(window, n, end_tag.c_str(), end_tag.size())) break;
    }
    std::string content(window, n - end_tag.size());
    trim_whitespace(content);
    out = start + content + end_tag;
    return 0;
}
