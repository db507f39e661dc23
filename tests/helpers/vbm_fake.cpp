// A stand-in for VBoxManage in the controller's runner tests. With
// VBM_FAKE_OUTPUT (and VBM_FAKE_ERROR) set it prints those texts on stdout
// (and stderr) whatever the command; otherwise the first word after "-q"
// selects a probe of how it was started. With VBM_FAKE_COUNT set, every run
// first appends its first word after "-q" and a line feed to that file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

static void put(int fd, const char* text) {
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t w = write(fd, text, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        len -= (size_t)w;
    }
}

int main(int argc, char** argv) {
    if (const char* count = getenv("VBM_FAKE_COUNT")) {
        int fd = open(count, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            put(fd, argc > 2 ? argv[2] : "");
            put(fd, "\n");
            close(fd);
        }
    }
    const char* out = getenv("VBM_FAKE_OUTPUT");
    const char* err = getenv("VBM_FAKE_ERROR");
    if (out || err) {
        if (out) put(1, out);
        if (err) put(2, err);
        return 1;
    }
    std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "args") {
        for (int i = 1; i < argc; i++) {
            put(1, "[");
            put(1, argv[i]);
            put(1, "]\n");
        }
    } else if (mode == "streams") {
        // Interleaved: the reader must see them in this order.
        put(1, "out 1\n");
        put(2, "err 1\n");
        put(1, "out 2\n");
        put(2, "err 2\n");
    } else if (mode == "env") {
        const char* lc = getenv("LC_ALL");
        put(1, lc ? lc : "(unset)");
        put(1, "\n");
    } else if (mode == "fds") {
        int open_fds = 0;
        for (int fd = 3; fd < 1024; fd++) {
            if (fcntl(fd, F_GETFD) != -1) open_fds++;
        }
        printf("open descriptors above 2: %d\n", open_fds);
    } else if (mode == "stdin") {
        char c;
        ssize_t r = read(0, &c, 1);
        put(1, r == 0 ? "stdin at end\n" : "stdin has data\n");
    } else if (mode == "hang") {
        put(1, "started\n");
        sleep(60);
    } else if (mode == "closed") {
        // Closes its output and goes on running.
        put(1, "started\n");
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        sleep(60);
    } else if (mode == "orphan") {
        // Leaves a process behind that keeps the output pipe open.
        pid_t pid = fork();
        if (pid == 0) {
            sleep(60);
            _exit(0);
        }
        printf("orphan %d\n", (int)pid);
    } else if (mode == "big") {
        std::string line(1023, 'x');
        line += '\n';
        for (int i = 0; i < 1024; i++) put(i % 2 ? 2 : 1, line.c_str());
    }
    return 0;
}
