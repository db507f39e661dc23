#include "util.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

#include "error_numbers.h"
#include "filesys.h"

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1000000.0;
}

void norla_sleep(double seconds) {
    if (seconds <= 0) {
        usleep(0);
        return;
    }
    // A signal may end sleep()/usleep() early; the clock decides when we
    // are done, so the total is never shortened. The monotonic clock: a
    // wall clock set back would stretch the sleep by as much.
    double end = monotonic_time() + seconds - 0.01;
    double left = seconds;
    while (left > 0) {
        if (left >= 1) {
            sleep((unsigned)left);
        } else {
            usleep((useconds_t)((long long)(left * 1000000) % 1000000));
        }
        left = end - monotonic_time();
    }
}

double monotonic_time() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int format_scientific(double x, char* out, size_t size) {
    if (size == 0) return -1;
#if defined(__cpp_lib_to_chars)
    if (std::isfinite(x)) {
        std::to_chars_result r =
            std::to_chars(out, out + size - 1, x, std::chars_format::scientific, 6);
        if (r.ec != std::errc()) return -1;
        *r.ptr = 0;
        return (int)(r.ptr - out);
    }
#endif
    int n = snprintf(out, size, "%e", x);
    return n < 0 || (size_t)n >= size ? -1 : n;
}

bool time_left_until(double deadline, struct timespec& ts) {
    double left = deadline - monotonic_time();
    if (left <= 0) return false;
    ts.tv_sec = (time_t)left;
    ts.tv_nsec = (long)((left - (double)ts.tv_sec) * 1e9);
    if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
    return true;
}

void sleep_until(double deadline) {
    // Interrupted or not, the clock says whether we are done.
    for (struct timespec ts; time_left_until(deadline, ts);) nanosleep(&ts, nullptr);
}

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
    double size;
    int retval = file_size(path, size);
    if (retval) return retval;
    FILE* f = norla_fopen(path, "rb");
    if (!f) return ERR_FOPEN;
    size_t count = (size_t)size;
    if (max_len && count > max_len) {
        if (tail) fseeko(f, (off_t)(count - max_len), SEEK_SET);
        count = max_len;
    }
    char* p = (char*)malloc(count + 1);
    if (!p) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = fread(p, 1, count, f);
    p[n] = 0;
    fclose(f);
    buf = p;
    return 0;
}

int read_file_string(const char* path, std::string& text, size_t max_len, bool tail) {
    text.clear();
    char* buf;
    int retval = read_file_malloc(path, buf, max_len, tail);
    if (retval) return retval;
    text = buf;
    free(buf);
    return 0;
}

bool process_exists(int pid) {
    // 0 and negative ids name process groups, not a process.
    if (pid <= 0) return false;
    if (kill(pid, 0) == 0) return true;
    return errno != ESRCH;
}

bool norla_is_finite(double x) {
    return std::isfinite(x);
}

int norla_clamp_int(double x, int lo, int hi) {
    // Compared as doubles first: converting a value out of int's range is
    // undefined.
    if (std::isnan(x) || x <= (double)lo) return lo;
    if (x >= (double)hi) return hi;
    return (int)x;
}
