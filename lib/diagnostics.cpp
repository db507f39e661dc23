/*
 * Sets up the process's logs, writes trace lines to them and reports fatal signals.
 * diagnostics_init chooses the paths, archives old logs, reopens the standard streams, installs
 * the handlers and then reads the client's settings; the order matters, since reopening may
 * truncate a log. norla_trace adds to size counters that diagnostics_cycle_logs compares with the
 * limits, so logs are cut back only when that is called. Everything lives in file-wide variables
 * without a lock. A fatal signal takes a separate path through norla_catch_signal, which avoids
 * stdio and ends the process.
 */
#include "diagnostics.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "crash_report.h"
#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "parse.h"

#define DIAG_PATH_LEN 1024

// The flags of the latest diagnostics_init that was not turned away as a repeat. They stay in
// force after diagnostics_finish, so tracing goes on working.
static int flags = 0;
static bool diagnostics_initialized = false;

// Set by diagnostics_init and used again when a log is cycled. Without DIAG_USER_LOG_DIR they are
// relative, so the working directory must not change in between.
static char stdout_log[DIAG_PATH_LEN];
static char stdout_archive[DIAG_PATH_LEN];
static char stderr_log[DIAG_PATH_LEN];
static char stderr_archive[DIAG_PATH_LEN];
static FILE* stdout_file = nullptr;
static FILE* stderr_file = nullptr;
// Bytes counted so far: the length found at start-up when appending, plus what norla_trace has
// printed since.
static double stdout_file_size = 0;
static double stderr_file_size = 0;
static double max_stdout_file_size = 2048 * 1024;
static double max_stderr_file_size = 2048 * 1024;

static char norla_dir[DIAG_PATH_LEN];
static char norla_install_dir[DIAG_PATH_LEN];
static char symstore[256];
static bool norla_proxy_enabled = false;
static char norla_proxy[256];

static bool aborted_via_gui = false;
// Read inside the signal handler, hence a type that can be loaded there in one piece.
static volatile sig_atomic_t signal_exit_code = 193;

// Works line by line, so a tag and its value must share a line. Without the file the settings stay
// as diagnostics_init cleared them.
static void read_client_settings() {
    FILE* f = fopen("init_data.xml", "r");
    if (!f) return;
    MIOFILE mf;
    mf.init_file(f);
    char line[256];
    char host[256] = "";
    int port = 0;
    while (mf.fgets(line, sizeof line)) {
        if (strstr(line, "</app_init_data>")) break;
        if (parse_str(line, "<norla_dir>", norla_dir, sizeof norla_dir)) continue;
        if (parse_str(line, "<symstore>", symstore, sizeof symstore)) continue;
        if (strstr(line, "<use_http_proxy/>")) {
            norla_proxy_enabled = true;
            continue;
        }
        if (parse_str(line, "<http_server_name>", host, sizeof host)) continue;
        const char* p = strstr(line, "<http_server_port>");
        if (p) {
            // strtol reports an out-of-range number only through errno, which may hold an older
            // error. Such a number leaves the port unchanged. Base 0 also takes hexadecimal:
            // 0x1F90 gives 8080.
            errno = 0;
            long v = strtol(p + strlen("<http_server_port>"), nullptr, 0);
            if (errno == 0) port = (int)v;
        }
    }
    fclose(f);
    // Joined after the loop because host, port and the proxy switch may come in any order. Host
    // "proxy" and port 3128 give "proxy:3128".
    if (norla_proxy_enabled) snprintf(norla_proxy, sizeof norla_proxy, "%s:%d", host, port);
}

int norla_init_diagnostics(int f) {
    return diagnostics_init(f | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int norla_init_graphics_diagnostics(int f) {
    return diagnostics_init(f | DIAG_READ_INIT_DATA, "stdoutgfx", "stderrgfx");
}

int diagnostics_init(int f, const char* stdout_prefix, const char* stderr_prefix) {
    if (diagnostics_initialized) return ERR_INVALID_PARAM;
    diagnostics_initialized = true;
    flags = f;
    stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = 0;
    // Cleared so that a new start after diagnostics_finish does not keep settings from the one
    // before. This also drops a symbol store set before initialisation.
    norla_dir[0] = norla_install_dir[0] = symstore[0] = norla_proxy[0] = 0;
    norla_proxy_enabled = false;

    if ((f & DIAG_REDIRECT_STDERR) && (f & DIAG_OVERWRITE_STDERR)) return ERR_INVALID_PARAM;
    if ((f & DIAG_REDIRECT_STDOUT) && (f & DIAG_OVERWRITE_STDOUT)) return ERR_INVALID_PARAM;

    const char* home = getenv("HOME");
    if ((f & DIAG_USER_LOG_DIR) && home && *home) {
        char dir[DIAG_PATH_LEN];
        snprintf(dir, sizeof dir, "%.1023s", home);
        size_t len = strlen(dir);
        // Appends in place, with only the space left after the home path: "/home/u" takes 7 bytes
        // and leaves 1017, including the terminator.
        snprintf(dir + len, sizeof dir - len, "/Library/Application Support/NORLA");
        // Creates the last directory only; its parents must exist. A failure is not reported here
        // but shows when a log in it cannot be opened.
        if (!is_dir(dir)) norla_mkdir(dir);
        snprintf(stdout_log, sizeof stdout_log, "%s/%s.txt", dir, stdout_prefix);
        snprintf(stdout_archive, sizeof stdout_archive, "%s/%s.old", dir, stdout_prefix);
        snprintf(stderr_log, sizeof stderr_log, "%s/%s.txt", dir, stderr_prefix);
        snprintf(stderr_archive, sizeof stderr_archive, "%s/%s.old", dir, stderr_prefix);
    } else {
        // Without a home directory the logs stay in the slot, where the
        // client looks for them anyway.
        snprintf(stdout_log, sizeof stdout_log, "%s.txt", stdout_prefix);
        snprintf(stdout_archive, sizeof stdout_archive, "%s.old", stdout_prefix);
        snprintf(stderr_log, sizeof stderr_log, "%s.txt", stderr_prefix);
        snprintf(stderr_archive, sizeof stderr_archive, "%s.old", stderr_prefix);
    }

    // Must come before the logs are reopened, as mode "w" would empty them first. The result is
    // ignored because a first run has no log to copy.
    if (f & DIAG_ARCHIVE_STDERR) norla_copy(stderr_log, stderr_archive);
    if (f & DIAG_ARCHIVE_STDOUT) norla_copy(stdout_log, stdout_archive);

    if (f & (DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR)) {
        if (f & DIAG_REDIRECT_STDERR) {
            double size = 0;
            // Appending keeps the old text, so its length counts towards the limit from the start.
            // If the file does not exist yet, the counter is left alone.
            if (file_size(stderr_log, size) == 0) stderr_file_size = size;
        }
        fflush(stderr);
        stderr_file = freopen(stderr_log, (f & DIAG_REDIRECT_STDERR) ? "a" : "w", stderr);
        if (!stderr_file) return ERR_FOPEN;
        // Unbuffered, so that each message has left the process before a crash: _exit does not
        // flush stdio buffers.
        setvbuf(stderr_file, nullptr, _IONBF, 0);
    }
    if (f & (DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT)) {
        if (f & DIAG_REDIRECT_STDOUT) {
            double size = 0;
            if (file_size(stdout_log, size) == 0) stdout_file_size = size;
        }
        fflush(stdout);
        stdout_file = freopen(stdout_log, (f & DIAG_REDIRECT_STDOUT) ? "a" : "w", stdout);
        if (!stdout_file) return ERR_FOPEN;
    }

    // Reached only when the requested logs are open; the error returns above leave the signal
    // handlers as they were.
    norla_install_signal_handlers();

    if (f & DIAG_READ_INIT_DATA) read_client_settings();
    return 0;
}

// Only clears the mark. The streams stay redirected and the handlers installed, so late messages
// and crashes are still logged.
int diagnostics_finish() {
    diagnostics_initialized = false;
    return 0;
}

int norla_finish_diag() {
    return diagnostics_finish();
}

bool diagnostics_is_initialized() {
    return diagnostics_initialized;
}

// Gives the matching bits, not 0 or 1. With several bits asked for, a nonzero result means that at
// least one is set: 0x227 asked for 0x600 gives 0x200.
int diagnostics_is_flag_set(int f) {
    return flags & f;
}

const char* diagnostics_get_norla_dir() {
    return norla_dir;
}
const char* diagnostics_get_norla_install_dir() {
    return norla_install_dir;
}
const char* diagnostics_get_symstore() {
    return symstore;
}
const char* diagnostics_get_proxy() {
    return norla_proxy;
}
bool diagnostics_is_proxy_enabled() {
    return norla_proxy_enabled;
}

// The first non-empty value wins, so one read from the init data is not replaced.
int diagnostics_set_symstore(const char* s) {
    if (!symstore[0]) snprintf(symstore, sizeof symstore, "%s", s);
    return 0;
}

int diagnostics_set_aborted_via_gui() {
    aborted_via_gui = true;
    return 0;
}

bool diagnostics_is_aborted_via_gui() {
    return aborted_via_gui;
}

int diagnostics_set_max_file_sizes(int max_stdout, int max_stderr) {
    if (max_stdout) max_stdout_file_size = max_stdout;
    if (max_stderr) max_stderr_file_size = max_stderr;
    return 0;
}

// Keeps the full log as the archive and starts it afresh. freopen closes and
// reopens in one step, so the standard stream is never left closed.
static int cycle(FILE*& file, FILE* std_stream, double& size, const char* log,
                 const char* archive) {
    // Null when the stream was never redirected or an earlier reopening failed.
    if (!file) return ERR_FOPEN;
    // Text still in the stdio buffer must reach the file before it is copied, or the archive would
    // lack its end.
    fflush(file);
    norla_copy(log, archive);
    size = 0;
    file = freopen(log, "w", std_stream);
    if (!file) return ERR_FOPEN;
    return 0;
}

// Looks at appended logs only; those opened with the overwrite flags are not cycled. A log exactly
// at its limit stays. An error on stderr returns before stdout is looked at.
int diagnostics_cycle_logs() {
    if ((flags & DIAG_REDIRECT_STDERR) && stderr_file_size > max_stderr_file_size) {
        int r = cycle(stderr_file, stderr, stderr_file_size, stderr_log, stderr_archive);
        if (r) return r;
        // Repeats the start-up setting for the reopened stream, so that messages go on reaching
        // the log at once.
        setvbuf(stderr_file, nullptr, _IONBF, 0);
    }
    if ((flags & DIAG_REDIRECT_STDOUT) && stdout_file_size > max_stdout_file_size) {
        int r = cycle(stdout_file, stdout, stdout_file_size, stdout_log, stdout_archive);
        if (r) return r;
    }
    return 0;
}

// Signal handlers belong to the whole process, not to a thread, so this sets the same ones again
// and replaces any installed for those signals meanwhile.
int diagnostics_thread_init() {
    norla_install_signal_handlers();
    return 0;
}

int diagnostics_trace_to_debugger() {
    return 0;
}

int norla_install_signal_handlers() {
    // Load the stack walker now, outside any handler.
    norla_backtrace_prepare();
    static const int sigs[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
    // SIGHUP and SIGINT are not in the list, though norla_catch_signal knows them; a caller who
    // wants them handled installs it separately.
    for (int sig : sigs) norla_set_signal_handler(sig, norla_catch_signal);
    return 0;
}

int norla_set_signal_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) return -1;
    // An ignored signal is often inherited on purpose, as SIGHUP is under nohup. The flag is
    // tested too because sa_handler means something only when SA_SIGINFO is clear.
    if (sa.sa_handler == SIG_IGN && !(sa.sa_flags & SA_SIGINFO)) return 0;
    sa.sa_handler = handler;
    // A one-argument handler must not be called as a three-argument one.
    sa.sa_flags &= ~SA_SIGINFO;
    return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}

int norla_set_signal_handler_force(int sig, void (*handler)(int)) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) return -1;
    sa.sa_handler = handler;
    sa.sa_flags &= ~SA_SIGINFO;
    return sigaction(sig, &sa, nullptr);
}

// The parent sees only the low eight bits of an exit status: 193 arrives as 193, but 256 as 0.
void set_signal_exit_code(int code) {
    signal_exit_code = code;
}

void norla_catch_signal(int sig) {
    switch (sig) {
        case SIGHUP:
            crash_report_write("SIGHUP: terminal line hangup\n");
            return;
        // After the return the interrupted write fails with EPIPE, so its caller can deal with the
        // lost reader.
        case SIGPIPE:
            crash_report_write("SIGPIPE: write on a pipe with no reader\n");
            return;
        case SIGINT:
            crash_report_write("SIGINT: interrupt program\n");
            break;
        case SIGILL:
            crash_report_write("SIGILL: illegal instruction\n");
            break;
        case SIGABRT:
            crash_report_write("SIGABRT: abort called\n");
            break;
        case SIGBUS:
            crash_report_write("SIGBUS: bus error\n");
            break;
        case SIGSEGV:
            crash_report_write("SIGSEGV: segmentation violation\n");
            break;
        case SIGSYS:
            crash_report_write("SIGSYS: system call given invalid argument\n");
            break;
        default: {
            // "unknown signal %d\n" without stdio.
            char text[40] = "unknown signal ";
            char digits[12];
            int n = 0;
            // Negated as unsigned, since the smallest int has no positive counterpart. For -5 this
            // gives 5, and the sign is added later.
            unsigned u = sig < 0 ? 0u - (unsigned)sig : (unsigned)sig;
            do {
                // Digits come out lowest first, 42 as '2' then '4', and are copied back in
                // reverse. The loop runs at least once, so 0 still prints a digit.
                digits[n++] = (char)('0' + u % 10);
                u /= 10;
            } while (u);
            size_t len = strlen(text);
            if (sig < 0) text[len++] = '-';
            while (n) text[len++] = digits[--n];
            text[len++] = '\n';
            text[len] = 0;
            crash_report_write(text);
            break;
        }
    }
    norla_print_backtrace();
    crash_report_write("\nExiting...\n");
    // Skips exit handlers and stdio flushing, which could hang or crash again on locks or data the
    // signal interrupted.
    _exit(signal_exit_code);
}

void norla_trace(const char* format, ...) {
    if (!(flags & (DIAG_TRACE_STDERR | DIAG_TRACE_STDOUT))) return;
    static char when[64];
    static char message[4096];

    time_t now = time(nullptr);
    struct tm tm;
    char stamp[64];
    // If the time cannot be converted or formatted, the stamp is empty and the line starts with
    // "[] TRACE:".
    if (localtime_r(&now, &tm) && strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", &tm)) {
        snprintf(when, sizeof when, "%s", stamp);
    } else {
        when[0] = 0;
    }
    size_t n = strlen(when);
    if (n && when[n - 1] == '\n') when[--n] = 0;
    if (n && when[n - 1] == '\r') when[--n] = 0;

    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    if (flags & DIAG_TRACE_STDERR) {
        int w = fprintf(stderr, "[%s] TRACE: %s\n", when, message);
        // Counts the whole line, not just the message: a 24-character stamp and the message "hi"
        // add 37 bytes. A failed print returns a negative number and adds nothing.
        if (w > 0) stderr_file_size += w;
    }
    if (flags & DIAG_TRACE_STDOUT) {
        int w = fprintf(stdout, "[%s] TRACE: %s\n", when, message);
        if (w > 0) stdout_file_size += w;
    }
}

void norla_info(const char*) {}
