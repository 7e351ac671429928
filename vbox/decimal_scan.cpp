/*
 * Scans with a local pointer and writes p and value only after a digit was found, which is how a
 * failed call leaves both untouched.
 */
#include "vbox/decimal_scan.h"

#include <cctype>
#include <climits>

bool scan_decimal(const char*& p, int& value) {
    const char* s = p;
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
    long long magnitude = 0;
    while (isdigit(static_cast<unsigned char>(*s))) {
        // Digits stop counting once magnitude passes 2147483648, so it stays below 2.2e10 and
        // cannot overflow; the rest are still skipped, so p ends after the whole number.
        if (magnitude <= static_cast<long long>(INT_MAX) + 1) magnitude = magnitude * 10 + (*s - '0');
        ++s;
    }
    long long signed_value = negative ? -magnitude : magnitude;
    if (signed_value > INT_MAX) signed_value = INT_MAX;
    if (signed_value < INT_MIN) signed_value = INT_MIN;
    value = static_cast<int>(signed_value);
    p = s;
    return true;
}
