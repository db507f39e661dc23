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

// The id the kernel gave last (Linux: ns_last_pid of this PID namespace),
// -1 when it cannot be read; and setting it, false when it cannot be set.
inline int last_given_pid() {
    FILE* f = fopen("/proc/sys/kernel/ns_last_pid", "r");
    if (!f) return -1;
    int pid = -1;
    if (fscanf(f, "%d", &pid) != 1) pid = -1;
    fclose(f);
    return pid;
}

inline bool set_last_given_pid(int pid) {
    FILE* f = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f) return false;
    fprintf(f, "%d", pid);
    return fclose(f) == 0;
}

// An idle child with the id `pid` (one that is free), where the kernel lets
// the next id be chosen (Linux, as root: ns_last_pid); -1 when it cannot be
// had. Other processes that start meanwhile may take the id first: it is
// tried a few times. The kernel's choice is put forward again to where it
// was: else the processes that other tests (run at the same time) start
// next would get ids that ended a moment ago, such as a child a test has
// just reaped and counts on being gone.
inline pid_t start_idle_child_with_pid(pid_t pid) {
    const int before = last_given_pid();
    pid_t got = -1;
    for (int attempt = 0; attempt < 50 && got < 0; attempt++) {
        if (!set_last_given_pid((int)pid - 1)) break;
        pid_t child = start_idle_child();
        if (child == pid) {
            got = child;
        } else {
            end_child(child);
        }
    }
    if (before > 0 && last_given_pid() < before) set_last_given_pid(before);
    return got;
}

#endif
