// Processes for the tests of what tells one process from a later one that
// got the same id.
#ifndef VMC_TESTS_PID_REUSE_H
#define VMC_TESTS_PID_REUSE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif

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

// Sets the id the kernel gave last (Linux: ns_last_pid of this PID
// namespace), so that the next process gets the one after it; false when
// it cannot be set.
inline bool set_last_given_pid(int pid) {
    FILE* f = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f) return false;
    fprintf(f, "%d", pid);
    return fclose(f) == 0;
}

// An idle child with the id `pid` (one that is free), where the kernel lets
// the next id be chosen (Linux, as root: ns_last_pid); -1 when it cannot be
// had. Only in a PID namespace of the test's own (run_in_own_pid_namespace):
// in the host's, every process that other tests start meanwhile would get
// the ids after `pid`, such as a child another test has just reaped and
// counts on staying gone, and a process that took `pid` itself and ended
// would see it given again at once.
inline pid_t start_idle_child_with_pid(pid_t pid) {
    if (!set_last_given_pid((int)pid - 1)) return -1;
    pid_t child = start_idle_child();
    if (child != pid) {
        end_child(child);
        return -1;
    }
    return child;
}

// What run_in_own_pid_namespace returns when the body could not be run, or
// said it could not do its work (no namespace, no chosen id).
constexpr int kNoOwnPidNamespace = 77;

// Runs `body` in the first process of a new PID namespace with a /proc of
// its own (and so a mount namespace of its own): the ids given there, and
// the choice of the next one, are its own. The body's failures are printed
// as they happen and come back in the status: 0 when it passed, 1 when it
// failed, kNoOwnPidNamespace when it returned false or there was no such
// namespace to be had (Linux, as root).
inline int run_in_own_pid_namespace(const std::function<bool()>& body) {
#if !defined(__linux__)
    (void)body;
    return kNoOwnPidNamespace;
#else
    fflush(stdout);
    fflush(stderr);
    pid_t outer = fork();
    if (outer < 0) return kNoOwnPidNamespace;
    if (outer == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(kNoOwnPidNamespace);
        }
        pid_t first = fork();
        if (first == 0) {
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                _exit(kNoOwnPidNamespace);
            }
            const bool done = body();
            // A failure before the body gave up counts as the failure.
            int rc = testing::Test::HasFailure() ? 1 : done ? 0 : kNoOwnPidNamespace;
            fflush(stdout);
            fflush(stderr);
            _exit(rc);
        }
        int status = 0;
        if (first < 0 || waitpid(first, &status, 0) != first) _exit(kNoOwnPidNamespace);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    int status = 0;
    if (waitpid(outer, &status, 0) != outer) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
#endif
}

#endif
