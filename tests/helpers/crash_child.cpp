// Starts diagnostics in the directory given, then meets the signal named by
// the mode. Its stderr ends in DIR/stderr.txt.
//   crash_child DIR segv|abort|exitcode|unknown|pipe|pipe_ignored|hup
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "diagnostics.h"

// A real fault, not raise(): the handler must cope with a genuine one.
extern "C" __attribute__((noinline)) void crash_child_fault_here() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) abort();
    *(volatile char*)page = 1;
}

static int broken_pipe_write() {
    int fds[2];
    if (pipe(fds) != 0) return 3;
    close(fds[0]);
    ssize_t w = write(fds[1], "x", 1);
    fprintf(stderr, "write returned %d\n", (int)w);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3 || chdir(argv[1]) != 0) return 2;
    const char* mode = argv[2];
    // Whatever our starter left for SIGPIPE, the mode decides.
    signal(SIGPIPE, strcmp(mode, "pipe_ignored") ? SIG_DFL : SIG_IGN);
    if (norla_init_diagnostics(NORLA_DIAG_DEFAULTS) != 0) return 2;

    if (!strcmp(mode, "segv")) {
        crash_child_fault_here();
    } else if (!strcmp(mode, "abort")) {
        abort();
    } else if (!strcmp(mode, "exitcode")) {
        set_signal_exit_code(42);
        crash_child_fault_here();
    } else if (!strcmp(mode, "unknown")) {
        norla_set_signal_handler_force(SIGUSR1, norla_catch_signal);
        raise(SIGUSR1);
    } else if (!strcmp(mode, "pipe") || !strcmp(mode, "pipe_ignored")) {
        if (broken_pipe_write() != 0) return 3;
    } else if (!strcmp(mode, "hup")) {
        norla_set_signal_handler(SIGHUP, norla_catch_signal);
        raise(SIGHUP);
    } else {
        return 2;
    }
    fprintf(stderr, "still running\n");
    return 0;
}
