#include "filesys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

FILE* norla_fopen(const char* path, const char* mode) {
    if (strchr(mode, 'r')) {
        struct stat sb;
        if (stat(path, &sb) != 0 && errno == ENOENT) return nullptr;
    }
    FILE* f = fopen(path, mode);
    for (int retries = 0; !f && errno == EINTR && retries < 5; retries++) {
        norla_sleep((double)rand() / 2147483647.0);
        f = fopen(path, mode);
    }
    if (f) fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    return f;
}
