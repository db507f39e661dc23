#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <cstdio>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include "error_numbers.h"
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

TEST(SleepUntil, ReachesItsDeadlineThroughSignals) {
    // The supervision loop paces its passes with it: a pass that a signal
    // cut short would count a second it did not last. Neither 0.01 s early
    // (as norla_sleep aims) nor cut short by the alarms.
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval it = {{0, 30000}, {0, 30000}};
    setitimer(ITIMER_REAL, &it, nullptr);
    double deadline = monotonic_time() + 0.4;
    sleep_until(deadline);
    double woke = monotonic_time();
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
    EXPECT_GE(woke, deadline);
    // A deadline that has passed returns at once.
    double before = monotonic_time();
    sleep_until(before - 1.0);
    EXPECT_LT(monotonic_time() - before, 0.5);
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

namespace {

class ReadFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/read_file_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/data";
        for (int i = 0; i < 10000; i++) data += (char)('a' + i % 26 + (i / 2600));
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    void TearDown() override {
        unlink(path.c_str());
        unlink((dir + "/nul").c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path, data;
};

TEST_F(ReadFileTest, WholeHeadAndTail) {
    const struct {
        size_t max_len;
        bool tail;
        size_t start, len;
    } cases[] = {
        {0, false, 0, 10000},   {0, true, 0, 10000},     {8192, true, 10000 - 8192, 8192},
        {8192, false, 0, 8192}, {10000, true, 0, 10000}, {20000, true, 0, 10000},
        {1, true, 9999, 1},     {1, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.max_len) + (c.tail ? " tail" : " head"));
        std::string text = "stale";
        EXPECT_EQ(read_file_string(path.c_str(), text, c.max_len, c.tail), 0);
        EXPECT_EQ(text, data.substr(c.start, c.len));

        char* buf = nullptr;
        ASSERT_EQ(read_file_malloc(path.c_str(), buf, c.max_len, c.tail), 0);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(std::string(buf), data.substr(c.start, c.len));
        free(buf);
    }
}

TEST_F(ReadFileTest, MissingFileAndZeroByte) {
    std::string text = "stale";
    EXPECT_EQ(read_file_string((dir + "/missing").c_str(), text), ERR_NOT_FOUND);
    EXPECT_EQ(text, "");
    char* buf = nullptr;
    EXPECT_EQ(read_file_malloc((dir + "/missing").c_str(), buf), ERR_NOT_FOUND);
    EXPECT_EQ(buf, nullptr);

    std::string nul = dir + "/nul";
    FILE* f = fopen(nul.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite("before\0after", 1, 12, f);
    fclose(f);
    EXPECT_EQ(read_file_string(nul.c_str(), text), 0);
    EXPECT_EQ(text, "before");
}

TEST(ProcessExists, OwnReapedAndInvalidIds) {
    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_TRUE(process_exists(1));  // not ours, but it exists
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));
}

TEST(NorlaIsFinite, Values) {
    const struct {
        double x;
        bool finite;
    } cases[] = {
        {0.0, true}, {-1e308, true}, {HUGE_VAL, false}, {-HUGE_VAL, false}, {std::nan(""), false},
    };
    for (const auto& c : cases) EXPECT_EQ(norla_is_finite(c.x), c.finite) << c.x;
}

TEST(NorlaClampInt, ValuesBeyondTheRangeTakeItsEnds) {
    const struct {
        double x;
        int lo, hi, expected;
    } cases[] = {
        {75.9, 1, 100, 75},           {0.5, 1, 100, 1},
        {1e10, 1, INT_MAX, INT_MAX},  {6002000000.0, 0, INT_MAX, INT_MAX},
        {-1e300, 0, 10, 0},           {HUGE_VAL, 0, 10, 10},
        {-HUGE_VAL, 0, 10, 0},        {std::nan(""), 3, 10, 3},
        {-2.5, INT_MIN, INT_MAX, -2}, {2147483646.5, 0, INT_MAX, 2147483646},
    };
    for (const auto& c : cases) EXPECT_EQ(norla_clamp_int(c.x, c.lo, c.hi), c.expected) << c.x;
}

TEST(FormatScientific, WritesWhatPrintfWrites) {
    std::vector<double> values = {
        0.0,       -0.0,          1.0,           0.5,          1.0 / 7200,
        1e-300,    5e-324,        -2.5e-310,     1e308,        -1.7976931348623157e308,
        9.9999995, 9.99999949999, 0.00012345650, 1234567.5,    2.5e-5,
        HUGE_VAL,  -HUGE_VAL,     std::nan(""),  -std::nan("")};
    // Elapsed seconds and fractions as a job reports them, and bit patterns
    // from all over the range.
    for (int i = 0; i < 20000; i++) values.push_back(i * 1.0 / 7200);
    uint64_t bits = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; i++) {
        bits ^= bits << 13;
        bits ^= bits >> 7;
        bits ^= bits << 17;
        double x;
        memcpy(&x, &bits, sizeof x);
        values.push_back(x);
    }
    for (double x : values) {
        char want[400], got[400];
        int n = snprintf(want, sizeof(want), "%e", x);
        ASSERT_EQ(format_scientific(x, got, sizeof(got)), n) << want;
        ASSERT_STREQ(got, want);
    }
    // Room for the text and its zero, or nothing.
    char small[13];
    EXPECT_EQ(format_scientific(1.5, small, sizeof(small)), 12);
    EXPECT_STREQ(small, "1.500000e+00");
    EXPECT_EQ(format_scientific(1.5, small, 12), -1);
    EXPECT_EQ(format_scientific(1.5, small, 0), -1);
}

}  // namespace
