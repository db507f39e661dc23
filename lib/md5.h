// MD5 digests (RFC 1321), incremental: md5_init, then md5_append any number
// of times with any lengths, then md5_finish, which leaves the 16 digest
// bytes. Text forms of a digest are in md5_file.h.
#ifndef NORLA_MD5_H
#define NORLA_MD5_H

#include <cstdint>

struct md5_state_t {
    uint64_t nbits;         // message length so far, in bits
    uint32_t abcd[4];       // chaining words
    unsigned char buf[64];  // the block being filled
};

void md5_init(md5_state_t* state);
// Adds nbytes bytes of data; a count of 0 or less adds nothing.
void md5_append(md5_state_t* state, const void* data, int nbytes);
// Pads, ends the digest and writes its 16 bytes; the state must be
// initialized again before further use.
void md5_finish(md5_state_t* state, unsigned char digest[16]);

#endif
