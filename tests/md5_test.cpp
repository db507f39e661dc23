/*
 * Checks the MD5 routines against known digests: one table of short texts, one of lengths close to
 * the 64-byte block, and one 1000-byte buffer. The first two compare one-shot calls with fixed hex
 * strings. The last takes its reference from md5_string and then repeats the sum through md5_init,
 * a run of md5_append calls and md5_finish on one md5_state_t, which must be called in that order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "md5.h"
#include "md5_file.h"

namespace {

struct Md5Case {
    const char* input;
    const char* digest;
};

// The test suite of RFC 1321.
const Md5Case kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890"
     "1234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321SuiteInEveryTextForm) {
    for (const Md5Case& c : kRfc1321Suite) {
        SCOPED_TRACE(c.input);
        int len = (int)strlen(c.input);
        EXPECT_EQ(md5_string(c.input, len), c.digest);
        EXPECT_EQ(md5_string(std::string(c.input)), c.digest);
        char out[40];
        // The fill makes a stray write visible: 32 hex digits and the terminator take indexes 0 to
        // 32, so index 33 must still hold the fill.
        memset(out, 'Z', sizeof(out));
        EXPECT_EQ(md5_block(c.input, len, out), 0);
        EXPECT_STREQ(out, c.digest);
        EXPECT_EQ(out[33], 'Z');  // nothing written past the 33 characters
    }
}

// Padding lengths around the block boundaries (55, 56, 63, 64 and 65 bytes
// of input put the length word in the same or the next block).
TEST(Md5, LengthsAroundBlockBoundaries) {
    const struct {
        int len;
        const char* digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(md5_string(std::string(c.len, 'a')), c.digest);
    }
}

TEST(Md5, InputFedInPiecesOfOddLengthsGivesTheSameDigest) {
    std::string data;
    // As 7 is odd, the low byte runs through all 256 values, zero included, so the data has to be
    // passed with its length.
    for (int i = 0; i < 1000; i++) data += (char)(i * 7 + 3);
    const std::string whole = md5_string(data);
    ASSERT_EQ(whole, "10046f077f2082ac19676b8079f1cb1a");

    for (int step : {1, 3, 7, 13, 63, 65, 127, 333}) {
        SCOPED_TRACE(step);
        md5_state_t st;
        md5_init(&st);
        size_t pos = 0;
        int k = 0;
        while (pos < data.size()) {
            // Vary the lengths: step, step + 2, step + 4, ... cycling.
            size_t n = (size_t)(step + 2 * (k++ % 5));
            // The last piece is cut to what is left: with step 333 the pieces are 333, 335 and 332
            // bytes.
            if (n > data.size() - pos) n = data.size() - pos;
            md5_append(&st, data.data() + pos, (int)n);
            md5_append(&st, data.data(), 0);  // empty pieces add nothing
            pos += n;
        }
        unsigned char digest[16];
        md5_finish(&st, digest);
        char hex[33];
        for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_EQ(whole, hex);
    }
}

}  // namespace
