// Shared step of the record readers (init data, host, preferences, proxy,
// coprocessors): what to do with an item that no field of the record took.
// Call it right after the field ladder, with item_is_tag as fetch_tag() left
// it and the null-terminated list of element names the record reads.
#ifndef NORLA_RECORD_READER_H
#define NORLA_RECORD_READER_H

#include <cstring>

#include "parse.h"

// Copies src into an array of size bytes, cut to size - 1 characters.
inline void copy_text(char* dst, const char* src, size_t size) {
    if (!size) return;
    size_t n = strlen(src);
    if (n >= size) n = size - 1;
    memmove(dst, src, n);
    dst[n] = 0;
}

// A text item is dropped. An element the record does not know is skipped
// whole, children included, so that a child that happens to carry a known
// name cannot overwrite a field. A known element whose value was malformed
// is only passed over: its value reader may already have consumed its end
// tag, and skipping to a second end tag could swallow the rest of the input.
// The leftovers of such a value arrive as further items and match nothing.
inline void pass_over_item(XML_PARSER& xp, bool is_tag, const char* const* known, bool verbose,
                           const char* where) {
    if (!is_tag) return;
    // a declaration ("?xml ...") or "!DOCTYPE" has no end tag to look for
    if (xp.current_tag[0] == '?' || xp.current_tag[0] == '!') return;
    for (const char* const* k = known; *k; k++) {
        if (!strcmp(xp.current_tag, *k)) return;
    }
    char tag[256];
    copy_text(tag, xp.current_tag, sizeof(tag));
    xp.skip_unexpected(tag, verbose, where);
}

#endif
