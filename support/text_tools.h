// Small in-place text tools of the library.
#pragma once

#include <string>
#include <vector>

// Splits `line` in place into words: white space separates words; a word that
// begins with ' or " runs to the matching quote (the quotes are not part of
// it). Each word's end is overwritten with NUL. `words` receives a pointer to
// each word followed by a null pointer; it has room for `max_words` entries
// including that null, and words beyond max_words - 1 are not split off.
// Returns the number of words (0 for an empty line).
int split_command_line(char* line, char** words, int max_words);

// Removes every "_(\"" and then every "\")" from the text, in place.
void strip_translation_markers(char* text);

// If the malloc'ed text does not end with a line feed, grows it by two bytes
// and appends "\n". Returns the (possibly moved) text; when it cannot grow, the
// text is returned unchanged. A null text gives null.
char* ensure_trailing_newline(char* text);

// Copies src to dst (size bytes), writing `replacement` in place of every
// occurrence of `old_text`. Returns 0, or -118 when the output would not stay
// within size - 1 characters (dst then holds the text up to that point). An
// empty old_text replaces nothing.
int substitute_all(const char* src, char* dst, int size, const char* old_text,
                   const char* replacement);

// Appends text to list unless an equal string is already in it.
void add_unique_string(const std::string& text, std::vector<std::string>& list);
