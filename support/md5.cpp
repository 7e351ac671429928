/*
 * Computes MD5 incrementally and renders the result as hex text for buffers, strings and files.
 * Input of any length goes through md5_append, which hands 64-byte blocks to transform and parks
 * an incomplete block in the state until later input fills it. The state's byte_count serves
 * twice: modulo 64 it tells how much of the parked block is filled, and in md5_finish it supplies
 * the message length that ends the padding. The one-shot helpers run init, append and finish in
 * that order on a local state and share write_hex for the text.
 */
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

// Indexed by step number, as SHIFTS is, and not by message word: step 16 reads word m[1] but takes
// SINES[16] and SHIFTS[16].
constexpr uint32_t SINES[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Needs n from 1 to 31, because with n = 0 the right shift by 32 would be undefined; the table
// holds 4 to 23. Bits pushed out at the top return at the bottom: 0x80000001 rotated by 4 is
// 0x00000018.
uint32_t rotate_left(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// The four auxiliary functions of RFC 1321 in forms with one operation less.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// (x & z) | (y & ~z): the halves share no bit, so their sum is the same value,
// and y & ~z need not wait for x (the step before's result).
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (y & ~z) + (x & z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Where a bit of z is set and the bit of x is clear, the bit of y passes through; in the other
// three cases it is inverted.
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One of the 64 steps. The steps are written out (not looped) so that the
// rotating roles of a, b, c, d and the message index are fixed at compile
// time: about 1.5 times the throughput of the loop.
// The word and the constant are added first: they do not wait for b, c, d.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    do {                                  \
        a += (x) + (t);                   \
        a += f(b, c, d);                  \
        a = rotate_left(a, s) + b;        \
    } while (0)

// Folds one 64-byte block into the four running words. The block is read byte by byte, so it needs
// no alignment and can point straight into a caller's buffer.
void transform(uint32_t words[4], const unsigned char block[64]) {
    uint32_t m[16];
    // The first byte lands in the lowest bits: a block starting 61 62 63 80, which is "abc" after
    // padding, gives m[0] = 0x80636261.
    for (int i = 0; i < 16; ++i) {
        // Little-endian words, whatever the host's byte order.
        m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 |
               uint32_t(block[i * 4 + 2]) << 16 | uint32_t(block[i * 4 + 3]) << 24;
    }
    // The steps work on copies, since the old words are still needed for the additions at the end.
    uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
    // Each step overwrites its first argument, and that result becomes the b operand of the next
    // step. The roles therefore shift by one per line and are back in place after four, so after
    // 64 steps a to d again line up with words[0] to words[3]. The first 16 steps take the message
    // words in order.
    MD5_STEP(F, a, b, c, d, m[0], SINES[0], SHIFTS[0]);
    MD5_STEP(F, d, a, b, c, m[1], SINES[1], SHIFTS[1]);
    MD5_STEP(F, c, d, a, b, m[2], SINES[2], SHIFTS[2]);
    MD5_STEP(F, b, c, d, a, m[3], SINES[3], SHIFTS[3]);
    MD5_STEP(F, a, b, c, d, m[4], SINES[4], SHIFTS[4]);
    MD5_STEP(F, d, a, b, c, m[5], SINES[5], SHIFTS[5]);
    MD5_STEP(F, c, d, a, b, m[6], SINES[6], SHIFTS[6]);
    MD5_STEP(F, b, c, d, a, m[7], SINES[7], SHIFTS[7]);
    MD5_STEP(F, a, b, c, d, m[8], SINES[8], SHIFTS[8]);
    MD5_STEP(F, d, a, b, c, m[9], SINES[9], SHIFTS[9]);
    MD5_STEP(F, c, d, a, b, m[10], SINES[10], SHIFTS[10]);
    MD5_STEP(F, b, c, d, a, m[11], SINES[11], SHIFTS[11]);
    MD5_STEP(F, a, b, c, d, m[12], SINES[12], SHIFTS[12]);
    MD5_STEP(F, d, a, b, c, m[13], SINES[13], SHIFTS[13]);
    MD5_STEP(F, c, d, a, b, m[14], SINES[14], SHIFTS[14]);
    MD5_STEP(F, b, c, d, a, m[15], SINES[15], SHIFTS[15]);
    // For step i in this group the word index is (5i + 1) mod 16: step 16 takes 81 mod 16 = 1 and
    // step 17 takes 86 mod 16 = 6.
    MD5_STEP(G, a, b, c, d, m[1], SINES[16], SHIFTS[16]);
    MD5_STEP(G, d, a, b, c, m[6], SINES[17], SHIFTS[17]);
    MD5_STEP(G, c, d, a, b, m[11], SINES[18], SHIFTS[18]);
    MD5_STEP(G, b, c, d, a, m[0], SINES[19], SHIFTS[19]);
    MD5_STEP(G, a, b, c, d, m[5], SINES[20], SHIFTS[20]);
    MD5_STEP(G, d, a, b, c, m[10], SINES[21], SHIFTS[21]);
    MD5_STEP(G, c, d, a, b, m[15], SINES[22], SHIFTS[22]);
    MD5_STEP(G, b, c, d, a, m[4], SINES[23], SHIFTS[23]);
    MD5_STEP(G, a, b, c, d, m[9], SINES[24], SHIFTS[24]);
    MD5_STEP(G, d, a, b, c, m[14], SINES[25], SHIFTS[25]);
    MD5_STEP(G, c, d, a, b, m[3], SINES[26], SHIFTS[26]);
    MD5_STEP(G, b, c, d, a, m[8], SINES[27], SHIFTS[27]);
    MD5_STEP(G, a, b, c, d, m[13], SINES[28], SHIFTS[28]);
    MD5_STEP(G, d, a, b, c, m[2], SINES[29], SHIFTS[29]);
    MD5_STEP(G, c, d, a, b, m[7], SINES[30], SHIFTS[30]);
    MD5_STEP(G, b, c, d, a, m[12], SINES[31], SHIFTS[31]);
    // Here the word index is (3i + 5) mod 16: step 32 takes 101 mod 16 = 5.
    MD5_STEP(H, a, b, c, d, m[5], SINES[32], SHIFTS[32]);
    MD5_STEP(H, d, a, b, c, m[8], SINES[33], SHIFTS[33]);
    MD5_STEP(H, c, d, a, b, m[11], SINES[34], SHIFTS[34]);
    MD5_STEP(H, b, c, d, a, m[14], SINES[35], SHIFTS[35]);
    MD5_STEP(H, a, b, c, d, m[1], SINES[36], SHIFTS[36]);
    MD5_STEP(H, d, a, b, c, m[4], SINES[37], SHIFTS[37]);
    MD5_STEP(H, c, d, a, b, m[7], SINES[38], SHIFTS[38]);
    MD5_STEP(H, b, c, d, a, m[10], SINES[39], SHIFTS[39]);
    MD5_STEP(H, a, b, c, d, m[13], SINES[40], SHIFTS[40]);
    MD5_STEP(H, d, a, b, c, m[0], SINES[41], SHIFTS[41]);
    MD5_STEP(H, c, d, a, b, m[3], SINES[42], SHIFTS[42]);
    MD5_STEP(H, b, c, d, a, m[6], SINES[43], SHIFTS[43]);
    MD5_STEP(H, a, b, c, d, m[9], SINES[44], SHIFTS[44]);
    MD5_STEP(H, d, a, b, c, m[12], SINES[45], SHIFTS[45]);
    MD5_STEP(H, c, d, a, b, m[15], SINES[46], SHIFTS[46]);
    MD5_STEP(H, b, c, d, a, m[2], SINES[47], SHIFTS[47]);
    // Here the word index is 7i mod 16: step 49 takes 343 mod 16 = 7.
    MD5_STEP(I, a, b, c, d, m[0], SINES[48], SHIFTS[48]);
    MD5_STEP(I, d, a, b, c, m[7], SINES[49], SHIFTS[49]);
    MD5_STEP(I, c, d, a, b, m[14], SINES[50], SHIFTS[50]);
    MD5_STEP(I, b, c, d, a, m[5], SINES[51], SHIFTS[51]);
    MD5_STEP(I, a, b, c, d, m[12], SINES[52], SHIFTS[52]);
    MD5_STEP(I, d, a, b, c, m[3], SINES[53], SHIFTS[53]);
    MD5_STEP(I, c, d, a, b, m[10], SINES[54], SHIFTS[54]);
    MD5_STEP(I, b, c, d, a, m[1], SINES[55], SHIFTS[55]);
    MD5_STEP(I, a, b, c, d, m[8], SINES[56], SHIFTS[56]);
    MD5_STEP(I, d, a, b, c, m[15], SINES[57], SHIFTS[57]);
    MD5_STEP(I, c, d, a, b, m[6], SINES[58], SHIFTS[58]);
    MD5_STEP(I, b, c, d, a, m[13], SINES[59], SHIFTS[59]);
    MD5_STEP(I, a, b, c, d, m[4], SINES[60], SHIFTS[60]);
    MD5_STEP(I, d, a, b, c, m[11], SINES[61], SHIFTS[61]);
    MD5_STEP(I, c, d, a, b, m[2], SINES[62], SHIFTS[62]);
    MD5_STEP(I, b, c, d, a, m[9], SINES[63], SHIFTS[63]);
    // Adding the incoming words, modulo 2^32, chains this block to those before it; without it the
    // steps could simply be run backwards.
    words[0] += a;
    words[1] += b;
    words[2] += c;
    words[3] += d;
}

#undef MD5_STEP

// The high half of each byte comes first, so 0xd4 becomes "d4". The caller provides 33 bytes: 32
// digits and the NUL.
void write_hex(const unsigned char digest[16], char* out) {
    static const char HEX[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[i * 2] = HEX[digest[i] >> 4];
        out[i * 2 + 1] = HEX[digest[i] & 0xf];
    }
    out[32] = '\0';
}

}  // namespace

// The block is left unset on purpose: a byte_count of 0 means that none of its bytes are in use
// yet.
void md5_init(MD5_STATE& state) {
    state.words[0] = 0x67452301;
    state.words[1] = 0xefcdab89;
    state.words[2] = 0x98badcfe;
    state.words[3] = 0x10325476;
    state.byte_count = 0;
}

void md5_append(MD5_STATE& state, const unsigned char* data, size_t length) {
    // Must be taken before byte_count grows, as it describes the block parked by earlier calls:
    // after 70 bytes, 6 are waiting.
    size_t used = state.byte_count % 64;
    state.byte_count += length;
    while (length > 0) {
        // The direct path is open only while nothing is parked; otherwise these bytes would be
        // digested ahead of older ones.
        if (used == 0 && length >= 64) {
            // Whole blocks are digested in place, without a copy.
            transform(state.words, data);
            data += 64;
            length -= 64;
            continue;
        }
        // Takes what fits or what is left, whichever is less. With 60 bytes parked and 10
        // arriving, 4 complete the block and the next pass parks the other 6.
        size_t take = 64 - used < length ? 64 - used : length;
        memcpy(state.block + used, data, take);
        used += take;
        data += take;
        length -= take;
        // A full block is digested at once, so between calls the parked part is at most 63 bytes
        // and byte_count % 64 describes it exactly.
        if (used == 64) {
            transform(state.words, state.block);
            used = 0;
        }
    }
}

void md5_finish(MD5_STATE& state, unsigned char digest[16]) {
    // Saved before padding, because the md5_append calls below advance byte_count too.
    uint64_t bits = state.byte_count * 8;
    // One 0x80 byte and then zeros. The longest padding is 64 bytes, when used is 56, so the array
    // always suffices.
    static const unsigned char PADDING[64] = {0x80};
    size_t used = state.byte_count % 64;
    // Pads to 56 modulo 64, leaving 8 bytes for the length. With 3 bytes used the pad is 53 and
    // one block is enough; with 60 used it is also 60, which runs into a second block.
    size_t pad = used < 56 ? 56 - used : 120 - used;
    md5_append(state, PADDING, pad);
    unsigned char length_bytes[8];
    for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
    // These 8 bytes, lowest first, complete the last block, so md5_append runs transform and the
    // words are final when the digest is read below.
    md5_append(state, length_bytes, 8);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<unsigned char>(state.words[i] >> (8 * j));
    }
}

// A null pointer is treated like an empty input, and the result is then the digest of zero bytes.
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

// Goes by size() rather than a terminator, so NUL bytes inside the text are digested as well.
std::string md5_hex_string(const std::string& text) {
    return md5_hex_string(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

// Reads the file in pieces of 4096 bytes, so memory use does not depend on its size. On an error
// return `out` is left untouched and byte_count is 0.
int md5_file(const char* path, char* out, double& byte_count, bool is_gzip) {
    byte_count = 0;
    FILE* f = fopen(path, "rbe");
    if (!f) {
        // The fprintf may change errno, which perror needs in order to report why the open failed.
        int saved = errno;
        fprintf(stderr, "md5_file: can't open %s\n", path);
        errno = saved;
        perror("md5_file");
        return ERR_FOPEN;
    }
    unsigned char block[4096];
    if (is_gzip) {
        // This read also moves the file past the header, so the loop below starts at the first
        // byte to digest. A file under 10 bytes is refused by the count test before the block is
        // looked at.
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
