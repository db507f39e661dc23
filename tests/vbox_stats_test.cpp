// Throttles, traffic and CPU figures, the VM's process id and free ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <sys/resource.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "vbox.h"
#include "vbox_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Runs a fresh VM record against a fake VBoxManage: fake_prints() sets what the tool prints
// (standard output first, then standard error) and replayed() gives back the command lines it was
// started with.
class VboxStats : public VboxSlotTest {
  protected:
    // The base SetUp goes first, then the fake tool with empty output. Empty output holds no error
    // code, so a command succeeds unless a test sets another text.
    void SetUp() override {
        VboxSlotTest::SetUp();
        use_fake_tool();
        fake_prints("");
        vm.vm_name = "norla_vm";
        vm.vm_base_name = "norla_vm";
    }
    VBOX_VM vm;
};

// Each case applies one setting and checks three things: the return value, the exact command line
// and the log line. The version string decides between bandwidthctl and the older --nicspeed1
// form.
TEST_F(VboxStats, ThrottleCommands) {
    struct Case {
        const char* version;
        // A plain function pointer is enough since the lambdas below capture nothing; each gets
        // the record as its argument.
        int (*apply)(VBOX_VM&);
        const char* command;
        const char* log;
    };
    // The order matters, as one record serves the whole table: the cases that set online leave it
    // set, so those for a stopped VM have to come first. 4.2.0 still takes --nicspeed1 while 4.3.0
    // takes bandwidthctl. A limit of 0 means no real limit: it becomes 1024G for bandwidthctl and
    // 0 for --nicspeed1, and both log 1024GB.
    const Case cases[] = {
        {"4.3.0", [](VBOX_VM& v) { return v.set_network_usage(0); },
         "VBoxManage -q bandwidthctl \"norla_vm\" set \"norla_vm_net\" --limit 1024G ",
         " Setting network throttle for VM. (1024GB)\n"},
        {"7.0.18r1", [](VBOX_VM& v) { return v.set_network_usage(100); },
         "VBoxManage -q bandwidthctl \"norla_vm\" set \"norla_vm_net\" --limit 100K ",
         " Setting network throttle for VM. (100KB)\n"},
        {"4.2.0", [](VBOX_VM& v) { return v.set_network_usage(0); },
         "VBoxManage -q modifyvm \"norla_vm\" --nicspeed1 0 ",
         " Setting network throttle for VM. (1024GB)\n"},
        {"4.1.2", [](VBOX_VM& v) { return v.set_network_usage(250); },
         "VBoxManage -q modifyvm \"norla_vm\" --nicspeed1 250 ",
         " Setting network throttle for VM. (250KB)\n"},
        {"7.0.18", [](VBOX_VM& v) { return v.set_cpu_usage(75); },
         "VBoxManage -q controlvm \"norla_vm\" cpuexecutioncap 75 ",
         " Setting CPU throttle for VM. (75%)\n"},
        {"7.0.18", [](VBOX_VM& v) { return v.set_network_access(true); },
         "VBoxManage -q modifyvm \"norla_vm\" --cableconnected1 on ",
         " Enabling network access for VM.\n"},
        {"7.0.18", [](VBOX_VM& v) { return v.set_network_access(false); },
         "VBoxManage -q modifyvm \"norla_vm\" --cableconnected1 off ",
         " Disabling network access for VM.\n"},
        // A running VM's settings are locked: its card's link is switched.
        {"7.0.18", [](VBOX_VM& v) { v.online = true; return v.set_network_access(false); },
         "VBoxManage -q controlvm \"norla_vm\" setlinkstate1 off ",
         " Disabling network access for VM.\n"},
        {"7.0.18", [](VBOX_VM& v) { v.online = true; return v.set_network_access(true); },
         "VBoxManage -q controlvm \"norla_vm\" setlinkstate1 on ",
         " Enabling network access for VM.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        vm.vbox_version = c.version;
        CaptureStderr();
        EXPECT_EQ(c.apply(vm), 0);
        std::string log = GetCapturedStderr();
        // The record of runs grows from case to case, so the last entry is the one to compare. Its
        // trailing space is part of the expected text.
        EXPECT_EQ(replayed().back(), c.command);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

TEST_F(VboxStats, NetworkAccessFlagFollowsTheRequestEvenOnFailure) {
    fake_prints("", "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n");
    CaptureStderr();
    // The tool's hexadecimal code comes back as a signed 32-bit number: 0x80BB0001 is -2135228415,
    // the figure the log is searched for below.
    EXPECT_EQ(vm.set_network_access(false), (int)0x80BB0001);
    // The flag records what was asked for and not what VirtualBox did, so it changes although the
    // command failed.
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_EQ(vm.set_network_access(true), (int)0x80BB0001);
    EXPECT_FALSE(vm.network_suspended);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Error in enable network for VM: -2135228415"), std::string::npos);
    // Two calls with six runs each, the first try and five retries, make 12.
    EXPECT_EQ(replayed().size(), 12u) << "retried like every throttle command";
}

// The counters of all matching devices are added up: 1000 + 2345 gives 3345. An answer without
// counters is a valid zero, while a failed query doesn't touch the caller's variable.
TEST_F(VboxStats, ByteCountsSumEveryDevice) {
    fake_prints(
        "<?xml version='1.0'?>\n<Statistics>\n"
        "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/E1000#0/ReceiveBytes\"/>\n"
        "<Counter c=\"2345\" unit=\"bytes\" name=\"/Devices/PCNet#0/ReceiveBytes\"/>\n"
        "</Statistics>\n");
    // Starting at -1 shows that the calls really write their result, also where that result is 0.
    double received = -1, sent = -1;
    EXPECT_EQ(vm.get_vm_network_bytes_received(received), 0);
    EXPECT_EQ(received, 3345.0);
    EXPECT_EQ(
        replayed().back(),
        "VBoxManage -q debugvm \"norla_vm\" statistics --pattern \"/Devices/*/ReceiveBytes\" ");
    EXPECT_EQ(vm.get_vm_network_bytes_sent(sent), 0);
    EXPECT_EQ(
        replayed().back(),
        "VBoxManage -q debugvm \"norla_vm\" statistics --pattern \"/Devices/*/TransmitBytes\" ");

    fake_prints("<Statistics/>\n");
    EXPECT_EQ(vm.get_vm_network_bytes_sent(sent), 0);
    EXPECT_EQ(sent, 0.0);

    // A failed query leaves the last value.
    fake_prints("",
                "VBoxManage: error: Machine 'norla_vm' is not currently running (0x80bb0002)\n");
    CaptureStderr();
    // The variable still holds 3345 from the first query, so a caller that ignores the return
    // value sees an old figure and not a zero.
    EXPECT_EQ(vm.get_vm_network_bytes_received(received), (int)0x80BB0002);
    GetCapturedStderr();
    EXPECT_EQ(received, 3345.0);
}

// The reported CPU time is the larger of the stored figure and the process's own time, so a
// process with less CPU time can't pull it down.
TEST_F(VboxStats, CpuTimeNeverDecreases) {
    // A process of ours that uses next to no CPU.
    pid_t pid;
    // argv takes pointers to writable characters, hence arrays instead of string literals.
    char sl[] = "sleep", secs[] = "30";
    char* argv[] = {sl, secs, nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, nullptr), 0);
    vm.vm_pid = pid;
    // The sleeping process has used far less than 50 seconds, so the stored 50 has to win and stay
    // stored.
    vm.current_cpu_time = 50;
    EXPECT_EQ(vm.get_vm_cpu_time(), 50.0);
    EXPECT_EQ(vm.current_cpu_time, 50.0);

    // This process has used some CPU: the figure only goes up.
    volatile double x = 0;
    // clock() counts processor time, not elapsed time, so the loop burns a fifth of a second of
    // CPU. The volatile variable keeps the additions from being optimised away.
    for (clock_t start = clock(); clock() - start < CLOCKS_PER_SEC / 5;) x = x + 0.5;
    vm.vm_pid = getpid();
    // Cleared so that the next figure comes from this process and not from the 50 above.
    vm.current_cpu_time = 0;
    double first = vm.get_vm_cpu_time();
    EXPECT_GT(first, 0.0);
    vm.vm_pid = pid;
    // Back on the idle process, the call must repeat the earlier figure exactly.
    EXPECT_EQ(vm.get_vm_cpu_time(), first);
    kill(pid, SIGKILL);
    // Collects the killed child so that it doesn't stay behind as a zombie.
    waitpid(pid, nullptr, 0);
}

// The exit status is collected with a wait on the VM's own process id. A wait for just any child
// would take the status of an unrelated one.
TEST_F(VboxStats, ExitCodeOnlyOfTheVmProcess) {
    pid_t pid;
    char sh[] = "/bin/sh", c[] = "-c", cmd[] = "exit 7";
    char* argv[] = {sh, c, cmd, nullptr};
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, nullptr), 0);
    siginfo_t info;
    // WNOWAIT waits until the shell has ended but leaves its status to be collected, so the checks
    // below don't depend on timing.
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);

    // Without a VM process nothing is collected, not even another child.
    unsigned long status = 0;
    vm.vm_pid = 0;
    EXPECT_EQ(vm.get_vm_exit_code(status), 0);
    EXPECT_EQ(status, 0u);
    // WNOHANG returns at once. With WNOWAIT the child is looked at again without being collected,
    // which the final call still needs.
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, pid) << "the other child is still there to be collected";

    vm.vm_pid = pid;
    EXPECT_EQ(vm.get_vm_exit_code(status), 0);
    // The status is the raw value of wait, so the exit code 7 has to be taken out with the W
    // macros.
    EXPECT_TRUE(WIFEXITED((int)status));
    EXPECT_EQ(WEXITSTATUS((int)status), 7);
}

// The id is read from the "Process ID:" line of the VM's log. The line may end in a line feed, in
// CR LF or at the end of the file; a missing log, a missing line or a line without a number gives
// -161 and leaves vm_pid at 0.
TEST_F(VboxStats, ProcessIdFromTheVmLog) {
    struct Case {
        const char* log;  // null: no log at all
        int result;
        int pid;
    };
    const Case cases[] = {
        {nullptr, -161, 0},
        {"00:00:01.262101 Executable: /usr/lib/virtualbox/VBoxHeadless\n00:00:01.262102 Process "
         "ID: 4711\n"
         "00:00:01.262102 Package type: LINUX_64BITS_GENERIC\n",
         0, 4711},
        {"00:00:01.262102 Process ID: 4712", 0, 4712},
        {"00:00:01.262102 Process ID: 4713\r\n", 0, 4713},
        {"00:00:01.262102 Process ID: \n", -161, 0},
        {"00:00:01.262101 Executable: /usr/lib/virtualbox/VBoxHeadless\n", -161, 0},
    };
    mkdir("norla_vm", 0755);
    mkdir("norla_vm/Logs", 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log ? c.log : "(none)");
        // Removes the log of the case before, otherwise a case without a log would read the old
        // one.
        unlink("norla_vm/Logs/VBox.log");
        if (c.log) write_file("norla_vm/Logs/VBox.log", c.log);
        // Reset for each case, so a pid left from the one before can't pass for a result.
        vm.vm_pid = 0;
        EXPECT_EQ(vm.get_vm_process_id(), c.result);
        EXPECT_EQ(vm.vm_pid, c.pid);
    }
}

// A port number already in the record is kept if it can still be used, otherwise the system picks
// another. With no number set, as for the remote desktop port here, the call has to find one.
TEST_F(VboxStats, FreePorts) {
    EXPECT_EQ(vm.get_remote_desktop_port(), 0);
    EXPECT_GT(vm.rd_host_port, 0);

    // A taken port falls back to one the system picks.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel assigns a free one at bind; getsockname() below reads back
    // which one it was.
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, (struct sockaddr*)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(taken, (struct sockaddr*)&addr, &len);
    int taken_port = ntohs(addr.sin_port);
    vm.pf_host_port = taken_port;
    EXPECT_EQ(vm.get_port_forwarding_port(), 0);
    EXPECT_GT(vm.pf_host_port, 0);
    EXPECT_NE(vm.pf_host_port, taken_port);

    // A free port is kept.
    close(taken);
    // The listening socket is closed by now and never accepted a connection, so its port can be
    // bound again at once.
    vm.pf_host_port = taken_port;
    EXPECT_EQ(vm.get_port_forwarding_port(), 0);
    EXPECT_EQ(vm.pf_host_port, taken_port);
}

// Without a VM process both calls return silently. With one, lowering sets its nice value to 10.
TEST_F(VboxStats, PriorityIsLeftAloneWithoutAVmProcess) {
    vm.vm_pid = 0;
    CaptureStderr();
    // The guard matters because setpriority() and getpriority() read a process id of 0 as the
    // calling process, which here would be the test itself.
    vm.lower_vm_process_priority();
    vm.reset_vm_process_priority();
    EXPECT_EQ(GetCapturedStderr(), "");

    pid_t pid;
    char sl[] = "sleep", secs[] = "30";
    char* argv[] = {sl, secs, nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, nullptr), 0);
    vm.vm_pid = pid;
    CaptureStderr();
    vm.lower_vm_process_priority();
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(" Lowering VM Process priority.\n"), std::string::npos);
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, pid), 10);
    CaptureStderr();
    vm.reset_vm_process_priority();
    // Just the message is checked here, not the nice value: raising a priority again usually needs
    // a privilege on Linux.
    EXPECT_NE(GetCapturedStderr().find(" Restoring VM Process priority.\n"), std::string::npos);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A VM of the VirtualBox stand-in, started and read back.
class VboxStandinVm : public VboxSlotTest {
  protected:
    void SetUp() override {
        VboxSlotTest::SetUp();
        // GTEST_SKIP() leaves SetUp and the test body doesn't run, but TearDown still does. That
        // is why TearDown looks at started before it sends a command.
        if (!use_standin_tool()) GTEST_SKIP() << "tools/VBoxManage is not there yet";
        vm.vm_base_name = vm.vm_name = "norla_0123456789abcdef";
        vm.vbox_home_directory = slot + "/vbox_home";
    }
    // Powers the VM off before the base class cleans up, so no VM process outlives the test. The
    // result is ignored and nothing is logged or retried.
    void TearDown() override {
        if (started) {
            VBOX_COMMAND off;
            off << "controlvm \"" << vm.vm_name << "\" poweroff";
            std::string output;
            vm.vbm_popen(off, output, "poweroff VM", false, false, false);
        }
        VboxSlotTest::TearDown();
    }
    // Runs one command with error report and trace but without retries of plain failures. The
    // command is taken by value because vbm_popen() puts the "VBoxManage -q" prefix into the
    // object it is given.
    int run(VBOX_COMMAND command, const char* item) {
        std::string output;
        return vm.vbm_popen(command, output, item, true, false, true);
    }
    VBOX_VM vm;
    bool started = false;
};

// Takes one VM through create, configure and start, then reads its process id, log, traffic and
// CPU figures back. The steps build on each other, so the early ones are ASSERTs.
TEST_F(VboxStandinVm, ProcessLogAndFigures) {
    // The slot is the base folder, which puts the VM's own directory, and with it Logs/VBox.log,
    // below the slot.
    ASSERT_EQ(run(VBOX_COMMAND() << "createvm --name \"" << vm.vm_name << "\" --basefolder \""
                                 << slot << "\" --ostype \"Linux26\" --register",
                  "create"),
              0);
    ASSERT_EQ(
        run(VBOX_COMMAND() << "modifyvm \"" << vm.vm_name << "\" --nic1 nat --cableconnected1 on ",
            "modifynetwork"),
        0);
    ASSERT_EQ(run(VBOX_COMMAND() << "startvm \"" << vm.vm_name << "\" --type headless", "start VM"),
              0);
    // Set right after the start, so that TearDown powers the VM off even when a later ASSERT ends
    // the test.
    started = true;

    // The VM process writes its id and the guest's lines into its log.
    int retval = -1;
    // The log appears some time after startvm returns, so the id is polled for up to 100 times 0.1
    // s, or 10 seconds.
    for (int i = 0; i < 100 && (retval = vm.get_vm_process_id()) != 0; i++) usleep(100000);
    ASSERT_EQ(retval, 0);
    EXPECT_GT(vm.vm_pid, 0);
    // Signal 0 delivers nothing and just tells whether the process exists.
    EXPECT_EQ(kill(vm.vm_pid, 0), 0);
    for (int i = 0; i < 100 && vm.vm_log_tail.find("vmcorral guest: started") == std::string::npos;
         i++) {
        usleep(100000);
        ASSERT_EQ(vm.get_vm_log(vm.vm_log_tail, true), 0);
    }
    CaptureStderr();
    // Called twice on purpose: a guest line that was already reported must not be logged again, so
    // the count below is 1 and not 2.
    vm.dumpvmguestlogentries();
    vm.dumpvmguestlogentries();
    std::string log = GetCapturedStderr();
    EXPECT_EQ(count(log, " Guest Log: BIOS: Booting from Hard Disk...\n"), 1u) << log;
    // The log in the slot is a full copy of the one in the VM's directory.
    EXPECT_EQ(read_file("VBox.log"), read_file(vm.vm_base_name + "/Logs/VBox.log"));

    double received = -1, sent = -1;
    EXPECT_EQ(vm.get_vm_network_bytes_received(received), 0);
    EXPECT_EQ(vm.get_vm_network_bytes_sent(sent), 0);
    EXPECT_GE(received, 0.0);
    EXPECT_GE(sent, 0.0);
    EXPECT_GE(vm.get_vm_cpu_time(), 0.0);
    EXPECT_EQ(vm.set_cpu_usage(50), 0);
    // The version is set by hand to choose the bandwidthctl form. That command needs a bandwidth
    // group, and none was created above, so it has to fail.
    vm.vbox_version = "7.0.14r161095";
    EXPECT_EQ(vm.set_network_usage(100), (int)0x80BB0001) << "the VM has no bandwidth group";
}
