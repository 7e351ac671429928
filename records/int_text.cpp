/*
 * Turns decimal text into range-checked ints: the list reader calls the single-number reader for
 * each entry, and combine_version folds several such ints into one number.
 */
#include "records/int_text.h"

#include <cctype>
#include <climits>

bool read_int_text(const char*& p, int& value) {
    const char* s = p;
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
    // The limit depends on the sign because a negative int reaches one further: -2147483648 is
    // accepted, +2147483648 is not. INT_MIN is widened before it is negated, since its negation
    // does not fit an int.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long magnitude = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); ++s) {
        magnitude = magnitude * 10 + (*s - '0');
        // Testing after every digit keeps magnitude within the limit before the next
        // multiplication, so the long long cannot overflow however many digits follow.
        if (magnitude > limit) return false;
    }
    value = static_cast<int>(negative ? -magnitude : magnitude);
    p = s;
    return true;
}

int read_int_list(const char* text, char separator, int* values, int count) {
    const char* p = text;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && separator != ' ') {
            if (*p != separator) return i;
            ++p;
        }
        if (!read_int_text(p, values[i])) return i;
    }
    return count;
}

bool combine_version(long long a, long long scale_a, long long b, long long scale_b, long long c,
                     int& result) {
    // Each part is an int and each scale at most 10^7, so no product leaves
    // the range of a long long.
    const long long sum = a * scale_a + b * scale_b + c;
    if (sum > INT_MAX || sum < INT_MIN) return false;
    result = static_cast<int>(sum);
    return true;
}
