#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include "filesys.h"
#include "util.h"

TEST(Dtime, TracksWallClock) {
    double a = dtime();
    usleep(20000);
    double b = dtime();
    EXPECT_GE(b - a, 0.019);
    EXPECT_LT(b - a, 5.0);
}

static void on_alarm(int) {}

TEST(NorlaSleep, SignalsDoNotShortenTheTotal) {
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval it = {{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    double a = dtime();
    norla_sleep(0.5);
    double b = dtime();
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
    EXPECT_GE(b - a, 0.48);
}

TEST(NorlaFopen, MissingFileForReadingAndCloseOnExec) {
    EXPECT_EQ(norla_fopen("/nonexistent/dir/file", "r"), nullptr);
    char path[] = "/tmp/norla_fopen_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE* f = norla_fopen(path, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
    unlink(path);
}
