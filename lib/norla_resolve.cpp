#include "norla_resolve.h"

#include <cstring>

#include "error_numbers.h"
#include "filesys.h"
#include "parse.h"
#include "str_util.h"

// The soft link's target into out (at most out_len - 1 characters),
// trimmed and unescaped; false when the name is not a soft-link file.
static bool read_soft_link(const char* logical, char* out, int out_len) {
    FILE* f = norla_fopen(logical, "r");
    if (!f) return false;
    char line[512];
    char* got = fgets(line, sizeof(line), f);
    fclose(f);
    if (!got) return false;
    const char* p = strstr(line, "<soft_link>");
    if (!p) return false;
    const char* gt = strchr(p, '>');
    if (!gt) return false;
    const char* lt = strchr(gt + 1, '<');
    if (!lt) return false;
    size_t n = (size_t)(lt - gt - 1);
    if (n > (size_t)out_len - 1) n = (size_t)out_len - 1;
    memcpy(out, gt + 1, n);
    out[n] = 0;
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

int norla_resolve_filename(const char* logical, char* physical, int len) {
    if (!logical || !physical || len <= 0) return ERR_NULL;
    size_t n = strlen(logical);
    if (n > (size_t)len - 1) n = (size_t)len - 1;
    memmove(physical, logical, n);
    physical[n] = 0;
    // A symbolic link in the slot is opened as it is, never read as a
    // soft-link file.
    if (is_symlink(logical)) return 0;
    char target[1024];
    if (read_soft_link(logical, target, len < (int)sizeof(target) ? len : (int)sizeof(target))) {
        strcpy(physical, target);
    }
    return 0;
}

int norla_resolve_filename_s(const char* logical, std::string& physical) {
    if (!logical) return ERR_NULL;
    physical = logical;
    if (is_symlink(logical)) return 0;
    char target[1024];
    if (read_soft_link(logical, target, sizeof(target))) physical = target;
    return 0;
}
