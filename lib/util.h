// Small process-wide helpers shared by the runtime and the wrapper: the
// wall clock, a sleep that a signal cannot cut short, whole-file and tail
// reading, and one-line tests on processes and numbers.
#ifndef NORLA_UTIL_H
#define NORLA_UTIL_H

#include <cstddef>
#include <string>
#include <time.h>

// Current wall-clock time, seconds since the Unix epoch, microsecond
// resolution.
double dtime();

// Sleeps `seconds` (may be fractional) in total even when signals interrupt
// the system sleeps, counted on the monotonic clock (steps of the wall clock
// neither stretch nor shorten it); 0 makes one zero-length system sleep.
void norla_sleep(double seconds);

// Seconds on a clock that only moves forward at the pace of real time (not
// set back or forward with the wall clock); for measuring intervals.
double monotonic_time();

// Sleeps until monotonic_time() reaches `deadline`; a signal does not end it
// early. Returns at once when the deadline has passed.
void sleep_until(double deadline);
// What is left of the time until `deadline` (on monotonic_time()), as a
// system sleep takes it; false when nothing is left.
bool time_left_until(double deadline, struct timespec& left);

// Reads a file into a newly allocated, zero-terminated buffer that the
// caller frees. With max_len not 0 at most max_len bytes are read: the last
// ones when tail is set, else the first ones. Results: 0; ERR_NOT_FOUND
// (-161) when the file does not exist; ERR_FOPEN (-108); ERR_MALLOC (-101).
// buf is set only on success.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0, bool tail = false);

// The same into a string; text is emptied first, stays empty on failure and
// ends at the file's first zero byte.
int read_file_string(const char* path, std::string& text, size_t max_len = 0, bool tail = false);

// False only when the system says no process has this id (a process of
// another user counts as existing).
bool process_exists(int pid);

// x is neither infinite nor NaN.
bool norla_is_finite(double x);

// `x` as printf's "%e" writes it in the C locale ("1.234560e-04"), into
// `out` of `size` bytes with its zero; the length, or -1 when it does not
// fit. Where the C++ library has the exact conversion (std::to_chars with a
// precision, which is defined as printf's), without printf's machinery.
int format_scientific(double x, char* out, size_t size);

// x as an int within lo..hi (lo <= hi): a value beyond either end, an
// infinity included, gives that end; NaN gives lo. The fraction is cut off.
int norla_clamp_int(double x, int lo, int hi);

#endif
