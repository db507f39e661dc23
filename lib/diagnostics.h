// Diagnostics: the job's log is its standard error, which the client collects
// from the slot. norla_init_diagnostics() runs first of all (the runtime's
// start-up calls it): it redirects the standard streams to files in the slot,
// keeps the previous run's copy, installs the crash handlers and reads the
// client's settings from the init data. norla_finish_diag() at the very end.
#ifndef NORLA_DIAGNOSTICS_H
#define NORLA_DIAGNOSTICS_H

// Flags; bits 0x1, 0x2 and 0x4 are accepted and have no effect.
#define DIAG_ARCHIVE_STDERR 0x0008    // copy the stderr log to its .old first
#define DIAG_ARCHIVE_STDOUT 0x0010    // the same for stdout
#define DIAG_REDIRECT_STDERR 0x0020   // stderr appended to its log, unbuffered
#define DIAG_REDIRECT_STDOUT 0x0040   // stdout appended to its log
#define DIAG_OVERWRITE_STDERR 0x0080  // stderr to its log, truncated, unbuffered
#define DIAG_OVERWRITE_STDOUT 0x0100  // stdout to its log, truncated
#define DIAG_TRACE_STDERR 0x0200      // norla_trace writes to stderr
#define DIAG_TRACE_STDOUT 0x0400      // norla_trace writes to stdout
#define DIAG_READ_INIT_DATA 0x1000    // read client settings from init_data.xml
#define DIAG_USER_LOG_DIR 0x2000      // logs in $HOME/Library/Application Support/NORLA

// The runtime's own set: stderr appended to stderr.txt, traces to stderr,
// crash handlers.
#define NORLA_DIAG_DEFAULTS 0x227

// diagnostics_init with flags | DIAG_READ_INIT_DATA and the logs
// stdout.txt/stdout.old and stderr.txt/stderr.old.
int norla_init_diagnostics(int flags);
// The same with stdoutgfx and stderrgfx.
int norla_init_graphics_diagnostics(int flags);
// 0; -178 (ERR_INVALID_PARAM) when already initialised (nothing changes) or
// for conflicting flags (redirect and overwrite of one stream; diagnostics
// then count as initialised); -108 (ERR_FOPEN) when a log cannot be opened.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);
// Mark diagnostics as finished (a new start is allowed). 0.
int diagnostics_finish();
int norla_finish_diag();
bool diagnostics_is_initialized();
// The given flag bits that are set.
int diagnostics_is_flag_set(int flags);

const char* diagnostics_get_norla_dir();
const char* diagnostics_get_norla_install_dir();  // always empty here
const char* diagnostics_get_symstore();
// "host:port" when the client uses an HTTP proxy.
const char* diagnostics_get_proxy();
bool diagnostics_is_proxy_enabled();
// Takes the symbol store (cut to 255 characters) only when none is set. 0.
int diagnostics_set_symstore(const char* symstore);

int diagnostics_set_aborted_via_gui();
bool diagnostics_is_aborted_via_gui();

// Log-size limits in bytes; 0 leaves a limit as it is. 0.
int diagnostics_set_max_file_sizes(int max_stdout, int max_stderr);
// Moves a redirected log that grew past its limit to its .old and starts it
// afresh. Only what norla_trace wrote counts towards the size. 0 or -108.
int diagnostics_cycle_logs();

int diagnostics_thread_init();
int diagnostics_trace_to_debugger();  // nothing to do here; 0

// Crash handlers for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and SIGPIPE,
// leaving alone any the process ignores. 0.
int norla_install_signal_handlers();
// Installs handler for sig unless sig is ignored; keeps mask and flags. 0,
// or -1 when the disposition cannot be read or set.
int norla_set_signal_handler(int sig, void (*handler)(int));
// Installs handler in any case; the sigaction result.
int norla_set_signal_handler_force(int sig, void (*handler)(int));
// Exit status after a fatal signal (193 unless changed).
void set_signal_exit_code(int code);

// The crash handler. SIGHUP and SIGPIPE write their line and return; every
// other signal writes its line, a crash report and "\nExiting...\n" and ends
// the process at once with the signal exit code. Only write(2) is used.
void norla_catch_signal(int sig);

// "[time] TRACE: message\n" to stderr and/or stdout when the trace flags ask
// for it; the message is cut to 4095 bytes. Not for two threads at once.
void norla_trace(const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Marks an event for a debugger; writes nothing.
void norla_info(const char* msg);

#endif
