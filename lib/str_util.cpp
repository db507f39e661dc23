/*
 * Helpers for C strings and std::string: bounded copying and trimming, splitting and substitution,
 * text for times, sizes and status codes, and the taking apart, escaping and normalising of URLs.
 * Most work in place or write into a buffer the caller supplies, and several bound their output
 * through norla_strlcpy(). The std::string forms of the URL functions run the char version on a
 * 1024-byte local copy, so longer text is cut. norlaerror(), time_to_string() and
 * precision_time_to_string() may return a per-thread buffer, which the same function's next call
 * on that thread overwrites.
 */
#include "str_util.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "error_numbers.h"

// Returns the full length of src, not the number of bytes copied, so a result of size or more
// tells the caller that the text was cut. With size 0 dst is not touched.
size_t norla_strlcpy(char* dst, const char* src, size_t size) {
    size_t n = strlen(src);
    if (size) {
        size_t k = n < size - 1 ? n : size - 1;
        memcpy(dst, src, k);
        dst[k] = 0;
    }
    return n;
}

size_t norla_strlcat(char* dst, const char* src, size_t size) {
    size_t d = strnlen(dst, size);
    // No NUL within size bytes: there is no end to append at, so dst stays as it is and only the
    // length is reported.
    if (d == size) return d + strlen(src);
    return d + norla_strlcpy(dst + d, src, size - d);
}

// The C locale's isspace, limited to 1..127: a byte of 128 or more is part
// of a multi-byte character and never trimmed.
static bool is_c_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

void strip_whitespace(char* s) {
    char* p = s;
    while (is_c_space(*p)) p++;
    // Source and destination overlap here, which strcpy does not allow.
    if (p != s) strcpy_overlap(s, p);
    size_t n = strlen(s);
    while (n > 0 && is_c_space(s[n - 1])) s[--n] = 0;
}

void strip_whitespace(std::string& s) {
    size_t i = 0;
    while (i < s.size() && is_c_space(s[i])) i++;
    s.erase(0, i);
    size_t n = s.size();
    while (n > 0 && is_c_space(s[n - 1])) n--;
    s.erase(n);
}

// Copies upwards one byte at a time, so dst must lie at or below src. With dst inside the text of
// src, the NUL would be overwritten before it was read and the loop would run on.
void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++)) {
    }
}

// Scans in once from left to right; inserted text is not searched again. On overflow out still
// holds the NUL-terminated part built so far.
int string_substitute(const char* in, char* out, int out_len, const char* old, const char* repl) {
    if (out_len <= 0) return ERR_BUFFER_OVERFLOW;
    size_t old_len = strlen(old);
    size_t repl_len = strlen(repl);
    size_t n = 0;
    while (*in) {
        // Tested before each step, whether it inserts repl or copies one plain character. With
        // out_len 10 and a repl of 3 characters, a step is taken only while n is at most 5. The
        // margin also leaves room for the NUL.
        if (n + repl_len >= (size_t)out_len - 1) {
            out[n] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        // An empty old would match everywhere without moving in forward, so it counts as no match
        // and the input is copied unchanged.
        if (old_len && !strncmp(in, old, old_len)) {
            memcpy(out + n, repl, repl_len);
            n += repl_len;
            in += old_len;
        } else {
            out[n++] = *in++;
        }
    }
    out[n] = 0;
    return 0;
}

// Searches from the start again after each removal, so an occurrence formed by joining the text on
// both sides is removed too. what must not be empty: strstr would then match forever.
static void remove_all(char* s, const char* what) {
    size_t len = strlen(what);
    char* p;
    while ((p = strstr(s, what))) strcpy_overlap(p, p + len);
}

// Turns _("Hello") into Hello. The two marks are removed independently, wherever they occur in s.
void strip_translation(char* s) {
    remove_all(s, "_(\"");
    remove_all(s, "\")");
}

// s must come from malloc, since it may be reallocated; the caller goes on with the returned
// pointer and drops the old one. If memory runs out, s comes back unchanged, without the newline.
char* lf_terminate(char* s) {
    size_t n = strlen(s);
    if (n > 0 && s[n - 1] == '\n') return s;
    char* p = (char*)realloc(s, n + 2);
    if (!p) return s;
    p[n] = '\n';
    p[n + 1] = 0;
    return p;
}

// Splits line in place: the argv entries point into it, so line must outlive them. argv needs room
// for every argument plus the closing null pointer, as no bound is checked here.
int parse_command_line(char* line, char** argv) {
    int argc = 0;
    char* p = line;
    while (*p) {
        while (is_c_space(*p)) p++;
        if (!*p) break;
        // A quote counts only at the start of an argument: 'a b' gives one argument, a b, while
        // x'a b' gives two, x'a and b'. There are no escape characters.
        if (*p == '"' || *p == '\'') {
            char quote = *p++;
            argv[argc++] = p;
            char* end = strchr(p, quote);
            // Without a closing quote the argument runs to the end of the line.
            if (!end) break;
            *end = 0;
            p = end + 1;
        } else {
            argv[argc++] = p;
            while (*p && !is_c_space(*p)) p++;
            if (*p) *p++ = 0;
        }
    }
    argv[argc] = nullptr;
    return argc;
}

const char* norlaerror(int code) {
    switch (code) {
#define NORLA_ERROR_CASE(name, value, text) \
    case value:                             \
        return text;
        // Expands to one case per table entry, so a known code returns its literal text and only
        // an unknown one reaches the buffer below.
        NORLA_ERROR_TABLE(NORLA_ERROR_CASE)
#undef NORLA_ERROR_CASE
    }
    static thread_local char buf[64];
    snprintf(buf, sizeof(buf), "Error %d", code);
    return buf;
}

// buf must hold 32 bytes. 3725.5 gives 1h02m05s50; negative values and NaN count as 0.
void secs_to_hmsf(double secs, char* buf) {
    // Out-of-range conversions to unsigned are undefined: clamp first.
    if (!(secs > 0)) secs = 0;
    if (secs > (double)UINT_MAX) secs = (double)UINT_MAX;
    unsigned whole = (unsigned)secs;
    unsigned hundredths = (unsigned)(int)((secs - whole) * 100);
    snprintf(buf, 32, "%uh%02um%02us%02u", whole / 3600, (whole / 60) % 60, whole % 60, hundredths);
}

// Uses the re-entrant localtime_r, so threads do not share a struct tm. False when the time cannot
// be expressed as a calendar date.
static bool local_time(double t, struct tm* out) {
    time_t tt = (time_t)t;
    return localtime_r(&tt, out) != nullptr;
}

char* time_to_string(double t) {
    static thread_local char buf[100];
    // 0 stands for a time that is not set.
    if (t == 0) {
        strcpy(buf, "---");
        return buf;
    }
    struct tm tm;
    if (!local_time(t, &tm) || !strftime(buf, 99, "%d-%b-%Y %H:%M:%S", &tm)) {
        // Without this the buffer could still show the text of an earlier call.
        buf[0] = 0;
    }
    return buf;
}

char* precision_time_to_string(double t) {
    static thread_local char buf[100];
    long long whole = (long long)t;
    // Ten-thousandths of a second: 1.25 gives 2500, printed as .2500.
    int frac = (int)((t - whole) * 10000);
    // A full 10000 would need five digits after the point, so it is carried into the seconds
    // before the date is formatted.
    if (frac == 10000) {
        whole++;
        frac = 0;
    }
    struct tm tm;
    char date[100];
    if (!local_time((double)whole, &tm) || !strftime(date, 99, "%Y-%m-%d %H:%M:%S", &tm)) {
        date[0] = 0;
    }
    snprintf(buf, sizeof(buf), "%s.%04d", date, frac);
    return buf;
}

std::string timediff_format(double d) {
    // Converting a double outside the range of int is undefined, so both ends are clamped first.
    if (!(d > INT_MIN)) d = INT_MIN;  // also NaN
    if (d > INT_MAX) d = INT_MAX;
    int s = (int)d;
    char buf[64];
    if (s > -60 && s < 60) {
        snprintf(buf, sizeof(buf), "00:00:%02d", s % 60);
    } else if (s > -3600 && s < 3600) {
        snprintf(buf, sizeof(buf), "00:%02d:%02d", s / 60, s % 60);
    } else if (s > -86400 && s < 86400) {
        snprintf(buf, sizeof(buf), "%02d:%02d:%02d", s / 3600, (s % 3600) / 60, s % 60);
    } else {
        // 90061 seconds is 86400 + 3600 + 60 + 1 and gives "1 days 01:01:01".
        snprintf(buf, sizeof(buf), "%d days %02d:%02d:%02d", s / 86400, (s % 86400) / 3600,
                 (s % 3600) / 60, s % 60);
    }
    return buf;
}

void mysql_timestamp(double t, char* buf) {
    struct tm tm;
    if (!local_time(t, &tm)) {
        buf[0] = 0;
        return;
    }
    // Larger than the result, because the year is an int and may print with more than four digits.
    // The copy below then keeps 14 characters, so buf must hold 15 bytes.
    char tmp[96];
    snprintf(tmp, sizeof(tmp), "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    norla_strlcpy(buf, tmp, 15);
}

// (int) of a double that may be out of range, without undefined behaviour.
static int clamp_int(double x) {
    if (!(x > INT_MIN)) return INT_MIN;
    if (x >= INT_MAX) return INT_MAX;
    return (int)x;
}

// smallest picks the last unit shown, the one that gets decimals: 0 seconds, 1 minutes, 2 hours, 3
// days, 4 years. Larger units come before it as whole numbers. 1.5 days with smallest 1 gives "1
// days 12 hr 0.00 min ", trailing space included. buf must hold 256 bytes.
int ndays_to_string(double days, int smallest, char* buf) {
    if (days < 0 || !buf) return ERR_NULL;
    double years = days / 365.25;
    double d = fmod(days, 365.25);
    double h = fmod(days * 24, 24);
    double m = fmod(days * 1440, 60);
    double s = fmod(days * 86400, 60);
    char year_buf[256] = "", day_buf[64] = "", hour_buf[64] = "", min_buf[64] = "",
         sec_buf[64] = "";

    if (smallest == 4) {
        snprintf(year_buf, sizeof(year_buf), "%.3f yr ", years);
    } else {
        if (years > 1) {
            snprintf(year_buf, sizeof(year_buf), "%d yr ", clamp_int(years));
        }
        if (smallest > 4) {
            // Coarser than years: the whole years are all there is.
        } else if (smallest == 3) {
            snprintf(day_buf, sizeof(day_buf), "%.2f day%s ", d, d > 1 ? "s" : "");
        } else {
            if (d > 1) snprintf(day_buf, sizeof(day_buf), "%d days ", (int)d);
            if (smallest == 2) {
                snprintf(hour_buf, sizeof(hour_buf), "%.2f hr ", h);
            } else {
                if (h > 1) snprintf(hour_buf, sizeof(hour_buf), "%d hr ", (int)h);
                if (smallest == 1) {
                    snprintf(min_buf, sizeof(min_buf), "%.2f min ", m);
                } else {
                    if (m > 1) {
                        snprintf(min_buf, sizeof(min_buf), "%d min ", (int)m);
                    }
                    // A negative smallest also ends up here and gets whole seconds without
                    // decimals.
                    if (smallest == 0) {
                        snprintf(sec_buf, sizeof(sec_buf), "%.2f sec ", s);
                    } else if (s > 1) {
                        snprintf(sec_buf, sizeof(sec_buf), "%d sec ", (int)s);
                    }
                }
            }
        }
    }
    snprintf(buf, 256, "%s%s%s%s%s", year_buf, day_buf, hour_buf, min_buf, sec_buf);
    return 0;
}

void nbytes_to_string(double n, double total, char* buf, int len) {
    const double KB = 1024.0, MB = 1048576.0, GB = 1073741824.0, TB = 1099511627776.0;
    char tmp[256];
    // total alone picks the unit, so that both numbers share it: 512 of 2048 gives "0.50/2.00 KB".
    // A total of 0 means there is none, and n picks its own unit.
    if (total != 0) {
        if (total >= TB) {
            snprintf(tmp, sizeof(tmp), "%0.2f/%0.2f TB", n / TB, total / TB);
        } else if (total >= GB) {
            snprintf(tmp, sizeof(tmp), "%0.2f/%0.2f GB", n / GB, total / GB);
        } else if (total >= MB) {
            snprintf(tmp, sizeof(tmp), "%0.2f/%0.2f MB", n / MB, total / MB);
        } else if (total >= KB) {
            snprintf(tmp, sizeof(tmp), "%0.2f/%0.2f KB", n / KB, total / KB);
        } else {
            snprintf(tmp, sizeof(tmp), "%0.0f/%0.0f bytes", n, total);
        }
    } else {
        if (n >= TB) {
            snprintf(tmp, sizeof(tmp), "%0.2f TB", n / TB);
        } else if (n >= GB) {
            snprintf(tmp, sizeof(tmp), "%0.2f GB", n / GB);
        } else if (n >= MB) {
            snprintf(tmp, sizeof(tmp), "%0.2f MB", n / MB);
        } else if (n >= KB) {
            snprintf(tmp, sizeof(tmp), "%0.2f KB", n / KB);
        } else {
            snprintf(tmp, sizeof(tmp), "%0.0f bytes", n);
        }
    }
    if (len > 0) norla_strlcpy(buf, tmp, (size_t)len);
}

// --- State names -----------------------------------------------------------

namespace {
// One code and its text. The codes are stored explicitly because some tables start at 1 or have
// gaps, so a position in the table is not the code.
struct NAMED {
    int index;
    const char* name;
};
}  // namespace

// Linear search; N is deduced from the array, so adding a row needs no count to be updated. The
// result is a string literal or the fallback, which the caller must not free.
template <size_t N>
static const char* lookup(const NAMED (&table)[N], int i, const char* fallback) {
    for (const NAMED& e : table) {
        if (e.index == i) return e.name;
    }
    return fallback;
}

const char* network_status_string(int i) {
    static const NAMED t[] = {{0, "online"},
                              {1, "need connection"},
                              {2, "don't need connection"},
                              {3, "reference site lookup pending"}};
    return lookup(t, i, "unknown");
}

const char* rpc_reason_string(int i) {
    static const NAMED t[] = {{1, "Requested by user"},
                              {2, "To report completed tasks"},
                              {3, "To fetch work"},
                              {4, "To send trickle-up message"},
                              {5, "Requested by account manager"},
                              {6, "Project initialization"},
                              {7, "Requested by project"}};
    return lookup(t, i, "Unknown reason");
}

// The code is matched as a whole, not bit by bit: 3 is not read as 1 and 2 together but gives
// "unknown reason".
const char* suspend_reason_string(int i) {
    static const NAMED t[] = {{1, "on batteries"},
                              {2, "computer is in use"},
                              {4, "user request"},
                              {8, "time of day"},
                              {16, "CPU benchmarks in progress"},
                              {32, "need disk space - check preferences"},
                              {128, "no recent user activity"},
                              {256, "initial delay"},
                              {512, "an exclusive app is running"},
                              {1024, "CPU is busy"},
                              {2048, "network transfer limit exceeded"},
                              {4096, "requested by operating system"},
                              {4097, "not connected to WiFi network"},
                              {4098, "battery low"},
                              {4099, "battery thermal protection"},
                              {4100, "GUI not active"}};
    return lookup(t, i, "unknown reason");
}

const char* run_mode_string(int i) {
    static const NAMED t[] = {{1, "always"}, {2, "according to prefs"}, {3, "never"}};
    return lookup(t, i, "unknown");
}

const char* battery_state_string(int i) {
    static const NAMED t[] = {{1, "discharging"}, {2, "charging"}, {3, "full"}, {4, "overheated"}};
    return lookup(t, i, "unknown");
}

const char* result_client_state_string(int i) {
    static const NAMED t[] = {{0, "new"},           {1, "downloading"},  {2, "downloaded"},
                              {3, "compute error"}, {4, "uploading"},    {5, "uploaded"},
                              {6, "aborted"},       {7, "upload failed"}};
    return lookup(t, i, "unknown");
}

const char* result_scheduler_state_string(int i) {
    static const NAMED t[] = {{0, "uninitialized"}, {1, "preempted"}, {2, "scheduled"}};
    return lookup(t, i, "unknown");
}

const char* active_task_state_string(int i) {
    static const NAMED t[] = {{0, "UNINITIALIZED"}, {1, "EXECUTING"},     {2, "EXITED"},
                              {3, "WAS_SIGNALED"},  {4, "EXIT_UNKNOWN"},  {5, "ABORT_PENDING"},
                              {6, "ABORTED"},       {7, "COULDNT_START"}, {8, "QUIT_PENDING"},
                              {9, "SUSPENDED"},     {10, "COPY_PENDING"}};
    return lookup(t, i, "Unknown");
}

const char* batch_state_string(int i) {
    static const NAMED t[] = {
        {0, "uninitialized"}, {1, "in progress"}, {2, "completed"}, {3, "aborted"}, {4, "retired"}};
    return lookup(t, i, "unknown");
}

// --- URLs ------------------------------------------------------------------

void parse_url(const char* url, PARSED_URL& u) {
    static const struct {
        const char* prefix;
        int protocol;
    } schemes[] = {{"http://", URL_PROTOCOL_HTTP},
                   {"https://", URL_PROTOCOL_HTTPS},
                   {"socks://", URL_PROTOCOL_SOCKS}};
    u.protocol = URL_PROTOCOL_NONE;
    // Prefixes are compared case-sensitively. If none matches, the protocol stays
    // URL_PROTOCOL_NONE and the text is parsed from its first character.
    for (const auto& s : schemes) {
        size_t n = strlen(s.prefix);
        if (!strncmp(url, s.prefix, n)) {
            u.protocol = s.protocol;
            url += n;
            break;
        }
    }

    char buf[256];
    norla_strlcpy(buf, url, sizeof(buf));
    u.user[0] = 0;
    u.passwd[0] = 0;
    char* rest = buf;
    // Credentials go first: the colon between user and password would otherwise be taken for the
    // one before the port.
    char* at = strchr(buf, '@');
    if (at) {
        *at = 0;
        char* colon = strchr(buf, ':');
        if (colon) {
            *colon = 0;
            norla_strlcpy(u.passwd, colon + 1, sizeof(u.passwd));
        }
        norla_strlcpy(u.user, buf, sizeof(u.user));
        rest = at + 1;
    }

    // The path is cut off before the port is looked for, so a colon in the path is not mistaken
    // for it. It is stored without its leading slash.
    char* slash = strchr(rest, '/');
    if (slash) {
        norla_strlcpy(u.path, slash + 1, sizeof(u.path));
        *slash = 0;
    } else {
        u.path[0] = 0;
    }

    char* colon = strchr(rest, ':');
    if (colon) {
        u.port = (int)atol(colon + 1);
        *colon = 0;
    } else {
        // Every protocol but HTTPS falls back to 80, SOCKS and URL_PROTOCOL_NONE included.
        u.port = u.protocol == URL_PROTOCOL_HTTPS ? 443 : 80;
    }
    norla_strlcpy(u.host, rest, sizeof(u.host));
}

static bool is_alnum_ascii(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Everything but ASCII letters and digits becomes % and two hex digits: "a b" gives a%20b. Output
// that does not fit ends before a whole character or escape, so no escape is split.
void escape_url(const char* in, char* out, int out_len) {
    if (out_len <= 0) return;
    long n = 0;
    // The margin keeps the 4 bytes snprintf writes, NUL included, inside out. An out_len of 3 or
    // less gives an empty string.
    long limit = (long)out_len - 3;
    for (; *in; in++) {
        // As a signed char, a byte of 128 or more would be negative and print as more than two hex
        // digits.
        unsigned char c = (unsigned char)*in;
        if (is_alnum_ascii(c)) {
            if (n + 1 >= limit) break;
            out[n++] = (char)c;
        } else {
            if (n + 3 >= limit) break;
            snprintf(out + n, 4, "%%%02X", c);
            n += 3;
        }
    }
    out[n] = 0;
}

void escape_url(std::string& s) {
    char buf[1024];
    escape_url(s.c_str(), buf, sizeof(buf));
    s = buf;
}

// Expects a hex digit and does not check for one. Lower case is tested first because it lies above
// upper case in ASCII.
static int hex_value(char c) {
    if (c >= 'a') return c - 'a' + 10;
    if (c >= 'A') return c - 'A' + 10;
    return c - '0';
}

// Decodes in place: a step reads at least as many bytes as it writes, so writing never overtakes
// reading. %2F gives 2 * 16 + 15 = 47, a slash. At most len - 1 characters are kept.
void unescape_url(char* s, int len) {
    if (len <= 0) return;
    const char* in = s;
    long n = 0;
    while (*in && n < (long)len - 1) {
        // A % with fewer than two characters after it is copied as it stands.
        if (in[0] == '%' && in[1] && in[2]) {
            s[n++] = (char)((hex_value(in[1]) * 16 + hex_value(in[2])) & 0xff);
            in += 3;
        } else {
            s[n++] = *in++;
        }
    }
    s[n] = 0;
}

void unescape_url(std::string& s) {
    char buf[1024];
    norla_strlcpy(buf, s.c_str(), sizeof(buf));
    unescape_url(buf, sizeof(buf));
    s = buf;
}

void escape_url_readable(const char* url, char* out) {
    const char* p = strstr(url, "://");
    if (p) url = p + 3;
    for (; *url; url++) {
        unsigned char c = (unsigned char)*url;
        *out++ = (is_alnum_ascii(c) || c == '-' || c == '.' || c == '_') ? (char)c : '_';
    }
    *out = 0;
}

void escape_project_url(const char* url, char* out) {
    escape_url_readable(url, out);
    size_t n = strlen(out);
    // Drops the one underscore that a trailing slash turned into: example.com_a_ becomes
    // example.com_a.
    if (n && out[n - 1] == '_') out[n - 1] = 0;
}

void canonicalize_master_url(char* url, int len) {
    char buf[1024];
    bool secure = false;
    const char* p = strstr(url, "://");
    if (p) {
        // Five characters before "://", as in https, select https; any other count selects http.
        secure = (p - url) == 5;
        norla_strlcpy(buf, p + 3, sizeof(buf));
    } else {
        norla_strlcpy(buf, url, sizeof(buf));
    }
    // The scheme is already off, so its own double slash is not collapsed. Each pass removes one
    // slash, so a///b becomes a//b and then a/b.
    char* q;
    while ((q = strstr(buf, "//"))) strcpy_overlap(q, q + 1);
    size_t n = strlen(buf);
    // The length limit keeps the added slash and NUL inside buf.
    if ((n == 0 || buf[n - 1] != '/') && n <= 1021) {
        buf[n] = '/';
        buf[n + 1] = 0;
    }
    if (len > 0) snprintf(url, (size_t)len, "http%s://%s", secure ? "s" : "", buf);
}

void canonicalize_master_url(std::string& s) {
    char buf[1024];
    norla_strlcpy(buf, s.c_str(), sizeof(buf));
    canonicalize_master_url(buf, sizeof(buf));
    s = buf;
}

bool valid_master_url(const char* url) {
    const char* p;
    if (!strncmp(url, "http://", 7)) {
        p = url + 7;
    } else if (!strncmp(url, "https://", 8)) {
        p = url + 8;
    } else {
        return false;
    }
    const char* dot = strchr(p, '.');
    if (!dot || dot == p) return false;
    const char* slash = strchr(dot, '/');
    if (!slash || slash == dot + 1) return false;
    size_t n = strlen(url);
    return url[n - 1] == '/';
}

// Rewrites a decimal number from 0 to 255 as two hex digits in place: 44 becomes 2C. s must hold 3
// bytes even for a single digit, since 7 becomes 07. Other text is left unchanged.
void c2x(char* s) {
    char* end;
    long n = strtol(s, &end, 10);
    if (end == s || *end || n < 0 || n > 255) return;
    static const char digits[] = "0123456789ABCDEF";
    s[0] = digits[n / 16];
    s[1] = digits[n % 16];
    s[2] = 0;
}
