// XML as plain text: lookups, escaping, whole-element copies and in-place
// edits by substring search (declared in parse.h).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "error_numbers.h"
#include "parse.h"
#include "str_util.h"

// Copies at most out_len - 1 characters of [p, p + n) and a NUL.
static void copy_cut(char* out, int out_len, const char* p, size_t n) {
    if (out_len <= 0) return;
    if (n > (size_t)out_len - 1) n = (size_t)out_len - 1;
    memcpy(out, p, n);
    out[n] = 0;
}

bool parse_str(const char* text, const char* tag, char* out, int out_len) {
    const char* p = strstr(text, tag);
    if (!p) return false;
    const char* gt = strchr(p, '>');
    if (!gt) return false;
    const char* lt = strchr(gt + 1, '<');
    if (!lt) return false;
    copy_cut(out, out_len, gt + 1, (size_t)(lt - gt - 1));
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

bool parse_str(const char* text, const char* tag, std::string& out) {
    char buf[1024];
    if (!parse_str(text, tag, buf, sizeof(buf))) return false;
    out = buf;
    return true;
}

bool parse_bool(const char* text, const char* name, bool& b) {
    if (!strstr(text, name)) return false;
    std::string n(name);
    if (strstr(text, ("<" + n + "/>").c_str()) || strstr(text, ("<" + n + " />").c_str())) {
        b = true;
        return true;
    }
    std::string start = "<" + n + ">";
    const char* p = strstr(text, start.c_str());
    if (!p) return false;
    errno = 0;
    long x = strtol(p + start.size(), nullptr, 0);
    if (errno) return false;
    b = (x != 0);
    return true;
}

void parse_attr(const char* text, const char* attr, char* out, int out_len) {
    if (out_len <= 0) return;
    out[0] = 0;
    const char* p = strstr(text, attr);
    if (!p) return;
    const char* q1 = strchr(p + strlen(attr), '"');
    if (!q1) return;
    const char* q2 = strchr(q1 + 1, '"');
    if (!q2) return;
    copy_cut(out, out_len, q1 + 1, (size_t)(q2 - q1 - 1));
}

// Appends [p, p + n) to out (holding *len characters), within out_len - 1.
static void append_cut(char* out, int out_len, size_t* len, const char* p, size_t n) {
    size_t room = (size_t)out_len - 1 - *len;
    if (n > room) n = room;
    memcpy(out + *len, p, n);
    *len += n;
    out[*len] = 0;
}

void extract_venue(const char* text, const char* venue, char* out, int out_len) {
    if (out_len <= 0) return;
    std::string tag = std::string("<venue name=\"") + venue + "\">";
    const char* p = strstr(text, tag.c_str());
    if (p) {
        p += tag.size();
        copy_cut(out, out_len, p, strlen(p));
        char* end = strstr(out, "</venue");
        if (end) *end = 0;
        return;
    }
    out[0] = 0;
    size_t len = 0;
    const char* q = text;
    for (;;) {
        const char* v = strstr(q, "<venue");
        if (!v) {
            append_cut(out, out_len, &len, q, strlen(q));
            return;
        }
        append_cut(out, out_len, &len, q, (size_t)(v - q));
        const char* e = strstr(v, "</venue>");
        if (!e) return;
        q = e + strlen("</venue>");
    }
}

char* sgets(char* out, int out_len, char*& p) {
    char* nl = strchr(p, '\n');
    if (!nl) return nullptr;
    copy_cut(out, out_len, p, (size_t)(nl - p));
    p = nl + 1;
    return out;
}

// Both escapers: `all` selects the full XML escape, else only bytes of 128
// and more are replaced. Stops once more than out_len - 8 characters are
// written, so a sequence (at most 6 characters) is never split.
static void escape_into(const char* in, char* out, int out_len, bool all) {
    if (out_len <= 0) return;
    size_t len = 0;
    for (const unsigned char* q = (const unsigned char*)in; *q; q++) {
        char seq[8];
        unsigned c = *q;
        if (c >= 128 || (all && (c == 9 || c == 10 || c == 13))) {
            snprintf(seq, sizeof(seq), "&#%u;", c);
        } else if (all && c == '&') {
            strcpy(seq, "&amp;");
        } else if (all && c == '<') {
            strcpy(seq, "&lt;");
        } else if (all && c < 32) {
            seq[0] = 0;
        } else {
            seq[0] = (char)c;
            seq[1] = 0;
        }
        size_t n = strlen(seq);
        // Only a buffer too small for one sequence gets here.
        if (len + n > (size_t)out_len - 1) break;
        memcpy(out + len, seq, n);
        len += n;
        if ((long)len > (long)out_len - 8) break;
    }
    out[len] = 0;
}

void xml_escape(const char* in, char* out, int out_len) {
    escape_into(in, out, out_len, true);
}

void non_ascii_escape(const char* in, char* out, int out_len) {
    escape_into(in, out, out_len, false);
}

int strcatdup(char*& p, char* s) {
    size_t a = p ? strlen(p) : 0;
    size_t b = strlen(s);
    char* q = (char*)realloc(p, a + b + 1);
    if (!q) {
        // The old block is given up too: the caller only ever sees null.
        free(p);
        p = nullptr;
        return ERR_MALLOC;
    }
    memcpy(q + a, s, b + 1);
    p = q;
    return 0;
}

int dup_element(FILE* f, const char* name, char** out) {
    const std::string end = std::string("</") + name + ">";
    // Read a character at a time: the end tag is found wherever it stands,
    // however long its line, and what follows it stays in the stream.
    std::string text;
    try {
        int c;
        while ((c = getc(f)) != EOF) {
            text += (char)c;
            if (text.size() < end.size() ||
                text.compare(text.size() - end.size(), end.size(), end) != 0) {
                continue;
            }
            text.resize(text.size() - end.size());
            // What stands before the end tag on its line is content, unless
            // it is only the tag's indentation.
            size_t line = text.rfind('\n');
            line = line == std::string::npos ? 0 : line + 1;
            if (text.find_first_not_of(" \t\r", line) == std::string::npos) {
                text.resize(line);
            } else {
                text += '\n';
            }
            std::string whole = std::string("<") + name + ">\n" + text + end + "\n";
            char* p = strdup(whole.c_str());
            if (!p) return ERR_MALLOC;
            *out = p;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        return ERR_MALLOC;
    }
    return ERR_XML_PARSE;
}

int dup_element_contents(FILE* f, const char* end_tag, char** out) {
    size_t cap = 4000000;
    char* buf = (char*)malloc(cap);
    if (!buf) return ERR_XML_PARSE;
    size_t len = 0;
    buf[0] = 0;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        if (strstr(line, end_tag)) {
            *out = strdup(buf);
            free(buf);
            return *out ? 0 : ERR_MALLOC;
        }
        size_t n = strlen(line);
        while (len + n + 1 > cap) {
            char* q = (char*)realloc(buf, cap * 2);
            if (!q) {
                free(buf);
                return ERR_XML_PARSE;
            }
            buf = q;
            cap *= 2;
        }
        memcpy(buf + len, line, n + 1);
        len += n;
    }
    free(buf);
    return ERR_XML_PARSE;
}

// The line-wise copies over a FILE or a MIOFILE share this loop; `strict`
// makes a line that does not fit end the copy at once.
template <typename READ>
static int copy_lines(READ read_line, const char* end_tag, char* out, int out_len, bool strict) {
    if (out_len <= 0) return ERR_XML_PARSE;
    out[0] = 0;
    size_t len = 0;
    long room = out_len;
    bool skipped = false;
    char line[256];
    while (read_line(line, (int)sizeof(line))) {
        if (strstr(line, end_tag)) return skipped ? ERR_XML_PARSE : 0;
        long n = (long)strlen(line);
        if (n >= room - 1) {
            if (strict) return ERR_XML_PARSE;
            skipped = true;
            continue;
        }
        memcpy(out + len, line, (size_t)n + 1);
        len += (size_t)n;
        room -= n;
    }
    return ERR_XML_PARSE;
}

int copy_element_contents(FILE* f, const char* end_tag, char* out, int out_len) {
    return copy_lines([f](char* b, int n) { return fgets(b, n, f) != nullptr; }, end_tag, out,
                      out_len, false);
}

int copy_element_contents(MIOFILE& in, const char* end_tag, char* out, int out_len) {
    return copy_lines([&in](char* b, int n) { return in.fgets(b, n) != nullptr; }, end_tag, out,
                      out_len, true);
}

int copy_element_contents(FILE* f, const char* end_tag, std::string& out) {
    size_t n = strlen(end_tag);
    for (;;) {
        int c = fgetc(f);
        if (c == EOF) return ERR_XML_PARSE;
        if (out.size() >= n && out.compare(out.size() - n, n, end_tag) == 0) {
            out.erase(out.size() - n);
            return 0;
        }
        out += (char)c;
    }
}

int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out) {
    out.clear();
    char line[256];
    while (in.fgets(line, sizeof(line))) {
        if (strstr(line, end_tag)) return 0;
        out += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_XML_PARSE;
}

int skip_unrecognized(char* line, MIOFILE& in) {
    char* lt = strchr(line, '<');
    if (!lt) return ERR_XML_PARSE;
    if (strchr(lt + 1, '<')) return 0;
    char* gt = strchr(lt + 1, '>');
    if (!gt) return ERR_XML_PARSE;
    if (gt[-1] == '/') return 0;
    *gt = 0;
    std::string end = std::string("</") + (lt + 1) + ">";
    char buf[256];
    while (in.fgets(buf, sizeof(buf))) {
        if (strstr(buf, end.c_str())) return 0;
    }
    return ERR_XML_PARSE;
}

int copy_stream(FILE* in, FILE* out) {
    char buf[1024];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), in);
        if (n && fwrite(buf, 1, n, out) != n) return ERR_FWRITE;
        if (n < sizeof(buf)) return 0;
    }
}

// Puts repl at p and what was at `rest` after it, carrying the rest through
// 4,096 bytes.
static void splice(char* p, const char* rest, const char* repl) {
    char temp[4096];
    copy_cut(temp, sizeof(temp), rest, strlen(rest));
    size_t a = strlen(repl);
    memmove(p, repl, a);
    strcpy(p + a, temp);
}

void replace_element_contents(char* text, const char* start, const char* end, const char* repl) {
    char* p = strstr(text, start);
    if (!p) return;
    p += strlen(start);
    char* q = strstr(p, end);
    if (!q) return;
    splice(p, q, repl);
}

bool remove_element(char* text, const char* start, const char* end) {
    char* p = strstr(text, start);
    if (!p) return false;
    char* q = strstr(p + strlen(start), end);
    if (!q) return false;
    q += strlen(end);
    strcpy_overlap(p, q);
    return true;
}

bool str_replace(char* text, const char* old, const char* repl) {
    char* p = strstr(text, old);
    if (!p) return false;
    splice(p, p + strlen(old), repl);
    return true;
}
