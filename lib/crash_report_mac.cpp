/*
 * Names the running program and lists the images loaded into it, as the macOS half of the crash
 * report, by asking the dynamic loader.
 */
#include "crash_report.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mach-o/dyld.h>
#include <unistd.h>

const char* crash_report_program_name() {
    const char* name = getprogname();
    return name ? name : "?";
}

static void put(int fd, const char* s) {
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

void crash_report_write_images(int fd) {
    uint32_t count = _dyld_image_count();
    for (uint32_t i = 0; i < count; i++) {
        const char* name = _dyld_get_image_name(i);
        // An image unloaded since the count was taken leaves the last indexes without a name.
        if (!name) continue;
        put(fd, "  ");
        put(fd, name);
        put(fd, "\n");
    }
}
