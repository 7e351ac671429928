// Helpers for the records' tests: parse a text, write into a string.
#pragma once

#include <string>

#include "support/mio_stream.h"
#include "support/xml_reader.h"

// Runs parse(XML_READER&) over text and returns its status.
template <class PARSE>
int parse_text(const std::string& text, PARSE parse) {
    MIO_STREAM in;
    in.attach_text(text.c_str());
    XML_READER xp(in);
    return parse(xp);
}

// Runs write(MIO_STREAM&) and returns what it printed.
template <class WRITE>
std::string write_text(WRITE write) {
    std::string out;
    MIO_STREAM stream;
    stream.attach_string(out);
    write(stream);
    return out;
}
