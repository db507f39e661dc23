// The VM process as the controller knows it (vbox_process.cpp) and the VM's
// files in the slot (vbox_vm_files.cpp): only the process that was learned,
// and only a VirtualBox program, is taken for the VM's and signalled; a
// settings file a full disk left incomplete is restored from VirtualBox's
// previous copy; a snapshot's saved state is read from the settings file;
// what a removal leaves of the VM's folder goes with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>
#include <unistd.h>

#include "procinfo.h"
#include "util.h"
#include "vbox.h"
#include "vbox_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The controller's waits for a process's end, shortened: a signalled
// process still takes a moment to end, more so on a loaded machine.
void short_wait(double) {
    usleep(50000);
}

class VmProcess : public VboxSlotTest {
  protected:
    void SetUp() override {
        VboxSlotTest::SetUp();
        vbox_wait_sleep = short_wait;
        vm.own_end_exit_grace = vm.silent_exit_grace = 0.2;
    }
    void TearDown() override {
        for (pid_t p : children_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        vbox_wait_sleep = norla_sleep;
        VboxSlotTest::TearDown();
    }

    // A sleeping child started as `name` (a link to sleep in the test's bin).
    pid_t start_as(const std::string& name) {
        std::string program = bin + "/" + name;
        if (access(program.c_str(), X_OK) != 0) {
            EXPECT_EQ(symlink("/bin/sleep", program.c_str()), 0);
        }
        pid_t pid = fork();
        if (pid == 0) {
            execl(program.c_str(), program.c_str(), "60", (char*)nullptr);
            _exit(127);
        }
        children_.push_back(pid);
        // Until exec is done the child is still this test's program.
        std::string line;
        for (int i = 0;
             i < 200 && !(process_command_line(pid, line) && line.find(name) != std::string::npos);
             i++) {
            usleep(10000);
        }
        return pid;
    }

    bool reaped_or_gone(pid_t pid) { return !process_is_running(pid); }

    VBOX_VM vm;
    std::vector<pid_t> children_;
};

TEST_F(VmProcess, OnlyTheLearnedVirtualBoxProcessCountsAsTheVms) {
    struct Case {
        const char* name;
        const char* program;
        bool other_start;  // the id is taken by a process started later
        bool alive;
    };
    const Case cases[] = {
        {"VBoxHeadless", "VBoxHeadless", false, true},
        {"VirtualBoxVM", "VirtualBoxVM", false, true},
        {"RecycledId", "VBoxHeadless", true, false},
        {"NotVirtualBox", "sleeper", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vm.vm_pid = start_as(c.program);
        vm.learn_vm_process_identity();
        EXPECT_TRUE(vm.vm_pid_mark_known);
        if (c.other_start) vm.vm_pid_mark += 1;
        EXPECT_EQ(vm.vm_process_alive(), c.alive);
    }
    vm.vm_pid = 0;
    EXPECT_FALSE(vm.vm_process_alive());
}

TEST_F(VmProcess, EndingSignalsOnlyAProcessThatIsStillTheVms) {
    vm.online = false;
    // Another program that got the id: left alone.
    pid_t other = start_as("sleeper");
    vm.vm_pid = other;
    vm.learn_vm_process_identity();
    CaptureStderr();
    EXPECT_TRUE(vm.end_vm_process(false));
    GetCapturedStderr();
    EXPECT_TRUE(process_is_running(other));

    // The VM process itself: ended.
    pid_t mine = start_as("VBoxHeadless");
    vm.vm_pid = mine;
    vm.learn_vm_process_identity();
    CaptureStderr();
    EXPECT_TRUE(vm.end_vm_process(false));
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find(" Ending the VM process. (PID = '" + std::to_string(mine) + "')"),
              std::string::npos)
        << log;
    EXPECT_TRUE(reaped_or_gone(mine));
}

// VirtualBox counts the VM as off: a process that runs on without its own
// end in its log outlived its service; one whose log shows its own end, or
// one that is gone, did not.
TEST_F(VmProcess, OutlivedServiceOnlyWithoutItsOwnEnd) {
    vm.vm_pid = start_as("VBoxHeadless");
    vm.learn_vm_process_identity();
    vm.online = false;
    vm.vm_log_tail = "00:00:01.000000 Console: Machine state changed to 'Running'\n";
    EXPECT_TRUE(vm.vm_process_outlived_service());
    vm.vm_log_tail += "00:00:09.000000 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n";
    EXPECT_FALSE(vm.vm_process_outlived_service());
    vm.vm_log_tail = "";
    vm.online = true;
    EXPECT_FALSE(vm.vm_process_outlived_service());
    vm.online = false;
    vm.stuck = true;
    EXPECT_FALSE(vm.vm_process_outlived_service());
    vm.stuck = false;
    kill(vm.vm_pid, SIGKILL);
    waitpid(vm.vm_pid, nullptr, 0);
    EXPECT_FALSE(vm.vm_process_outlived_service());
}

// VirtualBox passes the VM's name as the argument after "--comment": only
// the whole argument names the VM.
TEST(VmProcessCommandLine, NamesTheVmByTheWholeCommentArgument) {
    struct Case {
        const char* command_line;
        bool of_norla_standalone;
    };
    const Case cases[] = {
        {"/usr/lib/virtualbox/VBoxHeadless --comment norla_standalone --startvm "
         "0a1b2c3d-0000-4000-8000-000000000000 --vrde config",
         true},
        {"/usr/lib/virtualbox/VBoxHeadless --comment norla_standalone", true},
        // A neighbour's run by hand: its VM's name begins with ours.
        {"/usr/lib/virtualbox/VBoxHeadless --comment norla_standalone_0a1b2c3d --startvm x", false},
        {"/usr/lib/virtualbox/VBoxHeadless --startvm norla_standalone", false},
        {"/usr/bin/sleeper norla_standalone --comment", false},
        {"/usr/lib/virtualbox/VBoxHeadless --comment  norla_standalone", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command_line);
        EXPECT_EQ(is_vm_process_command_line(c.command_line, "norla_standalone"),
                  c.of_norla_standalone);
    }
    EXPECT_FALSE(is_vm_process_command_line("VBoxHeadless --comment x", ""));
}

// A restart finds the VM off while the process its log names runs: it is
// ended only when it carries exactly the VM's name and started before the
// log was last written; a neighbour's VM process that got the id, or any
// process started after the log ended, is left alone.
TEST_F(VmProcess, OrphanedProcessIsEndedOnlyWhenItIsTheVmsOwn) {
    struct Case {
        const char* what;
        const char* comment;
        bool log_older_than_process;
        bool ended;
    };
    const Case cases[] = {
        {"the VM's own process", "norla_standalone", false, true},
        {"a neighbour's VM process", "norla_standalone_0a1b2c3d", false, false},
        {"a process younger than the log", "norla_standalone", true, false},
    };
    vm.vm_base_name = "norla_standalone";
    ASSERT_EQ(mkdir("norla_standalone", 0755), 0);
    ASSERT_EQ(mkdir("norla_standalone/Logs", 0755), 0);
    std::string program = bin + "/VBoxHeadless";
    ASSERT_EQ(symlink("/bin/sh", program.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = fork();
        if (pid == 0) {
            // A group of its own, so that its sleep goes with it, and no
            // stream of the test's kept open by that sleep.
            setpgid(0, 0);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(program.c_str(), program.c_str(), "-c", "sleep 60; :", "--comment", c.comment,
                  (char*)nullptr);
            _exit(127);
        }
        children_.push_back(pid);
        std::string line;
        for (int i = 0; i < 200 && !(process_command_line(pid, line) &&
                                     line.find("--comment") != std::string::npos);
             i++) {
            usleep(10000);
        }
        FILE* log = fopen("norla_standalone/Logs/VBox.log", "w");
        ASSERT_NE(log, nullptr);
        fprintf(log, "00:00:00.000100 Process ID: %d\n", (int)pid);
        fclose(log);
        if (c.log_older_than_process) {
            struct utimbuf t = {time(nullptr) - 3600, time(nullptr) - 3600};
            ASSERT_EQ(utime("norla_standalone/Logs/VBox.log", &t), 0);
        }
        vm.vm_pid = 0;
        CaptureStderr();
        vm.end_orphaned_vm_process();
        std::string said = GetCapturedStderr();
        EXPECT_EQ(vm.vm_pid, 0) << "this run's VM gets a process of its own";
        EXPECT_EQ(said.find(" A VM process of an earlier run still runs (PID = '" +
                            std::to_string(pid) + "')") != std::string::npos,
                  c.ended)
            << said;
        EXPECT_EQ(reaped_or_gone(pid), c.ended);
        kill(-pid, SIGKILL);
    }
}

using VmFiles = VboxSlotTest;

const char* kWholeSettings =
    "<?xml version=\"1.0\"?>\n<VirtualBox xmlns=\"http://www.virtualbox.org/\" "
    "version=\"1.19-linux\">\n"
    "  <Machine uuid=\"{adb17d91-7439-44f8-968a-786bccb9dbf1}\" name=\"norla_x\" "
    "OSType=\"Other\">\n"
    "  </Machine>\n</VirtualBox>\n";

TEST_F(VmFiles, IncompleteSettingsAreRestoredFromThePreviousCopy) {
    const std::string whole = kWholeSettings;
    struct Case {
        const char* name;
        std::string settings;
        bool have_previous;
        std::string previous;
        bool repaired;
    };
    const Case cases[] = {
        {"Empty", "", true, whole, true},
        {"CutShort", whole.substr(0, whole.size() / 2), true, whole, true},
        {"Whole", whole, true, whole, false},
        {"NoPreviousCopy", "", false, "", false},
        {"PreviousCutShort", "", true, whole.substr(0, 60), false},
    };
    use_fake_tool();
    fake_prints("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VBOX_VM vm;
        vm.vm_base_name = vm.vm_name = "norla_x";
        mkdir("norla_x", 0755);
        const std::string path = vm.vm_settings_file();
        write_file(path, c.settings);
        unlink((path + "-prev").c_str());
        if (c.have_previous) write_file(path + "-prev", c.previous);
        unlink("vbox_replay.txt");
        CaptureStderr();
        EXPECT_EQ(vm.repair_settings_file(), c.repaired);
        std::string log = GetCapturedStderr();
        EXPECT_EQ(read_file(path), c.repaired ? c.previous : c.settings);
        std::vector<std::string> ran = replayed();
        if (c.repaired) {
            EXPECT_NE(log.find("restoring VirtualBox's previous copy."), std::string::npos) << log;
            ASSERT_EQ(ran.size(), 1u);
            EXPECT_EQ(ran[0],
                      "VBoxManage -q unregistervm \"{adb17d91-7439-44f8-968a-786bccb9dbf1}\" ");
        } else {
            EXPECT_TRUE(ran.empty());
        }
    }
}

// A snapshot's saved state is named only in the settings file (as
// VirtualBox 7.0 and 7.2 write it): the snapshot of a running or paused VM
// has a stateFile, relative to the VM's folder; an offline one has none.
TEST_F(VmFiles, SavedStateOnlyWhereTheSettingsNameOneThatIsThere) {
    const std::string online = "5f1d7c2e-0b8a-4c3e-9d61-2a7b3c4d5e6f";
    const std::string offline = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    auto settings = [&](const std::string& current, const std::string& state_file) {
        return "<?xml version=\"1.0\"?>\n<VirtualBox xmlns=\"http://www.virtualbox.org/\" "
               "version=\"1.19-linux\">\n"
               "  <Machine uuid=\"{adb17d91-7439-44f8-968a-786bccb9dbf1}\" name=\"norla_x\" "
               "OSType=\"Other\" currentSnapshot=\"{" +
               current +
               "}\" snapshotFolder=\"Snapshots\">\n"
               "    <Snapshot uuid=\"{" +
               online + "}\" name=\"norla_600\" timeStamp=\"2027-01-04T01:19:45Z\" stateFile=\"" +
               state_file +
               "\">\n"
               "      <Snapshots>\n"
               "        <Snapshot uuid=\"{" +
               offline +
               "}\" name=\"norla_1200\" timeStamp=\"2027-01-04T01:19:47Z\">\n"
               "        </Snapshot>\n      </Snapshots>\n    </Snapshot>\n"
               "  </Machine>\n</VirtualBox>\n";
    };
    const std::string relative = "Snapshots/2027-01-04T01-19-45-447810000Z.sav";
    const std::string absolute = dir + "/elsewhere &amp; saved.sav";
    struct Case {
        const char* name;
        std::string settings;  // empty: no settings file
        std::string uuid;
        bool state_file_there;
        bool saved_state;
    };
    const Case cases[] = {
        {"Online", settings(offline, relative), online, true, true},
        {"OnlineInBraces", settings(offline, relative), "{" + online + "}", true, true},
        {"OnlineStateFileGone", settings(offline, relative), online, false, false},
        {"Offline", settings(offline, relative), offline, true, false},
        {"UnknownSnapshot", settings(offline, relative), "0b0b0b0b-0000-4000-8000-000000000000",
         true, false},
        {"CurrentOnline", settings(online, relative), "", true, true},
        {"CurrentOffline", settings(offline, relative), "", true, false},
        {"AbsoluteStateFile", settings(offline, absolute), online, true, true},
        {"NoSettingsFile", "", online, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VBOX_VM vm;
        vm.vm_base_name = vm.vm_name = "norla_x";
        mkdir("norla_x", 0755);
        mkdir("norla_x/Snapshots", 0755);
        const std::string path = vm.vm_settings_file();
        unlink(path.c_str());
        if (!c.settings.empty()) write_file(path, c.settings);
        for (const std::string& f : {"norla_x/" + relative, dir + "/elsewhere & saved.sav"}) {
            unlink(f.c_str());
            if (c.state_file_there) write_file(f, "saved state");
        }
        EXPECT_EQ(vm.snapshot_has_saved_state(c.uuid), c.saved_state);
    }
}

TEST_F(VmFiles, FolderLeftoversGoWithoutFollowingLinks) {
    VBOX_VM vm;
    vm.vm_base_name = vm.vm_name = "norla_x";
    mkdir("norla_x", 0755);
    mkdir("norla_x/Snapshots", 0755);
    write_file("norla_x/Snapshots/2027-01-02T10-54-08-133104000Z.sav", "saved state");
    write_file(dir + "/outside.txt", "not the VM's");
    ASSERT_EQ(symlink((dir + "/outside.txt").c_str(), "norla_x/Snapshots/link"), 0);
    write_file("vm_image.vdi", "the slot's disk");
    CaptureStderr();
    vm.remove_vm_folder_leftovers();
    GetCapturedStderr();
    struct stat st;
    EXPECT_NE(lstat("norla_x", &st), 0);
    EXPECT_EQ(read_file(dir + "/outside.txt"), "not the VM's");
    EXPECT_EQ(read_file("vm_image.vdi"), "the slot's disk");
    // Nothing there: nothing to do, nothing said.
    CaptureStderr();
    vm.remove_vm_folder_leftovers();
    EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
