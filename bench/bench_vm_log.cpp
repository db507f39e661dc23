// Cost of one refresh of the VM log as poll does it every second (copy into
// the slot, read the tail), for a young 10 KB log and a 50 MB one late in a
// long job, each growing by a few lines between refreshes. A whole copy per
// refresh is measured beside it for comparison.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "filesys.h"
#include "util.h"
#include "vbox.h"

static double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

static void append_lines(const std::string& path, size_t bytes) {
    FILE* f = fopen(path.c_str(), "a");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    static int line_no = 0;
    size_t written = 0;
    while (written < bytes) {
        int n = fprintf(f, "00:%02d:%02d.%06d VMMDev: Guest Log: progress line %d of the job\n",
                        line_no / 60 % 60, line_no % 60, line_no % 1000000, line_no);
        line_no++;
        written += (size_t)n;
    }
    fclose(f);
}

struct Result {
    double incremental_ms;
    double whole_copy_ms;
};

static Result measure(size_t log_size, int refreshes) {
    VBOX_VM vm;
    vm.vm_base_name = "norla_bench";
    mkdir("norla_bench", 0755);
    mkdir("norla_bench/Logs", 0755);
    std::string log = "norla_bench/Logs/VBox.log";
    unlink(log.c_str());
    append_lines(log, log_size);

    std::string tail;
    vm.get_vm_log(tail, true);  // the first refresh copies the whole log
    double t0 = now();
    for (int i = 0; i < refreshes; i++) {
        append_lines(log, 200);
        vm.get_vm_log(tail, true);
    }
    double incremental = (now() - t0) / refreshes;

    t0 = now();
    for (int i = 0; i < refreshes; i++) {
        append_lines(log, 200);
        norla_copy(log.c_str(), "VBox.log");
        read_file_string("VBox.log", tail, 8192, true);
    }
    double whole = (now() - t0) / refreshes;
    return {incremental * 1000, whole * 1000};
}

int main() {
    char tmpl[] = "/tmp/vmc_bench_log_XXXXXX";
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) {
        perror("temporary slot");
        return 1;
    }
    Result small = measure(10 * 1024, 2000);
    Result large = measure(50 * 1024 * 1024, 40);
    printf("VM log refresh (copy into the slot + 8 KB tail), per refresh:\n");
    printf("  %-8s %16s %16s\n", "log", "incremental", "whole copy");
    printf("  %-8s %13.3f ms %13.3f ms\n", "10 KB", small.incremental_ms, small.whole_copy_ms);
    printf("  %-8s %13.3f ms %13.3f ms\n", "50 MB", large.incremental_ms, large.whole_copy_ms);
    std::string rm = std::string("rm -rf '") + tmpl + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
