/*
 * Writes a crash report to standard error: program, system, process id, stack and loaded images.
 * The text goes out through raw write() calls from stack or static buffers, because stdio and the
 * heap may be unusable after a crash. norla_backtrace_prepare() has to run beforehand, while
 * allocating still works.
 */
#include "crash_report.h"

#include <cerrno>
#include <cstring>
#include <execinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

// Deep enough for the wrapper's call chains; the frames of the handler
// itself take the first few.
#define MAX_FRAMES 128

void crash_report_write(const char* s) {
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w < 0 && errno == EINTR) continue;
        // Any other error ends this string silently, as there is nowhere left to report it.
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

static void put_line(const char* label, const char* value) {
    crash_report_write(label);
    crash_report_write(value);
    crash_report_write("\n");
}

// Fills the buffer backwards from its end, so -42 is stored as '2', '4', '-' and p ends on the
// sign.
static void put_number(long v) {
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = 0;
    bool neg = v < 0;
    // Negating as unsigned avoids the overflow that -v would cause for LONG_MIN.
    unsigned long u = neg ? 0UL - (unsigned long)v : (unsigned long)v;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (neg) *--p = '-';
    crash_report_write(p);
}

void norla_backtrace_prepare() {
    // The first backtrace() loads the unwinder, which allocates.
    void* frames[2];
    backtrace(frames, 2);
    crash_report_program_name();
}

void norla_print_backtrace() {
    // Static, to spare the crashed thread's stack, which may be nearly exhausted.
    static void* frames[MAX_FRAMES];
    crash_report_write("\n========================= crash report =========================\n");
    put_line("Program:         ", crash_report_program_name());
    put_line("Runtime version: ", NORLA_RUNTIME_VERSION);
    struct utsname u;
    if (uname(&u) == 0) {
        put_line("Machine type:    ", u.machine);
        crash_report_write("OS version:      ");
        crash_report_write(u.sysname);
        crash_report_write(" ");
        crash_report_write(u.release);
        crash_report_write(" ");
        put_line(u.version, "");
    }
    crash_report_write("Process id:      ");
    put_number((long)getpid());
    crash_report_write("\n\nStack of the crashed thread:\n");
    int n = backtrace(frames, MAX_FRAMES);
    // Unlike backtrace_symbols(), this variant writes straight to the descriptor without calling
    // malloc().
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    crash_report_write("\nLoaded images:\n");
    crash_report_write_images(STDERR_FILENO);
    crash_report_write("================================================================\n");
}
