// The crash report: what the process was and where it stood, written to
// standard error when it dies of a fatal signal or is aborted by the client.
// norla_backtrace_prepare() once at start-up (the crash handlers' installer
// does it), then norla_print_backtrace() from a signal handler or any thread.
#ifndef NORLA_CRASH_REPORT_H
#define NORLA_CRASH_REPORT_H

#define NORLA_RUNTIME_VERSION "7.3.19"

// Loads what the stack walker needs, so that the first report does not
// allocate inside a signal handler.
void norla_backtrace_prepare();

// Writes the program name, the runtime version, the machine type, the
// operating system's version, the calling thread's stack with symbol names
// and the loaded images to standard error, then returns. Uses only write(2)
// and the C library's backtrace functions; no stdio, no allocation once
// prepared.
void norla_print_backtrace();

// Writes a text to standard error with write(2) alone, retrying short and
// interrupted writes: safe in a signal handler.
void crash_report_write(const char* s);

// Platform parts (crash_report_linux.cpp, crash_report_mac.cpp), safe in a
// signal handler.
const char* crash_report_program_name();
void crash_report_write_images(int fd);

#endif
