/*
 * Runs a whole buffer through one init, append and finish sequence and prints the digest as
 * hexadecimal; both string forms end up in md5_block().
 */
#include "md5_file.h"

#include <cstdio>

#include "md5.h"

int md5_block(const void* data, int len, char* out) {
    md5_state_t st;
    unsigned char digest[16];
    md5_init(&st);
    md5_append(&st, data, len);
    md5_finish(&st, digest);
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

std::string md5_string(const void* data, int len) {
    char out[33];
    md5_block(data, len, out);
    return out;
}

std::string md5_string(const std::string& s) {
    return md5_string(s.data(), (int)s.size());
}
