// When the supervision loop's watch asks VirtualBox for the VM's state: on
// a hint from the VM process, the VM log, the caller or a command of ours,
// and otherwise not at all; and the log refresh that is skipped while the
// log stays the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pid_reuse.h"
#include "procinfo.h"
#include "util.h"
#include "vbox.h"
#include "vbox_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

bool is_zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

class VboxWatch : public VboxSlotTest {
  public:
    void SetUp() override {
        VboxSlotTest::SetUp();
        use_fake_tool();
        fake_prints("VMState=\"running\"\n");
        setenv("VBM_FAKE_COUNT", (dir + "/runs.txt").c_str(), 1);
        vm.vm_base_name = vm.vm_name = "norla_0123456789abcdef";
        mkdir(vm.vm_base_name.c_str(), 0755);
        mkdir((vm.vm_base_name + "/Logs").c_str(), 0755);
        log_path = vm.vm_base_name + "/Logs/VBox.log";
        write_file(log_path, "00:00:00.100000 Process ID: 1\n");
        vm.vm_pid = getpid();  // a process that is there
    }
    void TearDown() override {
        unsetenv("VBM_FAKE_COUNT");
        VboxSlotTest::TearDown();
    }

    // State queries run since the last call.
    size_t queries() {
        size_t n = count(read_file(dir + "/runs.txt"), "showvminfo\n");
        size_t fresh = n - seen;
        seen = n;
        return fresh;
    }

    void append_log(const std::string& line) {
        std::ofstream f(log_path, std::ios::app);
        f << line << "\n";
    }

    // Watches `times` times, with stderr kept out of the test's output.
    void watch(int times = 1, bool client_request = false) {
        CaptureStderr();
        for (int i = 0; i < times; i++) vm.watch(client_request);
        said += GetCapturedStderr();
    }

    VBOX_VM vm;
    std::string log_path, said;
    size_t seen = 0;
};

TEST_F(VboxWatch, QuietRunningVmIsNotAsked) {
    watch();  // the first one reconciles
    EXPECT_EQ(queries(), 1u);
    EXPECT_TRUE(vm.online);
    watch(5);
    EXPECT_EQ(queries(), 0u);
    // Lines that tell of no state change do not count either.
    append_log("00:00:01.000000 VMMDev: Guest Log: working");
    append_log("00:00:01.500000 NAT: DHCP offered IP address 10.0.2.15");
    watch(3);
    EXPECT_EQ(queries(), 0u);
    EXPECT_NE(said.find("Guest Log: working"), std::string::npos) << said;
}

TEST_F(VboxWatch, HintsBringTheQuery) {
    struct Case {
        const char* name;
        std::function<void(VboxWatch&)> hint;
        size_t queries;  // over the next three watches
    };
    const Case cases[] = {
        {"console state line",
         [](VboxWatch& t) {
             t.append_log("00:00:02.0 Console: Machine state changed to 'Paused'");
         },
         STATE_HINT_QUERIES},
        {"VMM state line",
         [](VboxWatch& t) {
             t.append_log("00:00:02.0 Changing the VM state from 'RUNNING' to 'SUSPENDING'");
         },
         STATE_HINT_QUERIES},
        {"guru meditation",
         [](VboxWatch& t) {
             t.append_log("00:00:02.0 !!         VCPU0: Guru Meditation -2701 (VERR_X)");
         },
         STATE_HINT_QUERIES},
        // The VM process losing its service, in the lines it writes then. An
        // unresponsive service alone asks nothing of it: the VM's health
        // counts it towards the service's loss (it may be found working again).
        {"service unresponsive",
         [](VboxWatch& t) {
             t.append_log(
                 "00:00:15.003786 VirtualBoxClient: detected unresponsive VBoxSVC "
                 "(hrc=NS_ERROR_CALL_FAILED)");
         },
         0},
        {"service gone",
         [](VboxWatch& t) {
             t.append_log("00:00:15.003837 VBoxHeadless: VBoxSVC became unavailable, exiting.");
         },
         STATE_HINT_QUERIES},
        {"our own command", [](VboxWatch& t) { t.vm.expect_state_change(); }, STATE_HINT_QUERIES},
        {"a new log",
         [](VboxWatch& t) {
             std::string fresh = t.log_path + ".new";
             write_file(fresh, "00:00:00.1 Process ID: 2\n");
             rename(fresh.c_str(), t.log_path.c_str());
         },
         STATE_HINT_QUERIES},
        {"a line split over two refreshes",
         [](VboxWatch& t) {
             std::ofstream f(t.log_path, std::ios::app);
             f << "00:00:03.0 Console: Machine sta";
             f.close();
             t.watch();
             std::ofstream g(t.log_path, std::ios::app);
             g << "te changed to 'Running'\n";
         },
         STATE_HINT_QUERIES},
        // Same file, not shorter, but the bytes already read are others: its
        // state line lies before the offset read up to.
        {"a log rewritten in place",
         [](VboxWatch& t) {
             std::string old = read_file(t.log_path);
             std::string text =
                 "00:00:00.1 Process ID: 2\n"
                 "00:00:00.2 Console: Machine state changed to 'Paused'\n";
             while (text.size() < old.size()) text += "00:00:00.3 padding\n";
             FILE* f = fopen(t.log_path.c_str(), "r+");
             ASSERT_NE(f, nullptr);
             fputs(text.c_str(), f);
             fclose(f);
         },
         STATE_HINT_QUERIES},
        // Only its first line rewritten, far from the end read up to.
        {"a log's start rewritten in place",
         [](VboxWatch& t) {
             t.append_log(std::string(1024, 'p'));
             t.watch();
             FILE* f = fopen(t.log_path.c_str(), "r+");
             ASSERT_NE(f, nullptr);
             fputs("00:00:00.4 Console: Machine state changed to 'Paused'\n", f);
             fclose(f);
         },
         STATE_HINT_QUERIES},
    };
    for (const Case& c : cases) {
        watch();
        queries();
        c.hint(*this);
        watch(3);
        EXPECT_EQ(queries(), c.queries) << c.name;
        watch(2);
        EXPECT_EQ(queries(), 0u) << c.name;
    }
}

TEST_F(VboxWatch, LinesThatFellOutOfTheTailCountAsAChange) {
    watch();
    queries();
    std::string lots;
    while (lots.size() < 20000) lots += "00:00:04.000000 NAT: a busy line of no interest at all\n";
    append_log(lots);
    watch();
    EXPECT_EQ(queries(), 1u);
}

TEST_F(VboxWatch, CallerAndProcessDecideToo) {
    watch();
    queries();
    // The loop is about to act on a client request: every such watch asks.
    watch(2, true);
    EXPECT_EQ(queries(), 2u);

    // A VM process that has ended: asked on every watch, said each time.
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status;
    waitpid(child, &status, 0);
    vm.vm_pid = child;
    said.clear();
    watch(2);
    EXPECT_EQ(queries(), 2u);
    EXPECT_EQ(count(said, "virtualbox/vboxheadless is no longer running."), 2u) << said;

    // One that has ended but is not reaped yet counts as ended.
    child = fork();
    if (child == 0) _exit(0);
    for (int i = 0; i < 500 && !is_zombie(child); i++) usleep(10000);
    ASSERT_TRUE(is_zombie(child));
    vm.vm_pid = child;
    watch();
    EXPECT_EQ(queries(), 1u);
    waitpid(child, &status, 0);

    // Without a process id nothing tells of the end but the query.
    vm.vm_pid = 0;
    watch(2);
    EXPECT_EQ(queries(), 2u);

    // The operator's switch: every watch is poll(true).
    vm.vm_pid = getpid();
    vm.query_every_pass = true;
    watch(3);
    EXPECT_EQ(queries(), 3u);
}

TEST_F(VboxWatch, FlagsAndMessagesAreThoseOfPoll) {
    said.clear();
    watch();
    EXPECT_NE(said.find("VM state change detected. (old = '"), std::string::npos) << said;
    EXPECT_TRUE(vm.online && !vm.suspended);
    fake_prints("VMState=\"paused\"\n");
    vm.expect_state_change();
    watch();
    EXPECT_TRUE(vm.online && vm.suspended);
    EXPECT_NE(said.find("(old = 'running', new = 'paused')"), std::string::npos) << said;
}

TEST_F(VboxWatch, UnchangedLogIsNotReadAgain) {
    vm.poll(false);
    ASSERT_EQ(read_file("VBox.log"), read_file(log_path));
    // While the log stays the same, the tail is not read again: what the
    // last refresh left stays.
    vm.vm_log_tail = "left by the last refresh";
    vm.poll(false);
    watch(2);
    EXPECT_EQ(vm.vm_log_tail, "left by the last refresh");
    // A log that grew is followed again.
    append_log("00:00:05.0 more");
    vm.poll(false);
    EXPECT_EQ(read_file("VBox.log"), read_file(log_path));
    EXPECT_NE(vm.vm_log_tail.find("more"), std::string::npos);
    EXPECT_NE(vm.vm_log_tail.find("Process ID: 1"), std::string::npos);
}

// VirtualBox rotates the log as a new VM process starts (VBox.log becomes
// VBox.log.1, and a new VBox.log is begun): the watch follows the new log,
// and what is still written to the old one is no longer its concern.
TEST_F(VboxWatch, RotatedLogIsFollowedAnew) {
    watch();
    queries();
    ASSERT_EQ(rename(log_path.c_str(), (log_path + ".1").c_str()), 0);
    write_file(log_path, "00:00:00.100000 Process ID: 2\n");
    watch(3);
    EXPECT_EQ(queries(), (size_t)STATE_HINT_QUERIES);
    EXPECT_NE(vm.vm_log_tail.find("Process ID: 2"), std::string::npos) << vm.vm_log_tail;

    {
        std::ofstream old(log_path + ".1", std::ios::app);
        old << "00:00:09.0 Console: Machine state changed to 'PoweredOff'\n";
    }
    watch(2);
    EXPECT_EQ(queries(), 0u);
    append_log("00:00:01.0 Console: Machine state changed to 'Paused'");
    watch(3);
    EXPECT_EQ(queries(), (size_t)STATE_HINT_QUERIES);
    EXPECT_NE(vm.vm_log_tail.find("'Paused'"), std::string::npos) << vm.vm_log_tail;
    EXPECT_EQ(vm.vm_log_tail.find("'PoweredOff'"), std::string::npos) << vm.vm_log_tail;

    // A log removed, and later begun again, is followed once it is there.
    unlink(log_path.c_str());
    watch(2);
    queries();
    write_file(log_path,
               "00:00:00.100000 Process ID: 3\n"
               "00:00:00.2 Console: Machine state changed to 'Running'\n");
    watch(3);
    EXPECT_EQ(queries(), (size_t)STATE_HINT_QUERIES);
    EXPECT_NE(vm.vm_log_tail.find("Process ID: 3"), std::string::npos) << vm.vm_log_tail;
}

// The VM process is the one whose id the log gave when it was learned: once
// it has ended, a later process with the same id does not keep it alive.
TEST_F(VboxWatch, VmProcessEndedUnderAReusedIdIsGone) {
    // In a PID namespace of the test's own (see pid_reuse.h).
    int rc = run_in_own_pid_namespace([this] {
        pid_t child = start_idle_child();
        write_file(log_path, "00:00:00.100000 Process ID: " + std::to_string(child) + "\n");
        EXPECT_EQ(vm.get_vm_process_id(), 0);
        EXPECT_EQ(vm.vm_pid, child);
        watch();
        queries();
        watch(2);
        EXPECT_EQ(queries(), 0u);
        end_child(child);
        pid_t later = start_idle_child_with_pid(child);
        if (later < 0) return false;
        said.clear();
        watch();
        end_child(later);
        EXPECT_EQ(queries(), 1u);
        EXPECT_NE(said.find("virtualbox/vboxheadless is no longer running."), std::string::npos)
            << said;
        return true;
    });
    if (rc == kNoOwnPidNamespace) GTEST_SKIP() << "no way to give a new process a chosen id here";
    EXPECT_EQ(rc, 0);
}

}  // namespace
