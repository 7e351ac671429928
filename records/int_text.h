// Reading ints out of client-supplied texts (version strings, triples), each
// number as scan_int reads it (support/int_scan.h): one outside the int range
// is refused.
#pragma once

// Reads "<a><separator><b>..." for `count` numbers (count at most 3), each
// separated by the one character `separator` (' ' also accepts any white
// space before the next number). Returns how many were read before the first
// that is missing or out of range.
int read_int_list(const char* text, char separator, int* values, int count);

// a * scale + b (+ ...) computed without overflow; false when the sum does not
// fit an int.
bool combine_version(long long a, long long scale_a, long long b, long long scale_b, long long c,
                     int& result);
