/*
 * Exercises the diagnostics library end to end: stream redirection, log archiving and cycling,
 * tracing, settings read from init_data.xml, and crash reports. The fixture gives each test a
 * fresh temporary directory, which is the only channel between processes. Most tests prepare files
 * there, run the library calls in a forked child whose working directory it is, then inspect the
 * resulting files from the parent. The signal tests start a separate helper program through the
 * shell instead, since they need a process that may really crash. Because redirection and flags
 * live in the child, they vanish with it and the test runner's own streams stay untouched.
 */
#include "diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "error_numbers.h"

namespace {

// Diagnostics own the process's standard streams: every case runs in a
// forked child inside its own directory. A failed check in the child is
// written to "check.txt" for the parent to show.
#define CHILD_CHECK(cond)                                   \
    do {                                                    \
        if (!(cond)) {                                      \
            FILE* f = fopen("check.txt", "w");              \
            if (f) {                                        \
                fprintf(f, "line %d: %s", __LINE__, #cond); \
                fclose(f);                                  \
            }                                               \
            return 1;                                       \
        }                                                   \
    } while (0)

class DiagnosticsTest : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array; a string
        // literal would not do.
        char tmpl[] = "/tmp/diagnostics_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // A file that can't be opened reads as an empty string, so in_child can stream check.txt into
    // its message even when no check failed. Tests that care whether a file is missing or merely
    // empty use exists() instead.
    std::string read(const std::string& name) const {
        std::ifstream f(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream f(path(name), std::ios::binary);
        f << text;
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

    // Runs fn in a child in dir; succeeds when fn returned 0.
    void in_child(const std::function<int()>& fn) {
        // The child inherits a copy of the stdio buffers. Text still pending here would be written
        // twice, once by each process, and could end up in the child's redirected logs.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Status 2 sets this apart from a failed CHILD_CHECK, which returns 1 and leaves an
            // explanation in check.txt.
            if (chdir(dir.c_str()) != 0) _exit(2);
            int r = fn();
            // _exit does not flush stdio, so buffered output such as the printf to a redirected
            // stdout would be lost without this. _exit is still needed: it keeps the child from
            // running the exit handlers and static destructors it inherited from the test runner.
            fflush(nullptr);
            _exit(r);
        }
        int status = 0;
        // A failing ASSERT in this helper returns from in_child only; the calling test carries on
        // with its own checks.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "child died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << read("check.txt");
    }
};

TEST_F(DiagnosticsTest, RuntimeFlagsAppendStderrAndTrace) {
    write("stderr.txt", "previous run\n");
    in_child([] {
        CHILD_CHECK(norla_init_diagnostics(NORLA_DIAG_DEFAULTS) == 0);
        CHILD_CHECK(diagnostics_is_initialized());
        // The query returns the subset of the asked bits that are set, not a plain yes or no:
        // 0x4000 is not among the defaults, so it drops out of the result.
        CHILD_CHECK(diagnostics_is_flag_set(DIAG_READ_INIT_DATA | 0x4000) == DIAG_READ_INIT_DATA);
        fprintf(stderr, "this run\n");
        norla_trace("checkpoint %d", 7);
        return 0;
    });
    std::string log = read("stderr.txt");
    // rfind with position 0 is a prefix test. It fixes the order: old content kept, then the plain
    // stderr line, then a trace line opening with "[", whose variable part is left unchecked.
    EXPECT_EQ(log.rfind("previous run\nthis run\n[", 0), 0u) << log;
    EXPECT_NE(log.find("] TRACE: checkpoint 7\n"), std::string::npos) << log;
    EXPECT_FALSE(exists("stdout.txt"));
    EXPECT_FALSE(exists("stderr.old"));
}

TEST_F(DiagnosticsTest, ConflictingFlagsAreRefusedAndNothingIsRedirected) {
    const int cases[] = {0x2A7, DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT};
    for (int flags : cases) {
        in_child([flags] {
            CHILD_CHECK(norla_init_diagnostics(flags) == ERR_INVALID_PARAM);
            // A refused set of flags still leaves the diagnostics marked as initialized; only the
            // redirection is withheld.
            CHILD_CHECK(diagnostics_is_initialized());
            return 0;
        });
        EXPECT_FALSE(exists("stderr.txt")) << flags;
        EXPECT_FALSE(exists("stdout.txt")) << flags;
    }
}

TEST_F(DiagnosticsTest, SecondStartIsRefusedUntilFinished) {
    in_child([] {
        CHILD_CHECK(norla_init_diagnostics(DIAG_REDIRECT_STDERR) == 0);
        CHILD_CHECK(norla_init_diagnostics(DIAG_REDIRECT_STDOUT | DIAG_TRACE_STDERR) ==
                    ERR_INVALID_PARAM);
        // The refused second call must not merge its flags into those of the first. After
        // norla_finish_diag the same trace flag is accepted.
        CHILD_CHECK(diagnostics_is_flag_set(DIAG_REDIRECT_STDOUT | DIAG_TRACE_STDERR) == 0);
        CHILD_CHECK(norla_finish_diag() == 0);
        CHILD_CHECK(!diagnostics_is_initialized());
        CHILD_CHECK(norla_init_diagnostics(DIAG_TRACE_STDERR) == 0);
        return 0;
    });
    EXPECT_FALSE(exists("stdout.txt"));
}

TEST_F(DiagnosticsTest, LogThatCannotBeOpenedFails) {
    in_child([] {
        // Opening a file for writing does not create missing parent directories, so this path is
        // bound to fail.
        CHILD_CHECK(diagnostics_init(DIAG_REDIRECT_STDERR, "stdout", "no/such/dir/stderr") ==
                    ERR_FOPEN);
        return 0;
    });
}

TEST_F(DiagnosticsTest, ArchiveKeepsPreviousLogAndOverwriteStartsAfresh) {
    write("stderr.txt", "old errors\n");
    write("stdout.txt", "old output\n");
    in_child([] {
        // With both flags on a stream, the archive step has to come before the truncation;
        // otherwise the .old file would receive an empty log.
        int flags = DIAG_ARCHIVE_STDERR | DIAG_ARCHIVE_STDOUT | DIAG_OVERWRITE_STDERR |
                    DIAG_OVERWRITE_STDOUT;
        CHILD_CHECK(norla_init_diagnostics(flags) == 0);
        fprintf(stderr, "new errors\n");
        printf("new output\n");
        return 0;
    });
    EXPECT_EQ(read("stderr.old"), "old errors\n");
    EXPECT_EQ(read("stdout.old"), "old output\n");
    EXPECT_EQ(read("stderr.txt"), "new errors\n");
    EXPECT_EQ(read("stdout.txt"), "new output\n");
}

TEST_F(DiagnosticsTest, CycleMovesOversizedLogToArchive) {
    in_child([] {
        CHILD_CHECK(norla_init_diagnostics(DIAG_REDIRECT_STDERR | DIAG_TRACE_STDERR) == 0);
        // The second limit is the one for stderr. The "short" line stays under 100 bytes, so the
        // first cycle keeps the file; the 120 x's alone push it over, so the second moves it.
        CHILD_CHECK(diagnostics_set_max_file_sizes(0, 100) == 0);
        norla_trace("short");
        CHILD_CHECK(diagnostics_cycle_logs() == 0);  // below the limit: kept
        norla_trace("%s", std::string(120, 'x').c_str());
        CHILD_CHECK(diagnostics_cycle_logs() == 0);
        fprintf(stderr, "after cycling\n");
        return 0;
    });
    std::string old = read("stderr.old");
    EXPECT_NE(old.find("TRACE: short\n"), std::string::npos) << old;
    EXPECT_NE(old.find(std::string(120, 'x')), std::string::npos) << old;
    // The exact match shows that stderr was reopened on a new file. A stream still attached to the
    // renamed file would have put this line in stderr.old.
    EXPECT_EQ(read("stderr.txt"), "after cycling\n");
}

TEST_F(DiagnosticsTest, TraceWritesNothingWithoutItsFlag) {
    in_child([] {
        CHILD_CHECK(norla_init_diagnostics(DIAG_REDIRECT_STDERR) == 0);
        norla_trace("hidden");
        norla_info("hidden too");
        fprintf(stderr, "end\n");
        return 0;
    });
    EXPECT_EQ(read("stderr.txt"), "end\n");
}

TEST_F(DiagnosticsTest, ClientSettingsFromInitData) {
    // The rows cover parsing rules: 0x1F90 is read as hexadecimal, 1*4096 + 15*256 + 9*16 = 8080;
    // a missing port becomes 0; surrounding blanks are trimmed and &amp; is decoded; elements
    // after the closing app_init_data tag are ignored, so the third row has a server name but no
    // proxy.
    struct {
        const char* init_data;  // null: no file
        const char* norla_dir;
        const char* symstore;
        bool proxy;
        const char* proxy_text;
    } cases[] = {
        {"<app_init_data>\n<norla_dir>/var/lib/norla</norla_dir>\n"
         "<symstore>http://sym.example/</symstore>\n<proxy_info>\n<use_http_proxy/>\n"
         "<http_server_name>proxy.example</http_server_name>\n"
         "<http_server_port>0x1F90</http_server_port>\n</proxy_info>\n</app_init_data>\n",
         "/var/lib/norla", "http://sym.example/", true, "proxy.example:8080"},
        {"<app_init_data>\n<use_http_proxy/>\n<http_server_name>p</http_server_name>\n"
         "</app_init_data>\n",
         "", "", true, "p:0"},
        {"<app_init_data>\n<norla_dir>  /a &amp; b  </norla_dir>\n"
         "<http_server_name>p</http_server_name>\n</app_init_data>\n"
         "<use_http_proxy/>\n<symstore>late</symstore>\n",
         "/a & b", "", false, ""},
        {nullptr, "", "", false, ""},
    };
    for (auto& c : cases) {
        // All rows share one directory, so the previous row's file must go, or the null row would
        // read it.
        unlink(path("init_data.xml").c_str());
        if (c.init_data) write("init_data.xml", c.init_data);
        in_child([&c] {
            CHILD_CHECK(norla_init_diagnostics(0) == 0);
            CHILD_CHECK(strcmp(diagnostics_get_norla_dir(), c.norla_dir) == 0);
            CHILD_CHECK(strcmp(diagnostics_get_symstore(), c.symstore) == 0);
            CHILD_CHECK(diagnostics_is_proxy_enabled() == c.proxy);
            CHILD_CHECK(strcmp(diagnostics_get_proxy(), c.proxy_text) == 0);
            CHILD_CHECK(strcmp(diagnostics_get_norla_install_dir(), "") == 0);
            // A symbol store already known is kept.
            diagnostics_set_symstore("other");
            // Rows without a symbol store expect "other" to take effect.
            CHILD_CHECK(strcmp(diagnostics_get_symstore(), *c.symstore ? c.symstore : "other") ==
                        0);
            return 0;
        });
    }
}

TEST_F(DiagnosticsTest, UserLogDirHoldsTheLogs) {
    std::string support = path("home/Library/Application Support");
    std::filesystem::create_directories(support);
    std::string home = path("home");
    in_child([home] {
        // Set inside the child, so the test runner keeps its own HOME.
        setenv("HOME", home.c_str(), 1);
        CHILD_CHECK(norla_init_diagnostics(DIAG_USER_LOG_DIR | DIAG_OVERWRITE_STDERR) == 0);
        fprintf(stderr, "in the user's directory\n");
        return 0;
    });
    std::string norla = support + "/NORLA";
    struct stat sb;
    ASSERT_EQ(stat(norla.c_str(), &sb), 0);
    // The mode is compared in full, including group write, which a common umask of 022 would strip
    // from a plain mkdir.
    EXPECT_EQ(sb.st_mode & 0777, 0771u);
    std::ifstream f(norla + "/stderr.txt");
    std::string line;
    std::getline(f, line);
    EXPECT_EQ(line, "in the user's directory");
    EXPECT_FALSE(exists("stderr.txt"));
}

// Real processes meeting real signals; their stderr is the slot's stderr.txt.
TEST_F(DiagnosticsTest, SignalsWriteTheirLineAndCrashesExitWithStatus) {
    std::string helper = std::string(VMC_BINARY_DIR) + "/tests/helpers/crash_child";
    struct {
        const char* mode;
        int status;
        std::string line;
        bool crash;
    } cases[] = {
        {"segv", 193, "SIGSEGV: segmentation violation\n", true},
        {"abort", 193, "SIGABRT: abort called\n", true},
        {"exitcode", 42, "SIGSEGV: segmentation violation\n", true},
        {"unknown", 193, "unknown signal " + std::to_string(SIGUSR1) + "\n", true},
        {"pipe", 0, "SIGPIPE: write on a pipe with no reader\n", false},
        {"hup", 0, "SIGHUP: terminal line hangup\n", false},
    };
    for (auto& c : cases) {
        // Each case needs a new log, because the signal's line is expected at offset 0.
        unlink(path("stderr.txt").c_str());
        // The sanitizers' own fault handlers would take these signals first.
        std::string cmd = "ASAN_OPTIONS=handle_segv=0:handle_abort=0:allow_user_segv_handler=1 " +
                          helper + " " + dir + " " + c.mode;
        int status = system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.mode;
        // The status comes through the shell, which reports a command killed by a signal as 128
        // plus its number, 139 for signal 11. Matching the listed status therefore also shows that
        // the helper exited by itself.
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.mode;
        std::string log = read("stderr.txt");
        EXPECT_EQ(log.find(c.line), 0u) << c.mode << ":\n" << log;
        if (c.crash) {
            EXPECT_NE(log.find("Runtime version: 7.3.19"), std::string::npos) << log;
            EXPECT_NE(log.find("Machine type:"), std::string::npos) << log;
            EXPECT_NE(log.find("Program:         crash_child"), std::string::npos) << log;
            EXPECT_NE(log.find("norla_catch_signal"), std::string::npos) << log;
            // Holds for the "segv" and "exitcode" rows, the two whose backtrace must name the
            // faulting function.
            if (c.line.rfind("SIGSEGV", 0) == 0) {
                EXPECT_NE(log.find("crash_child_fault_here"), std::string::npos) << log;
            }
            EXPECT_NE(log.find("Loaded images:"), std::string::npos) << log;
            EXPECT_NE(log.find("/crash_child\n"), std::string::npos) << log;
            // Guards the subtraction below, which would wrap around on a shorter log.
            // "\nExiting...\n" is 12 characters long and must end the report.
            ASSERT_GE(log.size(), 12u);
            EXPECT_EQ(log.substr(log.size() - 12), "\nExiting...\n") << log;
            EXPECT_EQ(log.find("still running"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("still running\n"), std::string::npos) << c.mode << ":\n" << log;
        }
    }
}

TEST_F(DiagnosticsTest, IgnoredSignalIsLeftAlone) {
    std::string helper = std::string(VMC_BINARY_DIR) + "/tests/helpers/crash_child";
    int status = system((helper + " " + dir + " pipe_ignored").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The exact match rules out a SIGPIPE line: a signal already ignored gets no handler, so the
    // write just fails with -1 and the program goes on.
    EXPECT_EQ(read("stderr.txt"), "write returned -1\nstill running\n");
}

}  // namespace
