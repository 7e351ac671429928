// Copying whole elements line by line (or character by character) out of a
// stream or FILE whose start tag has just been read. Status codes: 0, -112 for
// a missing end tag or an element that does not fit, -101 when memory cannot
// grow, -105 for a short write.
#pragma once

#include <cstdio>
#include <string>

#include "support/mio_stream.h"

// Lines of the element whose start tag was just read from f: the result starts
// with "<tag>\n"; lines (255 characters at most per read) are appended whole
// until one contains "</tag>", which is replaced by exactly "</tag>\n". On 0,
// *out is a malloc'ed text the caller frees; on failure *out is untouched.
int read_element_with_tags(FILE* f, const char* tag, char** out);

// The lines (255 characters at most per read) up to the first that contains
// end_tag, which is not included. -112 and a log line
// "copy_element_contents(): no end tag" when the input ends first.
int copy_element_contents(MIO_STREAM& in, const char* end_tag, std::string& out);
// Into a buffer of `size` bytes: -112 when a line does not fit (size - 1
// characters in all) or the input ends first.
int copy_element_contents(MIO_STREAM& in, const char* end_tag, char* buf, int size);
// From a FILE into a buffer: an overflow is remembered (the lines that fit are
// kept) and reported as -112 when the end tag arrives; -112 at end of input.
int copy_element_contents(FILE* f, const char* end_tag, char* buf, int size);
// From a FILE into a new malloc'ed text (starting at 4,000,000 bytes, doubled
// when full) that the caller frees; *out untouched on failure.
int copy_element_contents(FILE* f, const char* end_tag, char** out);

// Characters of f up to end_tag, which is removed from the result. -112 at end
// of input.
int copy_element_chars(FILE* f, const char* end_tag, std::string& out);

// Given the line that held a start tag (one "<", a ">", not an empty element),
// reads lines of f until one contains the matching end tag. -112 for a
// malformed line or end of input.
int skip_element_lines(FILE* f, const char* start_line);

// Copies in to out in 1024-byte blocks until a read returns less than a full
// block. -105 when a write is short.
int copy_stream_blocks(FILE* in, FILE* out);
