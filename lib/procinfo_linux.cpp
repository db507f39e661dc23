// Process table on Linux: read from /proc directly rather than by running ps,
// which costs a process start per snapshot. The figures are those ps would
// give: sizes in bytes, user + system CPU seconds, the command name.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "procinfo.h"
#include "util.h"

namespace {

// The line of /proc/<pid>/stat into buf (NUL-terminated); false when the
// process is gone or the file cannot be read.
bool read_stat_line(int pid, char* buf, size_t size) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    return true;
}

// Reads /proc/<pid>/stat into `p`; false when the process went away or the
// line has an unexpected shape.
bool read_proc_stat(int pid, PROCINFO& p, long ticks, long page_size) {
    char buf[1024];
    if (!read_stat_line(pid, buf, sizeof(buf))) return false;

    // The command sits in parentheses and may itself hold blanks or ')'.
    char* open_paren = strchr(buf, '(');
    char* close_paren = strrchr(buf, ')');
    if (!open_paren || !close_paren || close_paren < open_paren) return false;
    size_t len = (size_t)(close_paren - open_paren - 1);
    if (len >= sizeof(p.command)) len = sizeof(p.command) - 1;
    memcpy(p.command, open_paren + 1, len);
    p.command[len] = 0;

    char state;
    int ppid;
    unsigned long majflt, utime, stime, vsize;
    long priority, nice, rss;
    int items = sscanf(close_paren + 1,
                       " %c %d %*d %*d %*d %*d %*u %*u %*u %lu %*u %lu %lu %*d %*d "
                       "%ld %ld %*d %*d %*u %lu %ld",
                       &state, &ppid, &majflt, &utime, &stime, &priority, &nice, &vsize, &rss);
    if (items != 9) return false;
    p.pid = pid;
    p.ppid = ppid;
    p.pageins = majflt;
    p.cpu_seconds = (double)(utime + stime) / (double)ticks;
    p.sys_seconds = 0;
    p.vsz_bytes = (double)vsize;
    p.rss_bytes = (double)rss * (double)page_size;
    // ps on the Mac shows 31 for a normal process and lower values for niced
    // ones; "below 13" there is a nice of 19 here.
    p.low_priority = 31 - nice < 13;
    return true;
}

long clock_ticks() {
    long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? ticks : 100;
}

long page_bytes() {
    long page_size = sysconf(_SC_PAGESIZE);
    return page_size > 0 ? page_size : 4096;
}

// Appends the children of every thread of `pid` (the kernel lists them in
// /proc/PID/task/TID/children); false when the kernel offers no such lists.
bool read_children(int pid, std::vector<int>& out) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task", pid);
    DIR* d = opendir(path);
    if (!d) return true;  // the process is gone: no children
    bool listed = false;
    while (dirent* e = readdir(d)) {
        if (!isdigit((unsigned char)e->d_name[0])) continue;
        char file[320];
        snprintf(file, sizeof(file), "/proc/%d/task/%s/children", pid, e->d_name);
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        listed = true;
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, (size_t)n);
        close(fd);
        const char* p = text.c_str();
        char* end;
        for (long child = strtol(p, &end, 10); end != p; child = strtol(p, &end, 10)) {
            if (child > 0) out.push_back((int)child);
            p = end;
        }
    }
    closedir(d);
    return listed;
}

}  // namespace

int procinfo_setup_tree(int root, PROC_MAP& pm) {
    // The supervision loop asks for the VM's tree every ten seconds; walking
    // down from its root reads a handful of /proc entries instead of every
    // process on the host.
    long ticks = clock_ticks(), page_size = page_bytes();
    std::vector<int> todo = {root};
    while (!todo.empty()) {
        int pid = todo.back();
        todo.pop_back();
        if (pid <= 0 || pm.count(pid)) continue;
        PROCINFO p;
        if (!read_proc_stat(pid, p, ticks, page_size)) continue;
        procinfo_mark_client(p, 0);
        pm.insert(std::make_pair(p.pid, p));
        if (!read_children(pid, todo)) {
            pm.clear();
            return procinfo_setup(pm);
        }
    }
    // A root that is gone has an empty tree.
    find_children(pm);
    return 0;
}

int procinfo_setup(PROC_MAP& pm) {
    DIR* d = opendir("/proc");
    if (!d) return ERR_FOPEN;
    long ticks = clock_ticks(), page_size = page_bytes();
    while (dirent* e = readdir(d)) {
        if (!isdigit((unsigned char)e->d_name[0])) continue;
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        PROCINFO p;
        if (!read_proc_stat((int)pid, p, ticks, page_size)) continue;
        procinfo_mark_client(p, 0);
        pm.insert(std::make_pair(p.pid, p));
    }
    closedir(d);
    if (pm.empty()) return ERR_GETS;
    find_children(pm);
    return 0;
}

// The state letter of a stat line (the field after the command name in
// parentheses); 0 when the line has no such field.
static char stat_state(const char* line) {
    const char* paren = strrchr(line, ')');
    return paren && paren[1] == ' ' ? paren[2] : 0;
}

bool process_is_running(int pid) {
    if (pid <= 0) return false;
    char buf[512];
    // Without /proc (or gone): the signal probe decides.
    if (!read_stat_line(pid, buf, sizeof(buf))) return process_exists(pid);
    char state = stat_state(buf);
    return state != 'Z' && state != 'X';
}

WATCHED_PROCESS::~WATCHED_PROCESS() {
    close_descriptor();
}

void WATCHED_PROCESS::close_descriptor() {
    if (fd_ >= 0) close(fd_);
    if (pidfd_ >= 0) close(pidfd_);
    fd_ = pidfd_ = -1;
}

// A descriptor of the process itself (Linux 5.3 and later), -1 where there
// is none: a look at it costs a tenth of a read of the stat line, which the
// kernel makes up from every thread of the process.
static int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    // Close-on-exec, as every pidfd is.
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    return -1;
#endif
}

void WATCHED_PROCESS::watch(int pid) {
    close_descriptor();
    pid_ = pid > 0 ? pid : 0;
    if (!pid_) return;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid_);
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    // The pidfd must be on the process the stat descriptor is on: when that
    // one ended before the pidfd was opened, the id may be another's by
    // then, and the stat descriptor alone says that it is gone.
    pidfd_ = open_pidfd(pid_);
    char buf[64];
    if (pidfd_ >= 0 && !read_stat(buf, sizeof(buf))) {
        close(pidfd_);
        pidfd_ = -1;
    }
}

bool WATCHED_PROCESS::read_stat(char* buf, size_t size) {
    if (fd_ < 0) return false;
    ssize_t n;
    do {
        n = pread(fd_, buf, size - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf[n] = 0;
    return true;
}

bool WATCHED_PROCESS::running() {
    if (!pid_) return false;
    // No /proc when it was opened: the signal probe decides, as it would
    // have without a descriptor.
    if (fd_ < 0) return process_is_running(pid_);
    if (pidfd_ >= 0) {
        // Readable once the process has ended (a zombie has).
        struct pollfd p = {pidfd_, POLLIN, 0};
        int n;
        do {
            n = poll(&p, 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) return n == 0;
    }
    char buf[512];
    if (!read_stat(buf, sizeof(buf))) return false;
    char state = stat_state(buf);
    return state != 'Z' && state != 'X';
}

bool WATCHED_PROCESS::cpu_seconds(double& seconds) {
    char buf[1024];
    if (!read_stat(buf, sizeof(buf))) return false;
    const char* paren = strrchr(buf, ')');
    if (!paren) return false;
    // Fields 14 and 15 after the state (field 3): utime, stime.
    unsigned long utime, stime;
    if (sscanf(paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
        2) {
        return false;
    }
    seconds = (double)(utime + stime) / (double)clock_ticks();
    return true;
}

bool process_start_mark(int pid, unsigned long long& mark) {
    char buf[1024];
    if (pid <= 0 || !read_stat_line(pid, buf, sizeof(buf))) return false;
    // The fields after the command name: the state is the first (field 3),
    // the start time field 22.
    const char* p = strrchr(buf, ')');
    if (!p) return false;
    p++;
    for (int field = 3; field < 22; field++) {
        p = strchr(p + 1, ' ');
        if (!p) return false;
    }
    char* end = nullptr;
    mark = strtoull(p + 1, &end, 10);
    return end != p + 1;
}

// The boot time in whole seconds since the epoch ("btime" of /proc/stat);
// 0 when it cannot be read.
static long long boot_time() {
    FILE* f = fopen("/proc/stat", "re");
    if (!f) return 0;
    char line[512];
    long long btime = 0;
    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "btime %lld", &btime) == 1) break;
    }
    fclose(f);
    return btime;
}

bool process_start_time(int pid, double& when) {
    unsigned long long mark = 0;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0 || !process_start_mark(pid, mark)) return false;
    long long booted = boot_time();
    if (booted <= 0) return false;
    when = (double)booted + (double)mark / (double)ticks;
    return true;
}

bool process_command_line(int pid, std::string& command_line) {
    if (pid <= 0) return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    command_line.clear();
    char buf[4096];
    ssize_t n;
    while (command_line.size() < 65536 && (n = read(fd, buf, sizeof(buf))) > 0) {
        command_line.append(buf, (size_t)n);
    }
    close(fd);
    while (!command_line.empty() && command_line.back() == 0) command_line.pop_back();
    for (char& c : command_line) {
        if (c == 0) c = ' ';
    }
    return true;
}
