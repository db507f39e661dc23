/*
 * Exercises the file helpers against real files in a temporary directory that the fixture creates
 * before a test and removes afterwards. Tests build their starting state with plain system calls,
 * call one helper, then check its return code and what is on disk. Descriptor leaks are found by
 * comparing snapshots of /proc/self/fd taken before and after a call. Where process-wide state
 * matters, such as a resource limit or a lock owner, a forked child does that part and reports
 * through its exit status or a pipe.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "error_numbers.h"
#include "filesys.h"
#include "util.h"

namespace {

class FilesysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() overwrites the X characters with the name it picked, so this has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/filesys_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Gives the directory full permissions first, so that a test which restricted it can still
        // be cleaned up. Both calls take an error code and therefore do not throw on a file system
        // error.
        std::filesystem::permissions(dir, std::filesystem::perms::all, ec);
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& data, mode_t mode = 0644) {
        std::string p = path(name);
        FILE* f = fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        // The mode given to a newly created file is reduced by the umask, and an existing file
        // keeps its old mode. An explicit chmod() gives exactly the requested bits in both cases.
        chmod(p.c_str(), mode);
    }
    std::string contents(const std::string& name) const {
        std::string out;
        FILE* f = fopen(path(name).c_str(), "r");
        // The marker keeps a file that cannot be opened distinct from an empty one, which yields
        // "".
        if (!f) return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        fclose(f);
        return out;
    }
    // Follows symbolic links, because it uses stat(). The mask drops the file type and keeps the
    // permission, set-id and sticky bits; a failed stat() gives (mode_t)-1, which no masked value
    // can equal.
    mode_t mode_of(const std::string& name) const {
        struct stat sb;
        if (stat(path(name).c_str(), &sb) != 0) return (mode_t)-1;
        return sb.st_mode & 07777;
    }
    std::string dir;
};

// Lists the descriptors open in this process. The result is empty when /proc is not available, so
// a caller that relies on it must check for that, or its comparison passes without testing
// anything.
std::set<int> open_fds() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return fds;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
    }
    // The directory stream has a descriptor of its own that shows up in the listing. Leaving it in
    // would report a descriptor that is closed by the time the caller looks at the set.
    fds.erase(dirfd(d));
    closedir(d);
    return fds;
}

// Runs `opener` and reports every descriptor it left open that a started
// program would inherit.
std::string inheritable_fds_left_by(const std::function<void()>& opener) {
    std::set<int> before = open_fds();
    opener();
    std::string bad;
    for (int fd : open_fds()) {
        if (before.count(fd)) continue;
        int flags = fcntl(fd, F_GETFD);
        // A negative result means the descriptor is no longer open, so it is not counted. The rest
        // are bad when close-on-exec is missing; an empty string therefore means nothing would be
        // inherited.
        if (flags >= 0 && !(flags & FD_CLOEXEC)) bad += std::to_string(fd) + " ";
    }
    return bad;
}

TEST_F(FilesysTest, TypeTestsDoNotFollowAFinalLink) {
    put("file", "x");
    mkdir(path("dir").c_str(), 0755);
    symlink("file", path("link_to_file").c_str());
    symlink("dir", path("link_to_dir").c_str());
    symlink("nowhere", path("dangling").c_str());
    // The three type tests look at the name itself, while the existence test follows it. A
    // dangling link is thus a link that does not "exist", and a link to a file is not reported as
    // a file.
    const struct {
        const char* name;
        bool file, dir, link, exists;
    } cases[] = {
        {"file", true, false, false, true},         {"dir", false, true, false, true},
        {"link_to_file", false, false, true, true}, {"link_to_dir", false, false, true, true},
        {"dangling", false, false, true, false},    {"missing", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path(c.name);
        EXPECT_EQ(is_file(p.c_str()), c.file);
        EXPECT_EQ(is_dir(p.c_str()), c.dir);
        EXPECT_EQ(is_symlink(p.c_str()), c.link);
        EXPECT_EQ(norla_file_exists(p.c_str()), c.exists);
    }
}

TEST_F(FilesysTest, FileSize) {
    put("empty", "");
    put("ten_k", std::string(10000, 'x'));
    double size = -1;
    EXPECT_EQ(file_size(path("ten_k").c_str(), size), 0);
    EXPECT_EQ(size, 10000);
    EXPECT_EQ(file_size(path("empty").c_str(), size), 0);
    EXPECT_EQ(size, 0);
    // A sentinel that differs from the earlier results shows that a failed call leaves the output
    // argument as it was.
    size = 7;
    EXPECT_EQ(file_size(path("missing").c_str(), size), ERR_NOT_FOUND);
    EXPECT_EQ(size, 7);
}

TEST_F(FilesysTest, CopyKeepsContentsAndPermissionBits) {
    std::string big;
    // The size is 196625 bytes: three 64 KiB blocks and a 17-byte tail. The byte pattern repeats
    // every 1792 bytes, which does not divide 65536, so a lost or swapped 64 KiB block would
    // change the contents.
    for (int i = 0; i < 3 * 65536 + 17; i++) big += (char)(i * 31 + i / 7);
    const struct {
        const char* name;
        std::string data;
        mode_t mode;
    } cases[] = {
        {"empty", "", 0640},
        {"small", "hello\n", 0600},
        {"script", "#!/bin/sh\n", 0755},
        {"big", big, 0604},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.name, c.data, c.mode);
        std::string dst = std::string(c.name) + ".copy";
        // The target already exists with other bits and 37 bytes of text. Copying the 6-byte
        // "hello\n" over it only passes if the old tail is cut off and the mode is replaced.
        put(dst, "old contents longer than some sources", 0666);
        EXPECT_EQ(norla_copy(path(c.name).c_str(), path(dst).c_str()), 0);
        EXPECT_EQ(contents(dst), c.data);
        EXPECT_EQ(mode_of(dst), c.mode);
    }
}

TEST_F(FilesysTest, CopyThroughALinkTakesTheFilesBitsNotTheLinks) {
    put("real", "data", 0640);
    symlink("real", path("link").c_str());
    EXPECT_EQ(norla_copy(path("link").c_str(), path("copy").c_str()), 0);
    EXPECT_EQ(contents("copy"), "data");
    EXPECT_EQ(mode_of("copy"), 0640u);
}

TEST_F(FilesysTest, CopyFailuresAndNoLeakedDescriptors) {
    put("src", "data");
    std::string leaked = inheritable_fds_left_by([&] {
        EXPECT_EQ(norla_copy(path("missing").c_str(), path("dst").c_str()), ERR_FOPEN);
        EXPECT_EQ(norla_copy(path("src").c_str(), path("no/such/dir").c_str()), ERR_FOPEN);
    });
    EXPECT_EQ(leaked, "");
    // The check above covers only inheritable descriptors on the failure paths. This one requires
    // that a successful copy leaves none open at all, close-on-exec or not.
    std::set<int> before = open_fds();
    EXPECT_EQ(norla_copy(path("src").c_str(), path("dst").c_str()), 0);
    EXPECT_EQ(open_fds(), before);
    EXPECT_FALSE(norla_file_exists(path("no").c_str()));
}

TEST_F(FilesysTest, CopyReportsATargetThatCannotTakeTheData) {
    put("src", std::string(200000, 'y'));
    // The limit is set in a child because it applies to the whole process, and a lowered hard
    // limit cannot be raised again without privilege. The child leaves through _exit() so that it
    // does not run TearDown() and delete the directory under the parent.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A file size limit makes writes past 1000 bytes fail (EFBIG).
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &rl);
        _exit(norla_copy(path("src").c_str(), path("dst").c_str()) == ERR_FWRITE ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "norla_copy did not report ERR_FWRITE";
}

TEST_F(FilesysTest, MkdirHasFixedPermissionsWhateverTheMask) {
    // A plain mkdir() with mode 0771 would give 0751 under mask 022 and 0700 under 077. Expecting
    // 0771 each time means the helper must undo the effect of the mask.
    for (mode_t mask : {(mode_t)0, (mode_t)022, (mode_t)077}) {
        SCOPED_TRACE(mask);
        mode_t old = umask(mask);
        std::string name = "d" + std::to_string(mask);
        EXPECT_EQ(norla_mkdir(path(name).c_str()), 0);
        // The umask belongs to the process, so it is put back before the checks and before the
        // next round.
        umask(old);
        EXPECT_TRUE(is_dir(path(name).c_str()));
        EXPECT_EQ(mode_of(name), 0771u);
    }
}

TEST_F(FilesysTest, MkdirLeavesAnExistingDirectoryAndReportsFailures) {
    mkdir(path("existing").c_str(), 0700);
    chmod(path("existing").c_str(), 0700);
    EXPECT_EQ(norla_mkdir(path("existing").c_str()), 0);
    EXPECT_EQ(mode_of("existing"), 0700u);

    put("file", "x");
    // The path exists here too, but as a regular file. An existing entry counts as success only
    // when it is a directory.
    EXPECT_EQ(norla_mkdir(path("file").c_str()), ERR_MKDIR);
    EXPECT_EQ(norla_mkdir(path("no/parent").c_str()), ERR_MKDIR);
}

TEST_F(FilesysTest, DeleteRemovesFilesAndAcceptsMissingOnes) {
    put("file", "x");
    EXPECT_EQ(norla_delete_file(path("file").c_str()), 0);
    EXPECT_FALSE(norla_file_exists(path("file").c_str()));
    EXPECT_EQ(norla_delete_file(path("file").c_str()), 0);
    // Even the parent directory is missing here, and that still counts as already deleted.
    EXPECT_EQ(norla_delete_file(path("never/was").c_str()), 0);
}

// unlink() fails on a directory even for root, so a directory stands in for
// a file that cannot be deleted yet.
TEST_F(FilesysTest, DeleteRetriesUntilTheFileCanGo) {
    std::string victim = path("victim"), file = path("file");
    mkdir(victim.c_str(), 0755);
    put("file", "x");
    // Runs beside the delete call below, which at first keeps failing on the directory. After 0.3
    // seconds the name refers to a regular file, or to nothing, and the next attempt can succeed.
    // The lambda uses local strings by reference, so the thread is joined before they go out of
    // scope.
    std::thread swapper([&] {
        norla_sleep(0.3);
        // Atomically puts the file where the directory was.
        if (renameat2(AT_FDCWD, victim.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE)) {
            rmdir(victim.c_str());  // no exchange here: let it vanish instead
        }
    });
    EXPECT_EQ(norla_delete_file(victim.c_str()), 0);
    swapper.join();
    EXPECT_FALSE(norla_file_exists(victim.c_str()));
}

TEST_F(FilesysTest, DeleteGivesUpAfterAboutFiveSeconds) {
    mkdir(path("stays").c_str(), 0755);
    double start = dtime();
    EXPECT_EQ(norla_delete_file(path("stays").c_str()), ERR_UNLINK);
    // Only a lower bound is checked, since a loaded machine may take longer. This test therefore
    // adds at least five seconds to a run.
    EXPECT_GE(dtime() - start, 5.0);
    EXPECT_TRUE(is_dir(path("stays").c_str()));
}

TEST_F(FilesysTest, LockHeldByAnotherProcessIsRefused) {
    std::string lockfile = path("norla_lockfile");
    // One-byte messages fix the order of events: the child sends 'L' once it holds the lock, waits
    // for the parent's 'u', unlocks, then sends 'U'. A second process is needed because fcntl()
    // record locks do not conflict within one process.
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE_LOCK child_lock;
        char c = child_lock.lock(lockfile.c_str()) == 0 ? 'L' : 'F';
        // Each step has its own exit code, so a failing child shows where it stopped.
        if (write(to_parent[1], &c, 1) != 1) _exit(2);
        if (read(to_child[0], &c, 1) != 1) _exit(3);  // hold until told
        child_lock.unlock(lockfile.c_str());
        c = 'U';
        if (write(to_parent[1], &c, 1) != 1) _exit(4);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    FILE_LOCK lock;
    EXPECT_EQ(lock.lock(lockfile.c_str()), ERR_FCNTL);
    EXPECT_FALSE(lock.locked);
    EXPECT_GE(lock.fd, 0);  // kept open for the next try
    EXPECT_TRUE(fcntl(lock.fd, F_GETFD) & FD_CLOEXEC);

    c = 'u';
    ASSERT_EQ(write(to_child[1], &c, 1), 1);
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'U');
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The holder deleted its file; the retry must lock the file that is at
    // the path now, not the deleted one behind the old descriptor.
    EXPECT_EQ(lock.lock(lockfile.c_str()), 0);
    EXPECT_TRUE(lock.locked);
    ASSERT_TRUE(norla_file_exists(lockfile.c_str()));
    // Compares inode numbers. A lock on the deleted file would protect nothing, because another
    // process opening the path would get a different inode and could lock that one.
    struct stat at_path, held;
    ASSERT_EQ(stat(lockfile.c_str(), &at_path), 0);
    ASSERT_EQ(fstat(lock.fd, &held), 0);
    EXPECT_EQ(at_path.st_ino, held.st_ino);

    EXPECT_EQ(lock.unlock(lockfile.c_str()), 0);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
    EXPECT_FALSE(norla_file_exists(lockfile.c_str()));
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST_F(FilesysTest, LockFailsWhenTheFileCannotBeOpened) {
    FILE_LOCK lock;
    EXPECT_EQ(lock.lock(path("no/dir/lockfile").c_str()), ERR_OPEN);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
}

TEST_F(FilesysTest, DestructorReleasesTheLockAndKeepsTheFile) {
    std::string lockfile = path("lock");
    {
        FILE_LOCK lock;
        ASSERT_EQ(lock.lock(lockfile.c_str()), 0);
    }
    EXPECT_TRUE(norla_file_exists(lockfile.c_str()));
    // The contender is a child process, since a second lock taken by this process would succeed
    // even if the first were still held.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE_LOCK other;
        _exit(other.lock(lockfile.c_str()) == 0 ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FilesysTest, DirScannerSkipsEveryDotName) {
    put(".hidden", "");
    put("..also_hidden", "");
    put("data", "");
    put("more", "");
    mkdir(path("sub").c_str(), 0755);
    std::set<std::string> names;
    DirScanner scanner(dir);
    std::string name;
    while (scanner.scan(name)) EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(names, (std::set<std::string>{"data", "more", "sub"}));
    // Scanning past the end keeps returning false, and so does a scanner built on a directory that
    // does not exist.
    EXPECT_FALSE(scanner.scan(name));

    DirScanner missing(path("missing"));
    EXPECT_FALSE(missing.scan(name));
}

TEST_F(FilesysTest, EveryOpenerMarksItsDescriptorsCloseOnExec) {
    if (open_fds().empty()) GTEST_SKIP() << "needs /proc/self/fd";
    put("file", "x");
    std::string file = path("file");
    for (const char* mode : {"r", "rb", "r+", "w", "wb", "w+", "a", "a+"}) {
        SCOPED_TRACE(mode);
        FILE* f = nullptr;
        EXPECT_EQ(inheritable_fds_left_by([&] { f = norla_fopen(file.c_str(), mode); }), "");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    // The lock object and the scanner are declared outside the lambdas so that they are still open
    // when the descriptors are inspected. Otherwise their destructors could close them first and
    // hide a missing flag.
    FILE_LOCK lock;
    EXPECT_EQ(inheritable_fds_left_by([&] { lock.lock(path("lock").c_str()); }), "");
    DirScanner* scanner = nullptr;
    EXPECT_EQ(inheritable_fds_left_by([&] { scanner = new DirScanner(dir); }), "");
    delete scanner;
}

TEST_F(FilesysTest, FopenModes) {
    std::string file = path("f");
    EXPECT_EQ(norla_fopen(file.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    FILE* f = norla_fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("first", f);
    fclose(f);
    f = norla_fopen(file.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs("+more", f);
    fclose(f);
    EXPECT_EQ(contents("f"), "first+more");

    // "r+" neither truncates nor appends: writing starts at offset 0, so two characters turn
    // "first+more" into "FIrst+more".
    f = norla_fopen(file.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    fputs("FI", f);
    fclose(f);
    EXPECT_EQ(contents("f"), "FIrst+more");

    EXPECT_EQ(norla_fopen(file.c_str(), "wx"), nullptr);
    f = norla_fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(contents("f"), "");
    EXPECT_EQ(norla_fopen(file.c_str(), "q"), nullptr);
}

TEST(RelativeToAbsolute, WorkingDirectoryAndCut) {
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    char out[1100];
    relative_to_absolute("", out);
    EXPECT_STREQ(out, cwd);
    relative_to_absolute("a/b", out);
    EXPECT_EQ(std::string(out), std::string(cwd) + "/a/b");

    std::string long_rel(2000, 'x');
    // The filler shows how far the function writes. The 2000-character path is cut to 1023
    // characters plus the terminator at index 1023, so index 1024 must still hold 'Z'.
    memset(out, 'Z', sizeof(out));
    relative_to_absolute(long_rel.c_str(), out);
    EXPECT_EQ(strlen(out), 1023u);
    EXPECT_EQ(out[1024], 'Z');
}

}  // namespace
