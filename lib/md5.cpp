/*
 * Computes MD5 digests over data that arrives in pieces. md5_append() gathers bytes into 64-byte
 * blocks and hands each full one to md5_process(), which folds it into the four chaining words.
 * The bit count in the state also tells how full the pending block is, so there is no separate
 * fill counter to keep in step. md5_finish() sends padding and length through the same append path
 * and then reads the digest from the chaining words.
 */
#include "md5.h"

#include <cstring>

// floor(abs(sin(i + 1)) * 2^32), the additive constants of the 64 steps.
static const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotations, four per round.
static const int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1 to 31, since a shift by 32 is undefined; the table S holds 4 to 23.
static uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

static void md5_process(md5_state_t* st, const unsigned char* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        // Little-endian words whatever the host's byte order.
        x[i] = (uint32_t)block[4 * i] | ((uint32_t)block[4 * i + 1] << 8) |
               ((uint32_t)block[4 * i + 2] << 16) | ((uint32_t)block[4 * i + 3] << 24);
    }
    uint32_t a = st->abcd[0], b = st->abcd[1], c = st->abcd[2], d = st->abcd[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int k;
        // Each round of 16 steps has its own mixing function and visits all 16 words once in its
        // own order: step 17 uses word (5 * 17 + 1) % 16 = 6.
        switch (i / 16) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + K[i] + x[k], S[i / 16][i % 4]);
        a = t;
    }
    st->abcd[0] += a;
    st->abcd[1] += b;
    st->abcd[2] += c;
    st->abcd[3] += d;
}

void md5_init(md5_state_t* st) {
    st->nbits = 0;
    st->abcd[0] = 0x67452301;
    st->abcd[1] = 0xefcdab89;
    st->abcd[2] = 0x98badcfe;
    st->abcd[3] = 0x10325476;
    memset(st->buf, 0, sizeof(st->buf));
}

void md5_append(md5_state_t* st, const void* data, int nbytes) {
    if (nbytes <= 0) return;
    const unsigned char* p = (const unsigned char*)data;
    size_t left = (size_t)nbytes;
    // Must be taken before nbits grows: after 70 bytes nbits is 560, and 70 & 63 leaves 6 bytes
    // pending.
    size_t used = (size_t)((st->nbits >> 3) & 63);
    st->nbits += (uint64_t)left << 3;
    if (used) {
        size_t n = 64 - used < left ? 64 - used : left;
        memcpy(st->buf + used, p, n);
        p += n;
        left -= n;
        if (used + n < 64) return;
        md5_process(st, st->buf);
    }
    for (; left >= 64; p += 64, left -= 64) md5_process(st, p);
    // Any earlier partial block has been processed by now, so the rest starts at the front of buf.
    if (left) memcpy(st->buf, p, left);
}

void md5_finish(md5_state_t* st, unsigned char digest[16]) {
    // Saved first because appending the padding raises nbits, while the trailer must hold the
    // message length alone.
    uint64_t nbits = st->nbits;
    unsigned char len[8];
    for (int i = 0; i < 8; i++) len[i] = (unsigned char)(nbits >> (8 * i));
    // 0x80, then zeros up to 56 bytes modulo 64, then the bit length.
    static const unsigned char pad[64] = {0x80};
    size_t used = (size_t)((nbits >> 3) & 63);
    // With 3 bytes pending, 53 of padding reach 56; with 60 pending, 60 reach 120, spilling into a
    // second block. The 8 length bytes then complete a block, so the final md5_append() leaves
    // nothing unprocessed.
    size_t padlen = used < 56 ? 56 - used : 120 - used;
    md5_append(st, pad, (int)padlen);
    md5_append(st, len, 8);
    for (int i = 0; i < 16; i++) {
        digest[i] = (unsigned char)(st->abcd[i / 4] >> (8 * (i % 4)));
    }
}
