// Text forms of MD5 digests: 32 lower-case hexadecimal digits, two per
// digest byte in byte order. The VM is named after the digest of the
// job's result name.
#ifndef NORLA_MD5_FILE_H
#define NORLA_MD5_FILE_H

#include <string>

// Digests len bytes of data and writes the 32 digits and a terminating zero
// into out (at least 33 characters). Returns 0.
int md5_block(const void* data, int len, char* out);

// The 32-digit text of the digest of len bytes of data.
std::string md5_string(const void* data, int len);
// The same over the bytes of s (without a terminating zero).
std::string md5_string(const std::string& s);

#endif
