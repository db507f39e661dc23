// The VM process as the controller knows it (vbox_process.cpp) and the VM's
// files in the slot (vbox_vm_files.cpp): only the process that was learned,
// and only a VirtualBox program, is taken for the VM's and signalled; a
// settings file a full disk left incomplete is restored from VirtualBox's
// previous copy; what a removal leaves of the VM's folder goes with it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "procinfo.h"
#include "util.h"
#include "vbox.h"
#include "vbox_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using VmProcess = VmProcessTest;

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
