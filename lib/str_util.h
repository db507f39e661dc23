// String helpers shared by the runtime and the wrapper: trimming, in-place
// editing, error texts, time/duration/size formatting, state names and URL
// handling. All are free functions over caller-owned buffers; the few that
// return a static buffer say so (the buffer is per thread and the next call
// on that thread overwrites it).
#ifndef NORLA_STR_UTIL_H
#define NORLA_STR_UTIL_H

#include <cstddef>
#include <string>

// --- Bounded copies --------------------------------------------------------

// Copies src into dst (size bytes, NUL included), cutting what does not fit;
// dst is always NUL-terminated when size > 0. Returns strlen(src), so a
// result >= size means the text was cut.
size_t norla_strlcpy(char* dst, const char* src, size_t size);
// Appends src to the NUL-terminated text in dst (size bytes in all), cutting
// what does not fit. Returns the length the whole text would have had.
size_t norla_strlcat(char* dst, const char* src, size_t size);

// --- Trimming and copying --------------------------------------------------

// Removes leading and trailing whitespace in place. Whitespace is the C
// locale's space class among bytes 1..127; a byte of 128 or more is never
// whitespace and stops the trimming on its side.
void strip_whitespace(char* s);
void strip_whitespace(std::string& s);

// Copies src (with its NUL) to dst byte by byte from the front: safe when dst
// lies before src in the same buffer, which is how gaps are closed in place.
void strcpy_overlap(char* dst, const char* src);

// Copies in to out (out_len bytes) replacing every occurrence of old with
// repl, left to right. Before each step (one character or one replacement)
// the output length plus strlen(repl) must stay below out_len - 1; otherwise
// the copy stops, out is NUL-terminated and ERR_BUFFER_OVERFLOW (-118) is
// returned. 0 when everything was copied. An empty old replaces nothing.
int string_substitute(const char* in, char* out, int out_len, const char* old, const char* repl);

// Removes, in place, every "_(\"" and then every "\")".
void strip_translation(char* s);

// Makes sure the heap block s (from malloc) ends with a newline, growing it
// with realloc by two bytes when it does not (an empty text counts as not
// ending with one). Returns the possibly moved block; if realloc fails the
// block is returned unchanged.
char* lf_terminate(char* s);

// Splits line in place into arguments separated by whitespace. An argument
// that starts with a double or single quote runs to the matching quote (both
// quotes left out; without a closing quote it runs to the end). argv receives
// pointers into line followed by a null pointer and must have room for them.
// Returns the number of arguments.
int parse_command_line(char* line, char** argv);

// --- Error texts -----------------------------------------------------------

// The fixed text of an error code (lib/error_numbers.h). A code not in the
// table gives "Error %d" in a static buffer.
const char* norlaerror(int code);

// --- Durations, times and sizes --------------------------------------------
// Times are seconds since the epoch; conversions to local time truncate to
// whole seconds.

// "%uh%02um%02us%02u": hours, minutes, seconds and hundredths. buf must hold
// at least 32 characters; negative durations count as 0.
void secs_to_hmsf(double secs, char* buf);

// "---" for 0, else the local time as "%d-%b-%Y %H:%M:%S". Static buffer.
char* time_to_string(double t);

// The local time as "%Y-%m-%d %H:%M:%S" followed by ".%04d" with the
// ten-thousandths of a second. Static buffer.
char* precision_time_to_string(double t);

// "00:00:SS", "00:MM:SS", "HH:MM:SS" or "D days HH:MM:SS" of the whole
// seconds of d; parts of negative durations are negative.
std::string timediff_format(double d);

// "YYYYMMDDhhmmss" of the local time; buf must hold at least 15 characters.
void mysql_timestamp(double t, char* buf);

// Formats a number of days, down to the unit `smallest` selects (4 years,
// 3 days, 2 hours, 1 minutes, 0 seconds; negative: whole seconds), e.g.
// "1 days 12 hr 0.00 sec ". buf must hold at least 256 characters (the text
// is cut to 255). Returns ERR_NULL (-116) for a negative count or a null buf,
// else 0.
int ndays_to_string(double days, int smallest, char* buf);

// "1.50 KB", or "0.50/2.00 KB" when total is not 0 (units of 1024, chosen by
// total when given, else by n). At most len - 1 characters go into buf.
void nbytes_to_string(double n, double total, char* buf, int len);

// --- State names (index outside a table gives the fallback) ---------------

const char* network_status_string(int i);
const char* rpc_reason_string(int i);
const char* suspend_reason_string(int i);
const char* run_mode_string(int i);
const char* battery_state_string(int i);
const char* result_client_state_string(int i);
const char* result_scheduler_state_string(int i);
const char* active_task_state_string(int i);
const char* batch_state_string(int i);

// --- URLs ------------------------------------------------------------------

#define URL_PROTOCOL_NONE 0
#define URL_PROTOCOL_HTTP 1
#define URL_PROTOCOL_HTTPS 2
#define URL_PROTOCOL_SOCKS 3

struct PARSED_URL {
    int protocol;  // URL_PROTOCOL_*
    char user[256];
    char passwd[256];
    char host[256];
    int port;        // from the URL, else 443 for https and 80 otherwise
    char path[256];  // what follows the first "/" after the host
};

// Splits "scheme://user:passwd@host:port/path" into u. Every field is cut to
// its size; a URL longer than 255 characters after its scheme is cut first.
void parse_url(const char* url, PARSED_URL& u);

// Letters and digits are copied, every other byte becomes "%XX". Output
// stops before an item that would bring it to out_len - 3 characters.
void escape_url(const char* in, char* out, int out_len);
void escape_url(std::string& s);

// In place: "%" and two (unvalidated) hexadecimal digits become that byte.
// At most len - 1 characters are kept. The string form works through a
// 1024-byte buffer (input cut to 1023 characters).
void unescape_url(char* s, int len);
void unescape_url(std::string& s);

// Drops the scheme up to "://", keeps letters, digits, "-", "." and "_" and
// turns every other character into "_". out must be as long as url.
void escape_url_readable(const char* url, char* out);
// escape_url_readable without one trailing "_": a project's directory name.
void escape_project_url(const char* url, char* out);

// "http://" or "https://" (for a five-letter scheme) and the address with
// every "//" folded and a final "/", e.g. "HTTPS://a.b//c" -> "https://a.b/c/".
// At most len - 1 characters go back into url.
void canonicalize_master_url(char* url, int len);
void canonicalize_master_url(std::string& s);

// True for "http://" or "https://" followed by a host holding a "." (not as
// its first character), a "/" after that "." (not directly), and a final "/".
bool valid_master_url(const char* url);

// Replaces the decimal number 0..255 held in s by its two uppercase
// hexadecimal digits; s must have room for 3 characters. Any other text is
// left unchanged.
void c2x(char* s);

#endif
