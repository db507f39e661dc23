// Test helpers for the XML record readers and writers: run a reader over a
// text as if its caller had just read the record's start tag, collect what
// a writer prints, and put text into a real stdio stream.
#ifndef VMC_TESTS_RECORD_TEST_UTIL_H
#define VMC_TESTS_RECORD_TEST_UTIL_H

#include <cstdio>
#include <string>
#include <vector>

#include "miofile.h"
#include "parse.h"

// Consumes the first tag of text, then returns reader(xp).
template <class F>
int parse_record(const std::string& text, F reader) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    if (xp.fetch_tag()) return 1;  // not even a start tag: no reader result is 1
    return reader(xp);
}

// What writer(MIOFILE&) prints.
template <class F>
std::string write_record(F writer) {
    std::vector<char> buf(1 << 20);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), (int)buf.size());
    writer(mf);
    return std::string(buf.data());
}

// An anonymous temporary file holding text, positioned at its start.
inline FILE* file_with(const std::string& text) {
    FILE* f = tmpfile();
    if (!f) return nullptr;
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

// The whole contents of f.
inline std::string file_text(FILE* f) {
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    return s;
}

inline bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

#endif
