// MFILE: output text collected in memory and written to its file in one
// piece. Construct, optionally open() a path, append with printf/puts/write,
// then flush() or close(); get_buf() hands the text to the caller instead.
#ifndef NORLA_MFILE_H
#define NORLA_MFILE_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class MFILE {
  public:
    // Heap text: `length` characters followed by a NUL after every append.
    // Null after close() or get_buf(); the next append allocates again.
    char* data;
    int length;
    // The stream flush() writes to; set only by open().
    FILE* file;

    MFILE();
    // Frees the buffer; neither flushes nor closes the stream.
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // 0, or ERR_FOPEN when the path cannot be opened.
    int open(const char* path, const char* mode);
    // Text of 100,000 characters or more is refused: three ERROR lines on
    // stderr, -1, nothing appended. Otherwise returns the formatter's count.
    int vprintf(const char* format, va_list args);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Appends size * nitems raw bytes (NULs included); returns nitems.
    size_t write(const void* ptr, size_t size, size_t nitems);
    // Appends one character; returns it as a signed char value.
    int _putchar(char c);
    // Appends s without a newline; returns its length.
    int puts(const char* s);
    // One fwrite of the held text, then fflush and fsync. The held text is
    // dropped whatever happens. 0, ERR_FWRITE, ERR_FFLUSH or ERR_FSYNC.
    int flush();
    // Flushes (result ignored) and closes the stream if any, frees the
    // buffer. Always 0; a second call does nothing.
    int close();
    // ftell of the stream, -1 with none. Unflushed text is not counted.
    long tell() const;
    // Gives the buffer away (the caller frees it with free()); the MFILE is
    // left empty with no buffer.
    void get_buf(char*& out, int& out_length);

  private:
    // Makes room for n more characters (plus the NUL) or ends the process.
    void grow(size_t n, const char* what_failed);
};

#endif
