/*
 * Checks the message channels in shared memory and the calls that create, attach and remove the
 * blocks holding them, both as mapped files and as System V segments. A channel's first byte is 1
 * while a message waits and 0 once it is taken, so the tests zero a channel before first use. The
 * channels are tried in plain memory, then between threads and between two processes, where a
 * refused send is either dropped and not counted or repeated until the receiver has made room.
 * System V tests are skipped where the kernel grants no segment.
 */
#include "shmem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "error_numbers.h"

namespace {

// Gives each test a new directory, removed with its contents afterwards, so fixed file names such
// as "block" cannot clash between tests or runs.
class ShmemTest : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char tmpl[] = "/tmp/shmem_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const char* name) const { return dir + "/" + name; }

    // The 'x' filling lets a test recognise the file's own bytes through a mapping.
    static void write_file(const std::string& p, size_t size) {
        std::ofstream f(p, std::ios::binary);
        f << std::string(size, 'x');
    }
    // Returns -1 when the file cannot be examined, which no real size equals.
    static off_t size_of(const std::string& p) {
        struct stat sb;
        return stat(p.c_str(), &sb) == 0 ? sb.st_size : -1;
    }
};

TEST(MsgChannelTest, TextsAreCutTo1022Characters) {
    struct {
        size_t sent;
        size_t received;
    } cases[] = {{0, 0}, {1, 1}, {1021, 1021}, {1022, 1022}, {1023, 1022}, {5000, 1022}};
    for (auto& c : cases) {
        MSG_CHANNEL ch;
        memset(&ch, 0, sizeof ch);
        std::string text;
        // A repeating alphabet, so text that was shifted or lost a piece would not compare equal.
        for (size_t i = 0; i < c.sent; i++) text += (char)('a' + i % 26);
        ASSERT_TRUE(ch.send_msg(text.c_str())) << c.sent;
        EXPECT_EQ(ch.buf[0], 1);
        // Exactly room for 1022 characters and the terminator. The '#' filling would show up in
        // the comparison if the terminator were missing.
        char out[1023];
        memset(out, '#', sizeof out);
        ASSERT_TRUE(ch.get_msg(out)) << c.sent;
        EXPECT_EQ(std::string(out), text.substr(0, c.received)) << c.sent;
        EXPECT_EQ(ch.buf[0], 0);
    }
}

TEST(MsgChannelTest, FullChannelKeepsUnreadMessageAndEmptyLeavesBuffer) {
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof ch);
    char out[1023] = "untouched";
    EXPECT_FALSE(ch.get_msg(out));
    EXPECT_STREQ(out, "untouched");

    EXPECT_TRUE(ch.send_msg("<quit/>"));
    // A refused send leaves the waiting message as it was; send_msg_overwrite below replaces it.
    EXPECT_FALSE(ch.send_msg("<abort/>"));
    EXPECT_TRUE(ch.has_msg());
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_STREQ(out, "<quit/>");
    EXPECT_FALSE(ch.has_msg());

    ch.send_msg("first");
    ch.send_msg_overwrite("second");
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_STREQ(out, "second");
}

TEST(MsgChannelTest, UnterminatedTextFromPeerIsBounded) {
    MSG_CHANNEL ch;
    // No zero byte anywhere in the channel, so the reader has to stop at its own limit of 1022
    // characters and add the terminator itself.
    memset(ch.buf, 'z', sizeof ch.buf);
    ch.buf[0] = 1;
    char out[1023];
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_EQ(strlen(out), 1022u);
}

// Two threads of the application send on one channel (as the timer thread
// and the application's own status reports do) while the client drains it.
// Every message the client takes is one sender's whole text, and every send
// that was told "placed" arrives exactly once.
TEST(MsgChannelTest, TwoWritersNeverGarbleAMessage) {
    static MSG_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    const int kSends = 200000;
    std::atomic<bool> done{false};
    std::atomic<long> placed{0};
    long taken = 0, garbled = 0;
    auto writer = [&](char fill) {
        // One letter repeated 1000 times: a message mixed from both senders would contain two
        // different letters or have the wrong length.
        std::string text(1000, fill);
        for (int i = 0; i < kSends; i++) {
            // A send refused because the channel is full is dropped and not counted, so only
            // placed messages have to arrive.
            if (ch.send_msg(text.c_str())) placed++;
        }
    };
    std::thread reader([&] {
        char msg[MSG_CHANNEL_SIZE];
        for (;;) {
            // Read before draining, not after. If it is already true, both writers had finished,
            // and the drain that follows takes whatever is left. Checked after the drain, a
            // message placed between the last empty read and the flag would be missed.
            bool last = done.load();
            while (ch.get_msg(msg)) {
                taken++;
                std::string m(msg);
                if (m.size() != 1000 || m.find_first_not_of(m[0]) != std::string::npos) garbled++;
            }
            if (last) break;
        }
    });
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    // Set only after both writers are joined. Joining the reader next makes its plain counters
    // readable here without a race.
    done = true;
    reader.join();
    EXPECT_EQ(garbled, 0);
    EXPECT_EQ(taken, placed.load());
    EXPECT_GT(taken, 0);
}

TEST(AppClientShmTest, ResetEmptiesEveryChannel) {
    SHARED_BLOCK block;
    // Nonzero bytes everywhere, so any part that the reset left out would be found.
    memset(&block, 0x5a, sizeof block);
    APP_CLIENT_SHM shm;
    EXPECT_EQ(shm.shm, nullptr);
    shm.shm = &block;
    shm.reset_msgs();
    const char* p = (const char*)&block;
    for (size_t i = 0; i < sizeof block; i++) ASSERT_EQ(p[i], 0) << i;
    // Fixed places of 1024 bytes each: 5 * 1024 = 5120 and 7 * 1024 = 7168. Two programs sharing a
    // block must agree on them.
    EXPECT_EQ((char*)&block.status_out - p, 5120);
    EXPECT_EQ((char*)&block.trickle_in - p, 7168);
}

// Client and application in two processes: the parent plays the client
// (writes control_in, reads status_out), the child echoes every message.
TEST_F(ShmemTest, TwoProcessesExchangeMessagesBothWays) {
    // The file is created and its channels emptied before the fork, since the child attaches by
    // name and starts reading at once.
    void* p = nullptr;
    ASSERT_EQ(create_shmem_mmap(path("norla_mmap_file").c_str(), sizeof(SHARED_BLOCK), &p), 0);
    APP_CLIENT_SHM client;
    client.shm = (SHARED_BLOCK*)p;
    client.reset_msgs();
    const int rounds = 300;

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        void* q = nullptr;
        // Exit codes tell the parent what went wrong: 2 for a failed attach, 3 for an unexpected
        // text. _exit leaves without running the test program's own cleanup in the child.
        if (attach_shmem_mmap(path("norla_mmap_file").c_str(), &q) != 0) _exit(2);
        SHARED_BLOCK* b = (SHARED_BLOCK*)q;
        char buf[1023];
        // i moves on only after a message was taken and its echo placed; an empty channel repeats
        // the same round.
        for (int i = 0; i < rounds;) {
            if (!b->control_in.get_msg(buf)) {
                usleep(100);
                continue;
            }
            std::string expect = "<msg>" + std::to_string(i) + "</msg>" + std::string(i, 'p');
            if (expect.size() > 1022) expect.resize(1022);
            if (expect != buf) _exit(3);
            std::string reply = std::string("echo ") + buf;
            while (!b->status_out.send_msg(reply.c_str())) usleep(100);
            i++;
        }
        _exit(0);
    }

    char buf[1023];
    for (int i = 0; i < rounds; i++) {
        // The text grows by one character per round, up to 14 + 299 = 313. Waiting for the echo
        // before the next send keeps just one round under way.
        std::string msg = "<msg>" + std::to_string(i) + "</msg>" + std::string(i, 'p');
        while (!client.shm->control_in.send_msg(msg.c_str())) usleep(100);
        while (!client.shm->status_out.get_msg(buf)) usleep(100);
        if (msg.size() > 1022) msg.resize(1022);
        std::string expect = ("echo " + msg).substr(0, 1022);
        ASSERT_EQ(std::string(buf), expect) << i;
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(detach_shmem_mmap(p, sizeof(SHARED_BLOCK)), 0);
}

// A file of 100 bytes is extended to the requested 8192, while one of 20000 is not cut down.
TEST_F(ShmemTest, CreateMmapGrowsShortFileAndKeepsLongOne) {
    struct {
        size_t existing;  // 0: no file
        unsigned long requested;
        off_t size_after;
    } cases[] = {{0, 8192, 8192}, {100, 8192, 8192}, {20000, 8192, 20000}};
    for (auto& c : cases) {
        std::string p = path("block");
        unlink(p.c_str());
        if (c.existing) write_file(p, c.existing);
        void* m = nullptr;
        ASSERT_EQ(create_shmem_mmap(p.c_str(), c.requested, &m), 0);
        ASSERT_NE(m, nullptr);
        // Touching mapped pages beyond the end of a file raises SIGBUS, so this also proves that
        // the file was extended.
        memset(m, 7, c.requested);  // the whole requested range is mapped
        EXPECT_EQ(size_of(p), c.size_after);
        detach_shmem_mmap(m, c.requested);
    }
    // Starts non-null, to show that a failed call sets it to null.
    void* m = (void*)1;
    EXPECT_EQ(create_shmem_mmap(path("block").c_str(), 0, &m), ERR_SHMGET);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(create_shmem_mmap(path("no/such/dir").c_str(), 8192, &m), ERR_SHMGET);
}

// 8192 bytes is the smallest size accepted; 8191 is already refused.
TEST_F(ShmemTest, AttachMmapRefusesMissingEmptyAndShortFiles) {
    struct {
        long size;  // -1: no file
        int result;
    } cases[] = {{-1, ERR_SHMGET},   {0, ERR_SHMGET}, {4096, ERR_SHMGET},
                 {8191, ERR_SHMGET}, {8192, 0},       {16384, 0}};
    for (auto& c : cases) {
        std::string p = path("block");
        unlink(p.c_str());
        if (c.size >= 0) write_file(p, (size_t)c.size);
        void* m = (void*)1;
        EXPECT_EQ(attach_shmem_mmap(p.c_str(), &m), c.result) << c.size;
        if (c.result == 0) {
            ASSERT_NE(m, nullptr);
            // The last byte of the smallest accepted size, readable through the mapping with the
            // file's contents.
            EXPECT_EQ(((char*)m)[8191], 'x');
            detach_shmem_mmap(m, (size_t)c.size);
        } else {
            EXPECT_EQ(m, nullptr);
        }
    }
    // Returns 0 and removes nothing: the last case's file is still there.
    EXPECT_EQ(destroy_shmem_mmap(0), 0);
    EXPECT_TRUE(std::filesystem::exists(path("block")));
}

// A key unlikely to be used by anything else on the machine.
static int test_key(int n) {
    // The low 16 bits of the process id go into bits 8 to 23 and n below them: id 0x1234 with n =
    // 1 gives 0x4e123401. n must stay under 256 or it would run into the id's bits.
    return (int)(0x4e000000 | ((getpid() & 0xffff) << 8) | n);
}

TEST(SysVShmemTest, CreateAttachDestroy) {
    // A private segment, removed at once, only to find out whether the kernel grants one at all.
    int probe = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600);
    if (probe < 0) GTEST_SKIP() << "System V shared memory unavailable: " << strerror(errno);
    shmctl(probe, IPC_RMID, nullptr);

    int key = test_key(1);
    // Clears a segment that an earlier run may have left under this key; the result does not
    // matter.
    destroy_shmem(key);
    void* a = nullptr;
    ASSERT_EQ(create_shmem(key, sizeof(SHARED_BLOCK), 0, &a), 0);
    ASSERT_NE(a, nullptr);
    void* b = nullptr;
    ASSERT_EQ(attach_shmem(key, &b), 0);
    ASSERT_NE(b, nullptr);

    // Two attachments, one segment.
    ((SHARED_BLOCK*)a)->heartbeat_in.send_msg("<heartbeat/>");
    char buf[1023];
    ASSERT_TRUE(((SHARED_BLOCK*)b)->heartbeat_in.get_msg(buf));
    EXPECT_STREQ(buf, "<heartbeat/>");
    EXPECT_EQ(print_shmem_info(key), 0);

    // Destroying before detaching is in order: a System V segment marked for removal lasts until
    // its last attachment is gone.
    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_EQ(detach_shmem(a), 0);
    EXPECT_EQ(detach_shmem(b), 0);
    EXPECT_EQ(attach_shmem(key, &b), ERR_SHMGET);
    EXPECT_EQ(destroy_shmem(key), 0);  // no segment any more
    EXPECT_EQ(print_shmem_info(key), ERR_SHMGET);
}

TEST(SysVShmemTest, SegmentShorterThanBlockIsRefused) {
    int probe = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600);
    if (probe < 0) GTEST_SKIP() << "System V shared memory unavailable: " << strerror(errno);
    shmctl(probe, IPC_RMID, nullptr);

    int key = test_key(2);
    destroy_shmem(key);
    void* a = nullptr;
    // 4096 bytes cannot hold a whole block, so creating is refused, and the attach below fails
    // likewise.
    EXPECT_EQ(create_shmem(key, 4096, 0, &a), ERR_SHMGET);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(attach_shmem(key, &a), ERR_SHMGET);
    // Gives 0 with or without a segment under the key, so it cleans up either way.
    EXPECT_EQ(destroy_shmem(key), 0);
}

}  // namespace
