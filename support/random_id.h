// Random identifiers drawn from the system's entropy device.
#pragma once

// Reads 32 bytes from "/dev/random" and writes the hex MD5 digest of them
// (32 characters and a NUL) into `out`, which holds at least 33 bytes.
// 0; -1 when the device cannot be opened or gives fewer than 32 bytes
// (then `out` is left unchanged).
int random_hex_string(char* out);

// The same, reading from another device or file (for tests).
int random_hex_string_from(const char* device, char* out);
