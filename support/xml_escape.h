// Escaping of element content for XML output, and the reverse.
#pragma once

#include <string>

// Writes the escaped form of `in` into out (size bytes, always terminated):
// "<" as "&lt;", "&" as "&amp;", bytes 0x80-0xFF and tab, line feed, carriage
// return as "&#N;" with the byte's unsigned value; other control bytes are
// dropped; everything else (">" and quotes included) is copied. Escaping stops
// once fewer than 8 bytes of room are left.
void xml_escape_text(const char* in, char* out, int size);

// Like xml_escape_text but only bytes 0x80-0xFF become "&#N;".
void xml_escape_non_ascii(const char* in, char* out, int size);

// Replaces, in place, "&lt;" "&gt;" "&quot;" "&apos;" "&amp;" and "&#N;"
// (decimal, the low 8 bits of N; everything up to the next ";" after "&#" is
// consumed, or only the digits when no ";" follows). Any other "&" stays.
void xml_unescape_text(char* text);
void xml_unescape_text(std::string& text);
