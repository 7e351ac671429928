#include "support/md5.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/error_codes.h"

namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr unsigned SHIFTS[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t SINES[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

uint32_t rotate_left(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t words[4], const unsigned char block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // Little-endian words, whatever the host's byte order.
        m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 |
               uint32_t(block[i * 4 + 2]) << 16 | uint32_t(block[i * 4 + 3]) << 24;
    }
    uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotate_left(a + f + SINES[i] + m[g], SHIFTS[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    words[0] += a;
    words[1] += b;
    words[2] += c;
    words[3] += d;
}

void write_hex(const unsigned char digest[16], char* out) {
    static const char HEX[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[i * 2] = HEX[digest[i] >> 4];
        out[i * 2 + 1] = HEX[digest[i] & 0xf];
    }
    out[32] = '\0';
}

}  // namespace

void md5_init(MD5_STATE& state) {
    state.words[0] = 0x67452301;
    state.words[1] = 0xefcdab89;
    state.words[2] = 0x98badcfe;
    state.words[3] = 0x10325476;
    state.byte_count = 0;
}

void md5_append(MD5_STATE& state, const unsigned char* data, size_t length) {
    size_t used = state.byte_count % 64;
    state.byte_count += length;
    while (length > 0) {
        size_t take = 64 - used < length ? 64 - used : length;
        memcpy(state.block + used, data, take);
        used += take;
        data += take;
        length -= take;
        if (used == 64) {
            transform(state.words, state.block);
            used = 0;
        }
    }
}

void md5_finish(MD5_STATE& state, unsigned char digest[16]) {
    uint64_t bits = state.byte_count * 8;
    static const unsigned char PADDING[64] = {0x80};
    size_t used = state.byte_count % 64;
    size_t pad = used < 56 ? 56 - used : 120 - used;
    md5_append(state, PADDING, pad);
    unsigned char length_bytes[8];
    for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    md5_append(state, length_bytes, 8);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<unsigned char>(state.words[i] >> (8 * j));
    }
}

int md5_hex_of_buffer(const unsigned char* data, int length, char* out) {
    MD5_STATE state;
    md5_init(state);
    if (data && length > 0) md5_append(state, data, static_cast<size_t>(length));
    unsigned char digest[16];
    md5_finish(state, digest);
    write_hex(digest, out);
    return 0;
}

std::string md5_hex_string(const unsigned char* data, int length) {
    char out[33];
    md5_hex_of_buffer(data, length, out);
    return out;
}

std::string md5_hex_string(const std::string& text) {
    return md5_hex_string(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

int md5_file(const char* path, char* out, double& byte_count, bool is_gzip) {
    byte_count = 0;
    FILE* f = fopen(path, "rb");
    if (!f) {
        int saved = errno;
        fprintf(stderr, "md5_file: can't open %s\n", path);
        errno = saved;
        perror("md5_file");
        return ERR_FOPEN;
    }
    unsigned char block[4096];
    if (is_gzip) {
        size_t n = fread(block, 1, 10, f);
        if (n != 10 || block[0] != 0x1f || block[1] != 0x8b || block[2] != 0x08) {
            fclose(f);
            return ERR_BAD_FILE_FORMAT;
        }
        byte_count = 10;
    }
    MD5_STATE state;
    md5_init(state);
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) {
        byte_count += static_cast<double>(n);
        md5_append(state, block, n);
    }
    unsigned char digest[16];
    md5_finish(state, digest);
    write_hex(digest, out);
    fclose(f);
    return 0;
}
