// A library that the end-to-end tests preload into the wrapper to move its
// wall clock, as NTP or a user does: from VMC_CLOCK_STEP_AFTER seconds after
// the process started (on the monotonic clock), gettimeofday, time and
// clock_gettime of CLOCK_REALTIME read VMC_CLOCK_STEP_BY seconds more (a
// negative number sets the clock back). Only a program named
// VMC_CLOCK_STEP_PROGRAM (default "vmcorral") is affected: the stand-ins
// that inherit the preload keep the true time.
#include <dlfcn.h>
#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

namespace {

using clock_gettime_fn = int (*)(clockid_t, struct timespec*);
using gettimeofday_fn = int (*)(struct timeval*, void*);

clock_gettime_fn real_clock_gettime;
gettimeofday_fn real_gettimeofday;
bool active;
double step_after;
long step_by;
double started;

double monotonic_now() {
    struct timespec ts;
    if (!real_clock_gettime || real_clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

__attribute__((constructor)) void clock_step_init() {
    real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    real_gettimeofday = (gettimeofday_fn)dlsym(RTLD_NEXT, "gettimeofday");
    const char* program = getenv("VMC_CLOCK_STEP_PROGRAM");
    if (!program || !*program) program = "vmcorral";
    const char* after = getenv("VMC_CLOCK_STEP_AFTER");
    const char* by = getenv("VMC_CLOCK_STEP_BY");
    active = after && by && strcmp(program_invocation_short_name, program) == 0;
    if (!active) return;
    step_after = atof(after);
    step_by = atol(by);
    started = monotonic_now();
}

long offset_now() {
    if (!active) return 0;
    return monotonic_now() - started >= step_after ? step_by : 0;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clk, struct timespec* ts) {
    if (!real_clock_gettime) {
        errno = ENOSYS;
        return -1;
    }
    int rc = real_clock_gettime(clk, ts);
    if (rc == 0 && (clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE)) {
        ts->tv_sec += offset_now();
    }
    return rc;
}

extern "C" int gettimeofday(struct timeval* tv, void* tz) {
    if (!real_gettimeofday) {
        errno = ENOSYS;
        return -1;
    }
    int rc = real_gettimeofday(tv, tz);
    if (rc == 0) tv->tv_sec += offset_now();
    return rc;
}

extern "C" time_t time(time_t* t) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
    if (t) *t = ts.tv_sec;
    return ts.tv_sec;
}
