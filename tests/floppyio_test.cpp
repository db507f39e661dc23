/*
 * Checks a two-way message channel kept in one 28672-byte image file, with a host object and a
 * guest object opened on the same path. Each side writes text into its own 14335-byte area and
 * raises a control byte; the receiver reads the area and lowers that byte, which a synchronous
 * sender waits for. Tests inspect the raw image as well as the return values, so they pin down the
 * file layout. The host has to create the image before a guest attaches, and the guest passes
 * F_NORESET to keep what is already there.
 */
#include "floppyio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// These texts are compared exactly, and later failures embed an earlier one in parentheses, so the
// nested expectations are built from them.
const char* const NOT_READY = "Stream is not ready!";
const char* const CREATE_FAILED = "Error while creating floppy I/O file!";
const char* const TIMEOUT = "Timed-out while waiting for sync!";

class FloppyIOTest : public ::testing::Test {
  protected:
    std::string dir;
    std::string image;

    void SetUp() override {
        char tmpl[] = "/tmp/floppyio_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Only the path is set here. The image does not exist until a test writes it or constructs
        // a FloppyIO, which lets the creation cases start from nothing.
        image = dir + "/vm_floppy.img";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Reads the file through a separate stream, so it sees only what a FloppyIO has already
    // flushed. An image that cannot be opened reads as an empty string.
    std::string contents() const {
        std::ifstream f(image, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    void write_contents(const std::string& s) const {
        std::ofstream f(image, std::ios::binary | std::ios::trunc);
        f << s;
    }
};

TEST_F(FloppyIOTest, NewHostImageIsAllZero) {
    write_contents("stale data from an earlier job");
    {
        FloppyIO fp(image.c_str(), 0);
        ASSERT_TRUE(fp.ready()) << fp.errorStr;
    }
    EXPECT_EQ(contents(), std::string(28672, '\0'));
}

TEST_F(FloppyIOTest, SidesUseMirroredLayouts) {
    FloppyIO host(image.c_str(), 0);
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NORESET);
    struct {
        FloppyIO* fp;
        // One side's input is the other's output. Host text is at 0 to 14334, guest text at 14335
        // to 28669, then come the host's control byte at 28670 and the guest's at 28671: 2 * 14335
        // + 2 = 28672.
        int in, out, in_sync, out_sync;
    } cases[] = {{&host, 14335, 0, 28671, 28670}, {&guest, 0, 14335, 28670, 28671}};
    for (auto& c : cases) {
        EXPECT_EQ(c.fp->inputOffset, c.in);
        EXPECT_EQ(c.fp->outputOffset, c.out);
        EXPECT_EQ(c.fp->inputSize, 14335);
        EXPECT_EQ(c.fp->outputSize, 14335);
        EXPECT_EQ(c.fp->inputSyncOffset, c.in_sync);
        EXPECT_EQ(c.fp->outputSyncOffset, c.out_sync);
        EXPECT_EQ(c.fp->syncTimeout, 5);
        EXPECT_EQ(c.fp->imageSize, 28672);
        EXPECT_FALSE(c.fp->synchronous);
    }
}

TEST_F(FloppyIOTest, SendPlacesTextZeroFillsAreaAndRaisesControlByte) {
    struct {
        size_t length;
        // At most 14334 characters are sent, one less than the area, so a zero byte always ends
        // the text. Lengths 14335 and 20000 are cut and the return value tells the caller how much
        // went out. An empty message still raises the control byte.
        int result;
    } cases[] = {{3, 3}, {0, 0}, {14334, 14334}, {14335, 14334}, {20000, 14334}};
    for (auto& c : cases) {
        FloppyIO fp(image.c_str(), 0);
        ASSERT_TRUE(fp.ready());
        // Leave a longer earlier message behind: send must clear its tail.
        fp.send(std::string(14334, 'q'));
        std::string data;
        for (size_t i = 0; i < c.length; i++) data += (char)('a' + i % 26);
        EXPECT_EQ(fp.send(data), c.result) << c.length;
        std::string img = contents();
        ASSERT_EQ(img.size(), 28672u);
        EXPECT_EQ(img.substr(0, c.result), data.substr(0, c.result));
        EXPECT_EQ(img.substr(c.result, 14335 - c.result), std::string(14335 - c.result, '\0'));
        EXPECT_EQ(img[28670], 1);
        EXPECT_EQ(img[28671], 0);
        EXPECT_EQ(img.substr(14335, 14335), std::string(14335, '\0'));
    }
}

TEST_F(FloppyIOTest, GuestReceivesWhatHostSentAndAnswers) {
    FloppyIO host(image.c_str(), 0);
    ASSERT_EQ(host.send("abc"), 3);

    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NORESET);
    ASSERT_TRUE(guest.ready());
    std::string got;
    EXPECT_EQ(guest.receive(&got), 3);
    EXPECT_EQ(got, "abc");
    // Receiving acknowledges the message by lowering the sender's control byte; the text itself
    // stays in the area.
    EXPECT_EQ(contents()[28670], 0);

    EXPECT_EQ(guest.send("result 42"), 9);
    EXPECT_EQ(contents()[28671], 1);
    EXPECT_EQ(host.receive(), "result 42");
    EXPECT_EQ(contents()[28671], 0);
    // The host's own area is untouched by the guest.
    EXPECT_EQ(contents().substr(0, 4), std::string("abc\0", 4));
}

TEST_F(FloppyIOTest, AreaWithoutZeroByteIsReceivedWhole) {
    // Built by hand because send() always leaves room for a zero byte. With none in the area, its
    // size is what ends the text.
    std::string img(28672, '\0');
    for (int i = 0; i < 14335; i++) img[i] = 'm';
    write_contents(img);
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NORESET);
    std::string got;
    EXPECT_EQ(guest.receive(&got), 14335);
    EXPECT_EQ(got, std::string(14335, 'm'));
}

TEST_F(FloppyIOTest, ReceiveWithoutSyncReturnsEmptyArea) {
    FloppyIO host(image.c_str(), 0);
    // Without synchronous mode receive() does not wait for a control byte. It succeeds at once
    // with zero characters and replaces the old string.
    std::string got = "old";
    EXPECT_EQ(host.receive(&got), 0);
    EXPECT_EQ(got, "");
}

TEST_F(FloppyIOTest, SynchronousSendReturnsOncePeerTakesData) {
    FloppyIO host(image.c_str(), F_SYNCHRONOUS);
    ASSERT_TRUE(host.ready());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child opens its own object after the fork instead of using the inherited one.
        // F_NORESET matters here: the host may already have sent, and clearing the image would
        // wipe its message.
        FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NORESET | F_SYNCHRONOUS);
        // The longer limit on both sides allows for slow scheduling; a successful exchange ends as
        // soon as the bytes change.
        guest.syncTimeout = 30;
        std::string got;
        int r = guest.receive(&got);
        _exit(r == 3 && got == "abc" ? 0 : 1);
    }
    host.syncTimeout = 30;
    EXPECT_EQ(host.send("abc"), 3);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FloppyIOTest, SynchronousSendTimesOutAndErrorsNest) {
    FloppyIO host(image.c_str(), F_SYNCHRONOUS);
    // No peer ever lowers the control byte, so the wait must run out. The error then sticks:
    // further calls fail with -4 and quote the first cause until clear() is called.
    host.syncTimeout = 1;
    EXPECT_EQ(host.send("abc"), -2);
    EXPECT_EQ(host.error, -2);
    EXPECT_EQ(host.errorStr, TIMEOUT);
    EXPECT_FALSE(host.ready());

    EXPECT_EQ(host.send("abc"), -4);
    EXPECT_EQ(host.errorStr, std::string(NOT_READY) + " (" + TIMEOUT + ")");

    host.clear();
    EXPECT_TRUE(host.ready());
    EXPECT_EQ(host.errorStr, "");
}

TEST_F(FloppyIOTest, FailedConstructionIsReportedAndBlocksUse) {
    std::string missing_dir = dir + "/no/such/dir/img";
    // With F_NOCREATE a missing image is still created if possible. It fails here because the
    // parent directory is missing, and the flag only changes the message, not the code -3.
    const char* nocreate =
        "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
        "was specified!";
    struct {
        int flags;
        const char* message;
    } cases[] = {{0, CREATE_FAILED}, {F_NOCREATE, nocreate}, {F_GUEST | F_NOCREATE, nocreate}};
    for (auto& c : cases) {
        FloppyIO fp(missing_dir.c_str(), c.flags);
        EXPECT_FALSE(fp.ready());
        EXPECT_EQ(fp.error, -3);
        EXPECT_EQ(fp.errorStr, c.message);
        EXPECT_EQ(fp.send("abc"), -4);
        EXPECT_EQ(fp.errorStr, std::string(NOT_READY) + " (" + c.message + ")");
        std::string got = "kept";
        EXPECT_EQ(fp.receive(&got), -4);
        // A refused receive leaves the caller's string alone, unlike a successful empty one, which
        // clears it.
        EXPECT_EQ(got, "kept");
    }
}

TEST_F(FloppyIOTest, NoCreateOpensExistingOrCreatesAndClears) {
    // Missing image: created and cleared even with F_NORESET.
    {
        FloppyIO fp(image.c_str(), F_NOCREATE | F_NORESET);
        ASSERT_TRUE(fp.ready()) << fp.errorStr;
    }
    EXPECT_EQ(contents(), std::string(28672, '\0'));

    std::string img(28672, '\0');
    img.replace(0, 5, "hello");
    img[28670] = 1;
    write_contents(img);
    {
        FloppyIO fp(image.c_str(), F_NOCREATE | F_NORESET | F_GUEST);
        EXPECT_EQ(fp.receive(), "hello");
    }
    // The control byte is the only difference allowed after receiving, so the whole image is
    // compared.
    img[28670] = 0;
    EXPECT_EQ(contents(), img);
    {
        FloppyIO fp(image.c_str(), F_NOCREATE);  // existing, cleared
    }
    EXPECT_EQ(contents(), std::string(28672, '\0'));
}

TEST_F(FloppyIOTest, ReceiveWithoutArgumentKeepsLastGoodText) {
    FloppyIO host(image.c_str(), 0);
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NORESET);
    guest.send("kept answer");
    EXPECT_EQ(host.receive(), "kept answer");
    // The first receive already lowered the guest's control byte, so waiting for a new message
    // times out. The returned text looks the same as before, and only the error field shows that
    // nothing new arrived.
    host.synchronous = true;
    host.syncTimeout = 1;
    EXPECT_EQ(host.receive(), "kept answer");  // timed out: the last good text
    EXPECT_EQ(host.error, -2);
}

TEST_F(FloppyIOTest, ExceptionModeThrowsWithCodeInText) {
    std::string bad = dir + "/no/such/dir/img";
    try {
        FloppyIO fp(bad.c_str(), F_THROW);
        FAIL() << "construction on a missing directory did not throw";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -3);
        // The message field holds the bare text, while what() adds the code.
        EXPECT_EQ(e.message, CREATE_FAILED);
        EXPECT_STREQ(e.what(), "Error while creating floppy I/O file!. Error code = -3");
    }

    FloppyIO fp(image.c_str(), F_THROW | F_SYNCHRONOUS);
    fp.syncTimeout = 1;
    try {
        fp.send("abc");
        FAIL() << "timeout did not throw";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -2);
        EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
    }
    // Throwing does not replace the stored error; the object still records it.
    EXPECT_EQ(fp.errorStr, TIMEOUT);
    // A copy owns its text.
    FloppyIOException copy(-4, NOT_READY);
    FloppyIOException other = copy;
    EXPECT_STREQ(other.what(), "Stream is not ready!. Error code = -4");
}

// The guest-side tool, as the guest program would use it.
TEST_F(FloppyIOTest, GuestToolPrintsHostMessageAndAnswers) {
    std::string tool = std::string(VMC_TOOLS_BIN_DIR) + "/floppy_guest";
    // The tool is a separate program that may not have been built, so its absence skips the test
    // instead of failing it.
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "tool not built: " << tool;
    FloppyIO host(image.c_str(), 0);
    ASSERT_EQ(host.send("job=42\nowner=ann"), 16);

    std::string cmd = tool + " --send 'done 42' " + image;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose() returns the wait status, so 0 means a normal exit with code 0. Output is read to
    // the end first, so the tool cannot block on a full pipe.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, "job=42\nowner=ann\n");
    EXPECT_EQ(contents()[28670], 0);
    EXPECT_EQ(host.receive(), "done 42");
}

}  // namespace
