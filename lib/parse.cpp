/*
 * Reads XML one character at a time from a MIOFILE and splits it into tags, text runs and CDATA
 * sections, skipping comments. A caller loops on fetch_tag(), which leaves the item in
 * current_tag, then tries the parse methods by name. One whose name doesn't match returns false
 * without reading, so several can be tried in turn; one that matches consumes the value and its
 * end tag, and if it fails the input has already moved on. Elements that nobody claims go to
 * skip_unexpected() or copy_element(). Text values have their entities decoded in place by
 * xml_unescape().
 */
#include "parse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "error_numbers.h"
#include "str_util.h"

// Whitespace as the C locale has it, for 1..127 only: bytes of 128 and more
// are never whitespace, whatever locale the process runs in.
static inline bool xml_is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// End of input is EOF or a NUL character.
static inline bool xml_is_end(int c) {
    return c == EOF || c == 0;
}

// True when tag is "/" followed by name.
static inline bool is_end_tag(const char* tag, const char* name) {
    return tag[0] == '/' && strcmp(tag + 1, name) == 0;
}

XML_PARSER::XML_PARSER(MIOFILE* in) : item_is_tag(false), input(in) {
    // Gives tag_is() and the parse methods a terminated string to compare with before the first
    // fetch_tag().
    current_tag[0] = 0;
}

// Runs once scan_tag() has consumed the opening "!--". The window starts empty, so those dashes
// can't count towards the closing "-->".
int XML_PARSER::scan_comment() {
    // A sliding window of the latest characters: comments of any length
    // are skipped in fixed space.
    char window[256];
    int n = 0;
    for (;;) {
        int c = input->_readc();
        if (xml_is_end(c)) return XML_SCAN_EOF;
        window[n++] = (char)c;
        if (n >= 3 && window[n - 3] == '-' && window[n - 2] == '-' && window[n - 1] == '>') {
            return XML_SCAN_COMMENT;
        }
        // At 33 characters the oldest 16 are dropped and 17 stay, more than the two that a
        // half-read "-->" needs.
        if (n >= 33) {
            memmove(window, window + 16, n - 16);
            n -= 16;
        }
    }
}

// Stores the text over the "![CDATA[" already in the tag buffer. A ">" inside the text doesn't end
// the section: for "a>b]]>" the search at the first ">" finds no "]]>", the one at the second
// does, and "a>b" is left.
int XML_PARSER::scan_cdata(char* buf, int len) {
    int stored = 0;
    for (;;) {
        int c = input->_readc();
        if (xml_is_end(c)) return XML_SCAN_EOF;
        if (stored < len - 1) buf[stored++] = (char)c;
        if (c == '>') {
            if (len > 0) buf[stored] = 0;
            char* end = len > 0 ? strstr(buf, "]]>") : nullptr;
            if (end) {
                *end = 0;
                return XML_SCAN_CDATA;
            }
        }
    }
}

// Splits a tag at its first whitespace, which is stored in neither buffer: "a b=1" gives the name
// "a" and the attributes "b=1". A name that doesn't fit is an overflow, with the rest of the tag
// left unread, while attribute text that doesn't fit is silently dropped.
int XML_PARSER::scan_tag(char* tag_buf, int tag_len, char* attr_buf, int attr_len) {
    char* const tag_start = tag_buf;
    bool found_space = false;
    for (int i = 0;; i++) {
        int c = input->_readc();
        if (xml_is_end(c)) return XML_SCAN_EOF;
        if (c == '>') {
            *tag_buf = 0;
            if (attr_buf) *attr_buf = 0;
            return XML_SCAN_TAG;
        }
        if (xml_is_space(c)) {
            if (found_space && attr_buf && attr_len > 1) {
                attr_len--;
                *attr_buf++ = (char)c;
            }
            found_space = true;
        } else if (c == '/' || !found_space) {
            // A "/" goes to the name wherever it stands: "/name" for an end
            // tag, "name/" for a self-closing one.
            if (tag_len <= 1) {
                *tag_buf = 0;
                return XML_SCAN_OVERFLOW;
            }
            tag_len--;
            *tag_buf++ = (char)c;
        } else if (attr_buf && attr_len > 1) {
            attr_len--;
            *attr_buf++ = (char)c;
        }
        long stored = tag_buf - tag_start;
        // i counts the characters read and stored those kept in the name. Checking both accepts
        // the marker only directly after the "<", with nothing skipped in between.
        if (i == 2 && stored == 3 && memcmp(tag_start, "!--", 3) == 0) {
            return scan_comment();
        }
        if (i == 7 && stored == 8 && memcmp(tag_start, "![CDATA[", 8) == 0) {
            return scan_cdata(tag_start, tag_len);
        }
    }
}

int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    // The first text character is stored without a length check, so there must be room for it and
    // the NUL.
    if (len < 2) return XML_SCAN_OVERFLOW;
    for (;;) {
        int c = input->_readc();
        if (xml_is_end(c)) return XML_SCAN_EOF;
        if (xml_is_space(c)) continue;
        if (c == '<') {
            int r = scan_tag(buf, len, attr_buf, attr_len);
            if (r == XML_SCAN_COMMENT) continue;
            if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return r;
            strip_whitespace(buf);
            return r;
        }
        // A text run, up to the next "<", which is left for the next call.
        int n = 0;
        buf[n++] = (char)c;
        for (;;) {
            c = input->_readc();
            // Text counts only once a "<" follows it; a run cut short by the end of input is
            // reported as the end.
            if (xml_is_end(c)) return XML_SCAN_EOF;
            if (c == '<') {
                input->_ungetc(c);
                buf[n] = 0;
                strip_whitespace(buf);
                return XML_SCAN_TEXT;
            }
            // The limit applies before trailing whitespace is stripped, so padding alone can cause
            // an overflow.
            if (n >= len - 1) {
                buf[n] = 0;
                return XML_SCAN_OVERFLOW;
            }
            buf[n++] = (char)c;
        }
    }
}

// Returns true when there is nothing to use, at the end of input or on overflow, so callers loop
// while it is false. Text and CDATA land in current_tag too; item_is_tag tells them from tags.
bool XML_PARSER::fetch_tag(char* attr_buf, int attr_len) {
    int r = get_aux(current_tag, sizeof(current_tag), attr_buf, attr_len);
    if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return true;
    item_is_tag = (r == XML_SCAN_TAG);
    if (strlen(current_tag) > XML_TAG_MAX_KEPT) current_tag[XML_TAG_MAX_KEPT] = 0;
    return false;
}

bool XML_PARSER::tag_is(const char* name) const {
    return strcmp(current_tag, name) == 0;
}

bool XML_PARSER::parse_start(const char* name) {
    char buf[256];
    int r = get_aux(buf, sizeof(buf), nullptr, 0);
    if (r != XML_SCAN_TAG) return false;
    // A substring test, because a declaration without spaces, "<?xml?>", is read as the name
    // "?xml?".
    if (strstr(buf, "?xml")) {
        r = get_aux(buf, sizeof(buf), nullptr, 0);
        if (r != XML_SCAN_TAG) return false;
    }
    return strcmp(buf, name) == 0;
}

// current_tag is "name/".
static bool is_self_closing(const char* tag, const char* name) {
    size_t n = strlen(tag);
    size_t m = strlen(name);
    return n == m + 1 && tag[m] == '/' && strncmp(tag, name, m) == 0;
}

// Expects the start tag to be consumed already. The value must be a single text run or CDATA
// section followed directly by the end tag, so a nested element fails. On failure buf may already
// be overwritten.
bool XML_PARSER::parse_str_aux(const char* name, char* buf, int len) {
    int r = get_aux(buf, len, nullptr, 0);
    if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return false;
    if (r == XML_SCAN_TAG) {
        if (is_end_tag(buf, name)) {
            *buf = 0;
            return true;
        }
        return false;
    }
    char next[256];
    int r2 = get_aux(next, sizeof(next), nullptr, 0);
    if (r2 == XML_SCAN_TAG && is_end_tag(next, name)) {
        // CDATA is literal, so an "&lt;" inside it stays as written.
        if (r == XML_SCAN_TEXT) xml_unescape(buf);
        return true;
    }
    return false;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (is_self_closing(current_tag, name)) {
        if (len > 0) *buf = 0;
        return true;
    }
    if (strcmp(current_tag, name)) return false;
    return parse_str_aux(name, buf, len);
}

bool XML_PARSER::parse_string(const char* name, std::string& s) {
    if (is_self_closing(current_tag, name)) {
        s.clear();
        return true;
    }
    if (strcmp(current_tag, name)) return false;
    // The buffer is too large for the small stacks some threads have, hence the heap. s is
    // assigned only on success and otherwise keeps its old value.
    const int size = 262144;
    char* buf = (char*)malloc(size);
    if (!buf) return false;
    bool ok = parse_str_aux(name, buf, size);
    if (ok) s = buf;
    free(buf);
    return ok;
}

// Shared by the numeric methods, with conv doing the conversion. An empty element counts as 0, and
// out is written only when the number and the end tag are both good.
template <typename T, typename CONV>
bool XML_PARSER::parse_number(const char* name, T& out, CONV conv) {
    if (strcmp(current_tag, name)) return false;
    char buf[256];
    int r = get_aux(buf, sizeof(buf), nullptr, 0);
    if (r == XML_SCAN_EOF || r == XML_SCAN_OVERFLOW) return false;
    if (r == XML_SCAN_TAG) {
        if (is_end_tag(buf, name)) {
            out = 0;
            return true;
        }
        return false;
    }
    // The strto functions set errno on overflow but never clear it, so an earlier error would
    // reject a good number.
    errno = 0;
    char* end;
    T val;
    if (!conv(buf, &end, val) || errno) return false;
    // The whole text must be used up: "12" passes, "12abc" does not.
    if (*end) return false;
    char next[256];
    r = get_aux(next, sizeof(next), nullptr, 0);
    if (r == XML_SCAN_TAG && is_end_tag(next, name)) {
        out = val;
        return true;
    }
    return false;
}

bool XML_PARSER::parse_int(const char* name, int& i) {
    return parse_number(name, i, [](const char* s, char** end, int& v) {
        // Base 0 goes by the prefix: "0x1F" gives 31 and "010" gives 8.
        long x = strtol(s, end, 0);
        // long is wider than int here: a value out of int's range counts as
        // out of range, as it does where the two are the same width.
        if (x > 2147483647L || x < -2147483647L - 1) return false;
        v = (int)x;
        return true;
    });
}

bool XML_PARSER::parse_double(const char* name, double& x) {
    return parse_number(name, x, [](const char* s, char** end, double& v) {
        v = strtod(s, end);
        return true;
    });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& x) {
    return parse_number(name, x, [](const char* s, char** end, unsigned long& v) {
        v = strtoul(s, end, 0);
        return true;
    });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& x) {
    return parse_number(name, x, [](const char* s, char** end, unsigned long long& v) {
        v = strtoull(s, end, 0);
        return true;
    });
}

// A self-closing tag means true, and so does any nonzero number. Unlike in parse_number(), an
// empty start and end pair is a failure.
bool XML_PARSER::parse_bool(const char* name, bool& b) {
    if (is_self_closing(current_tag, name)) {
        b = true;
        return true;
    }
    if (strcmp(current_tag, name)) return false;
    char buf[256];
    int r = get_aux(buf, sizeof(buf), nullptr, 0);
    if (r != XML_SCAN_TEXT && r != XML_SCAN_CDATA) return false;
    char* end;
    long val = strtol(buf, &end, 0);
    if (*end) return false;
    char next[256];
    r = get_aux(next, sizeof(next), nullptr, 0);
    if (r == XML_SCAN_TAG && is_end_tag(next, name)) {
        b = (val != 0);
        return true;
    }
    return false;
}

// Call it right after the start tag was read. With tag "a" and the input "<b><c/></b></a>", "/b"
// is pushed above "/a", "c/" changes nothing, then both are popped and the input stands just after
// "</a>".
void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose) {
        fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag, where);
    }
    // An end tag or a self-closing one has no content to skip.
    if (strchr(tag, '/')) return;
    // The end tags still awaited, innermost last. Kept on the heap rather
    // than by recursion: deeply nested input must not exhaust the stack.
    std::vector<std::string> awaited;
    awaited.push_back(std::string("/") + tag);
    while (!awaited.empty()) {
        int c = input->_readc();
        if (xml_is_end(c)) return;
        if (c != '<') continue;
        char buf[256];
        // Comments and CDATA sections are consumed whole here, so markup inside them doesn't
        // affect the nesting.
        if (scan_tag(buf, sizeof(buf)) != XML_SCAN_TAG) continue;
        if (awaited.back() == buf) {
            awaited.pop_back();
        } else if (!strchr(buf, '/')) {
            awaited.push_back(std::string("/") + buf);
        }
    }
}

// Copies the element's content as raw text, trimmed but not unescaped, up to the first matching
// end tag. The start tag is rebuilt from current_tag, so its attributes are not copied.
int XML_PARSER::copy_element(std::string& out) {
    size_t n = strlen(current_tag);
    if (n && current_tag[n - 1] == '/') {
        out = std::string("<") + current_tag + ">";
        return 0;
    }
    if (strchr(current_tag, '/')) return ERR_XML_PARSE;
    out = std::string("<") + current_tag + ">";
    std::string closing = std::string("</") + current_tag + ">";
    char buf[1024];
    size_t len = 0;
    for (;;) {
        int c = input->_readc();
        if (xml_is_end(c)) return ERR_XML_PARSE;
        buf[len++] = (char)c;
        buf[len] = 0;
        // The size test comes first because the subtraction is unsigned and would wrap.
        if (len >= closing.size() &&
            memcmp(buf + len - closing.size(), closing.data(), closing.size()) == 0) {
            buf[len - closing.size()] = 0;
            break;
        }
        // Content and closing tag together may take at most 1023 characters, which leaves room for
        // the NUL.
        if (len >= sizeof(buf) - 1) return ERR_XML_PARSE;
    }
    strip_whitespace(buf);
    out += buf;
    out += closing;
    return 0;
}

// The byte that atoi() would give for the text at p, modulo 256, computed
// without atoi's overflow on long digit runs.
static char numeric_entity_byte(const char* p) {
    while (xml_is_space((unsigned char)*p)) p++;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    // Masking at each step doesn't change the result modulo 256: "321" goes 3, 32, then 321 & 0xff
    // = 65, which is "A".
    unsigned v = 0;
    while (*p >= '0' && *p <= '9') v = (v * 10 + (unsigned)(*p++ - '0')) & 0xff;
    if (neg) v = (256 - v) & 0xff;
    return (char)(unsigned char)v;
}

// Works in place: each entity shrinks to one byte, so w never passes r and unread text is not
// overwritten. It is a single pass, so "&amp;lt;" becomes "&lt;" and is not decoded again.
void xml_unescape(char* s) {
    struct Entity {
        const char* text;
        size_t len;
        char c;
    };
    static const Entity entities[] = {
        {"&lt;", 4, '<'},    {"&gt;", 4, '>'},  {"&quot;", 6, '"'},
        {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
    };
    char* r = s;
    char* w = s;
    // First ";" at or after r, found once and reused while r has not passed
    // it, so a text full of "&#" stays linear.
    const char* semi = nullptr;
    bool semi_known = false;
    while (*r) {
        if (*r != '&') {
            *w++ = *r++;
            continue;
        }
        bool done = false;
        for (const Entity& e : entities) {
            if (strncmp(r, e.text, e.len) == 0) {
                *w++ = e.c;
                r += e.len;
                done = true;
                break;
            }
        }
        if (done) continue;
        if (r[1] == '#') {
            r += 2;
            char byte = numeric_entity_byte(r);
            // Searches again only when the known ";" lies behind r. A null semi that is known
            // means none is left, so no further search is made.
            if (!semi_known || (semi && semi < r)) {
                semi = strchr(r, ';');
                semi_known = true;
            }
            if (semi) {
                r = (char*)semi + 1;
            } else {
                while (*r >= '0' && *r <= '9') r++;
            }
            *w++ = byte;
            continue;
        }
        *w++ = *r++;
    }
    *w = 0;
}

// Decodes a heap copy through the overload above. If the allocation fails, s stays unchanged.
void xml_unescape(std::string& s) {
    char* buf = (char*)malloc(s.size() + 17);
    if (!buf) return;
    memcpy(buf, s.c_str(), s.size() + 1);
    xml_unescape(buf);
    s = buf;
    free(buf);
}
