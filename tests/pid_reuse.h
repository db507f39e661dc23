// Processes for the tests of what tells one process from a later one that
// got the same id.
#ifndef VMC_TESTS_PID_REUSE_H
#define VMC_TESTS_PID_REUSE_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// A child that waits until it is killed.
inline pid_t start_idle_child() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

inline void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// An idle child with the id `pid` (one that is free), where the kernel lets
// the next id be chosen (Linux, as root: ns_last_pid); -1 when it cannot be
// had. Other processes that start meanwhile may take the id first: it is
// tried a few times.
inline pid_t start_idle_child_with_pid(pid_t pid) {
    for (int attempt = 0; attempt < 50; attempt++) {
        FILE* f = fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (!f) return -1;
        fprintf(f, "%d", (int)pid - 1);
        if (fclose(f) != 0) return -1;
        pid_t child = start_idle_child();
        if (child == pid) return child;
        end_child(child);
    }
    return -1;
}

#endif
