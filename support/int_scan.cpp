/*
 * Parses on a private cursor and stores value and position together at the end, so a refusal
 * changes neither.
 */
#include "support/int_scan.h"

#include <cctype>
#include <climits>

bool scan_int(const char*& p, int& value) {
    const char* s = p;
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long magnitude = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); ++s) {
        magnitude = magnitude * 10 + (*s - '0');
        // Tested after each digit, so magnitude stays near 2^31 and the next multiplication cannot
        // overflow 64 bits.
        if (magnitude > limit) return false;
    }
    value = static_cast<int>(negative ? -magnitude : magnitude);
    p = s;
    return true;
}
