// The VM record, the VBoxManage runner and the host checks built on it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>

#include "filesys.h"
#include "norla_api.h"
#include "util.h"
#include "vbox.h"
#include "vbox_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Pins the values a record has before any job description is read. Code that fills the record
// relies on them for whatever the job leaves out.
TEST(VboxRecord, StartsWithTheJobDefaults) {
    VBOX_VM vm;
    EXPECT_EQ(vm.vm_disk_controller_type, "ide");
    EXPECT_EQ(vm.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(vm.minimum_checkpoint_interval, 600.0);
    EXPECT_TRUE(vm.headless);
    EXPECT_EQ(vm.floppy_channel, nullptr);
    // One combined check: a single flag that starts out true makes the whole expression true and
    // fails the test.
    EXPECT_FALSE(vm.online || vm.suspended || vm.crashed || vm.network_suspended ||
                 vm.enable_network || vm.enable_floppyio || vm.register_only);
    EXPECT_EQ(vm.vm_pid, 0);
    EXPECT_EQ(vm.pf_host_port, 0);
    EXPECT_EQ(vm.current_cpu_time, 0.0);
}

// A command has two forms that must not drift apart: the text for log and trace, and the argument
// list the tool is started with. Literal pieces are split at spaces and their quotes group words;
// a std::string value goes into the current argument whole, whatever it contains.
TEST(VboxCommand, TextAndArgumentsAgree) {
    struct Case {
        VBOX_COMMAND command;
        std::string text;
        std::vector<std::string> args;
    };
    // Spaces, quotes and a command substitution in one name: split or unquoted like a literal
    // piece, it would break into several arguments.
    std::string name = "my vm \"x\" $(touch pwned)";
    std::string slot = "/slots/a b";
    std::vector<Case> cases;
    cases.push_back({VBOX_COMMAND() << "modifyvm \"" << name << "\" "
                                    << "--usb off ",
                     "modifyvm \"" + name + "\" --usb off ",
                     {"modifyvm", name, "--usb", "off"}});
    // Empty quotes must yield an empty argument and not vanish, or --setuuid would swallow
    // --medium as its value. The path is put together from three pieces inside one pair of quotes
    // and remains one argument.
    cases.push_back({VBOX_COMMAND()
                         << "storageattach \"vm\" "
                         << "--setuuid \"\" "
                         << "--medium \"" << slot << "/" << std::string("disk.vdi") << "\" ",
                     "storageattach \"vm\" --setuuid \"\" --medium \"/slots/a b/disk.vdi\" ",
                     {"storageattach", "vm", "--setuuid", "", "--medium", "/slots/a b/disk.vdi"}});
    cases.push_back(
        {VBOX_COMMAND() << "sharedfolder add \"vm\" --name \"shared\" --hostpath \"" << slot
                        << "/shared\"",
         "sharedfolder add \"vm\" --name \"shared\" --hostpath \"/slots/a b/shared\"",
         {"sharedfolder", "add", "vm", "--name", "shared", "--hostpath", "/slots/a b/shared"}});
    // A number and the literal after it join up when no space lies between them: 100 and "K " give
    // 100K.
    cases.push_back({VBOX_COMMAND() << "bandwidthctl \"vm\" set \"vm_net\" --limit " << 100 << "K ",
                     "bandwidthctl \"vm\" set \"vm_net\" --limit 100K ",
                     {"bandwidthctl", "vm", "set", "vm_net", "--limit", "100K"}});
    // A value outside quotes still stays one argument.
    cases.push_back(
        {VBOX_COMMAND() << "modifyvm \"vm\" --memory " << std::string("1024 --vrde on") << " ",
         "modifyvm \"vm\" --memory 1024 --vrde on ",
         {"modifyvm", "vm", "--memory", "1024 --vrde on"}});
    // Text given to the constructor is split like a literal piece.
    cases.push_back({VBOX_COMMAND("list extpacks"), "list extpacks", {"list", "extpacks"}});
    for (Case& c : cases) {
        EXPECT_EQ(c.command.text(), c.text);
        EXPECT_EQ(c.command.args(), c.args) << c.text;
        // The prefix has to reach both forms: the text grows at its front and the argument list
        // gains two entries before the old ones.
        c.command.prepend("VBoxManage -q ");
        EXPECT_EQ(c.command.text(), "VBoxManage -q " + c.text);
        std::vector<std::string> full = {"VBoxManage", "-q"};
        full.insert(full.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(c.command.args(), full);
    }
}

// The tool's text is the source of the result. The order of precedence is: the name
// RPC_S_SERVER_UNAVAILABLE, then the code on the first Details line, then the first "(0x" code
// anywhere, and 0 if there is none.
TEST(VboxResultCode, FromTheOutput) {
    struct Case {
        const char* output;
        int code;
    };
    // Codes are 32-bit values seen as signed numbers: 0x80bb0007 is 2159738887, and less
    // 4294967296 that is -2135228409. The closing bracket isn't needed, but hexadecimal digits
    // after "(0x" are. The RPC name yields 0x800706BA even where the text shows other codes. An
    // error message without a code gives 0, which callers can't tell from success.
    const Case cases[] = {
        {"VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component X",
         -2135228409},
        {"first (0x80bb0001) then (0x80bb0004)", (int)0x80BB0001},
        {"no closing (0x80bb0004", (int)0x80BB0004},
        {"Code RPC_S_SERVER_UNAVAILABLE (0x800706be) - failed (0x80bb0001)", (int)0x800706BA},
        {"RPC_S_SERVER_UNAVAILABLE", (int)0x800706BA},
        {"VBoxManage: error: Could not find a registered machine named 'x'", 0},
        {"not a code (0xZZ)", 0},
        {"", 0},
        {"Processor count: 4", 0},
        // A failed start names the VM process's exit code in the same form
        // before the failure's own code: Linux 7.2, Windows 7.0, Windows 6.x.
        {"VBoxManage: error: The virtual machine 'norla_x' has terminated unexpectedly during "
         "startup with exit code 1 (0x1)\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
         "(0x80004005), component MachineWrap, interface IMachine\nWaiting for VM \"norla_x\" to "
         "power on...\n",
         (int)0x80004005},
        {"Waiting for VM \"norla_x\" to power on...\r\nVBoxManage.exe: error: The virtual machine "
         "'norla_x' has terminated unexpectedly during startup with exit code -1073741502 "
         "(0xc0000142)\r\nVBoxManage.exe: error: Details: code E_FAIL (0x80004005), component "
         "MachineWrap, interface IMachine\r\n",
         (int)0x80004005},
        {"Waiting for VM \"norla_x\" to power on...\r\nVBoxManage.exe: error: The virtual machine "
         "'norla_x' has terminated unexpectedly during startup with exit code 1 (0x1).  More "
         "details may be available in 'C:\\Users\\u\\VirtualBox VMs\\norla_x\\Logs\\"
         "VBoxHardening.log'\r\nVBoxManage.exe: error: Details: code E_FAIL (0x80004005), "
         "component MachineWrap, interface IMachine\r\n",
         (int)0x80004005},
        // The first Details line counts; one without a code falls back to
        // the first code of the output.
        {"Details: code VBOX_E_FILE_ERROR (0x80bb0004)\nDetails: code NS_ERROR_FAILURE "
         "(0x80004005)",
         (int)0x80BB0004},
        {"exit code 1 (0x1)\nDetails: code E_FAIL, component MachineWrap\nlater (0x80004005)", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(vbox_result_code(c.output), c.code) << c.output;
}

// A fresh record has no run behind it, so the code alone decides here. After a run the text of its
// output counts too, as SessionLockIsToldApartByItsText shows.
TEST(VboxRecoverable, OnlyTheSessionLock) {
    VBOX_VM vm;
    EXPECT_TRUE(vm.is_virtualbox_error_recoverable((int)0x80BB0007));
    EXPECT_FALSE(vm.is_virtualbox_error_recoverable((int)0x80080005));
    EXPECT_FALSE(vm.is_virtualbox_error_recoverable(0));
}

// The comparison is strict, so a version is not newer than itself. A string without three numbers
// never counts as newer: "4.3" fails against 4.2.0 although 4.3 is the higher one.
TEST(VboxVersion, NewerIsStrictlyGreater) {
    struct Case {
        const char* version;
        int major, minor, release;
        bool newer;
    };
    const Case cases[] = {
        {"4.3.0r12345", 4, 2, 0, true}, {"4.3.0r12345", 4, 3, 0, false},  {"4.2.1", 4, 2, 0, true},
        {"4.2.0", 4, 2, 0, false},      {"7.0.18r162988", 4, 2, 0, true}, {"3.9.9", 4, 2, 0, false},
        {"", 4, 2, 0, false},           {"4.3", 4, 2, 0, false},
    };
    // Both version tests set the string by hand, so no tool is run for them.
    for (const Case& c : cases) {
        VBOX_VM vm;
        vm.vbox_version = c.version;
        EXPECT_EQ(vm.is_virtualbox_version_newer(c.major, c.minor, c.release), c.newer)
            << c.version;
    }
}

// The parts are compared as numbers: 7.2.22 is at least 7.2.6, although "22" sorts before "6" as
// text. The string must start with the version, so one with a warning before it is refused.
TEST(VboxVersion, AtLeastIncludesTheVersionItself) {
    struct Case {
        const char* version;
        int major, minor, release;
        bool at_least;
    };
    const Case cases[] = {
        {"7.2.6r170000", 7, 2, 6, true},         {"7.2.5r169000", 7, 2, 6, false},
        {"7.2.22_Debianr175245", 7, 2, 6, true}, {"7.0.0r155000", 7, 0, 0, true},
        {"6.1.50r161033", 7, 0, 0, false},       {"", 7, 0, 0, false},
        {"WARNING: 7.2.22", 7, 0, 0, false},
    };
    for (const Case& c : cases) {
        VBOX_VM vm;
        vm.vbox_version = c.version;
        EXPECT_EQ(vm.is_virtualbox_version_at_least(c.major, c.minor, c.release), c.at_least)
            << c.version;
    }
}

// Printed ahead of the version when the kernel driver is missing. None of its lines may be taken
// for a version.
const char kDebianWarning[] =
    "WARNING: The character device /dev/vboxdrv does not exist.\n"
    "\t Please install the virtualbox-dkms package and the appropriate\n"
    "\t headers, most likely linux-headers-amd64.\n"
    "\n"
    "\t You will not be able to start VMs until this problem is fixed.\n";

// This one contains a kernel release, 6.8.0-49-generic, in the middle of a line. A search for the
// first three dotted numbers would return that instead of the VirtualBox version, so the whole
// line has to look like one.
const char kOracleWarning[] =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (6.8.0-49-generic) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n"
    "\n"
    "           sudo /sbin/vboxconfig\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

// The version is a full line of three dotted numbers with an optional suffix such as _Debian and
// the revision after r. It may end in CR LF or have no line end. If no line fits, the output is
// returned with its line breaks taken out, so "something" and "else" run together.
TEST(VboxVersion, TakenFromTheLineThatIsOne) {
    struct Case {
        std::string output;
        const char* version;
    };
    const Case cases[] = {
        {"7.0.18r162988\n", "7.0.18r162988"},
        {"7.0.18r162988\r\n", "7.0.18r162988"},
        {std::string(kDebianWarning) + "7.2.22_Debianr175245\n", "7.2.22_Debianr175245"},
        {std::string(kOracleWarning) + "7.0.14r161095\n", "7.0.14r161095"},
        {"stty: 'standard input': Inappropriate ioctl for device\n6.1.38_Ubuntur153438\n",
         "6.1.38_Ubuntur153438"},
        {"5.2.6r120293", "5.2.6r120293"},
        {"4.3.40_OSEr110317\n", "4.3.40_OSEr110317"},
        // No line is a version: the whole output, as before.
        {"VBoxManage: error: something\nelse\n", "VBoxManage: error: somethingelse"},
        {"7.2 beta\n", "7.2 beta"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vbox_version_from_output(c.output), c.version) << c.output;
    }
}

// Adds nothing to the base; it just gives these tests a suite name of their own.
class VboxRunner : public VboxSlotTest {};

// The first word of the command selects what the fake tool does. Here it writes to standard output
// and standard error in turn, and the order survives only if both go into the same pipe.
TEST_F(VboxRunner, CapturesBothStreamsInOrderAndTracesTheRun) {
    use_fake_tool();
    VBOX_VM vm;
    VBOX_COMMAND command("streams ");
    std::string output;
    EXPECT_EQ(vm.vbm_popen(command, output, "streams", true, false, true), 0);
    EXPECT_EQ(output, "out 1\nerr 1\nout 2\nerr 2\n");
    // The run changes the caller's command object: it now carries the prefix, just as the tool was
    // started.
    EXPECT_EQ(command.text(), "VBoxManage -q streams ");

    EXPECT_EQ(replayed(), std::vector<std::string>{"VBoxManage -q streams "});
    std::string trace = read_file("vbox_trace.txt");
    std::string record =
        "\nCommand: VBoxManage -q streams \nExit Code: 0\nOutput:\nout 1\nerr 1\nout 2\nerr 2\n\n";
    // Guards the subtraction below, which would wrap around for a trace shorter than the record.
    // The strict comparison also asks for something in front of the record, namely the message
    // prefix.
    ASSERT_GT(trace.size(), record.size());
    EXPECT_EQ(trace.substr(trace.size() - record.size()), record);
    // In a date written as YYYY-MM-DD the fifth character is the first dash.
    EXPECT_EQ(trace[4], '-') << "a record opens with the dated message prefix";
}

// The tool prints each argument in brackets, so splitting, joining or expansion of a value would
// show in the output.
TEST_F(VboxRunner, PassesEveryValueAsOneArgumentWithoutAShell) {
    use_fake_tool();
    VBOX_VM vm;
    // Holds both kinds of quotes, two forms of command substitution, a semicolon and a final
    // backslash, each of which a shell would act on.
    std::string value = "a b \"c\" 'd' $(touch pwned) ; `touch pwned2` \\";
    VBOX_COMMAND command;
    command << "args \"" << value << "\" "
            << "--setuuid \"\" ";
    std::string output;
    EXPECT_EQ(vm.vbm_popen(command, output, "args", true, false, false), 0);
    EXPECT_EQ(output, "[-q]\n[args]\n[" + value + "]\n[--setuuid]\n[]\n");
    // Either file would exist if a shell had run the touch commands in the value.
    EXPECT_NE(access("pwned", F_OK), 0);
    EXPECT_NE(access("pwned2", F_OK), 0);
    EXPECT_NE(access("vbox_replay.txt", F_OK), 0) << "no trace without log_trace";
}

// The tool's messages are parsed as English text, so it must run in the C locale whatever the
// caller has set. It must also get no stray descriptors and no input to wait for.
TEST_F(VboxRunner, StartsTheToolCleanly) {
    use_fake_tool();
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    // A descriptor that was not marked close-on-exec must not reach the tool.
    int leaky = open("leaky", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(leaky, 0);
    VBOX_VM vm;
    std::string output;
    VBOX_COMMAND env("env "), fds("fds "), in("stdin ");
    EXPECT_EQ(vm.vbm_popen(env, output, "env", false, false, false), 0);
    // The child gets C even though this process has a German locale in its environment.
    EXPECT_EQ(output, "C\n");
    EXPECT_EQ(vm.vbm_popen(fds, output, "fds", false, false, false), 0);
    EXPECT_EQ(output, "open descriptors above 2: 0\n");
    EXPECT_EQ(vm.vbm_popen(in, output, "stdin", false, false, false), 0);
    // An input that is at its end keeps a prompting tool from waiting until the deadline.
    EXPECT_EQ(output, "stdin at end\n");
    close(leaky);
    // The environment belongs to the whole test process, so the variable has to go again.
    unsetenv("LC_ALL");
}

TEST_F(VboxRunner, KeepsDescriptorsFromTheToolWithoutCloseRange) {
    // The path of a kernel without close_range: the wrapper marks its own
    // descriptors instead of leaving it to the child.
    use_fake_tool();
    // A global switch of the runner that other tests share, so it is put back at the end.
    vbox_spawn_close_range = false;
    int leaky[3];
    for (int& fd : leaky) {
        fd = open("leaky", O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
    }
    // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off. This makes a
    // descriptor with a wide gap below it, which a scan that stops at the first unused number
    // would miss.
    int high = fcntl(leaky[0], F_DUPFD, 200);
    ASSERT_GE(high, 200);
    VBOX_VM vm;
    std::string output;
    VBOX_COMMAND fds("fds "), env("env ");
    EXPECT_EQ(vm.vbm_popen(fds, output, "fds", false, false, false), 0);
    EXPECT_EQ(output, "open descriptors above 2: 0\n");
    EXPECT_EQ(vm.vbm_popen(env, output, "env", false, false, false), 0);
    EXPECT_EQ(output, "C\n") << "the tool still starts and answers";
    for (int fd : leaky) close(fd);
    close(high);
    vbox_spawn_close_range = true;
}

// One MiB is more than a pipe usually holds. The runner has to read while the tool is still
// writing: if it waited for the exit first, the tool would block on the full pipe and neither
// would go on.
TEST_F(VboxRunner, ReadsLargeOutputWhole) {
    use_fake_tool();
    VBOX_VM vm;
    VBOX_COMMAND command("big ");
    std::string output;
    EXPECT_EQ(vm.vbm_popen(command, output, "big", false, false, false), 0);
    EXPECT_EQ(output.size(), 1024u * 1024u);
    EXPECT_EQ(output.find_first_not_of("x\n"), std::string::npos);
}

TEST_F(VboxRunner, MissingToolIsAStartFailure) {
    // bin/ holds no VBoxManage and PATH has nothing else.
    setenv("PATH", bin.c_str(), 1);
    VBOX_VM vm;
    VBOX_COMMAND command("--version ");
    // Old text in the caller's string must not appear in the report, whose Output part is expected
    // to be empty.
    std::string output = "stale";
    CaptureStderr();
    // Retried as the version check is: the cause is still said once.
    int retval = vm.vbm_popen(command, output, "version check", true, true, false);
    std::string log = GetCapturedStderr();
    // A tool that can't be started gives -108, which is not one of VirtualBox's own codes, so
    // callers can tell the two apart.
    EXPECT_EQ(retval, -108);
    size_t said = log.find(" VBoxManage not found on PATH\n");
    EXPECT_NE(said, std::string::npos) << log;
    // The words searched for begin 12 characters after the position found, behind the space and
    // "VBoxManage ". Starting at 20 therefore skips the first report and would find a second one.
    EXPECT_EQ(log.find("not found on PATH", said + 20), std::string::npos) << log;
    EXPECT_EQ(log.find("popen failed"), std::string::npos) << log;
    EXPECT_NE(log.find(" Error in version check for VM: -108\nCommand:\nVBoxManage -q --version "
                       "\nOutput:\n\n"),
              std::string::npos)
        << log;
}

// The deadline covers the whole run: also a tool that closed its output
// (the pipe at its end) and goes on running.
TEST_F(VboxRunner, HungToolIsKilledAtTheDeadline) {
    use_fake_tool();
    // Half a second instead of the normal limit, so that both modes reach the deadline quickly.
    vbox_command_deadline = 0.5;
    // "hang" keeps its output open, while "closed" closes it and runs on. The second would block a
    // runner that stops watching the clock once the pipe is at its end.
    for (const char* mode : {"hang ", "closed "}) {
        SCOPED_TRACE(mode);
        // Starts the record of runs afresh, so that the count of 1 below holds for each mode.
        unlink("vbox_replay.txt");
        VBOX_VM vm;
        VBOX_COMMAND command(mode);
        std::string output;
        CaptureStderr();
        double began = dtime();
        int retval = vm.vbm_popen(command, output, "hang", true, true, true);
        double took = dtime() - began;
        std::string log = GetCapturedStderr();
        // Running out of time has its own code, -182. Retries are switched on in this call, and
        // the run is still not repeated: each new try could take the full deadline again.
        EXPECT_EQ(retval, -182);
        EXPECT_LT(took, 30.0) << "the tool runs for 60 s";
        // What the tool wrote before it was killed is kept for the report.
        EXPECT_EQ(output, "started\n");
        EXPECT_EQ(replayed().size(), 1u) << "a timed-out run is not retried";
        EXPECT_NE(log.find("Error in hang for VM: -182"), std::string::npos);
        // The tool was reaped: no child of ours is left.
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

// The tool starts a background process that inherits the pipe, as VBoxManage may do with
// VirtualBox's service. The pipe then doesn't reach its end when the tool exits, so the runner has
// to go by the exit of the tool.
TEST_F(VboxRunner, DoesNotWaitForWhatTheToolLeftBehind) {
    use_fake_tool();
    VBOX_VM vm;
    VBOX_COMMAND command("orphan ");
    std::string output;
    EXPECT_EQ(vm.vbm_popen(command, output, "orphan", false, false, false), 0);
    int orphan = 0;
    ASSERT_EQ(sscanf(output.c_str(), "orphan %d", &orphan), 1) << output;
    // It still runs (and holds the pipe): the runner returned on the tool's
    // own end.
    EXPECT_EQ(kill(orphan, 0), 0);
    // The process is a child of the tool and not of this test, so it is killed but can't be waited
    // for here.
    kill(orphan, SIGKILL);
}

// 0x80BB0007 is also what VirtualBox answers for a medium that is not
// accessible: the start's and the pause's classification follow the text of
// the run that gave the code.
TEST_F(VboxRunner, SessionLockIsToldApartByItsText) {
    struct Case {
        const char* output;
        bool lock;
    } cases[] = {
        {"VBoxManage: error: The machine 'vm' is already locked for a session (or being "
         "unlocked)\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n",
         true},
        {"VBoxManage: error: Cannot unregister the machine 'vm' while it is locked\n"
         "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n",
         true},
        {"VBoxManage: error: Medium '/s/vm_image.vdi' is not accessible. UUID {a} of the medium "
         "'/s/vm_image.vdi' does not match the value {b}\nVBoxManage: error: Details: code "
         "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n",
         false},
    };
    use_fake_tool();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        fake_prints("", c.output);
        VBOX_VM vm;
        VBOX_COMMAND command("storageattach \"vm\" ");
        std::string output;
        // Quiet and without plain retries; just the returned code and the way it is classified
        // matter here.
        int retval = vm.vbm_popen(command, output, "test item", false, false, false);
        EXPECT_EQ(retval, (int)0x80BB0007);
        // The same number gives different answers because the record remembers what its last run
        // said. Asking after another command has run would judge by that command's text.
        EXPECT_EQ(vm.is_virtualbox_error_recoverable(retval), c.lock);
        // The function for the bare text has to agree with the record's answer.
        EXPECT_EQ(vbox_output_tells_session_lock(c.output), c.lock);
    }
}

// Two kinds of retry exist. A session lock or an unreachable VirtualBox service is retried in any
// case, with pauses that double; other failures are retried just on request, one second apart.
// Either way it ends after six runs.
TEST_F(VboxRunner, RetryPolicy) {
    struct Case {
        const char* output;
        bool retry_failures;
        size_t runs;
        // The pauses the runner asked for between runs, always one fewer than the runs: 1 + 2 + 4
        // + 8 + 16 makes 31 seconds for the doubling kind.
        std::vector<double> sleeps;
        const char* note;  // appended once when the runner gives up
    };
    // 0x80BB0007 is a session lock only where the text says so.
    const char* lock =
        "VBoxManage: error: The machine 'vm' is already locked for a session (or being unlocked)\n"
        "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component X\n";
    // The lock message has a second wording, "by a session" instead of "for a session", and has to
    // be treated alike.
    const char* start_lock =
        "VBoxManage: error: The machine 'vm' is already locked by a session (or being locked or "
        "unlocked)\n"
        "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component X\n";
    // Has the code of a lock but not its text, so it must behave like a plain failure: one run
    // without retry_failures, six with it, and no note about another application.
    const char* not_accessible =
        "VBoxManage: error: Medium '/s/vm_image.vdi' is not accessible. UUID {a} of the medium "
        "'/s/vm_image.vdi' does not match the value {b} stored in the media registry ('/h/x')\n"
        "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
        "MediumWrap\n";
    const char* lock_note =
        "Another VirtualBox management application has locked the session for\n"
        "this VM. NORLA cannot properly monitor this VM\n"
        "and so this job will be aborted.\n\n";
    const char* nosvc = "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005)\n";
    const char* plain = "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n";
    // The lock cases have retry_failures off and still run six times. The last case has it on and
    // runs once, since output without a code is a success.
    const Case cases[] = {
        {lock, false, 6, {1, 2, 4, 8, 16}, lock_note},
        {start_lock, false, 6, {1, 2, 4, 8, 16}, lock_note},
        {not_accessible, false, 1, {}, nullptr},
        {not_accessible, true, 6, {1, 1, 1, 1, 1}, nullptr},
        {nosvc,
         false,
         6,
         {1, 2, 4, 8, 16},
         "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
         "be reinstalled.\n\n"},
        {plain, true, 6, {1, 1, 1, 1, 1}, nullptr},
        {plain, false, 1, {}, nullptr},
        {"all fine, no code\n", true, 1, {}, nullptr},
    };
    use_fake_tool();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // The recorded runs and pauses are shared by the whole test, so both are emptied before
        // each case.
        unlink("vbox_replay.txt");
        sleeps().clear();
        fake_prints("", c.output);
        VBOX_VM vm;
        VBOX_COMMAND command("showvminfo \"vm\" ");
        std::string output;
        CaptureStderr();
        int retval = vm.vbm_popen(command, output, "test item", true, c.retry_failures, true);
        std::string log = GetCapturedStderr();
        EXPECT_EQ(replayed().size(), c.runs);
        EXPECT_EQ(sleeps(), c.sleeps);
        // Picks out the case that succeeded, which must leave the log empty. A plain failure
        // without retries also has one run and no pauses, so the code has to be part of the
        // condition.
        if (c.runs == 1 && c.sleeps.empty() && vbox_result_code(c.output) == 0) {
            EXPECT_EQ(retval, 0);
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_EQ(retval, vbox_result_code(c.output));
        // One report for all six runs: the tries in between stay silent.
        EXPECT_EQ(count(log, "Error in test item for VM: " + std::to_string(retval) + "\n"), 1u)
            << log;
        EXPECT_NE(log.find("\nCommand:\nVBoxManage -q showvminfo \"vm\" \nOutput:\n"),
                  std::string::npos);
        if (c.note) {
            std::string notes = std::string("\nNotes:\n\n") + c.note;
            // The note goes into the caller's output as well as into the log. It follows the
            // tool's text once, so output holds the last run and not all six.
            EXPECT_EQ(output, std::string(c.output) + notes);
            EXPECT_EQ(count(log, c.note), 1u) << log;
        } else {
            EXPECT_EQ(output, c.output);
        }
    }
}

// With log_error off the caller still gets the code, but nothing reaches the log and the output
// holds just what the tool printed.
TEST_F(VboxRunner, QuietGiveUpWithoutLogError) {
    use_fake_tool();
    fake_prints("", "error (0x80bb0007)\n");
    VBOX_VM vm;
    VBOX_COMMAND command("snapshot \"vm\" list ");
    std::string output;
    CaptureStderr();
    EXPECT_EQ(vm.vbm_popen(command, output, "enumerate snapshot(s)", false, false, true),
              (int)0x80BB0007);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(output, "error (0x80bb0007)\n") << "notes go only with the error report";
}

class VboxHost : public VboxSlotTest {};

// The home directory is taken from VBOX_USER_HOME if that is set, and the version from a single
// --version run. The CR LF must not end up in the version.
TEST_F(VboxHost, InitializeReadsHomeAndVersion) {
    use_fake_tool();
    fake_prints("7.0.18r162988\r\n");
    VBOX_VM vm;
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.vbox_home_directory, slot + "/vbox_home");
    EXPECT_EQ(vm.vbox_version, "7.0.18r162988");
    EXPECT_EQ(replayed(), std::vector<std::string>{"VBoxManage -q --version "});
}

TEST_F(VboxHost, InitializeSkipsTheLaunchersWarning) {
    use_fake_tool();
    fake_prints(std::string(kDebianWarning) + "7.2.22_Debianr175245\n");
    VBOX_VM vm;
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.vbox_version, "7.2.22_Debianr175245");
    // The stored version can be compared. Had the warning been stored with it, this would be false
    // and the old network command would be chosen.
    EXPECT_TRUE(vm.is_virtualbox_version_newer(4, 2, 0));
}

TEST_F(VboxHost, InitializeFallsBackToHomeDotVirtualBox) {
    use_fake_tool();
    fake_prints("6.1.50r161033\n");
    // Without the variable the directory is derived from HOME instead.
    unsetenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (!home) GTEST_SKIP() << "HOME is not set";
    VBOX_VM vm;
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.vbox_home_directory, std::string(home) + "/.VirtualBox");
    // VirtualBox finds its default directory by itself, so the environment stays as it was.
    EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr) << "exported only when it had to be chosen";
}

// In a sandbox the home directory is placed beside the project directory. It has to be created and
// exported, because VBoxManage is a separate process and learns of it through the environment.
TEST_F(VboxHost, InitializeInASandboxUsesTheProjectsDirectory) {
    use_fake_tool();
    fake_prints("7.0.18r162988\n");
    mkdir("project", 0755);
    write_file("init_data.xml", "<app_init_data>\n<using_sandbox>1</using_sandbox>\n<project_dir>" +
                                    slot + "/project</project_dir>\n</app_init_data>\n");
    // Loads the file into the runtime's record, from which initialize() takes the sandbox flag and
    // the project directory. It therefore has to happen before initialize().
    ASSERT_EQ(norla_parse_init_data_file(), 0);
    VBOX_VM vm;
    EXPECT_EQ(vm.initialize(), 0);
    // The path is kept with its "..", so the comparison has to spell it the same way.
    std::string home = slot + "/project/../virtualbox";
    EXPECT_EQ(vm.vbox_home_directory, home);
    // The test made just the project directory, so this one was created by initialize().
    EXPECT_TRUE(is_dir(home.c_str()));
    ASSERT_NE(getenv("VBOX_USER_HOME"), nullptr);
    EXPECT_EQ(std::string(getenv("VBOX_USER_HOME")), home);
    EXPECT_EQ(vm.vbox_version, "7.0.18r162988");

    // Leave the runtime's record as the other tests expect it.
    unlink("init_data.xml");
    CaptureStderr();
    // Reads again with the file gone, which resets the record. Whatever it reports about the
    // missing file is captured and dropped.
    norla_parse_init_data_file();
    GetCapturedStderr();
}

// The host is ready if the output has a processor count and no driver warning. Otherwise the
// message is what the caller passes on, and the log line can say more.
TEST_F(VboxHost, SystemReadiness) {
    struct Case {
        const char* output;
        bool ready;
        const char* message;  // null: left as it was
        const char* log;      // a line the log must hold, or null for none
    };
    // Empty output and output without a processor count give the same message, but only the empty
    // one logs the hint about memory. A driver warning wins over a processor count in the same
    // output, and both of its wordings lead to the same message.
    const Case cases[] = {
        {"Host Information:\n\nProcessor count: 4\n", true, nullptr, nullptr},
        {"", false, "Communication with VM Hypervisor failed.",
         " WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n"},
        {"Host Information:\n", false, "Communication with VM Hypervisor failed.",
         " WARNING: Communication with VM Hypervisor failed.\n"},
        {"WARNING: The vboxdrv kernel module is not loaded.\nProcessor count: 4\n", false,
         "Please update/recompile VirtualBox kernel drivers.",
         " WARNING: Please update/recompile VirtualBox kernel drivers.\n"},
        {"WARNING: The character device /dev/vboxdrv does not exist.\n\t Please install\n"
         "Host Information:\n\nProcessor count: 4\n",
         false, "Please update/recompile VirtualBox kernel drivers.",
         " WARNING: The vboxdrv kernel module is not loaded.\n"},
    };
    use_fake_tool();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        fake_prints(c.output);
        VBOX_VM vm;
        // A recognisable start value shows that a ready host leaves the caller's text alone.
        std::string message = "untouched";
        CaptureStderr();
        EXPECT_EQ(vm.is_system_ready(message), c.ready);
        std::string log = GetCapturedStderr();
        EXPECT_EQ(message, c.message ? c.message : "untouched");
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

// Both the pack's name, with or without "VM", and the module name VBoxVRDP have to appear. The
// name alone isn't enough, as the pack can be listed without a usable module, and an error code in
// the output overrules both.
TEST_F(VboxHost, ExtensionPackNeedsBothNames) {
    struct Case {
        const char* output;
        bool installed;
    };
    const Case cases[] = {
        {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n", true},
        {"Pack no. 0:   Oracle VirtualBox Extension Pack\nVRDE Module:    VBoxVRDP\n", true},
        {"Pack no. 0:   VNC\nVRDE Module:    VBoxVNC\n", false},
        {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  \n", false},
        {"Extension Packs: 0\n", false},
        {"Oracle VM VirtualBox Extension Pack VBoxVRDP error (0x80bb0001)\n", false},
    };
    use_fake_tool();
    for (const Case& c : cases) {
        fake_prints(c.output);
        VBOX_VM vm;
        EXPECT_EQ(vm.is_extpack_installed(), c.installed) << c.output;
    }
    EXPECT_EQ(replayed().back(), "VBoxManage -q list extpacks");
}

// Decides whether remote desktop can be offered and which server to name. Before 7.2.6 this needs
// the Oracle pack with its module; from 7.2.6 on it is available without any pack.
TEST_F(VboxHost, RemoteDesktopServer) {
    const char* oracle_71 =
        "Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\n"
        "VRDE Module:    VBoxVRDP\n";
    // Here the Oracle pack no longer lists a VRDE module. The same text therefore means no server
    // for 7.2.5 but a server for 7.2.6.
    const char* oracle_726 =
        "Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\n"
        "VRDE Module:    \nCrypto Module:  \n";
    const char* vnc =
        "Extension Packs: 1\nPack no. 0:   VNC\nDescription:    VNC plugin module\n"
        "VRDE Module:    VBoxVNC\n";
    struct Case {
        const char* version;
        const char* output;
        bool available;
        const char* extpack;
    };
    // The answer depends on version and pack list together. The VNC pack matters in both ranges:
    // before 7.2.6 it doesn't count as a server, and afterwards it is the one case in which
    // "default" is replaced by a fixed name.
    const Case cases[] = {
        {"6.1.50r161033",
         "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
         "VRDE Module:  VBoxVRDP\n",
         true, "default"},
        {"7.1.4r165100", oracle_71, true, "default"},
        {"7.1.4r165100", "Extension Packs: 0\n", false, "default"},
        // The VNC pack is no RDP server.
        {"7.1.4_Debianr165100", vnc, false, "default"},
        // From 7.2.6 the base package serves RDP, pack or not.
        {"7.2.6r170000", "Extension Packs: 0\n", true, "default"},
        {"7.2.6r170000", oracle_726, true, "default"},
        {"7.2.5r169000", oracle_726, false, "default"},
        // "default" would pick the VNC pack: the base package's server is named.
        {"7.2.22_Debianr175245", vnc, true, "Built-in-VBoxVRDP"},
    };
    use_fake_tool();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + "\n" + c.output);
        fake_prints(c.output);
        VBOX_VM vm;
        vm.vbox_version = c.version;
        // The name is written in all cases, with "default" also where no server is available.
        std::string extpack = "untouched";
        EXPECT_EQ(vm.get_remote_desktop_server(extpack), c.available);
        EXPECT_EQ(extpack, c.extpack);
    }
    // The last case is a version with a server of its own. The packs are still listed there, since
    // the name depends on them.
    EXPECT_EQ(replayed().back(), "VBoxManage -q list extpacks");
}

// The working directory comes back with symbolic links resolved, so the slot's path has to be
// resolved too before they are compared.
TEST_F(VboxHost, SlotDirectoryIsTheWorkingDirectory) {
    VBOX_VM vm;
    std::string d;
    EXPECT_TRUE(vm.get_slot_directory(d));
    char real[PATH_MAX];
    ASSERT_NE(realpath(slot.c_str(), real), nullptr);
    EXPECT_EQ(d, real);
}

// The same paths against the VirtualBox stand-in of tools/.
class VboxStandin : public VboxSlotTest {
  protected:
    void SetUp() override {
        VboxSlotTest::SetUp();
        // Skipping in SetUp keeps the test bodies from running without the tool.
        if (!use_standin_tool()) GTEST_SKIP() << "tools/VBoxManage is not there yet";
    }
};

TEST_F(VboxStandin, VersionAndHostChecks) {
    VBOX_VM vm;
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_TRUE(vm.is_virtualbox_version_newer(4, 2, 0)) << vm.vbox_version;
    // A line break left in the version would get into log lines and comparisons.
    EXPECT_EQ(vm.vbox_version.find('\n'), std::string::npos);
    std::string message;
    EXPECT_TRUE(vm.is_system_ready(message)) << message;
}

// An unknown VM is an ordinary answer when a registration is looked up, so the call is quiet and
// isn't retried.
TEST_F(VboxStandin, UnknownVmGivesTheObjectNotFoundCode) {
    VBOX_VM vm;
    VBOX_COMMAND command;
    command << "showvminfo \"" << std::string("norla_no_such_vm") << "\" "
            << "--machinereadable ";
    std::string output;
    int retval = vm.vbm_popen(command, output, "registration detection", false, false, true);
    EXPECT_EQ(retval, (int)0x80BB0001) << output;
    EXPECT_NE(output.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos)
        << "the error text is on stderr";
}

TEST_F(VboxStandin, SessionLockIsRetriedUntilItClears) {
    write_file(slot + "/vbox_home/stub.json",
               "{\"faults\": [{\"match\": \"^list hostinfo\", \"times\": 2, \"preset\": "
               "\"session_locked\"}]}");
    VBOX_VM vm;
    std::string message;
    CaptureStderr();
    EXPECT_TRUE(vm.is_system_ready(message)) << message;
    // A lock that clears in time is not an error, so the log stays empty; the failed tries show up
    // in the trace alone.
    EXPECT_EQ(GetCapturedStderr(), "");
    // Two failures and one success make three runs, with the first two pauses of the doubling
    // series, 1 and 2 seconds, between them.
    EXPECT_EQ(replayed().size(), 3u);
    EXPECT_EQ(sleeps(), (std::vector<double>{1, 2}));
    // The trace writes codes as signed decimals: -2135228409 is 0x80BB0007, the session lock.
    EXPECT_NE(read_file("vbox_trace.txt").find("Exit Code: -2135228409\n"), std::string::npos);
}
