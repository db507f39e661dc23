#include "mfile.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "error_numbers.h"
#include "filesys.h"

static const int MFILE_INITIAL_SIZE = 65536;
static const int MFILE_FORMAT_SIZE = 100000;

MFILE::MFILE() : data((char*)malloc(MFILE_INITIAL_SIZE)), length(0), file(nullptr) {
    if (data) data[0] = 0;
}

MFILE::~MFILE() {
    free(data);
}

int MFILE::open(const char* path, const char* mode) {
    file = norla_fopen(path, mode);
    if (!file) return ERR_FOPEN;
    if (!data) {
        data = (char*)malloc(MFILE_INITIAL_SIZE);
        if (data) data[0] = 0;
    }
    return 0;
}

// Appends are exact-size reallocations: the whole output is held until one
// write, so no spare capacity is kept. Returns false on allocation failure.
static bool resize_for(char*& data, int length, size_t n) {
    size_t need = (size_t)length + n + 1;
    char* p;
    if (!data) {
        p = (char*)malloc(need > (size_t)MFILE_INITIAL_SIZE ? need : MFILE_INITIAL_SIZE);
    } else {
        p = (char*)realloc(data, need);
    }
    if (!p) return false;
    data = p;
    return true;
}

int MFILE::vprintf(const char* format, va_list args) {
    // Most texts fit a small stack buffer; a longer one is formatted again
    // into a heap buffer of its size. Neither the stack nor the thread-local
    // area carries the 100,000 bytes: the runtime's threads run on small
    // stacks, and the C library carves thread-local storage out of them.
    char small[1024];
    va_list again;
    va_copy(again, args);
    int k = vsnprintf(small, sizeof(small), format, args);
    if (k < 0 || k >= MFILE_FORMAT_SIZE) {
        va_end(again);
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, MFILE_FORMAT_SIZE);
        return -1;
    }
    char* buf = small;
    if (k >= (int)sizeof(small)) {
        buf = (char*)malloc((size_t)k + 1);
        if (!buf) {
            va_end(again);
            fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", length,
                    k);
            exit(1);
        }
        vsnprintf(buf, (size_t)k + 1, format, again);
    }
    va_end(again);
    int n = (int)strlen(buf);
    if (!resize_for(data, length, n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", length, n);
        exit(1);
    }
    memcpy(data + length, buf, n);
    length += n;
    data[length] = 0;
    if (buf != small) free(buf);
    return k;
}

int MFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int k = vprintf(format, ap);
    va_end(ap);
    return k;
}

size_t MFILE::write(const void* ptr, size_t size, size_t nitems) {
    size_t n = size * nitems;
    if (!resize_for(data, length, n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
                length, (unsigned long)size, (unsigned long)nitems);
        exit(1);
    }
    if (n) memcpy(data + length, ptr, n);
    length += (int)n;
    data[length] = 0;
    return nitems;
}

int MFILE::_putchar(char c) {
    if (!resize_for(data, length, 1)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", length);
        exit(1);
    }
    data[length++] = c;
    data[length] = 0;
    return (signed char)c;
}

int MFILE::puts(const char* s) {
    int n = (int)strlen(s);
    if (!resize_for(data, length, n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", length, n);
        exit(1);
    }
    memcpy(data + length, s, n);
    length += n;
    data[length] = 0;
    return n;
}

int MFILE::flush() {
    // Without a stream there is nowhere to write: the text is dropped as it
    // would be after a failed write.
    if (!file) {
        length = 0;
        return ERR_FWRITE;
    }
    size_t want = (size_t)length;
    size_t n = want ? fwrite(data, 1, want, file) : 0;
    length = 0;
    if (data) data[0] = 0;
    if (n != want) return ERR_FWRITE;
    if (fflush(file)) return ERR_FFLUSH;
    if (fsync(fileno(file))) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    if (file) {
        flush();
        fclose(file);
        file = nullptr;
    }
    if (data) {
        free(data);
        data = nullptr;
    }
    return 0;
}

long MFILE::tell() const {
    return file ? ftell(file) : -1;
}

void MFILE::get_buf(char*& out, int& out_length) {
    out = data;
    out_length = length;
    data = nullptr;
    length = 0;
}
