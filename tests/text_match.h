// Pattern matches for tests, with POSIX extended regular expressions
// (<regex.h>): std::regex makes GCC warn about its own internals at -O2.
#ifndef VMC_TEST_TEXT_MATCH_H
#define VMC_TEST_TEXT_MATCH_H

#include <regex.h>

#include <string>
#include <vector>

// True when `pattern` matches all of `text` (whole) or some part of it.
// `groups`, when given, receives the parenthesised sub-matches, 1 first.
inline bool ere_match(const std::string& text, const std::string& pattern, bool whole = true,
                      std::vector<std::string>* groups = nullptr) {
    std::string p = whole ? "^(" + pattern + ")$" : pattern;
    regex_t re;
    if (regcomp(&re, p.c_str(), REG_EXTENDED) != 0) return false;
    const size_t first = whole ? 2 : 1;  // the added group comes first
    std::vector<regmatch_t> m(re.re_nsub + 1);
    bool ok = regexec(&re, text.c_str(), m.size(), m.data(), 0) == 0;
    if (ok && groups) {
        groups->clear();
        for (size_t i = first; i < m.size(); i++) {
            groups->push_back(m[i].rm_so < 0 ? std::string()
                                             : text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
        }
    }
    regfree(&re);
    return ok;
}

#endif
