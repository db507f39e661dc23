#include "close_fds.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

bool kernel_has_close_range() {
#if defined(__linux__) && defined(SYS_close_range)
    static int known = -1;
    if (known < 0) {
        // The range [~0U, ~0U] holds no open descriptor: a kernel with the
        // call returns 0, one without it ENOSYS (or a filter EPERM).
        known = syscall(SYS_close_range, ~0U, ~0U, 0) == 0 ? 1 : 0;
    }
    return known == 1;
#else
    return false;
#endif
}

static void mark_one(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Lists the open descriptors from a directory of them; false when there is
// no such directory.
static bool mark_listed(const char* dir_path, int from) {
    DIR* dir = opendir(dir_path);
    if (!dir) return false;
    int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end || fd < from || fd == own) continue;
        mark_one((int)fd);
    }
    closedir(dir);
    return true;
}

void mark_descriptors_close_on_exec(int from) {
    if (from < 0) from = 0;
    if (mark_listed("/proc/self/fd", from) || mark_listed("/dev/fd", from)) return;
    struct rlimit limit;
    long last = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        last = (long)limit.rlim_cur;
    }
    if (last > 65536) last = 65536;
    for (long fd = from; fd < last; fd++) mark_one((int)fd);
}
