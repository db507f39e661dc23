// The kernel's word through one inotify instance, opened at the first watch.
#include "change_notice.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "util.h"

namespace {

// A file's writes and its end as that path; a folder's entries and its own
// end (not the writes to its files, which a watch of a folder reports too).
const uint32_t SELF_MASK = IN_DELETE_SELF | IN_MOVE_SELF;
const uint32_t FILE_MASK = SELF_MASK | IN_MODIFY | IN_ATTRIB;
const uint32_t FOLDER_MASK = SELF_MASK | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

}  // namespace

CHANGE_NOTICE::~CHANGE_NOTICE() {
    if (fd_ >= 0) close(fd_);
}

bool CHANGE_NOTICE::watch(int id, const std::string& path) {
    if (id < 0 || id >= WATCHES) return false;
    if (!tried_) {
        tried_ = true;
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (fd_ < 0) return false;
    struct stat st;
    int handle = -1;
    if (stat(path.c_str(), &st) == 0) {
        handle =
            inotify_add_watch(fd_, path.c_str(), S_ISDIR(st.st_mode) ? FOLDER_MASK : FILE_MASK);
    }
    if (handle != handle_[id]) forget(id);
    if (handle < 0) return false;
    handle_[id] = handle;
    changed_[id] = false;
    quiet_[id] = false;
    return true;
}

bool CHANGE_NOTICE::watch_descriptor(int id, int fd) {
    if (id < 0 || id >= WATCHES) return false;
    forget(id);
    fds_[id] = fd;
    return fd >= 0;
}

void CHANGE_NOTICE::forget(int id) {
    if (id < 0 || id >= WATCHES) return;
    fds_[id] = -1;
    quiet_[id] = false;
    if (handle_[id] < 0) return;
    int handle = handle_[id];
    handle_[id] = -1;
    // Two watches of the same file share the kernel's handle.
    for (int h : handle_) {
        if (h == handle) return;
    }
    inotify_rm_watch(fd_, handle);
}

void CHANGE_NOTICE::take_reports() {
    if (fd_ < 0) return;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= n;) {
            const struct inotify_event* e = (const struct inotify_event*)(buf + at);
            at += (ssize_t)sizeof(struct inotify_event) + e->len;
            // Reports were lost: anything may have changed.
            const bool all = (e->mask & IN_Q_OVERFLOW) != 0;
            for (int id = 0; id < WATCHES; id++) {
                if (handle_[id] < 0 || !(all || handle_[id] == e->wd)) continue;
                changed_[id] = true;
                // The kernel dropped the watch (its file is gone): each look
                // finds a change until it is placed again.
                if (e->mask & IN_IGNORED) handle_[id] = -1;
            }
        }
    }
}

bool CHANGE_NOTICE::may_have_changed(int id) {
    if (id < 0 || id >= WATCHES) return true;
    const bool quiet = quiet_[id];
    quiet_[id] = false;
    // Whether a descriptor is readable is for its owner to find out.
    if (fds_[id] >= 0) return !quiet;
    if (!quiet) take_reports();
    if (handle_[id] < 0 || changed_[id]) {
        changed_[id] = false;
        return true;
    }
    return false;
}

void CHANGE_NOTICE::sleep_until(double deadline) {
    struct pollfd p[1 + WATCHES];
    nfds_t count = 0;
    if (fd_ >= 0) p[count++] = {fd_, POLLIN, 0};
    for (int fd : fds_) {
        if (fd >= 0) p[count++] = {fd, POLLIN, 0};
    }
    if (count == 0) {
        ::sleep_until(deadline);
        return;
    }
    // Woken, the rest of the sleep is a plain one: a file written many
    // times a second wakes the loop once, and a process that ended (its
    // descriptor stays readable) once a pass.
    for (struct timespec ts; time_left_until(deadline, ts);) {
        int n = ppoll(p, count, &ts, nullptr);
        if (n == 0) {
            for (bool& q : quiet_) q = true;
            return;
        }
        if (n > 0) {
            take_reports();
            ::sleep_until(deadline);
            return;
        }
        if (n < 0 && errno != EINTR) {
            ::sleep_until(deadline);
            return;
        }
    }
}
