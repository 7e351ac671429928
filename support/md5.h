// MD5 digests (RFC 1321) of memory and files, as 32 lower-case hex digits.
//
// The machine name of a job is made from the digest of its result name, so
// the text form must stay stable: the 16 digest bytes in order, "%02x" each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Incremental digest: md5_init, any number of md5_append, then md5_finish.
struct MD5_STATE {
    uint32_t words[4];
    uint64_t byte_count;
    unsigned char block[64];
};

void md5_init(MD5_STATE& state);
void md5_append(MD5_STATE& state, const unsigned char* data, size_t length);
// Writes the 16-byte digest; the state must be initialised again before reuse.
void md5_finish(MD5_STATE& state, unsigned char digest[16]);

// Writes the hex digest of `length` bytes (none when length <= 0) and a NUL
// into `out`, which holds at least 33 bytes. Always 0.
int md5_hex_of_buffer(const unsigned char* data, int length, char* out);
std::string md5_hex_string(const unsigned char* data, int length);
std::string md5_hex_string(const std::string& text);

// Hex digest of a file's contents into `out` (33 bytes); `byte_count` gets the
// number of bytes read. With is_gzip the file must start with a 10-byte gzip
// header using deflate (1F 8B 08): the header is counted but not digested.
// 0; -108 when the file cannot be opened (logged); -126 for a bad gzip header.
int md5_file(const char* path, char* out, double& byte_count, bool is_gzip = false);
