/*
 * Range-checks doubles before they become ints, and tests text for plain decimal digits.
 */
#include "support/numbers.h"

#include <climits>
#include <cmath>

int clamp_to_int(double value) {
    if (std::isnan(value)) return 0;
    // The limits are tested before the cast, which is undefined for values an int cannot hold.
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

bool has_only_digits(const std::string& text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}
