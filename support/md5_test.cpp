/*
 * Checks the digests against known values, then uses the one-shot functions as the yardstick for
 * piecewise appends, files and the random hex strings. The file tests each hold a TEMP_SLOT and
 * write their inputs through it before use. Expected error codes are written as plain numbers,
 * which pins the values callers see and not just the constants' names.
 */
#include "support/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/random_id.h"
#include "support/testing/temp_slot.h"

// The inputs run from 0 to 80 bytes. The 62-byte one leaves no room for the length in its first
// block, and the 80-byte one fills a whole block before padding starts.
TEST(Md5, ReproducesTheReferenceSuite) {
    struct CASE { const char* input; const char* digest; };
    const CASE cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const CASE& c : cases) {
        char out[33];
        // Filled with a non-NUL byte so that a missing terminator would show up in the string
        // comparison.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(md5_hex_of_buffer(reinterpret_cast<const unsigned char*>(c.input),
                                    static_cast<int>(strlen(c.input)), out), 0);
        EXPECT_STREQ(out, c.digest) << "input \"" << c.input << "\"";
        EXPECT_EQ(md5_hex_string(c.input), c.digest) << c.input;
    }
}

// The expected value is the digest of empty input, although the pointer leads to real data.
TEST(Md5, NonPositiveLengthDigestsNothing) {
    const unsigned char data[] = "abc";
    EXPECT_EQ(md5_hex_string(data, 0), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex_string(data, -5), "d41d8cd98f00b204e9800998ecf8427e");
}

// However the input is cut, the digest must depend only on the bytes and their order.
TEST(Md5, PiecewiseAppendMatchesOneShotAcrossBlockEdges) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
    const std::string whole = md5_hex_string(text);
    // The cuts fall just before, on and after a block edge. A cut at 64 leaves nothing parked, so
    // the second append digests in place; a cut at 65 leaves one byte that needs 63 more first.
    for (size_t split : {1u, 55u, 56u, 63u, 64u, 65u, 128u, 999u}) {
        MD5_STATE state;
        md5_init(state);
        md5_append(state, reinterpret_cast<const unsigned char*>(text.data()), split);
        md5_append(state, reinterpret_cast<const unsigned char*>(text.data()) + split, text.size() - split);
        unsigned char digest[16];
        md5_finish(state, digest);
        char hex[33];
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_EQ(hex, whole) << "split at " << split;
    }
}

TEST(Md5File, DigestsContentsAndCountsBytes) {
    TEMP_SLOT slot;
    // 10000 bytes take reads of 4096, 4096 and 1808.
    std::string big(10000, 'q');  // several 4096-byte blocks
    TEMP_SLOT::write("big", big);
    TEMP_SLOT::write("empty", "");
    char out[33];
    double bytes = -1;
    ASSERT_EQ(md5_file("big", out, bytes), 0);
    EXPECT_EQ(out, md5_hex_string(big));
    EXPECT_EQ(bytes, 10000);
    ASSERT_EQ(md5_file("empty", out, bytes), 0);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(md5_file("missing", out, bytes), -108);
    // The count from an earlier call must not survive a failed open.
    EXPECT_EQ(bytes, 0);
}

// The digest must equal that of the body alone, while the count covers header and body.
TEST(Md5File, GzipHeaderIsCountedButNotDigested) {
    TEMP_SLOT slot;
    const std::string header("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    const std::string body = "compressed bytes stand-in";
    TEMP_SLOT::write("ok.gz", header + body);
    TEMP_SLOT::write("plain.gz", "not a gzip file at all");
    TEMP_SLOT::write("short.gz", std::string("\x1f\x8b\x08", 3));
    // Long enough and with the right first two bytes, so only the third byte, 07 in place of 08,
    // can cause the refusal.
    TEMP_SLOT::write("stored.gz", std::string("\x1f\x8b\x07\0\0\0\0\0\0\x03tail", 14));
    char out[33];
    double bytes = 0;
    ASSERT_EQ(md5_file("ok.gz", out, bytes, true), 0);
    EXPECT_EQ(out, md5_hex_string(body));
    EXPECT_EQ(bytes, header.size() + body.size());
    for (const char* bad : {"plain.gz", "short.gz", "stored.gz"})
        EXPECT_EQ(md5_file(bad, out, bytes, true), -126) << bad;
}

// Covers the support/random_id.h functions, whose hex text is compared with an MD5 digest here.
TEST(RandomHexString, DigestsThirtyTwoDeviceBytes) {
    TEMP_SLOT slot;
    const std::string bytes(32, '\x5a');
    // The extra text must not influence the result, whereas the 31-byte file is one byte short and
    // must fail.
    TEMP_SLOT::write("device", bytes + "ignored beyond 32");
    TEMP_SLOT::write("short", std::string(31, 'x'));
    char out[33] = "unchanged";
    ASSERT_EQ(random_hex_string_from("device", out), 0);
    EXPECT_EQ(out, md5_hex_string(bytes));
    // A failing call has to leave the caller's buffer as it was.
    char kept[33] = "unchanged";
    EXPECT_EQ(random_hex_string_from("short", kept), -1);
    EXPECT_EQ(random_hex_string_from("missing", kept), -1);
    EXPECT_STREQ(kept, "unchanged");

    // Two draws from the default source must differ; a repeat among 128-bit values is too unlikely
    // to matter.
    char a[33], b[33];
    ASSERT_EQ(random_hex_string(a), 0);
    ASSERT_EQ(random_hex_string(b), 0);
    EXPECT_EQ(strlen(a), 32u);
    EXPECT_STRNE(a, b);
}
