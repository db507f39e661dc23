#include "filesys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.h"
#include "str_util.h"
#include "util.h"

// fopen() as open(O_CLOEXEC) + fdopen(): the flag is set atomically, so a
// VBoxManage started by another thread meanwhile cannot inherit the file.
static FILE* fopen_cloexec(const char* path, const char* mode) {
    int flags;
    const char* base;
    bool plus = strchr(mode, '+') != nullptr;
    switch (mode[0]) {
        case 'r':
            flags = plus ? O_RDWR : O_RDONLY;
            base = plus ? "r+" : "r";
            break;
        case 'w':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            base = plus ? "w+" : "w";
            break;
        case 'a':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            base = plus ? "a+" : "a";
            break;
        default:
            errno = EINVAL;
            return nullptr;
    }
    if (strchr(mode, 'x') && mode[0] != 'r') flags |= O_EXCL;
    int fd = open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, base);
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

FILE* norla_fopen(const char* path, const char* mode) {
    if (strchr(mode, 'r')) {
        struct stat sb;
        if (stat(path, &sb) != 0 && errno == ENOENT) return nullptr;
    }
    FILE* f = fopen_cloexec(path, mode);
    for (int retries = 0; !f && errno == EINTR && retries < 5; retries++) {
        norla_sleep((double)rand() / 2147483647.0);
        f = fopen_cloexec(path, mode);
    }
    return f;
}

static bool lstat_mode(const char* path, mode_t type) {
    struct stat sb;
    if (lstat(path, &sb) != 0) return false;
    return (sb.st_mode & S_IFMT) == type;
}

bool is_file(const char* path) {
    return lstat_mode(path, S_IFREG);
}
bool is_dir(const char* path) {
    return lstat_mode(path, S_IFDIR);
}
bool is_symlink(const char* path) {
    return lstat_mode(path, S_IFLNK);
}

bool norla_file_exists(const char* path) {
    struct stat sb;
    return stat(path, &sb) == 0;
}

int file_size(const char* path, double& size) {
    struct stat sb;
    if (stat(path, &sb) != 0) return ERR_NOT_FOUND;
    size = (double)sb.st_size;
    return 0;
}

int norla_copy(const char* src, const char* dst) {
    const size_t block = 65536;
    FILE* in = norla_fopen(src, "r");
    if (!in) return ERR_FOPEN;
    FILE* out = norla_fopen(dst, "w");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    // On the heap: the copy may run on a thread with a small stack.
    char* buf = (char*)malloc(block);
    if (!buf) {
        fclose(in);
        fclose(out);
        return ERR_MALLOC;
    }
    int retval = 0;
    for (;;) {
        size_t n = fread(buf, 1, block, in);
        if (n == 0) break;  // end of file, or a read error
        if (fwrite(buf, 1, n, out) != n) {
            retval = ERR_FWRITE;
            break;
        }
    }
    free(buf);
    fclose(in);
    // The last block is only written by fclose: a full disk shows up here.
    if (fclose(out) != 0 && retval == 0) retval = ERR_FWRITE;

    // The bits of the file itself, not of a link pointing at it (a link's
    // own bits are rwxrwxrwx).
    struct stat sb;
    if (stat(src, &sb) == 0) {
        if (chown(dst, sb.st_uid, sb.st_gid)) {
        }
        chmod(dst, sb.st_mode & 07777);
    }
    return retval;
}

int norla_mkdir(const char* path) {
    if (is_dir(path)) return 0;
    // mkdir and then chmod rather than clearing the umask: the mask is
    // process-wide, and a file created meanwhile by another thread would
    // come out world-writable.
    if (mkdir(path, 0771) != 0) return ERR_MKDIR;
    chmod(path, 0771);
    return 0;
}

int norla_delete_file(const char* path) {
    struct stat sb;
    if (stat(path, &sb) != 0) return 0;
    if (unlink(path) == 0) return 0;
    double start = monotonic_time();
    while (monotonic_time() < start + 5) {
        norla_sleep(2.0 * rand() / 2147483647.0);
        if (unlink(path) == 0) return 0;
        if (errno == ENOENT) return 0;  // someone else deleted it meanwhile
    }
    return ERR_UNLINK;
}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

// Whether fd still is the file that path names: a lock taken on a file that
// its holder deleted meanwhile guards nothing.
static bool same_file(int fd, const char* path) {
    struct stat a, b;
    if (fstat(fd, &a) != 0 || stat(path, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int FILE_LOCK::lock(const char* path) {
    // A few rounds: each one that ends on a deleted file starts over with
    // the file now at the path.
    for (int round = 0; round < 3; round++) {
        if (fd < 0) {
            fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
            if (fd < 0) {
                fd = -1;
                return ERR_OPEN;
            }
        }
        struct flock fl;
        memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;  // to the end of the file, however long it grows
        if (fcntl(fd, F_SETLK, &fl) != 0) return ERR_FCNTL;
        if (same_file(fd, path)) {
            locked = true;
            return 0;
        }
        close(fd);
        fd = -1;
    }
    return ERR_FCNTL;
}

int FILE_LOCK::unlock(const char* path) {
    // Delete while still holding the lock: a waiting process that gets the
    // lock afterwards then finds its file gone and starts over on a new one,
    // instead of sharing a lock on a deleted file with a newcomer.
    norla_delete_file(path);
    if (fd >= 0) close(fd);
    fd = -1;
    locked = false;
    return 0;
}

DirScanner::DirScanner(const std::string& path) : dirp(nullptr) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    dirp = fdopendir(fd);
    if (!dirp) close(fd);
}

DirScanner::~DirScanner() {
    if (dirp) closedir(dirp);
}

bool DirScanner::scan(std::string& name) {
    if (!dirp) return false;
    while (struct dirent* e = readdir(dirp)) {
        if (e->d_name[0] == '.') continue;
        name = e->d_name;
        return true;
    }
    return false;
}

void relative_to_absolute(const char* rel, char* out) {
    const size_t size = 1024;
    if (!getcwd(out, size)) {
        out[0] = 0;
        return;
    }
    if (*rel) {
        norla_strlcat(out, "/", size);
        norla_strlcat(out, rel, size);
    }
}
