// Reading a record from a text and writing it back to a text, for the record
// targets' write-read-write checks.
#pragma once

#include <string>

#include "support/mio_stream.h"
#include "support/xml_reader.h"

// Runs parse(XML_READER&) over text and returns its status.
template <class PARSE>
int parse_from_text(const std::string& text, PARSE parse) {
    MIO_STREAM in;
    in.attach_text(text.c_str());
    XML_READER xp(in);
    return parse(xp);
}

// Runs write(MIO_STREAM&) and returns what it printed.
template <class WRITE>
std::string write_to_text(WRITE write) {
    std::string out;
    MIO_STREAM stream;
    stream.attach_string(out);
    write(stream);
    return out;
}

// The element's content after its start tag: what a record's parse expects.
inline std::string after_start_tag(const std::string& element) {
    size_t end = element.find('>');
    return end == std::string::npos ? element : element.substr(end + 1);
}

// True when a field holds "<", "&", a control byte or a non-ASCII byte: a
// field the writer prints unescaped then need not read back as it was (the
// reader trims white space, unescapes and stops at markup).
inline bool has_markup(const char* field) {
    for (const char* p = field; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '<' || c == '&' || c < 0x20 || c >= 0x7f) return true;
    }
    return false;
}

// True when some element's text (between a ">" and the next "<") is longer
// than `limit` characters. Such a text cannot be read back into a field of
// limit + 1 bytes: the reader refuses it and leaves whatever it had copied, so
// a record holding one is not expected to survive a round trip.
inline bool has_text_longer_than(const std::string& document, size_t limit) {
    size_t at = 0;
    while ((at = document.find('>', at)) != std::string::npos) {
        size_t end = document.find('<', at + 1);
        if (end == std::string::npos) end = document.size();
        if (end - at - 1 > limit) return true;
        at = end;
    }
    return false;
}

// True when a line of a written record holds more than one element's two
// tags: a text written unescaped carried markup into the document.
inline bool has_markup_line(const std::string& document) {
    int brackets = 0;
    for (char c : document) {
        if (c == '\n') {
            brackets = 0;
        } else if (c == '<' && ++brackets > 2) {
            return true;
        }
    }
    return false;
}
