// Searches and edits of XML text already held in memory. No static state.
#pragma once

#include <string>

// Content of the first element that starts with start_tag (brackets included,
// e.g. "<soft_link>"): from after the next ">" to the next "<", cut to
// size - 1, trimmed and unescaped. False if start_tag, the ">" or the "<" is
// missing (out is then untouched).
bool find_element_text(const char* buf, const char* start_tag, char* out, int size);
// The same through a 1024-byte buffer.
bool find_element_text(const char* buf, const char* start_tag, std::string& out);

// A boolean element in a message: <name/> or <name /> gives true; <name>N
// gives N != 0 (strtol base 0; false when the conversion reports an error).
// Returns false when the element is not there (value untouched).
bool find_bool_element(const char* buf, const char* name, bool& value);

// The quoted value following attr_name in text: what lies between the next two
// double quotes after it, cut to size - 1 characters. out is empty when the
// name or the quotes are missing.
void find_attribute(const char* text, const char* attr_name, char* out, int size);

// Removes, in place, the text from start_marker through the first end_marker
// after it. False (text unchanged) if either is missing.
bool remove_element(char* text, const char* start_marker, const char* end_marker);

// Replaces the first occurrence of pattern in text (size bytes) by
// replacement, keeping up to 4095 characters of what followed; the result is
// cut to size - 1 characters. False (text unchanged) when pattern is missing.
bool replace_first(char* text, int size, const char* pattern, const char* replacement);

// Replaces what lies between start_marker and the next end_marker (markers
// kept) by replacement; the result is cut to size - 1 characters. False (text
// unchanged) when either marker is missing.
bool replace_element_contents(char* text, int size, const char* start_marker,
                              const char* end_marker, const char* replacement);

// From preferences text: when a section <venue name="venue_name"> exists, its
// content up to "</venue"; otherwise everything outside all
// <venue ...>...</venue> sections. out (size bytes) is always terminated.
void extract_venue(const char* prefs, const char* venue_name, char* out, int size);
