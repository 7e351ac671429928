// Bounded copies into fixed character arrays and removal of surrounding white
// space. Records hold most texts in fixed arrays (256 or 4096 bytes); these
// helpers never write past `size` and always leave a terminated text.
#pragma once

#include <cstddef>
#include <string>

// Copies at most size - 1 characters of src and terminates dst; with size 0
// writes nothing. Returns strlen(src): a result >= size means src was cut.
size_t copy_bounded(char* dst, const char* src, size_t size);

// Appends as much of src as fits so that dst, terminator included, stays within
// size bytes. With size 0, or when dst already fills size (no terminator within
// it), appends nothing. Returns strlen(dst) (at most size) + strlen(src), so a
// result >= size means src was cut.
size_t append_bounded(char* dst, const char* src, size_t size);

// White space as the whole system means it: a character below 0x80 that
// isspace accepts. Bytes 0x80-0xFF (as unsigned or as negative signed chars)
// are never white space. EOF (-1) is not white space.
// Inline: the XML reader asks for every character it reads. Below 0x80 every
// locale's isspace accepts exactly blank, \t, \n, \v, \f and \r.
inline bool is_ascii_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes leading and trailing white space in place.
void trim_whitespace(char* text);
void trim_whitespace(std::string& text);

// Neither infinite nor NaN.
bool is_finite_number(double value);
