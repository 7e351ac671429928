// Reading ints out of client-supplied texts (version strings, triples) the
// way sscanf's "%d" does, but refusing a number outside the int range instead
// of overflowing.
#pragma once

// Skips white space, reads an optional sign and at least one digit at `p`.
// When the number fits an int, sets `value`, moves `p` past it and returns
// true; otherwise (no digits, or out of range) leaves both and returns false.
bool read_int_text(const char*& p, int& value);

// Reads "<a><separator><b>..." for `count` numbers (count at most 3), each
// separated by the one character `separator` (' ' also accepts any white
// space before the next number). Returns how many were read before the first
// that is missing or out of range.
int read_int_list(const char* text, char separator, int* values, int count);

// a * scale + b (+ ...) computed without overflow; false when the sum does not
// fit an int.
bool combine_version(long long a, long long scale_a, long long b, long long scale_b, long long c,
                     int& result);
