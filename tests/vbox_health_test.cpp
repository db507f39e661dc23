// The VM's health (vbox_health.cpp): what each of VirtualBox's machine
// states means for the job, what the VM log's lines tell (the VM process's
// own end, its exit for a lost service), the service's IPC socket, and the
// verdict that the service was lost under the running VM.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "change_notice.h"
#include "vbox.h"
#include "vbox_fixture.h"
#include "vbox_health.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The names VBoxManage 7.0.14 and 7.2 (their binaries) and the releases
// before them print for a machine state: none is taken for a state never
// seen; what each means is the flags' test below.
TEST(VmStateKind, EveryNameOfFourToSevenTwoIsKnown) {
    std::istringstream names(
        "poweroff saved teleported aborted aborted-saved running paused gurumeditation "
        "teleporting livesnapshotting starting stopping saving restoring teleportingpausedvm "
        "teleportingin faulttolerantsyncing deletingsnapshotlive deletingsnapshotlivepaused "
        "onlinesnapshotting restoringsnapshot deletingsnapshot deletingsnapshotpaused settingup "
        "snapshotting");
    for (std::string state; names >> state;) {
        EXPECT_NE((int)vm_state_kind(state), (int)VM_STATE_KIND::unknown) << state;
    }
    // What VBoxManage prints for a state it has no name for, and names that
    // are not exactly one.
    for (const char* state : {"unknown", "Running", ""}) {
        EXPECT_EQ((int)vm_state_kind(state), (int)VM_STATE_KIND::unknown) << state;
    }
}

// The flags a state query sets, from what VirtualBox prints.
class VmStateQuery : public VmProcessTest {
  protected:
    void SetUp() override {
        VmProcessTest::SetUp();
        use_fake_tool();
        vm.vm_base_name = vm.vm_name = "norla_0123456789abcdef";
    }

    std::string poll_in(const std::string& state) {
        fake_prints("VMState=\"" + state + "\"\n");
        CaptureStderr();
        vm.poll(true);
        return GetCapturedStderr();
    }
};

TEST_F(VmStateQuery, FlagsFollowTheState) {
    struct Case {
        const char* state;
        bool suspended_before;
        bool online, suspended, saving, restoring, crashed, stuck;
        bool left_running;  // "VM is no longer is a running state"
    };
    const Case cases[] = {
        {"running", true, true, false, false, false, false, false, false},
        {"paused", false, true, true, false, false, false, false, false},
        {"saving", false, true, false, true, false, false, false, false},
        {"restoring", false, true, false, false, true, false, false, false},
        // Passing states keep the paused flag as it was: neither a pause
        // nor a resume of ours is due for them.
        {"onlinesnapshotting", true, true, true, false, false, false, false, false},
        {"onlinesnapshotting", false, true, false, false, false, false, false, false},
        {"settingup", false, true, false, false, false, false, false, false},
        {"teleportingpausedvm", true, true, true, false, false, false, false, false},
        {"aborted", false, false, false, false, false, true, false, false},
        {"gurumeditation", false, false, false, false, false, true, true, false},
        {"poweroff", false, false, false, false, false, false, false, true},
        {"saved", true, false, false, false, false, false, false, true},
        {"aborted-saved", false, false, false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        vm.suspended = c.suspended_before;
        std::string said = poll_in(c.state);
        EXPECT_EQ(vm.online, c.online);
        EXPECT_EQ(vm.suspended, c.suspended);
        EXPECT_EQ(vm.saving, c.saving);
        EXPECT_EQ(vm.restoring, c.restoring);
        EXPECT_EQ(vm.crashed, c.crashed);
        EXPECT_EQ(vm.stuck, c.stuck);
        EXPECT_EQ(vm.health.state_passing(), vm_state_kind(c.state) == VM_STATE_KIND::transient);
        EXPECT_EQ(said.find("VM is no longer is a running state.") != std::string::npos,
                  c.left_running)
            << said;
        EXPECT_EQ(said.find("does not know"), std::string::npos) << said;
    }
}

// A state never seen before is waited out as online while the VM process
// runs, then taken for down; a known state, or the process's end, ends the
// wait.
TEST_F(VmStateQuery, UnknownStateIsWaitedOutWhileTheProcessRuns) {
    vm.vm_pid = start_as("VBoxHeadless");
    vm.learn_vm_process_identity();
    vm.suspended = true;
    vm.health.unknown_state_wait = 3600;
    std::string said = poll_in("hibernating");
    EXPECT_TRUE(vm.online);
    EXPECT_TRUE(vm.suspended);
    EXPECT_TRUE(vm.health.state_passing()) << "no pause, resume or snapshot meanwhile";
    EXPECT_NE(said.find("a state this wrapper does not know ('hibernating')"), std::string::npos)
        << said;
    said = poll_in("hibernating");
    EXPECT_TRUE(vm.online);
    EXPECT_EQ(said.find("does not know"), std::string::npos) << "logged once: " << said;

    vm.health.unknown_state_wait = 0;
    said = poll_in("hibernating");
    EXPECT_FALSE(vm.online);
    EXPECT_FALSE(vm.health.state_passing());
    EXPECT_NE(said.find("still in the unknown state 'hibernating'; it counts as down."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("VM is no longer is a running state. It is in 'hibernating'."),
              std::string::npos)
        << said;

    // Seen again after a known state: waited on again, unless the process
    // is gone.
    vm.health.unknown_state_wait = 3600;
    poll_in("running");
    poll_in("hibernating");
    EXPECT_TRUE(vm.online);
    kill(vm.vm_pid, SIGKILL);
    waitpid(vm.vm_pid, nullptr, 0);
    poll_in("running");
    said = poll_in("hibernating");
    EXPECT_FALSE(vm.online);
    EXPECT_NE(said.find("and its process is gone; it counts as down."), std::string::npos) << said;
}

// The lines of the real VM process that lost its service, 7.0.14 (the
// statistics block between them left out).
const char* kServiceGoneLog =
    "00:00:03.155314 VMMDev: Guest Log: vmcorral test guest: running\n"
    "00:00:15.003786 VirtualBoxClient: detected unresponsive VBoxSVC "
    "(hrc=NS_ERROR_CALL_FAILED)\n"
    "00:00:15.003837 VBoxHeadless: VBoxSVC became unavailable, exiting.\n"
    "00:00:15.003886 VBoxHeadless: processEventQueue: VERR_INTERRUPTED, termination requested\n"
    "00:00:15.004089 Console::powerDown(): A request to power off the VM has been issued "
    "(mMachineState=Running, InUninit=1)\n"
    "00:00:15.004091 Console: Machine state changed to 'Stopping'\n"
    "00:00:15.004168 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n"
    "00:00:15.109251 Changing the VM state from 'DESTROYING' to 'TERMINATED'\n"
    "00:00:15.120827 VBoxHeadless: exiting\n";

TEST(VmLogSigns, WhatTheLinesTell) {
    struct Case {
        const char* name;
        std::string text;
        bool state_change, own_end, service_gone;
    };
    const Case cases[] = {
        {"GuestLine", "00:00:01.0 VMMDev: Guest Log: started\n", false, false, false},
        {"Paused", "00:00:01.0 Console: Machine state changed to 'Paused'\n", true, false, false},
        {"GuruMeditation", "00:00:01.0 !!         VCPU0: Guru Meditation -2701\n", true, false,
         false},
        {"GuestPowerOff",
         "00:00:09.0 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n"
         "00:00:09.1 Console: Machine state changed to 'PoweredOff'\n",
         true, true, false},
        {"Saved", "00:00:09.1 Console: Machine state changed to 'Saved'\n", true, true, false},
        {"ServiceLost", kServiceGoneLog, true, true, true},
        {"ServiceUnresponsive",
         "00:00:15.0 VirtualBoxClient: detected unresponsive VBoxSVC (hrc=NS_ERROR_CALL_FAILED)\n",
         false, false, true},
        {"ServiceWorkingAgain",
         "00:00:15.0 VirtualBoxClient: detected unresponsive VBoxSVC (hrc=NS_ERROR_CALL_FAILED)\n"
         "00:00:45.0 VirtualBoxClient: detected working VBoxSVC (hrc=S_OK)\n",
         false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VM_LOG_SIGNS signs = vm_log_signs(c.text);
        EXPECT_EQ(signs.state_change, c.state_change);
        EXPECT_EQ(signs.own_end, c.own_end);
        EXPECT_EQ(signs.service_gone, c.service_gone);
    }
}

// The health reads the log in pieces as it grows: what a piece says holds
// until a later one says otherwise, or the log starts over.
TEST(VmLogSigns, HealthKeepsWhatTheLogSaidAcrossPieces) {
    VM_HEALTH health;
    health.note_vm_log_text(
        "00:00:15.0 VirtualBoxClient: detected unresponsive VBoxSVC (hrc=NS_ERROR_CALL_FAILED)\n");
    EXPECT_TRUE(health.service_exit_logged());
    health.note_vm_log_text("00:00:45.0 VirtualBoxClient: detected working VBoxSVC (hrc=S_OK)\n");
    EXPECT_FALSE(health.service_exit_logged());
    health.note_vm_log_text("00:01:15.0 VBoxHeadless: VBoxSVC became unavailable, exiting.\n");
    health.note_vm_log_text("00:01:16.0 VirtualBoxClient: detected working VBoxSVC (hrc=S_OK)\n");
    EXPECT_TRUE(health.service_exit_logged())
        << "it left: a working service does not bring it back";
    EXPECT_FALSE(health.own_end_logged());
    health.note_vm_log_text("00:01:16.1 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n");
    EXPECT_TRUE(health.own_end_logged());
    health.forget_vm_log();
    EXPECT_FALSE(health.service_exit_logged());
    EXPECT_FALSE(health.own_end_logged());
}

// The verdict. The VM process is a child of the test; its log is the
// slot's, read as the loop reads it.
class ServiceLoss : public VmProcessTest {
  public:
    void SetUp() override {
        VmProcessTest::SetUp();
        vm.vm_base_name = vm.vm_name = "norla_0123456789abcdef";
        mkdir(vm.vm_base_name.c_str(), 0755);
        mkdir((vm.vm_base_name + "/Logs").c_str(), 0755);
        log_path = vm.vm_base_name + "/Logs/VBox.log";
        write_log(
            "00:00:00.1 Process ID: 1\n00:00:00.4 Console: Machine state changed to "
            "'Running'\n");
        vm.vm_pid = start_as("VBoxHeadless");
        vm.learn_vm_process_identity();
        vm.online = false;
    }
    void TearDown() override {
        vbox_wait_interrupted = never;
        the_test = nullptr;
        VmProcessTest::TearDown();
    }

    void write_log(const std::string& text, bool append = false) {
        std::ofstream f(log_path, append ? std::ios::app : std::ios::trunc);
        f << text;
    }

    bool lost() {
        CaptureStderr();
        vm.follow_vm_log();
        bool r = vm_service_lost(vm);
        said = GetCapturedStderr();
        return r;
    }

    void end_vm_process() {
        kill(vm.vm_pid, SIGKILL);
        waitpid(vm.vm_pid, nullptr, 0);
    }

    static bool never() { return false; }
    static bool always() { return true; }
    static ServiceLoss* the_test;

    std::string log_path, said;
};
ServiceLoss* ServiceLoss::the_test = nullptr;

TEST_F(ServiceLoss, AProcessThatRunsOnOutlivedItsService) {
    EXPECT_TRUE(lost());
    EXPECT_NE(said.find("VirtualBox counts the VM as down while its process runs on."),
              std::string::npos)
        << said;
}

TEST_F(ServiceLoss, NotLostWhenTheVmRunsOrEndedOnItsOwn) {
    struct Case {
        const char* name;
        bool online, stuck;
        const char* log;  // appended
        bool process_ends;
    };
    const Case cases[] = {
        {"Online", true, false, "", false},
        {"Stuck", false, true, "", false},
        {"OwnPowerOff", false, false,
         "00:00:09.0 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n", false},
        {"ProcessKilled", false, false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.process_ends) end_vm_process();
        vm.online = c.online;
        vm.stuck = c.stuck;
        write_log(c.log, true);
        EXPECT_FALSE(lost()) << said;
    }
}

// The VM process's word that it lost its service holds whatever the state
// and whether the process is still there.
TEST_F(ServiceLoss, TheVmProcessSaysItLostItsService) {
    struct Case {
        const char* name;
        bool online;
        bool process_ends;
    };
    const Case cases[] = {
        {"StillCountedOnline", true, false},
        {"ProcessStillEnding", false, false},
        {"ProcessGone", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_log(std::string("00:00:00.1 Process ID: 1\n") + kServiceGoneLog);
        if (c.process_ends) end_vm_process();
        vm.online = c.online;
        EXPECT_TRUE(lost());
        EXPECT_NE(said.find("The VM process found its service gone (VBox.log)."), std::string::npos)
            << said;
    }
}

// The process leaves during the wait, having logged why: lost. (Its own
// check came before the wait's end.)
TEST_F(ServiceLoss, TheProcessLeavesForItsServiceDuringTheWait) {
    the_test = this;
    vm.health.silent_exit_grace = 3600;
    vbox_wait_sleep = [](double) {
        the_test->write_log(kServiceGoneLog, true);
        the_test->end_vm_process();
    };
    EXPECT_TRUE(lost());
}

// A quit or an abort that comes in meanwhile cuts the wait short; the
// verdict is then the caller's to make again.
TEST_F(ServiceLoss, AQuitOrAbortCutsTheWaitShort) {
    vm.health.silent_exit_grace = 3600;
    vbox_wait_interrupted = always;
    EXPECT_FALSE(lost());
}

class ServiceSocket : public ServiceLoss {
  protected:
    void SetUp() override {
        ServiceLoss::SetUp();
        id = "vmc_health_test_" + std::to_string(getpid());
        setenv("VBOX_IPC_SOCKETID", id.c_str(), 1);
        ipc = "/tmp/.vbox-" + id + "-ipc";
        mkdir(ipc.c_str(), 0700);
        write_file(ipc + "/ipcd", "");
    }
    void TearDown() override {
        unlink((ipc + "/ipcd").c_str());
        rmdir(ipc.c_str());
        unsetenv("VBOX_IPC_SOCKETID");
        ServiceLoss::TearDown();
    }
    std::string id, ipc;
};

TEST_F(ServiceSocket, ASecondServiceInItsPlaceIsALostOne) {
    EXPECT_EQ(vbox_ipc_directory(), ipc);
    vm.online = true;
    vm.health.learn_service();
    EXPECT_FALSE(vm.health.service_replaced());
    EXPECT_FALSE(lost());

    // A cleaner removed it, and the next command started a second service
    // with a socket of its own.
    unlink((ipc + "/ipcd").c_str());
    EXPECT_TRUE(vm.health.service_replaced());
    write_file(ipc + "/ipcd", "");
    EXPECT_TRUE(vm.health.service_replaced());
    EXPECT_TRUE(lost());
    EXPECT_NE(said.find("IPC directory was removed or replaced"), std::string::npos) << said;
    unlink((ipc + "/ipcd").c_str());
    rmdir(ipc.c_str());
    EXPECT_TRUE(vm.health.service_replaced());
}

// With the kernel watching the IPC directory the socket is looked at only
// once the directory changed: another file made there is no second
// service, the socket removed is, for good.
TEST_F(ServiceSocket, TheKernelsWatchTellsWhenToLook) {
#if !defined(__linux__)
    GTEST_SKIP() << "no kernel watch on this platform";
#endif
    CHANGE_NOTICE changes;
    vm.health.learn_service(&changes, 2);
    EXPECT_FALSE(vm.health.service_replaced());
    write_file(ipc + "/lock", "");
    EXPECT_FALSE(vm.health.service_replaced());
    unlink((ipc + "/lock").c_str());
    unlink((ipc + "/ipcd").c_str());
    changes.sleep_until(monotonic_time() + 0.01);
    EXPECT_TRUE(vm.health.service_replaced());
    write_file(ipc + "/ipcd", "");
    EXPECT_TRUE(vm.health.service_replaced());
}

// Where no IPC directory is found when the VM starts, nothing is checked.
TEST_F(ServiceSocket, NoDirectoryNoCheck) {
    unlink((ipc + "/ipcd").c_str());
    rmdir(ipc.c_str());
    vm.health.learn_service();
    mkdir(ipc.c_str(), 0700);
    EXPECT_FALSE(vm.health.service_replaced());
}

}  // namespace
