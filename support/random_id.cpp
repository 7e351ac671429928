/*
 * Turns 32 bytes of a device into a hex digest; the file is closed before the length check, so a
 * short read leaks no handle.
 */
#include "support/random_id.h"

#include <cstdio>

#include "support/md5.h"

int random_hex_string_from(const char* device, char* out) {
    FILE* f = fopen(device, "re");
    if (!f) return -1;
    unsigned char bytes[32];
    size_t n = fread(bytes, 1, sizeof bytes, f);
    fclose(f);
    if (n < sizeof bytes) return -1;
    md5_hex_of_buffer(bytes, static_cast<int>(sizeof bytes), out);
    return 0;
}

int random_hex_string(char* out) { return random_hex_string_from("/dev/random", out); }
