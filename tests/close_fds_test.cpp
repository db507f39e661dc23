/*
 * Checks that marking from a given descriptor upward sets close-on-exec there and on no lower one
 * tested, and that probing for close_range leaves open descriptors open.
 */
#include "close_fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

// A closed descriptor also gives false, because fcntl then returns -1.
static bool is_close_on_exec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

TEST(CloseFds, MarksEveryDescriptorFromTheFirstOn) {
    int below[2];
    ASSERT_EQ(pipe(below), 0);
    // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec clear, so the mark
    // must come from the call under test.
    int first = fcntl(below[1], F_DUPFD, 100);
    int far = fcntl(below[1], F_DUPFD, 900);
    ASSERT_GE(first, 100);
    ASSERT_GE(far, 900);
    ASSERT_FALSE(is_close_on_exec(below[0]));

    mark_descriptors_close_on_exec(first);
    EXPECT_TRUE(is_close_on_exec(first));
    EXPECT_TRUE(is_close_on_exec(far));
    EXPECT_FALSE(is_close_on_exec(below[0])) << "descriptors below the first stay as they are";
    EXPECT_FALSE(is_close_on_exec(below[1]));
    EXPECT_FALSE(is_close_on_exec(2));
    for (int fd : {below[0], below[1], first, far}) close(fd);
}

TEST(CloseFds, ProbingCloseRangeClosesNothing) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bool first = kernel_has_close_range();
    EXPECT_EQ(kernel_has_close_range(), first) << "the answer is kept";
    EXPECT_GE(fcntl(fds[0], F_GETFD), 0);
    EXPECT_GE(fcntl(fds[1], F_GETFD), 0);
    EXPECT_GE(fcntl(2, F_GETFD), 0);
    close(fds[0]);
    close(fds[1]);
}
