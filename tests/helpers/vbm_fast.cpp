// A compiled front of the VirtualBox stand-in for the benchmarks. The state
// query "showvminfo NAME --machinereadable" (and the watch's cheap reconcile,
// "list runningvms") costs the Python stand-in a whole interpreter start
// (about 100 ms), which would drown what the wrapper itself costs; this
// front answers it from a cache for as long as the
// stand-in's state file ($VBOX_USER_HOME/vboxstub-state.json) is unchanged,
// and runs the stand-in (the program named by VBM_FAST_STANDIN) for every
// other command and to fill the cache. Both output streams of a cached
// query come back on standard output, in the order written.
//
// VBM_FAST_COUNT names a file to which every state query (and listing)
// appends a line; VBM_FAST_DELAY (seconds) slows every command down by that
// much.
//
// The cache knows only what the state file says: a VM process that dies
// without a command noticing it still shows as running until the next
// command changes the state. Good for a steady running VM, not for tests of
// the VM's end.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// The state file's identity and time, as one line.
std::string version_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
#if defined(__APPLE__)
    const struct timespec& mtime = st.st_mtimespec;
#else
    const struct timespec& mtime = st.st_mtim;
#endif
    char buf[160];
    snprintf(buf, sizeof(buf), "%lu %lu %lld %lld %ld", (unsigned long)st.st_dev,
             (unsigned long)st.st_ino, (long long)st.st_size, (long long)mtime.tv_sec,
             (long)mtime.tv_nsec);
    return buf;
}

std::string read_all(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf, (size_t)n);
    }
    close(fd);
    return text;
}

// Runs the stand-in with both streams into `output`; its exit status.
int run_standin(const char* standin, char** argv, std::string& output) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        argv[0] = const_cast<char*>(standin);
        execv(standin, argv);
        _exit(127);
    }
    close(fds[1]);
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* standin = getenv("VBM_FAST_STANDIN");
    if (!standin || !*standin) {
        fprintf(stderr, "vbm_fast: VBM_FAST_STANDIN is not set\n");
        return 2;
    }
    if (const char* delay = getenv("VBM_FAST_DELAY")) {
        double d = atof(delay);
        if (d > 0) usleep((useconds_t)(d * 1e6));
    }
    int first = (argc > 1 && !strcmp(argv[1], "-q")) ? 2 : 1;
    bool state_query = argc - first == 3 && !strcmp(argv[first], "showvminfo") &&
                       !strcmp(argv[first + 2], "--machinereadable");
    bool listing =
        argc - first == 2 && !strcmp(argv[first], "list") && !strcmp(argv[first + 1], "runningvms");
    bool query = state_query || listing;
    const char* count = getenv("VBM_FAST_COUNT");
    if (query && count && *count) {
        int fd = open(count, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            write_all(fd, "q\n", 2);
            close(fd);
        }
    }
    const char* home = getenv("VBOX_USER_HOME");
    if (!query || !home) {
        argv[0] = const_cast<char*>(standin);
        execv(standin, argv);
        return 127;
    }

    std::string name = state_query ? argv[first + 1] : "list runningvms", key;
    for (char c : name) key += isalnum((unsigned char)c) ? c : '_';
    std::string home_dir = home, cache = home_dir + "/vbm_fast." + key + ".cache";
    std::string state = home_dir + "/vboxstub-state.json";
    std::string version = version_of(state);
    std::string cached = read_all(cache);
    size_t eol = cached.find('\n');
    if (!version.empty() && eol != std::string::npos) {
        int status = 0;
        char line[200];
        snprintf(line, sizeof(line), "%s", cached.substr(0, eol).c_str());
        char* space = strrchr(line, ' ');
        if (space) {
            status = atoi(space + 1);
            *space = 0;
            if (version == line) {
                write_all(1, cached.data() + eol + 1, cached.size() - eol - 1);
                return status;
            }
        }
    }

    std::string output;
    int status = run_standin(standin, argv, output);
    write_all(1, output.data(), output.size());
    // Only an answer given while the state stayed put is kept.
    if (!version.empty() && version_of(state) == version) {
        std::string tmp = cache + ".tmp";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string head = version + " " + std::to_string(status) + "\n";
            bool ok = write_all(fd, head.data(), head.size()) &&
                      write_all(fd, output.data(), output.size());
            close(fd);
            if (ok) rename(tmp.c_str(), cache.c_str());
        }
    }
    return status;
}
