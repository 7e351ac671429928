#include "records/int_text.h"

#include <climits>

#include "support/int_scan.h"

int read_int_list(const char* text, char separator, int* values, int count) {
    const char* p = text;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && separator != ' ') {
            if (*p != separator) return i;
            ++p;
        }
        if (!scan_int(p, values[i])) return i;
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
