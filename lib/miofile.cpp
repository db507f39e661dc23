/*
 * Sends formatted output and character input to whichever target is bound, tested anew on each
 * call. A bound stream takes precedence over memory for input, and an MFILE over both for output.
 * Memory reads only advance in_buf and never alter the text.
 */
#include "miofile.h"

#include <cstdarg>
#include <cstring>

MIOFILE::MIOFILE()
    : mfile(nullptr), out_buf(nullptr), out_size(0), in_buf(nullptr), file(nullptr) {}

void MIOFILE::init_buf_write(char* buf, int size) {
    out_buf = buf;
    out_size = size;
    if (out_buf && out_size > 0) out_buf[0] = 0;
}

int MIOFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int k;
    if (mfile) {
        k = mfile->vprintf(format, ap);
    } else if (file) {
        k = vfprintf(file, format, ap);
    } else if (out_buf && out_size > 0) {
        // Looking for the end of the present text makes successive calls append; the limit keeps
        // one byte for the NUL.
        size_t len = strnlen(out_buf, (size_t)out_size - 1);
        k = vsnprintf(out_buf + len, (size_t)out_size - len, format, ap);
    } else {
        k = -1;
    }
    va_end(ap);
    return k;
}

char* MIOFILE::fgets(char* buf, int size) {
    if (file) return ::fgets(buf, size, file);
    if (!in_buf || size <= 0) return nullptr;
    const char* nl = strchr(in_buf, '\n');
    if (!nl) return nullptr;
    size_t n = (size_t)(nl - in_buf) + 1;
    if (n > (size_t)size - 1) n = (size_t)size - 1;
    memcpy(buf, in_buf, n);
    buf[n] = 0;
    in_buf = nl + 1;
    return buf;
}

int MIOFILE::_ungetc(int c) {
    if (file) return ungetc(c, file);
    if (!in_buf) return EOF;
    in_buf--;
    return c;
}

bool MIOFILE::eof() {
    if (!file) return true;
    return feof(file) != 0;
}
