/*
 * Writes a few lines to a terminal descriptor duplicated before the standard streams are
 * redirected. The calls share static state: a negative terminal_fd means no terminal is kept, and
 * announced lets the exit report through. That report reads the path and words stored by the
 * earlier calls.
 */
#include "vmcorral_terminal.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "norla_api.h"

// The runtime's log of standard error, in the slot.
static const char* const LOG_NAME = "stderr.txt";

static int terminal_fd = -1;
static bool announced = false;
// Prepared before the exit, which may come inside a signal handler.
static char log_path[1100];
static char ending_words[1024];

void terminal_keep() {
    for (int fd : {2, 1}) {
        if (!isatty(fd)) continue;
        // The copy gets a number of 3 or above, clear of the standard streams, and closes on exec.
        // A failure leaves -1, read later as no terminal.
        terminal_fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        return;
    }
}

static void write_all(const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = write(terminal_fd, text, n);
        // A short write continues from where it stopped; an error drops the rest.
        if (w <= 0) return;
        text += w;
        n -= (size_t)w;
    }
}

static void write_text(const char* text) {
    write_all(text, strlen(text));
}

static void exit_hook(int status) {
    terminal_report_exit(status);
}

void terminal_announce(bool by_hand) {
    if (terminal_fd < 0 || announced) return;
    if (!by_hand) {
        close(terminal_fd);
        terminal_fd = -1;
        return;
    }
    char cwd[1024];
    if (!getcwd(cwd, sizeof(cwd))) snprintf(cwd, sizeof(cwd), "%s", ".");
    snprintf(log_path, sizeof(log_path), "%s/%s", cwd, LOG_NAME);
    announced = true;
    write_text("vmcorral: running the job in ");
    write_text(cwd);
    write_text(" by hand (without the client); its log is ");
    write_text(log_path);
    write_text("\n");
    // Set last, so the hook finds log_path and announced ready.
    norla_set_exit_hook(exit_hook);
}

void terminal_note_ending(const char* words) {
    snprintf(ending_words, sizeof(ending_words), "%s", words ? words : "");
}

// The decimal text of n into buf (at least 12 bytes), without stdio.
static const char* decimal(int n, char* buf) {
    char digits[12];
    int len = 0;
    // Negated as unsigned, since -INT_MIN would overflow an int.
    unsigned int u = n < 0 ? 0u - (unsigned int)n : (unsigned int)n;
    // Digits come lowest first (163 gives 3, 6, 1) and are copied backwards; zero still yields
    // one.
    do {
        digits[len++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    int at = 0;
    if (n < 0) buf[at++] = '-';
    while (len) buf[at++] = digits[--len];
    buf[at] = 0;
    return buf;
}

void terminal_report_exit(int status) {
    if (terminal_fd < 0 || !announced) return;
    char number[12];
    // What the shell shows is the status's low byte.
    write_text("vmcorral: the job ended with exit status ");
    write_text(decimal(status & 0xff, number));
    // Status -163 has low byte 93 and prints as "93 (-163)"; 0 prints alone.
    if ((status & 0xff) != status) {
        write_text(" (");
        write_text(decimal(status, number));
        write_text(")");
    }
    write_text(": ");
    write_text(ending_words[0] ? ending_words : "the log says why");
    write_text(".\nvmcorral: the log is ");
    write_text(log_path);
    write_text("\n");
}
