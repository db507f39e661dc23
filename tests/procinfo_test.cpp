/*
 * Checks process-table code in three stages: parsing ps-style text held in memory, totalling the
 * parsed rows, and live calls on real processes. The parsing and totals tests build their maps
 * with parse_text, so nearly all they see is written out in the test itself. The live tests fork a
 * child and grandchild through spawn_pair, learn the grandchild's id through a pipe and read
 * process states from /proc. The calls on descendants act on everything below this process, so a
 * live test has to end and reap its child before the next one lists them.
 */
#include "procinfo.h"
#include "pid_reuse.h"
#include "util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Reads the text through a stdio stream over the string's own bytes; mode "r" never writes, which
// is what makes casting away const acceptable. The map is returned on failure too, so a caller
// that cares about the return code passes result.
PROC_MAP parse_text(const std::string& text, int brand = 0, int* result = nullptr) {
    PROC_MAP pm;
    FILE* f = fmemopen((void*)text.data(), text.size(), "r");
    int r = procinfo_parse_ps(f, pm, brand);
    fclose(f);
    if (result) *result = r;
    return pm;
}

// Ends in a line feed because a header without one is an error: the table cases below expect -139
// for it.
const char* kHeader = "  PID  PPID    RSS      VSZ PAGEIN PRI      TIME COMMAND\n";

// TIME is minutes and seconds: 1:02.50 gives 1 * 60 + 2.5 = 62.5 and 10:00.00 gives 600. RSS and
// VSZ count units of 1024 bytes. With a single time column, all of it goes to cpu_seconds and
// sys_seconds stays 0.
TEST(ProcinfoPs, ParsesRowsIntoBytesAndSeconds) {
    std::string text = std::string(kHeader) +
                       "    1     0  12000  4000000   300  37   1:02.50 launchd\n"
                       "  500     1   2048    10000     0  31   0:00.25 VBoxHeadless\n"
                       "  501   500    100      200     0  4    10:00.00 nice job\n";
    PROC_MAP pm = parse_text(text);
    ASSERT_EQ(pm.size(), 3u);
    const PROCINFO& p1 = pm.at(1);
    EXPECT_EQ(p1.ppid, 0);
    EXPECT_DOUBLE_EQ(p1.cpu_seconds, 62.5);
    EXPECT_DOUBLE_EQ(p1.sys_seconds, 0);
    EXPECT_DOUBLE_EQ(p1.rss_bytes, 12000.0 * 1024);
    EXPECT_DOUBLE_EQ(p1.vsz_bytes, 4000000.0 * 1024);
    EXPECT_EQ(p1.pageins, 300u);
    EXPECT_STREQ(p1.command, "launchd");
    EXPECT_FALSE(p1.low_priority);
    // The command is the rest of the line, so a space inside it is kept.
    EXPECT_STREQ(pm.at(501).command, "nice job");
    // Priority 4 counts as low, while 37 in the first row does not.
    EXPECT_TRUE(pm.at(501).low_priority);
    EXPECT_DOUBLE_EQ(pm.at(501).cpu_seconds, 600.0);
    // Children are linked from the PPID column: row 500 names 1, and row 501 names 500.
    EXPECT_EQ(pm.at(1).children, std::vector<int>({500}));
    EXPECT_EQ(pm.at(500).children, std::vector<int>({501}));
}

// Only a missing or unfinished header is an error. A malformed row ends the table quietly with
// result 0: rows before it stay, and good rows after it, such as 12, are not read.
TEST(ProcinfoPs, TableEndsAndErrors) {
    struct Case {
        const char* name;
        std::string text;
        int result;
        std::vector<int> ids;
    } cases[] = {
        {"no header line end", "  PID  PPID", -139, {}},
        {"empty output", "", -139, {}},
        {"header only", kHeader, 0, {}},
        {"empty command ends the table",
         std::string(kHeader) + "  10 1 1 1 0 31 0:01.00 a\n  11 1 1 1 0 31 0:01.00 \n"
                                "  12 1 1 1 0 31 0:01.00 c\n",
         0,
         {10}},
        {"short row ends the table",
         std::string(kHeader) + "  10 1 1 1 0 31 0:01.00 a\n  11 1 1\n  12 1 1 1 0 31 0:01.00 c\n",
         0,
         {10}},
        {"repeated id keeps the first row",
         std::string(kHeader) + "  10 1 1 1 0 31 0:01.00 first\n  10 1 1 1 0 31 0:01.00 second\n",
         0,
         {10}},
        {"last row without line end",
         std::string(kHeader) + "  10 1 1 1 0 31 0:01.00 a\n  11 10 1 1 0 31 0:01.00 b",
         0,
         {10, 11}},
    };
    for (const Case& c : cases) {
        // Starts at a value that no case expects.
        int result = 1;
        PROC_MAP pm = parse_text(c.text, 0, &result);
        EXPECT_EQ(result, c.result) << c.name;
        std::vector<int> ids;
        for (auto& e : pm) ids.push_back(e.first);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
    // The ids alone cannot tell which of two rows with the same id was kept, so the command is
    // compared as well.
    PROC_MAP pm = parse_text(std::string(kHeader) +
                             "  10 1 1 1 0 31 0:01.00 first\n  10 1 1 1 0 31 0:01.00 second\n");
    EXPECT_STREQ(pm.at(10).command, "first");
}

// The row with this process's own id counts as a client process although its command is just
// "tests". The others are told by name, and the names depend on the brand: "CareGrid" matches
// under brand 2 but not under brand 0.
TEST(ProcinfoPs, ClientProcesses) {
    std::string own = std::to_string(getpid());
    std::string text = std::string(kHeader) + "  " + own +
                       " 1 1 1 0 31 0:00.00 tests\n"
                       "  20 1 1 1 0 31 0:00.00 NORLA Manager\n"
                       "  21 1 1 1 0 31 0:00.00 CareGrid\n"
                       "  22 1 1 1 0 31 0:00.00 Finder\n";
    PROC_MAP plain = parse_text(text, 0);
    EXPECT_TRUE(plain.at(getpid()).is_client_process);
    EXPECT_TRUE(plain.at(20).is_client_process);
    EXPECT_FALSE(plain.at(21).is_client_process);
    EXPECT_FALSE(plain.at(22).is_client_process);
    PROC_MAP branded = parse_text(text, 2);
    EXPECT_TRUE(branded.at(21).is_client_process);
    EXPECT_FALSE(branded.at(22).is_client_process);
}

// 100 with children 200 and 300, 300 with child 400; 900 unrelated.
PROC_MAP tree_fixture() {
    // The times in the tree are 1, 2, 4 and 8, so a sum shows exactly which rows went into it. The
    // largest RSS (200) and the largest VSZ (300) sit in different rows, so the two maxima must be
    // found separately.
    return parse_text(std::string(kHeader) +
                      "  100 1 1000 5000 0 31 0:01.00 vm\n"
                      "  200 100 3000 2000 0 31 0:02.00 child1\n"
                      "  300 100 500 7000 0 31 0:04.00 child2\n"
                      "  400 300 200 1000 0 31 0:08.00 grandchild\n"
                      "  900 1 9999 9999 0 31 1:00.00 other\n");
}

// procinfo_app also marks rows in the map it is given, so each call here gets a fresh fixture.
TEST(ProcinfoTotals, TreeSumsTimesAndRaisesSizesToTheLargest) {
    PROC_MAP pm = tree_fixture();
    PROCINFO pi;
    pi.pid = 100;
    procinfo_app(pi, nullptr, pm, nullptr);
    // 1 + 2 + 4 + 8; the 60 seconds of the unrelated 900 are left out.
    EXPECT_DOUBLE_EQ(pi.cpu_seconds, 15.0);
    // Sizes are not summed over the tree: the largest member's stands.
    EXPECT_DOUBLE_EQ(pi.vsz_bytes, 7000.0 * 1024);
    EXPECT_DOUBLE_EQ(pi.rss_bytes, 3000.0 * 1024);
    for (int id : {100, 200, 300, 400}) EXPECT_TRUE(pm.at(id).is_client_process) << id;
    EXPECT_FALSE(pm.at(900).is_client_process);

    // A further id adds its own tree; a matching command is marked.
    PROC_MAP pm2 = tree_fixture();
    PROCINFO pi2;
    pi2.pid = 300;
    std::vector<int> others = {900};
    char cmd[] = "child1";
    procinfo_app(pi2, &others, pm2, cmd);
    // 300 and its child 400 give 4 + 8, and 900 from the extra list gives 60. Process 200 matches
    // the command and is marked below, but its 2 seconds are not added.
    EXPECT_DOUBLE_EQ(pi2.cpu_seconds, 4.0 + 8.0 + 60.0);
    EXPECT_TRUE(pm2.at(200).is_client_process);

    // Everything that is not the client's.
    PROC_MAP pm3 = parse_text(std::string(kHeader) +
                              "  10 1 1 1 0 31 0:01.00 worker\n"
                              "  11 1 1 1 0 31 0:02.00 norla_client\n"
                              "  12 1 1 1 0 5 0:04.00 niced\n"
                              "  13 1 1 1 0 31 0:08.00 VBoxSVC\n"
                              "  14 1 1 1 0 31 0:16.00 editor\n");
    PROCINFO rest;
    // A stale value, to show that the total is set afresh and not added to.
    rest.cpu_seconds = 99;
    procinfo_non_norla(rest, pm3);
    // worker's 1 plus editor's 16. The norla_client and VBoxSVC rows are left out, and so is the
    // one with priority 5.
    EXPECT_DOUBLE_EQ(rest.cpu_seconds, 17.0);
}

// A child that forks a grandchild; both sleep until killed.
pid_t spawn_pair(int fds[2]) {
    // The caller gets the pipe's read end in fds[0], must read the grandchild's id from it and
    // then close it.
    EXPECT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            for (;;) pause();
        }
        // Sent after the fork, so once the id arrives both processes exist.
        if (write(fds[1], &grandchild, sizeof(grandchild)) < 0) _exit(1);
        for (;;) pause();
    }
    // While the parent held a write end of its own, its read could never reach end of file.
    close(fds[1]);
    return child;
}

// The line has the form "id (command) state ...". The command may itself contain spaces and
// parentheses, so the last ')' is the one that counts: "42 (a) b) T 1" gives 'T'. The result is
// '?' when the process has no stat file or the line is too short.
char proc_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t p = line.rfind(')');
    return p == std::string::npos || p + 2 >= line.size() ? '?' : line[p + 2];
}

TEST(ProcinfoLive, SnapshotHoldsThisProcess) {
    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    ASSERT_TRUE(pm.count(getpid()));
    const PROCINFO& me = pm.at(getpid());
    EXPECT_EQ(me.ppid, getppid());
    EXPECT_TRUE(me.is_client_process);
    EXPECT_GT(me.vsz_bytes, 0);
    EXPECT_GT(me.rss_bytes, 0);
    EXPECT_GT(strlen(me.command), 0u);
    // The parent can lie outside the table, for example when this process is the first in a PID
    // namespace and getppid() returns 0.
    if (pm.count(getppid())) {
        const auto& kids = pm.at(getppid()).children;
        EXPECT_NE(std::find(kids.begin(), kids.end(), getpid()), kids.end());
    }
    // Burn a little CPU so the tree total is visibly above zero.
    volatile double x = 0;
    // The volatile variable keeps the compiler from dropping the inner loop, which is there only
    // to use CPU time.
    while (process_tree_cpu_time(getpid()) < 0.05) {
        for (int i = 0; i < 1000000; i++) x += i;
    }
    EXPECT_EQ(process_tree_cpu_time(-5), 0);
}

TEST(ProcinfoLive, TreeWalkSeesWhatTheWholeTableSees) {
    int fds[2];
    pid_t child = spawn_pair(fds);
    pid_t grandchild = 0;
    // Blocks until the child has reported, so both processes are there before either snapshot is
    // taken.
    ASSERT_EQ(read(fds[0], &grandchild, sizeof(grandchild)), (ssize_t)sizeof(grandchild));
    close(fds[0]);

    PROC_MAP whole, tree;
    ASSERT_EQ(procinfo_setup(whole), 0);
    ASSERT_EQ(procinfo_setup_tree(getpid(), tree), 0);
    for (int pid : {(int)getpid(), (int)child, (int)grandchild}) {
        ASSERT_TRUE(tree.count(pid)) << pid;
        EXPECT_EQ(tree.at(pid).ppid, whole.at(pid).ppid) << pid;
    }
    EXPECT_EQ(tree.at(child).children, std::vector<int>({grandchild}));
    // Only the tree: the parent of this process is not in it.
    EXPECT_FALSE(tree.count(getppid()));
    PROC_MAP gone;
    // A root that does not exist is no error: the result is 0 and the map stays empty.
    EXPECT_EQ(procinfo_setup_tree(-5, gone), 0);
    EXPECT_TRUE(gone.empty());

    // The child is ended and then reaped; left as a zombie it could still be listed as a
    // descendant in the next test.
    kill_descendants(0);
    int status = 0;
    waitpid(child, &status, 0);
}

TEST(ProcinfoLive, DescendantsSuspendResumeAndKill) {
    int fds[2];
    pid_t child = spawn_pair(fds);
    pid_t grandchild = 0;
    ASSERT_EQ(read(fds[0], &grandchild, sizeof(grandchild)), (ssize_t)sizeof(grandchild));
    close(fds[0]);

    // The stray 12345 shows that the list is replaced and not appended to.
    std::vector<int> pids = {12345};
    get_descendants(getpid(), pids);
    // The order is checked too: a parent comes before its own child.
    EXPECT_EQ(pids, std::vector<int>({child, grandchild}));
    get_descendants(-5, pids);
    EXPECT_TRUE(pids.empty());

    suspend_or_resume_descendants(false);
    // SIGSTOP takes effect asynchronously: wait for both processes.
    for (int i = 0; i < 500 && (proc_state(grandchild) != 'T' || proc_state(child) != 'T'); i++) {
        usleep(10000);
    }
    EXPECT_EQ(proc_state(child), 'T');
    EXPECT_EQ(proc_state(grandchild), 'T');
    suspend_or_resume_descendants(true);
    for (int i = 0; i < 500 && (proc_state(grandchild) == 'T' || proc_state(child) == 'T'); i++) {
        usleep(10000);
    }
    // Not compared with one fixed state, as a resumed process may be seen running or already
    // asleep again.
    EXPECT_NE(proc_state(child), 'T');
    EXPECT_NE(proc_state(grandchild), 'T');

    std::vector<int> just_child = {child};
    EXPECT_TRUE(any_process_exists(just_child));
    kill_descendants(0);
    int status = 0;
    // Must come before the check that the child is gone: until it is reaped, a zombie still holds
    // its id.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(any_process_exists(just_child));
    // The grandchild was orphaned and reparented; it got the same signal.
    for (int i = 0; i < 500 && kill(grandchild, 0) == 0 && proc_state(grandchild) != 'Z'; i++) {
        usleep(10000);
    }
    // Both outcomes mean it ended: its new parent has reaped it and the id is gone, or has not yet
    // and it is a zombie.
    EXPECT_TRUE(kill(grandchild, 0) != 0 || proc_state(grandchild) == 'Z');
}

TEST(ProcinfoLive, KillDescendantsWithChildWaitsForTheTree) {
    int fds[2];
    pid_t child = spawn_pair(fds);
    pid_t grandchild = 0;
    ASSERT_EQ(read(fds[0], &grandchild, sizeof(grandchild)), (ssize_t)sizeof(grandchild));
    close(fds[0]);
    // Returns as soon as the child (our only waitable descendant) is gone.
    kill_descendants(child);
    // With WNOHANG, 0 would mean that the child still runs. Its id (reaped here) or -1 (reaped
    // already) both show that it ended.
    EXPECT_NE(waitpid(child, nullptr, WNOHANG), 0);
    // Makes sure that the grandchild ends too; not being our own child, it cannot be waited for
    // here.
    kill(grandchild, SIGKILL);
}

// The watched process is the one the descriptor was opened on: running
// until it ends (a zombie has), then gone for good, also when a later
// process gets its id.
TEST(ProcinfoLive, WatchedProcessIsTheOneItWasOpenedOn) {
    WATCHED_PROCESS none;
    EXPECT_FALSE(none.running());
    // An impossible id leaves the object watching nothing, with pid() at 0.
    none.watch(-3);
    EXPECT_FALSE(none.running());
    EXPECT_EQ(none.pid(), 0);

    WATCHED_PROCESS me;
    me.watch(getpid());
    EXPECT_TRUE(me.running());
    double before = 0, after = 0;
    ASSERT_TRUE(me.cpu_seconds(before));
    // Its own CPU time, as a snapshot counts it.
    volatile double x = 0;
    while (process_tree_cpu_time(getpid()) < before + 0.05) {
        for (int i = 0; i < 1000000; i++) x += i;
    }
    ASSERT_TRUE(me.cpu_seconds(after));
    // 0.01 below the loop's limit, so that the two ways of measuring may differ slightly.
    EXPECT_GE(after, before + 0.04);

    pid_t child = start_idle_child();
    WATCHED_PROCESS w;
    w.watch(child);
    EXPECT_EQ(w.pid(), child);
    EXPECT_TRUE(w.running());
    kill(child, SIGKILL);
    // WNOWAIT waits for the end without reaping, which holds the child in the zombie state for the
    // next two checks.
    siginfo_t info;
    // Ended, not yet reaped: a zombie is not running.
    ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(w.running());
    // The id is still taken although the process no longer runs, so existing and running are
    // separate questions.
    EXPECT_TRUE(process_exists(child));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(w.running());
    double cpu;
    EXPECT_FALSE(w.cpu_seconds(cpu));

    // A later process with the same id is another one. In a PID namespace of
    // the test's own, where an id can be given again without touching those
    // of the host's other processes.
    int rc = run_in_own_pid_namespace([] {
        // end_child reaps as well as kills, which frees the id for the later process to be given.
        pid_t child = start_idle_child();
        WATCHED_PROCESS w;
        w.watch(child);
        end_child(child);
        pid_t later = start_idle_child_with_pid(child);
        // Returning false makes the whole test skip, not fail.
        if (later < 0) return false;
        // Shows that the id belongs to a live process, so the false on the next line can only come
        // from telling the two apart.
        EXPECT_TRUE(process_is_running(later));
        EXPECT_FALSE(w.running());
        // Watched afresh, it is the later one that counts.
        w.watch(later);
        EXPECT_TRUE(w.running());
        end_child(later);
        EXPECT_FALSE(w.running());
        return true;
    });
    if (rc == kNoOwnPidNamespace) GTEST_SKIP() << "no way to give a new process a chosen id here";
    // The expectations in the body ran in another process; this status is how their outcome
    // reaches the test here.
    EXPECT_EQ(rc, 0);
}

}  // namespace
