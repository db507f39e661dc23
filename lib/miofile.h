// MIOFILE: the one input/output handle that every XML reader and writer
// takes. Construct it, bind it once with init_file, init_mfile,
// init_buf_read or init_buf_write, use it for one read or write, drop it.
// It owns nothing and never closes its stream; it must not outlive it.
#ifndef NORLA_MIOFILE_H
#define NORLA_MIOFILE_H

#include <cstdio>

#include "mfile.h"

class MIOFILE {
  public:
    MFILE* mfile;        // output in MFILE mode
    char* out_buf;       // caller's buffer in memory-write mode
    int out_size;        // its size in bytes
    const char* in_buf;  // read position in memory-read mode
    FILE* file;          // the stream in FILE mode

    MIOFILE();
    ~MIOFILE() {}

    void init_mfile(MFILE* mf) { mfile = mf; }
    void init_file(FILE* f) { file = f; }
    // `text` is NUL-terminated and must outlive the reads.
    void init_buf_read(const char* text) { in_buf = text; }
    // Stores a NUL in buf[0]; printf appends after what is already there.
    void init_buf_write(char* buf, int size);

    // Output goes to the MFILE, else the stream, else the memory buffer,
    // where text beyond the room is cut off silently (still NUL-terminated).
    // Returns what the underlying formatter returns.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // FILE mode: stdio fgets. Memory mode: one whole line with its newline,
    // cut to size - 1 (the rest of the line is skipped); a last line without
    // a newline is never delivered (null).
    char* fgets(char* buf, int size);
    // Memory mode moves back one character: c must be the one just read.
    int _ungetc(int c);
    // True when no stream is bound (both memory modes) or at end of stream.
    bool eof();
    // Next character as 0..255, or EOF. In memory mode the terminating NUL
    // gives EOF and is not passed.
    inline int _readc() {
        if (file) return fgetc(file);
        if (!in_buf || !*in_buf) return EOF;
        return (unsigned char)*in_buf++;
    }
};

#endif
