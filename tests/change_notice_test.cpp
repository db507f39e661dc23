#include "change_notice.h"
#include "util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

class ChangeNotice : public ::testing::Test {
  protected:
    void SetUp() override {
#if !defined(__linux__)
        GTEST_SKIP() << "no kernel watch on this platform: every look reports a change";
#endif
        char tmpl[] = "/tmp/vmc_change_notice_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/VBox.log";
        append(file, "first\n");
    }
    void TearDown() override {
        if (!dir.empty()) {
            ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }
    static void append(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::app) << text;
    }

    std::string dir, file;
    CHANGE_NOTICE notice;
};

// What a watch reports of each kind of change, looked at twice: the first
// look takes the report, the second finds nothing new.
TEST_F(ChangeNotice, EachChangeIsReportedOnce) {
    struct CASE {
        const char* name;
        bool folder;  // the watch is on the folder, else on the file
        std::function<void(const std::string& dir, const std::string& file)> change;
    };
    const CASE cases[] = {
        {"the file written", false, [](auto&, auto& f) { append(f, "more\n"); }},
        {"the file truncated", false, [](auto&, auto& f) { ASSERT_EQ(truncate(f.c_str(), 0), 0); }},
        {"a file made in the folder", true, [](auto& d, auto&) { append(d + "/VBox.png", ""); }},
        {"the file renamed (a new log)", true,
         [](auto& d, auto& f) { ASSERT_EQ(rename(f.c_str(), (d + "/VBox.log.1").c_str()), 0); }},
        {"a file removed from the folder", true,
         [](auto&, auto& f) { ASSERT_EQ(unlink(f.c_str()), 0); }},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        CHANGE_NOTICE n;
        ASSERT_TRUE(n.watch(1, c.folder ? dir : file));
        EXPECT_FALSE(n.may_have_changed(1));
        c.change(dir, file);
        EXPECT_TRUE(n.may_have_changed(1));
        EXPECT_FALSE(n.may_have_changed(1));
    }
}

// A sleep takes in what happened during it; after a quiet one the look
// finds nothing, and a change after that quiet sleep is still seen by the
// next look but one at the latest.
TEST_F(ChangeNotice, ASleepTakesInWhatHappenedMeanwhile) {
    ASSERT_TRUE(notice.watch(0, file));
    ASSERT_TRUE(notice.watch(1, dir));
    std::thread writer([&] {
        usleep(50 * 1000);
        append(file, "during the sleep\n");
    });
    notice.sleep_until(monotonic_time() + 0.3);
    writer.join();
    EXPECT_TRUE(notice.may_have_changed(0));
    EXPECT_FALSE(notice.may_have_changed(1));

    notice.sleep_until(monotonic_time() + 0.05);
    EXPECT_FALSE(notice.may_have_changed(0));
    append(file, "after the quiet sleep\n");
    // The look right after a quiet sleep is free, and may miss what came
    // after the sleep; the next one asks the kernel.
    bool seen = notice.may_have_changed(0);
    seen = notice.may_have_changed(0) || seen;
    EXPECT_TRUE(seen);
}

// A file removed drops the kernel's watch: every look reports a change
// until the watch is placed again, as where nothing could be placed.
TEST_F(ChangeNotice, WithoutAWatchEveryLookReportsAChange) {
    ASSERT_TRUE(notice.watch(0, file));
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_TRUE(notice.may_have_changed(0));
    EXPECT_TRUE(notice.may_have_changed(0));
    append(file, "a new log\n");
    ASSERT_TRUE(notice.watch(0, file));
    EXPECT_FALSE(notice.may_have_changed(0));

    EXPECT_FALSE(notice.watch(2, dir + "/nothing"));
    EXPECT_TRUE(notice.may_have_changed(2));
    EXPECT_TRUE(notice.may_have_changed(3));  // never placed
    EXPECT_TRUE(notice.may_have_changed(CHANGE_NOTICE::WATCHES));
}

// A watch placed on another path no longer reports the old one; two watches
// of one file both report its change, and one forgotten leaves the other.
TEST_F(ChangeNotice, WatchesFollowTheirPaths) {
    std::string other = dir + "/VBox.log.1";
    append(other, "old\n");
    ASSERT_TRUE(notice.watch(0, other));
    ASSERT_TRUE(notice.watch(0, file));
    append(other, "the old log written\n");
    EXPECT_FALSE(notice.may_have_changed(0));

    ASSERT_TRUE(notice.watch(1, file));
    append(file, "both see this\n");
    EXPECT_TRUE(notice.may_have_changed(0));
    EXPECT_TRUE(notice.may_have_changed(1));
    notice.forget(1);
    append(file, "one sees this\n");
    EXPECT_TRUE(notice.may_have_changed(0));
    EXPECT_TRUE(notice.may_have_changed(1));  // forgotten: no watch
    EXPECT_FALSE(notice.may_have_changed(0));
}

// A descriptor watched (a pidfd, here a pipe): the look after a sleep that
// it did not wake is free and says nothing changed; every other look sends
// its owner to check for itself.
TEST_F(ChangeNotice, ADescriptorIsLookedAtFreeOnlyAfterAQuietSleep) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_TRUE(notice.watch_descriptor(3, p[0]));
    EXPECT_TRUE(notice.may_have_changed(3));
    notice.sleep_until(monotonic_time() + 0.02);
    EXPECT_FALSE(notice.may_have_changed(3));
    EXPECT_TRUE(notice.may_have_changed(3));

    ASSERT_EQ(write(p[1], "x", 1), 1);
    double start = monotonic_time();
    notice.sleep_until(start + 0.1);
    EXPECT_GE(monotonic_time(), start + 0.1);  // woken, it still sleeps its time
    EXPECT_TRUE(notice.may_have_changed(3));
    notice.forget(3);
    EXPECT_TRUE(notice.may_have_changed(3));
    close(p[0]);
    close(p[1]);
}

}  // namespace
