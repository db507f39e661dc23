// Process table on the Mac: the listing of the system's ps, parsed by
// procinfo_parse_ps().
#include <cstdio>

#include "error_numbers.h"
#include "procinfo.h"
#include "util.h"

namespace {

// The client's distributor, once per process: 0 for none.
int brand_id() {
    static long id = -1;
    if (id < 0) {
        id = 0;
        FILE* f = fopen("/Library/Application Support/NORLA Data/Branding", "r");
        if (f) {
            if (fscanf(f, "BrandId=%ld\n", &id) != 1) id = 0;
            fclose(f);
        }
    }
    return (int)id;
}

}  // namespace

int procinfo_setup(PROC_MAP& pm) {
    int brand = brand_id();
    FILE* f = popen("ps -axcopid,ppid,rss,vsz,pagein,pri,time,command", "r");
    if (!f) return ERR_FOPEN;
    int retval = procinfo_parse_ps(f, pm, brand);
    pclose(f);
    return retval;
}

int procinfo_setup_tree(int, PROC_MAP& pm) {
    return procinfo_setup(pm);
}

bool process_is_running(int pid) {
    return process_exists(pid);
}

WATCHED_PROCESS::~WATCHED_PROCESS() {}

void WATCHED_PROCESS::close_descriptor() {}

void WATCHED_PROCESS::watch(int pid) {
    pid_ = pid > 0 ? pid : 0;
}

bool WATCHED_PROCESS::read_stat(char*, size_t) {
    return false;
}

bool WATCHED_PROCESS::running() {
    return pid_ && process_is_running(pid_);
}

bool WATCHED_PROCESS::cpu_seconds(double&) {
    return false;
}

bool process_start_mark(int, unsigned long long&) {
    return false;
}

bool process_command_line(int, std::string&) {
    return false;
}

bool process_start_time(int, double&) {
    return false;
}
