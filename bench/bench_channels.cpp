// The timer thread polls the mailboxes ten times a second and the wrapper
// writes the floppy image once per run: both must cost next to nothing.
// Times a message round trip between two processes over the mapped block,
// an empty-channel poll, and a floppy send plus receive.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "floppyio.h"
#include "shmem.h"

using Clock = std::chrono::steady_clock;

static double ns_per(Clock::time_point start, long n) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (double)n;
}

int main() {
    char tmpl[] = "/tmp/bench_channels_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::string block_path = dir + "/norla_mmap_file";

    void* p = nullptr;
    if (create_shmem_mmap(block_path.c_str(), sizeof(SHARED_BLOCK), &p) != 0) return 1;
    SHARED_BLOCK* b = (SHARED_BLOCK*)p;
    memset(b, 0, sizeof *b);

    const long polls = 10000000;
    char buf[1023];
    auto t = Clock::now();
    long got = 0;
    for (long i = 0; i < polls; i++) got += b->control_in.get_msg(buf);
    printf("empty-channel poll:      %8.1f ns (%ld)\n", ns_per(t, polls), got);

    // Round trips: the parent sends on control_in, the child answers on
    // status_out; both spin, so this is the protocol's own cost.
    const long trips = 200000;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        char in[1023];
        for (long i = 0; i < trips; i++) {
            while (!b->control_in.get_msg(in)) {
            }
            while (!b->status_out.send_msg(in)) {
            }
        }
        _exit(0);
    }
    const char* msg =
        "<current_cpu_time>12.5</current_cpu_time><fraction_done>0.25</fraction_done>";
    t = Clock::now();
    for (long i = 0; i < trips; i++) {
        while (!b->control_in.send_msg(msg)) {
        }
        while (!b->status_out.get_msg(buf)) {
        }
    }
    printf("cross-process round trip:%8.1f ns\n", ns_per(t, trips));
    waitpid(pid, nullptr, 0);
    detach_shmem_mmap(p, sizeof(SHARED_BLOCK));

    std::string image = dir + "/vm_floppy.img";
    FloppyIO host(image.c_str(), 0);
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NORESET);
    std::string text(4000, 'v');
    std::string out;
    const long sends = 20000;
    t = Clock::now();
    for (long i = 0; i < sends; i++) {
        host.send(text);
        guest.receive(&out);
    }
    printf("floppy send + receive:   %8.1f us (%zu bytes)\n", ns_per(t, sends) / 1000.0,
           out.size());

    std::filesystem::remove_all(dir);
    return 0;
}
