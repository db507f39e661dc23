#include "util.h"

#include <sys/time.h>
#include <unistd.h>

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1000000.0;
}

void norla_sleep(double seconds) {
    if (seconds <= 0) {
        usleep(0);
        return;
    }
    // A signal may end sleep()/usleep() early; the clock decides when we
    // are done, so the total is never shortened.
    double end = dtime() + seconds - 0.01;
    double left = seconds;
    while (left > 0) {
        if (left >= 1) {
            sleep((unsigned)left);
        } else {
            usleep((useconds_t)((long long)(left * 1000000) % 1000000));
        }
        left = end - dtime();
    }
}
