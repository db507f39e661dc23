/*
 * Exercises MFILE, which collects text in memory and passes it to a stdio stream on flush or
 * close, and MIOFILE, which works on a memory buffer, a stdio stream or an MFILE, whichever it was
 * given. The tests check return values, the public data and length members, and the bytes that
 * reach disk. TempDir gives the file tests a directory of their own, and slurp reads a result back
 * once the MFILE is closed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "error_numbers.h"
#include "mfile.h"
#include "miofile.h"

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vmc_mfile_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        (void)!system(cmd.c_str());
    }
};

std::string slurp(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    int c;
    while ((c = fgetc(f)) != EOF) s += (char)c;
    fclose(f);
    return s;
}

// The read end made by the sync case. Its maker is stored as a plain function pointer, so the
// lambda cannot capture a local and leaves the descriptor here for the test to close; -1 means no
// pipe was made.
int pipe_reader = -1;

}  // namespace

TEST(Mfile, FormatLimitIsOneHundredThousand) {
    MFILE mf;
    // 99,999 characters and the terminator fill the 100,000-byte limit exactly; one character more
    // is refused below.
    std::string fits(99999, 'x');
    EXPECT_EQ(mf.printf("%s", fits.c_str()), 99999);
    EXPECT_EQ(mf.length, 99999);

    // Several arguments past the first kilobyte are all formatted.
    std::string a(700, 'a'), b(700, 'b');
    MFILE several;
    EXPECT_EQ(several.printf("%s-%d-%s", a.c_str(), 42, b.c_str()), 1404);
    EXPECT_EQ(std::string(several.data), a + "-42-" + b);

    // A refused text leaves the buffer as it was: the 99,999 characters from the first call and
    // their terminator stay.
    std::string too_long(100000, 'y');
    testing::internal::CaptureStderr();
    EXPECT_EQ(mf.printf("%s", too_long.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: buffer too small in MFILE::vprintf()\n"
              "ERROR: format: %s\n"
              "ERROR: k=100000, BUFSIZE=100000\n");
    EXPECT_EQ(mf.length, 99999);
    EXPECT_EQ(mf.data[99999], 0);
}

TEST(Mfile, AppendsKeepTextTerminated) {
    MFILE mf;
    EXPECT_EQ(mf.write("a\0b", 1, 3), 3u);
    EXPECT_EQ(mf.length, 3);
    EXPECT_EQ(memcmp(mf.data, "a\0b\0", 4), 0);
    EXPECT_EQ(mf.puts("cd"), 2);
    EXPECT_EQ(mf._putchar('e'), 'e');
    // 0xE9 is 233, which a signed char holds as 233 - 256 = -23; the character comes back
    // sign-extended, not as an unsigned value.
    EXPECT_EQ(mf._putchar((char)0xE9), -23);
    EXPECT_EQ(mf.printf("%d", 42), 2);
    // The length is given because of the zero byte inside: 3 + 2 + 1 + 1 + 2 = 9. The literal is
    // split so that the digits of 42 are not read as part of the hex escape.
    EXPECT_EQ(std::string(mf.data, mf.length), std::string("a\0bcde\xE9"
                                                           "42",
                                                           9));
    EXPECT_EQ(mf.data[mf.length], 0);
}

TEST(Mfile, FlushWritesOnceAndEmpties) {
    TempDir dir;
    std::string path = dir.path + "/out.xml";
    MFILE mf;
    ASSERT_EQ(mf.open(path.c_str(), "w"), 0);
    mf.printf("<a>%d</a>\n", 1);
    EXPECT_EQ(mf.tell(), 0);  // nothing written before the flush
    EXPECT_EQ(mf.flush(), 0);
    EXPECT_EQ(mf.length, 0);
    EXPECT_EQ(mf.tell(), 9);
    mf.puts("tail\n");
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(mf.tell(), -1);
    EXPECT_EQ(slurp(path), "<a>1</a>\ntail\n");
    // Reusable after close.
    mf.puts("again");
    EXPECT_EQ(std::string(mf.data), "again");
}

TEST(Mfile, OpenFailure) {
    MFILE mf;
    EXPECT_EQ(mf.open("/nonexistent_dir_vmc/x", "w"), ERR_FOPEN);
    EXPECT_EQ(mf.tell(), -1);
}

// Each stream fails at a different step of flush: the write, the stdio flush, the sync. The buffer
// is emptied in each case, so the text is lost and a later flush does not repeat it.
TEST(Mfile, FlushErrorsDropTheText) {
    TempDir dir;
    std::string path = dir.path + "/ro";
    FILE* touch = fopen(path.c_str(), "w");
    fclose(touch);

    struct Case {
        const char* name;
        FILE* (*make)(const std::string&);
        int expected;
    };
    const Case cases[] = {
        // A stream opened for reading takes no bytes: a short write.
        {"short write", [](const std::string& p) { return fopen(p.c_str(), "r"); }, ERR_FWRITE},
        // The device accepts the buffered bytes and fails them on flush.
        {"flush", [](const std::string&) { return fopen("/dev/full", "w"); }, ERR_FFLUSH},
        // A pipe can be written and flushed but not synced (the read end
        // stays open in pipe_reader so the write does not raise SIGPIPE).
        {"sync",
         [](const std::string&) {
             int fds[2];
             if (pipe(fds)) return (FILE*)nullptr;
             pipe_reader = fds[0];
             return fdopen(fds[1], "w");
         },
         ERR_FSYNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* f = c.make(path);
        ASSERT_NE(f, nullptr);
        MFILE mf;
        mf.file = f;
        mf.puts("hello");
        EXPECT_EQ(mf.flush(), c.expected);
        EXPECT_EQ(mf.length, 0);
        fclose(f);
        // The stream was set by hand and is closed by the test, so mf must not keep the pointer
        // when it is destroyed at the end of the pass.
        mf.file = nullptr;
    }
    if (pipe_reader >= 0) close(pipe_reader);
}

TEST(Mfile, GetBufHandsOverTheBuffer) {
    MFILE mf;
    mf.puts("first");
    char* buf;
    int len;
    // Ownership moves to the caller, who releases the buffer with free. The MFILE starts a new
    // one, so the text written next leaves the old buffer untouched.
    mf.get_buf(buf, len);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(mf.data, nullptr);
    EXPECT_EQ(mf.length, 0);
    mf.printf("second");
    EXPECT_STREQ(buf, "first");
    EXPECT_EQ(std::string(mf.data), "second");
    EXPECT_EQ(mf.length, 6);
    free(buf);
}

TEST(Miofile, MemoryReadLines) {
    struct Case {
        const char* text;
        int size;
        std::vector<std::string> lines;  // what successive fgets deliver
    };
    const Case cases[] = {
        // The last line lacks a newline: never delivered.
        {"one\ntwo", 256, {"one\n"}},
        // A long line is cut and its rest skipped.
        {"abcdef\ng\n", 4, {"abc", "g\n"}},
        {"", 256, {}},
        {"\n\nx\n", 256, {"\n", "\n", "x\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MIOFILE mf;
        mf.init_buf_read(c.text);
        char buf[256];
        for (const std::string& want : c.lines) {
            ASSERT_NE(mf.fgets(buf, c.size), nullptr);
            EXPECT_EQ(std::string(buf), want);
        }
        EXPECT_EQ(mf.fgets(buf, c.size), nullptr);
        EXPECT_EQ(mf.fgets(buf, c.size), nullptr);
    }
}

TEST(Miofile, MemoryReadCharacters) {
    MIOFILE mf;
    mf.init_buf_read("a\xff");
    // In memory mode eof is true even with both characters unread, so it cannot drive a read loop;
    // the EOF from _readc marks the end.
    EXPECT_TRUE(mf.eof());
    EXPECT_EQ(mf._readc(), 'a');
    EXPECT_EQ(mf._ungetc('a'), 'a');
    EXPECT_EQ(mf._readc(), 'a');
    EXPECT_EQ(mf._readc(), 255);
    EXPECT_EQ(mf._readc(), EOF);
    EXPECT_EQ(mf._readc(), EOF);
    EXPECT_TRUE(mf.eof());
}

TEST(Miofile, MemoryWriteCutsToRoom) {
    char buf[8];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(mf.eof());
    mf.printf("abc");
    mf.printf("%s", "defgh");
    EXPECT_STREQ(buf, "abcdefg");
    mf.printf("more");
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(Miofile, OutputPrefersMfileThenFile) {
    TempDir dir;
    std::string path = dir.path + "/f";
    FILE* f = fopen(path.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    MFILE m;
    MIOFILE both;
    both.init_file(f);
    both.init_mfile(&m);
    EXPECT_EQ(both.printf("<x>%d</x>", 7), 8);
    EXPECT_EQ(std::string(m.data), "<x>7</x>");

    MIOFILE file_only;
    file_only.init_file(f);
    file_only.printf("line\nrest");
    rewind(f);
    EXPECT_FALSE(file_only.eof());
    char buf[16];
    // The first line read is the one from file_only; had the earlier printf gone to the file too,
    // its text would stand in front.
    EXPECT_STREQ(file_only.fgets(buf, sizeof(buf)), "line\n");
    // Unlike memory mode, the stream delivers an unterminated last line.
    EXPECT_STREQ(file_only.fgets(buf, sizeof(buf)), "rest");
    EXPECT_EQ(file_only._readc(), EOF);
    EXPECT_TRUE(file_only.eof());
    fclose(f);
}
