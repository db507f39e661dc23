// Copies into the VM's shared directory. The guest can write "shared/" while
// the VM runs, so nothing in there is trusted: no path component on either
// side is followed through a symbolic link, and the target is always created
// new, never opened through whatever already stands under its name. A copy
// is written under a temporary name beside its target and renamed when
// complete, so that a copy cut short leaves no target to be taken for done.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.h"
#include "vmcorral_driver.h"

namespace {

// Closes a descriptor when it goes out of scope.
struct FD {
    int fd;
    explicit FD(int f = -1) : fd(f) {}
    ~FD() {
        if (fd >= 0) close(fd);
    }
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
};

// Opens every directory of `path` below `dir` without following a link and
// returns the last one; `leaf` receives the final component. -1 when a
// component is a link, is missing or is not a directory.
int open_parent(const char* dir, const std::string& path, std::string& leaf) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    size_t start = 0;
    for (;;) {
        if (fd < 0) return -1;
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) break;
        std::string part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    leaf = path.substr(start);
    if (leaf.empty()) {
        close(fd);
        return -1;
    }
    return fd;
}

int copy_fd(int in, int out) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return ERR_FREAD;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return ERR_FWRITE;
            done += w;
        }
    }
}

}  // namespace

int copy_into_shared(const std::string& entry) {
    if (!is_safe_shared_entry(entry)) return ERR_FOPEN;
    std::string target_leaf, source_leaf;
    FD target_dir(open_parent("shared", entry, target_leaf));
    if (target_dir.fd < 0) return ERR_FOPEN;
    struct stat sb;
    if (fstatat(target_dir.fd, target_leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        // A regular file there was copied by an earlier start; anything
        // else (a planted link above all) is refused.
        return S_ISREG(sb.st_mode) ? SHARED_TARGET_EXISTS : ERR_FOPEN;
    }

    FD source_dir(open_parent(".", entry, source_leaf));
    if (source_dir.fd < 0) return ERR_FOPEN;
    // Non-blocking, so that a FIFO cannot stall the start; then only a
    // regular file is taken.
    FD in(
        openat(source_dir.fd, source_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0 || fstat(in.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return ERR_FOPEN;
    int flags = fcntl(in.fd, F_GETFL);
    if (flags >= 0) fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK);

    // What an earlier start left under the temporary name is a part copy
    // (or something planted): it goes, without being followed.
    const std::string part_leaf = target_leaf + SHARED_PART_SUFFIX;
    unlinkat(target_dir.fd, part_leaf.c_str(), 0);
    FD out(openat(target_dir.fd, part_leaf.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return ERR_FOPEN;
    int retval = copy_fd(in.fd, out.fd);
    if (fchown(out.fd, sb.st_uid, sb.st_gid)) {
    }
    fchmod(out.fd, sb.st_mode & 07777);
    if (retval == 0 && fsync(out.fd) != 0) retval = ERR_FWRITE;
    int fd = out.fd;
    out.fd = -1;
    if (close(fd) != 0 && retval == 0) retval = ERR_FWRITE;
    if (retval == 0 &&
        renameat(target_dir.fd, part_leaf.c_str(), target_dir.fd, target_leaf.c_str()) != 0) {
        retval = ERR_RENAME;
    }
    if (retval) unlinkat(target_dir.fd, part_leaf.c_str(), 0);
    return retval;
}
