// The wrapper takes a process-table snapshot once a second to total its VM's
// CPU time: prints the cost of one snapshot, of a tree total, and of parsing
// a ps listing of a few thousand rows (the Mac's source).
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "procinfo.h"

namespace {

template <class F>
double per_call_ms(int n, F f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count() / n;
}

}  // namespace

int main() {
    PROC_MAP probe;
    procinfo_setup(probe);
    printf("processes in the table: %zu\n", probe.size());
    printf("procinfo_setup:        %.3f ms per snapshot\n", per_call_ms(50, [] {
               PROC_MAP pm;
               procinfo_setup(pm);
           }));
    printf("process_tree_cpu_time: %.3f ms per call\n",
           per_call_ms(50, [] { process_tree_cpu_time(getpid()); }));

    std::string listing = "  PID  PPID    RSS      VSZ PAGEIN PRI      TIME COMMAND\n";
    for (int pid = 1; pid <= 5000; pid++) {
        char row[128];
        snprintf(row, sizeof(row), "%5d %5d  12000  4000000   300  31   1:02.50 process %d\n", pid,
                 pid / 3, pid);
        listing += row;
    }
    printf("procinfo_parse_ps:     %.3f ms per 5000-row listing\n", per_call_ms(20, [&] {
               PROC_MAP pm;
               FILE* f = fmemopen((void*)listing.data(), listing.size(), "r");
               procinfo_parse_ps(f, pm, 0);
               fclose(f);
           }));
    return 0;
}
