// VirtualBox's logs as the controller reads, copies, dumps and classifies
// them.
#include <gtest/gtest.h>

#include <cstdio>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "floppyio.h"
#include "vbox.h"
#include "vbox_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Prepares a VM whose log directory lies in the slot. Paths here are mostly relative, which works
// because the base SetUp() makes the slot the working directory; vm_log and the copy "VBox.log"
// are therefore two different files below it.
class VboxLogs : public VboxSlotTest {
  protected:
    void SetUp() override {
        // Must come first: it creates the slot and changes into it, and the directories below are
        // made relative to it.
        VboxSlotTest::SetUp();
        vm.vm_base_name = "norla_0123456789abcdef";
        vm.vbox_home_directory = slot + "/vbox_home";
        mkdir(vm.vm_base_name.c_str(), 0755);
        mkdir((vm.vm_base_name + "/Logs").c_str(), 0755);
        vm_log = vm.vm_base_name + "/Logs/VBox.log";
    }

    // n bytes of numbered log lines, each 100 bytes with its line feed.
    static std::string log_lines(size_t n) {
        // A line takes 15 bytes for the time, 6 for " line ", 80 for the padded number and 2 for
        // the end, 103 in all, and fits the buffer. The number makes each line different, so text
        // taken from the wrong place cannot pass for the right one.
        std::string text;
        char line[128];
        for (int i = 0; text.size() < n; i++) {
            snprintf(line, sizeof line, "00:00:%02d.%06d line %-80d|\n", i / 1000000 % 60,
                     i % 1000000, i);
            text += line;
        }
        // Cuts to exactly n bytes, usually in the middle of a line: 5000 bytes are 48 whole lines
        // (4944 bytes) and 56 bytes of the next, without a line feed.
        text.resize(n);
        return text;
    }

    // The framework builds a new fixture for each test, so tests do not share this object. Within
    // one test its state carries over from call to call, which the guest log test relies on.
    VBOX_VM vm;
    std::string vm_log;
};

// A missing log gives -161 whether or not the tail is asked for, and the caller's string is left
// as it was.
TEST_F(VboxLogs, MissingLogsAreNotFound) {
    std::string text = "kept";
    EXPECT_EQ(vm.get_vm_log(text, true), -161);
    EXPECT_EQ(vm.get_system_log(text, false), -161);
    EXPECT_EQ(vm.get_trace_log(text, true), -161);
    EXPECT_EQ(text, "kept");
}

TEST_F(VboxLogs, TailStartsAtAWholeLine) {
    struct Case {
        size_t size;
        bool tail;
    };
    // The 8192 row sits on the edge: the log fits the limit and nothing is cut off in front, yet
    // its first line is still dropped.
    const Case cases[] = {{5000, true}, {20000, true}, {20000, false}, {8192, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string content = log_lines(c.size);
        write_file(vm_log, content);
        std::string text;
        ASSERT_EQ(vm.get_vm_log(text, c.tail), 0);
        std::string expected = content;
        if (c.tail && content.size() > 8192) expected = content.substr(content.size() - 8192);
        // The first line goes whenever the tail has 8000 bytes or more, not only after a cut. With
        // 20000 bytes the tail begins at offset 11808, 66 bytes into a line; the remaining 37
        // bytes are dropped and 8155 are left. With 8192 bytes a whole line of 103 goes. With 5000
        // nothing does.
        if (c.tail && expected.size() >= 8000) expected.erase(0, expected.find('\n') + 1);
        EXPECT_EQ(text, expected);
        // The copy is the complete log even when only the tail is returned.
        EXPECT_EQ(read_file("VBox.log"), content) << "the slot holds a copy";
    }
    // 5000 bytes come back whole, first line included.
    std::string small = log_lines(5000);
    write_file(vm_log, small);
    std::string text;
    vm.get_vm_log(text, true);
    EXPECT_EQ(text, small);
}

// The last 8192 of the 9000 bytes hold no line feed, so no whole line remains after the first,
// partial one is dropped. That is a success with empty text, and the string's earlier content has
// to be gone.
TEST_F(VboxLogs, TailWithoutLineFeedIsEmpty) {
    write_file(vm_log, std::string(9000, 'x'));
    std::string text = "x";
    EXPECT_EQ(vm.get_vm_log(text, true), 0);
    EXPECT_EQ(text, "");
}

// Changes the log or its copy step by step and asks for the log once after each step. Both the
// copy and the returned text must then equal the log, whatever the copy held before.
TEST_F(VboxLogs, CopyFollowsTheLogHoweverItChanges) {
    struct Step {
        const char* what;
        void (*change)(const std::string& log, const std::string& copy);
    };
    // The steps build on each other, so their order matters. The truncation follows the growth by
    // 70000 bytes and leaves the log far shorter than its copy; the rewrite follows the short
    // text, so the log gets longer although its old bytes are no longer the same.
    const Step steps[] = {
        {"grows",
         [](const std::string& log, const std::string&) {
             FILE* f = fopen(log.c_str(), "a");
             fputs("00:00:09.000000 more\n", f);
             fclose(f);
         }},
        {"stays", [](const std::string&, const std::string&) {}},
        {"replaced by a new, shorter log",
         [](const std::string& log, const std::string&) {
             // Moving the old log away makes the next write create a separate file, unlike the
             // later steps, which truncate and refill the same one.
             rename(log.c_str(), (log + ".1").c_str());
             write_file(log, "00:00:00.000001 new process\n");
         }},
        {"grows again",
         [](const std::string& log, const std::string&) {
             FILE* f = fopen(log.c_str(), "a");
             fputs(log_lines(70000).c_str(), f);
             fclose(f);
         }},
        {"truncated in place",
         [](const std::string& log, const std::string&) {
             write_file(log, "00:00:00.000002 shrunk\n");
         }},
        {"rewritten in place, longer",
         [](const std::string& log, const std::string&) {
             write_file(log, "00:00:00.000003 other text, longer than the one before\n");
         }},
        {"copy deleted", [](const std::string&, const std::string& copy) { unlink(copy.c_str()); }},
        {"copy changed",
         [](const std::string&, const std::string& copy) { write_file(copy, "junk"); }},
    };
    // Makes the first copy, so that the first step already has one to bring up to date.
    write_file(vm_log, log_lines(3000));
    std::string text;
    ASSERT_EQ(vm.get_vm_log(text, true), 0);
    for (const Step& s : steps) {
        s.change(vm_log, "VBox.log");
        // Asks for the whole log, as the returned text is compared with all of it. A failure stops
        // the test, since later steps start from the state this one leaves.
        ASSERT_EQ(vm.get_vm_log(text, false), 0) << s.what;
        EXPECT_EQ(read_file("VBox.log"), read_file(vm_log)) << s.what;
        EXPECT_EQ(text, read_file(vm_log)) << s.what;
    }
}

// The system log is read from the VM's vbox_home_directory and copied into the slot, while the
// trace log is read from the working directory. The single short line comes back complete although
// the tail is asked for.
TEST_F(VboxLogs, SystemAndTraceLogs) {
    write_file(slot + "/vbox_home/VBoxSVC.log",
               "00:00:00.003456 main     VirtualBox XPCOM Server\n");
    write_file("vbox_trace.txt", "trace record\n");
    std::string text;
    EXPECT_EQ(vm.get_system_log(text, true), 0);
    EXPECT_EQ(text, "00:00:00.003456 main     VirtualBox XPCOM Server\n");
    EXPECT_EQ(read_file("VBoxSVC.log"), text);
    EXPECT_EQ(vm.get_trace_log(text, false), 0);
    EXPECT_EQ(text, "trace record\n");
}

// Of the five lines two are echoed: the second is no guest line, the fourth is not later than the
// one before it, and the last has no line feed yet. The second call adds nothing, because the time
// of the last echoed line is kept in the VM object.
TEST_F(VboxLogs, GuestLinesAreEchoedOnceInTimeOrder) {
    vm.vm_log_tail =
        "00:00:01.000100 VMMDev: Guest Log: BIOS: Booting from Hard Disk...\n"
        "00:00:02.000000 Something else\n"
        "00:00:03.500000 VMMDev: Guest Log: job started\n"
        "00:00:03.500000 VMMDev: Guest Log: same stamp, skipped\n"
        "00:00:04.000000 VMMDev: Guest Log: still being written";
    CaptureStderr();
    vm.dumpvmguestlogentries();
    vm.dumpvmguestlogentries();
    std::string log = GetCapturedStderr();
    EXPECT_EQ(count(log, "\n"), 2u) << log;
    EXPECT_EQ(count(log, " Guest Log: BIOS: Booting from Hard Disk...\n"), 1u) << log;
    EXPECT_EQ(count(log, " Guest Log: job started\n"), 1u) << log;
    EXPECT_LT(log.find("BIOS"), log.find("job started"));
    // The stamp 00:00:03.500000, split into whole seconds and microseconds.
    EXPECT_EQ(vm.guest_log_seconds, 3);
    EXPECT_EQ(vm.guest_log_fraction, 500000);

    // A new VM process starts its log over: its lines stay silent until
    // their time passes the last one echoed.
    vm.vm_log_tail =
        "00:00:00.100000 VMMDev: Guest Log: earlier\n"
        "00:01:00.000000 VMMDev: Guest Log: later\n";
    CaptureStderr();
    vm.dumpvmguestlogentries();
    log = GetCapturedStderr();
    EXPECT_EQ(log.find("earlier"), std::string::npos);
    EXPECT_NE(log.find(" Guest Log: later\n"), std::string::npos);
}

// Puts each text into vm_log_tail and asks all five classifiers, so a row also shows which ones
// must stay silent.
TEST_F(VboxLogs, FailureClasses) {
    struct Case {
        const char* text;
        bool disabled, in_use, not_supported, host_oom, guest_oom;
    };
    // The classes do not exclude each other: the row with WHvCapabilityCodeHypervisorPresent
    // counts as in use and as not supported. Its "in use" comes from neither
    // VERR_NEM_NOT_AVAILABLE nor VERR_VMX_NO_VMX, since each of them has a row of its own where
    // that class is false. Case matters: verr_svm_disabled in small letters is no match.
    const Case cases[] = {
        {"", false, false, false, false, false},
        {"Power up failed (vrc=VERR_SVM_DISABLED)", true, false, false, false, false},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", true, false, false, false, false},
        {"VERR_VMX_MSR_VMXON_DISABLED", true, false, false, false, false},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", true, false, false, false, false},
        // VirtualBox 5.x and later.
        {"Power up failed (vrc=VERR_VMX_MSR_ALL_VMX_DISABLED, rc=NS_ERROR_FAILURE (0X80004005))",
         true, false, false, false, false},
        {"VERR_VMX_IN_VMX_ROOT_MODE", false, true, false, false, false},
        {"VERR_SVM_IN_USE", false, true, false, false, false},
        {"aText={VT-x is not available (VERR_VMX_NO_VMX)}", false, false, true, false, false},
        {"VERR_SVM_NO_SVM", false, false, true, false, false},
        {"VERR_EM_NO_MEMORY", false, false, false, true, false},
        {"VERR_NO_MEMORY", false, false, false, true, false},
        {"Guest Log: EXIT_OUT_OF_MEMORY", false, false, false, false, true},
        {"verr_svm_disabled", false, false, false, false, false},
        {"VT-x is disabled in the BIOS (VERR_VMX_MSR_VMX_DISABLED)", true, false, false, false,
         false},
        {"Power up failed (vrc=VERR_VMX_MSR_LOCKING_FAILED, rc=E_FAIL (0X80004005))", true, false,
         false, false, false},
        // Another hypervisor (Hyper-V) holding VT-x, as Windows hosts log it.
        {"Power up failed (vrc=VERR_NEM_VM_CREATE_FAILED, rc=E_FAIL (0X80004005))", false, true,
         false, false, false},
        {"Raw-mode is unavailable courtesy of Hyper-V. (VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT)",
         false, true, false, false, false},
        {"Power up failed (vrc=VERR_NEM_MISSING_KERNEL_API_2, rc=E_FAIL (0X80004005))", false, true,
         false, false, false},
        // Without access to VT-x VirtualBox also says it has none.
        {"aText={WHvCapabilityCodeHypervisorPresent is FALSE! Make sure you have enabled the "
         "'Windows Hypervisor Platform' feature. (VERR_NEM_NOT_AVAILABLE).\nVT-x is not available "
         "(VERR_VMX_NO_VMX)}",
         false, true, true, false, false},
        {"VERR_NEM_NOT_AVAILABLE", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        vm.vm_log_tail = c.text;
        EXPECT_EQ(vm.is_logged_failure_vm_extensions_disabled(), c.disabled);
        EXPECT_EQ(vm.is_logged_failure_vm_extensions_in_use(), c.in_use);
        EXPECT_EQ(vm.is_logged_failure_vm_extensions_not_supported(), c.not_supported);
        EXPECT_EQ(vm.is_logged_failure_host_out_of_memory(), c.host_oom);
        EXPECT_EQ(vm.is_logged_failure_guest_job_out_of_memory(), c.guest_oom);
    }
}

TEST_F(VboxLogs, DumpWithoutLogsPrintsOnlyAnExitCode) {
    CaptureStderr();
    vm.dumphypervisorlogs(false);
    EXPECT_EQ(GetCapturedStderr(), "");

    // A VM process that is our child and has ended with status 3.
    pid_t pid;
    // Arrays rather than literals, because posix_spawn() takes its arguments as pointers to
    // non-const characters.
    char sh[] = "/bin/sh", c[] = "-c", cmd[] = "exit 3";
    char* argv[] = {sh, c, cmd, nullptr};
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, nullptr), 0);
    siginfo_t info;
    // Waits until the child has ended but leaves its status uncollected. Without WNOWAIT the child
    // would be reaped here and the dump would find no exit status to report.
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
    vm.vm_pid = pid;
    CaptureStderr();
    vm.dumphypervisorlogs(false);
    // The status is printed as the system encodes it, with the exit code in the second byte: 3 *
    // 256 = 768 = 0x300.
    EXPECT_EQ(GetCapturedStderr(), "\n    VM Exit Code: 768 (0x300)\n\n");
}

TEST_F(VboxLogs, DumpWithLogs) {
    write_file(vm_log, "00:00:01.000000 vm line\n");
    write_file("vbox_trace.txt", "trace line\n");
    CaptureStderr();
    vm.dumphypervisorlogs(true);
    // The sections come in a fixed order: system, VM, trace. The system log does not exist here,
    // yet its heading is printed with nothing below it.
    EXPECT_EQ(
        GetCapturedStderr(),
        "\n    Hypervisor System Log:\n\n\n    VM Execution Log:\n\n00:00:01.000000 vm line\n\n"
        "    VM Trace Log:\n\ntrace line\n");
}

// vm_log_for_dump() has to fit what matters into 8192 bytes: the end of the log without the
// statistics block, and guest lines that would otherwise lie too far back.
TEST_F(VboxLogs, DumpOfTheVmLogShowsWhatExplainsTheEnd) {
    const std::string stats_start =
        "00:00:09.000001 ************************* Statistics *************************\n";
    const std::string stats_end =
        "00:00:09.100000 ********************* End of statistics **********************\n";
    std::string stats;
    // Each line has 50 bytes, so the block comes to 100000, far over the limit; a plain tail would
    // hold little but statistics.
    for (int i = 0; i < 2000; i++) stats += "00:00:09.000100 /CPUM/MSR-Totals/Reads    0 times\n";
    const std::string guest = "00:00:01.000000 VMMDev: Guest Log: job: step one done\n";
    const std::string end = "00:00:09.200000 Console: Machine state changed to 'PoweredOff'\n";
    struct Case {
        const char* name;
        std::string log;
        // Parts that must and must not occur in the dump. A part that joins a note and a log line
        // also fixes their order: the note about the statistics has to stand directly before the
        // closing line.
        std::vector<std::string> holds, lacks;
    } cases[] = {
        {"short log as it is", guest + end, {guest + end}, {"left out", "the guest's lines"}},
        {"statistics left out",
         log_lines(3000) + stats_start + stats + stats_end + end,
         {"(VirtualBox's statistics left out)\n" + end},
         {"/CPUM/", "End of statistics"}},
        {"earlier guest lines first",
         guest + log_lines(20000) + stats_start + stats + stats_end + end,
         {"(the guest's lines before the log's end:)\n" + guest + "(the log's end:)\n", end},
         {"/CPUM/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dump = vm_log_for_dump(c.log);
        // The limit includes the added notes and the guest lines put in front.
        EXPECT_LE(dump.size(), 8192u);
        for (const std::string& h : c.holds) EXPECT_NE(dump.find(h), std::string::npos) << dump;
        for (const std::string& l : c.lacks) EXPECT_EQ(dump.find(l), std::string::npos) << dump;
        // It ends as the log ends.
        EXPECT_EQ(dump.substr(dump.size() - end.size()), end);
    }
}

// A hand-off needs both a channel and enable_floppyio; with either one missing write_floppy()
// returns 1. A read without a channel also returns 1 and leaves the string alone.
TEST_F(VboxLogs, FloppyHandOff) {
    std::string data = "<job>data</job>";
    EXPECT_EQ(vm.write_floppy(data), 1) << "no channel";
    std::string got = "kept";
    EXPECT_EQ(vm.read_floppy(got), 1);
    EXPECT_EQ(got, "kept");

    vm.floppy_channel = new FloppyIO("floppy.img", 0);
    ASSERT_TRUE(vm.floppy_channel->ready());
    EXPECT_EQ(vm.write_floppy(data), 1) << "enable_floppyio is clear";
    vm.enable_floppyio = true;
    EXPECT_EQ(vm.write_floppy(data), 0);
    // The guest reads what the host wrote.
    FloppyIO guest("floppy.img", F_NOCREATE | F_NORESET | F_GUEST);
    std::string received;
    guest.receive(&received);
    EXPECT_EQ(received, data);
}
