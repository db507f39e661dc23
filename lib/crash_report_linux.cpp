/*
 * Names the running program and lists the executables and libraries mapped into it, as the Linux
 * half of the crash report. The list comes from the kernel's own table in /proc/self/maps, cut
 * into lines by hand and written with plain write calls.
 */
#include "crash_report.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern char* program_invocation_short_name;

const char* crash_report_program_name() {
    return program_invocation_short_name ? program_invocation_short_name : "?";
}

static void put_n(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

// A line of /proc/self/maps: "start-end perms offset dev inode   path".
// Only executable mappings of files are images.
static void write_if_image(int fd, const char* line, size_t len) {
    const char* sp = (const char*)memchr(line, ' ', len);
    // In "r-xp" the x is the third letter after the space, hence sp[3]. The length test makes sure
    // all four permission letters lie within the line.
    if (!sp || (size_t)(sp - line) + 5 > len || sp[3] != 'x') return;
    // Anonymous memory and entries such as [vdso] have no slash and are passed over.
    const char* path = (const char*)memchr(line, '/', len);
    if (!path) return;
    put_n(fd, "  ", 2);
    put_n(fd, line, (size_t)(sp - line));
    put_n(fd, "  ", 2);
    put_n(fd, path, len - (size_t)(path - line));
    put_n(fd, "\n", 1);
}

void crash_report_write_images(int fd) {
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        put_n(fd, "  (unavailable)\n", 16);
        return;
    }
    // Static, so that these 5 KB do not burden the stack of a process that may have died by
    // overflowing it.
    static char chunk[4096];
    static char line[1024];
    // Kept across reads, because a block may end in the middle of a line.
    size_t len = 0;
    for (;;) {
        ssize_t r = read(maps, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; i++) {
            if (chunk[i] == '\n') {
                write_if_image(fd, line, len);
                len = 0;
            } else if (len < sizeof line) {
                line[len++] = chunk[i];
            }  // an overlong line is shown cut
        }
    }
    // Covers a last line that has no newline.
    if (len) write_if_image(fd, line, len);
    close(maps);
}
