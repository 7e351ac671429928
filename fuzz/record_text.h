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
