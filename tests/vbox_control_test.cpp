// The VM's lifecycle against the VirtualBox stand-in: from nothing to a
// running VM and back to nothing, restarts from a snapshot, a VM found
// running, the snapshot walk and a VM process that never shows up.

#include "floppyio.h"
#include "vbox_standin_fixture.h"

namespace {

class VboxControl : public VboxStandinSlot {
  protected:
    void SetUp() override {
        VboxStandinSlot::SetUp();
        init_data();
    }

    // The command lines traced since the last clear, without the tool's
    // name, that begin with `prefix`.
    std::vector<std::string> traced(const std::string& prefix) const {
        std::vector<std::string> lines;
        for (const auto& l : replay()) {
            std::string c = l.substr(std::string("VBoxManage -q ").size());
            if (c.compare(0, prefix.size(), prefix) == 0) lines.push_back(c);
        }
        return lines;
    }

    // Snapshot (name, UUID) pairs in the order VirtualBox lists them.
    std::vector<std::pair<std::string, std::string>> snapshots(const std::string& vm_name) {
        VBOX_COMMAND c;
        c << "snapshot \"" << vm_name << "\" list ";
        std::istringstream in(vbox(c));
        std::vector<std::pair<std::string, std::string>> list;
        for (std::string line; std::getline(in, line);) {
            size_t name = line.find("Name: "), uuid = line.find(" (UUID: ");
            if (name == std::string::npos || uuid == std::string::npos) continue;
            list.emplace_back(line.substr(name + 6, uuid - name - 6),
                              line.substr(uuid + 8, line.find(')', uuid) - uuid - 8));
        }
        return list;
    }

    void take_snapshot(const std::string& vm_name, const std::string& snapshot) {
        VBOX_COMMAND c;
        c << "snapshot \"" << vm_name << "\" take " << snapshot;
        int rc;
        std::string out = vbox(c, &rc);
        ASSERT_EQ(rc, 0) << out;
    }

    std::string state(const std::string& vm_name) {
        VBOX_COMMAND c;
        c << "showvminfo \"" << vm_name << "\" --machinereadable ";
        std::string out = vbox(c);
        size_t p = out.find("VMState=\"");
        if (p == std::string::npos) return "";
        return out.substr(p + 9, out.find('"', p + 9) - p - 9);
    }
};

}  // namespace

TEST_F(VboxControl, LifecycleFromNothingToRemoved) {
    VBOX_VM vm;
    job(vm);
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy.img";
    const std::string n = vm.vm_base_name;

    ASSERT_EQ(vm.run(false), 0);
    EXPECT_NE(vm.vm_pid, 0);
    EXPECT_TRUE(process_exists(vm.vm_pid));
    ASSERT_NE(vm.floppy_channel, nullptr);

    vm.poll(false);
    EXPECT_TRUE(vm.online);
    EXPECT_FALSE(vm.suspended || vm.saving || vm.restoring || vm.crashed);

    ASSERT_EQ(vm.pause(), 0);
    EXPECT_TRUE(vm.suspended);
    vm.poll(false);
    EXPECT_TRUE(vm.online);
    EXPECT_TRUE(vm.suspended);
    ASSERT_EQ(vm.resume(), 0);
    EXPECT_FALSE(vm.suspended);

    // A checkpoint: the fraction of the elapsed time is cut off, and the VM
    // runs on afterwards.
    ASSERT_EQ(vm.createsnapshot(1234.9), 0);
    auto snaps = snapshots(n);
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].first, "norla_1234");
    EXPECT_TRUE(vm.online);
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(state(n), "running");

    ASSERT_EQ(vm.createsnapshot(2000), 0);
    snaps = snapshots(n);
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].first, "norla_2000");

    // Powered off, the VM stays registered with its snapshot.
    ASSERT_EQ(vm.poweroff(), 0);
    EXPECT_FALSE(vm.online);
    EXPECT_EQ(state(n), "poweroff");
    EXPECT_TRUE(vm_known(n));
    EXPECT_EQ(snapshots(n).size(), 1u);
    // Already down: nothing to do.
    clear_replay();
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_TRUE(replay().empty());

    vm.cleanup();
    EXPECT_FALSE(vm_known(n));
    std::string media = vbox(VBOX_COMMAND("list hdds")) + vbox(VBOX_COMMAND("list floppies"));
    EXPECT_EQ(media.find(slot), std::string::npos) << media;
    EXPECT_FALSE(exists(slot + "/vm_image.vdi"));
    EXPECT_FALSE(exists(slot + "/vm_floppy.img"));
    EXPECT_FALSE(exists(slot + "/" + n + "/" + n + ".vbox"));
}

TEST_F(VboxControl, RestartRestoresTheCurrentSnapshotBeforeStart) {
    const std::string n = "norla_restart";
    {
        VBOX_VM first;
        job(first, n);
        first.enable_floppyio = true;
        first.floppy_image_filename = "vm_floppy.img";
        quick_vm(first);
        ASSERT_EQ(first.run(false), 0);
        first.poll(false);
        ASSERT_EQ(first.createsnapshot(600), 0);
        ASSERT_EQ(first.poweroff(), 0);
    }

    // A later run of the same job, with VirtualBox's registry as it was or
    // without the VM (it is registered again from the slot).
    for (bool forgotten : {false, true}) {
        SCOPED_TRACE(forgotten ? "registered again" : "still registered");
        if (forgotten) {
            VBOX_COMMAND forget;
            forget << "unregistervm \"" << n << "\" ";
            int rc;
            vbox(forget, &rc);
            ASSERT_EQ(rc, 0);
        }
        clear_replay();
        VBOX_VM again;
        again.vm_base_name = n;
        again.image_filename = "vm_image.vdi";
        again.enable_floppyio = true;
        again.floppy_image_filename = "vm_floppy.img";
        ASSERT_EQ(again.initialize(), 0);
        clear_replay();

        ASSERT_EQ(again.run(true), 0);

        std::vector<std::string> lines = replay();
        int registered = find_line(lines, "registervm ");
        int restore = find_line(lines, "snapshot \"" + n + "\" restorecurrent ");
        int start = find_line(lines, "startvm \"" + n + "\" --type headless");
        EXPECT_EQ(registered >= 0, forgotten);
        ASSERT_GE(restore, 0);
        EXPECT_GT(start, restore);
        EXPECT_LT(find_line(lines, "createvm"), 0);
        EXPECT_NE(again.vm_pid, 0);
        // The restarted job's guest gets its data through the floppy again.
        ASSERT_NE(again.floppy_channel, nullptr);
        EXPECT_TRUE(again.floppy_channel->ready());
        EXPECT_EQ(again.write_floppy("restarted"), 0);
        again.poll(false);
        ASSERT_TRUE(again.online);
        ASSERT_EQ(again.poweroff(), 0);
    }
}

// A restore that keeps failing keeps the VM, whose snapshot holds the job's
// progress, for a later try (-1000); only the service dying under it is
// passed on, for main to end the job.
TEST_F(VboxControl, FailedRestoreDoesNotStart) {
    struct Case {
        const char* name;
        const char* fault;
        int result;
        int runs;
    } cases[] = {
        {"keeps failing", "\"code\": \"VBOX_E_INVALID_VM_STATE\", \"message\": \"cannot restore\"",
         -1000, 6},
        {"service gone", "\"preset\": \"rpc_unavailable\"", (int)0x800706BA, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        VBOX_VM vm;
        job(vm);
        quick_vm(vm);
        stub("", std::string("\"faults\": [{\"match\": \"^snapshot \\\\S+ restorecurrent\", ") +
                     c.fault + "}]");
        clear_replay();
        EXPECT_EQ(vm.run(true), c.result);
        EXPECT_LT(find_line(replay(), "startvm"), 0);
        EXPECT_EQ(vm.vm_pid, 0);
        int runs = 0;
        for (const std::string& line : replay())
            runs += line.find("restorecurrent") != std::string::npos;
        EXPECT_EQ(runs, c.runs);
        EXPECT_TRUE(vm_known(vm.vm_base_name));
    }
}

TEST_F(VboxControl, VmFoundLiveIsPoweredOffBeforeStart) {
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        TearDown();
        SetUp();
        init_data();
        const std::string n = "norla_found_live";
        VBOX_VM earlier;
        job(earlier, n);
        quick_vm(earlier);
        ASSERT_EQ(earlier.run(false), 0);
        if (paused) {
            ASSERT_EQ(earlier.pause(), 0);
        }
        int old_pid = earlier.vm_pid;

        VBOX_VM vm;
        job(vm, n);
        clear_replay();
        ASSERT_EQ(vm.run(false), 0);

        std::vector<std::string> lines = replay();
        int off = find_line(lines, "controlvm \"" + n + "\" poweroff");
        int start = find_line(lines, "startvm \"" + n + "\"");
        ASSERT_GE(off, 0);
        EXPECT_GT(start, off);
        EXPECT_LT(find_line(lines, "createvm"), 0);
        EXPECT_NE(vm.vm_pid, 0);
        EXPECT_NE(vm.vm_pid, old_pid);
    }
}

TEST_F(VboxControl, RegisterOnlyStopsAfterRegistration) {
    VBOX_VM vm;
    job(vm);
    vm.register_only = true;
    EXPECT_EQ(vm.run(false), -108);
    EXPECT_TRUE(vm_known(vm.vm_base_name));
    EXPECT_LT(find_line(replay(), "startvm"), 0);

    // Again with the VM already registered: the run still names it, so that
    // the clean-up that follows a register-only run removes it.
    VBOX_VM again;
    job(again);
    again.register_only = true;
    EXPECT_EQ(again.run(false), -108);
    EXPECT_EQ(again.vm_name, again.vm_base_name);
    again.cleanup();
    EXPECT_FALSE(vm_known(again.vm_base_name));
}

TEST_F(VboxControl, SnapshotWalkKeepsOnlyTheCurrentOne) {
    VBOX_VM vm;
    job(vm);
    quick_vm(vm);
    ASSERT_EQ(vm.run(false), 0);
    const std::string n = vm.vm_name;

    // Nothing to walk: no deletes, success either way.
    for (bool all : {false, true}) {
        clear_replay();
        EXPECT_EQ(vm.cleanupsnapshots(all), 0);
        EXPECT_TRUE(traced("snapshot \"" + n + "\" delete").empty());
    }

    take_snapshot(n, "first");
    take_snapshot(n, "second");
    take_snapshot(n, "third");
    auto before = snapshots(n);
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(before[2].first, "third");

    clear_replay();
    ASSERT_EQ(vm.cleanupsnapshots(false), 0);
    // Bottom up: the lower of the two stale lines goes first.
    std::vector<std::string> expected = {
        "snapshot \"" + n + "\" delete \"" + before[1].second + "\" ",
        "snapshot \"" + n + "\" delete \"" + before[0].second + "\" ",
    };
    EXPECT_EQ(traced("snapshot \"" + n + "\" delete"), expected);
    auto after = snapshots(n);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].first, "third");

    ASSERT_EQ(vm.cleanupsnapshots(true), 0);
    EXPECT_TRUE(snapshots(n).empty());
}

TEST_F(VboxControl, FailedSnapshotLeavesTheVmPaused) {
    VBOX_VM vm;
    job(vm);
    quick_vm(vm);
    ASSERT_EQ(vm.run(false), 0);
    stub("",
         "\"faults\": [{\"match\": \"^snapshot \\\\S+ take\", \"code\": "
         "\"VBOX_E_INVALID_VM_STATE\", "
         "\"message\": \"no\"}]");
    int rc = vm.createsnapshot(10);
    EXPECT_EQ(rc, (int)0x80BB0002);
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(state(vm.vm_name), "paused");
}

TEST_F(VboxControl, StartWithoutProcessIdTimesOut) {
    stub("\"no_pid\": true");
    int waits = 0;
    static int* counter;
    counter = &waits;
    vbox_wait_sleep = [](double seconds) {
        EXPECT_EQ(seconds, 1.0);
        ++*counter;
    };
    VBOX_VM vm;
    job(vm);
    quick_vm(vm);

    testing::internal::CaptureStderr();
    int rc = vm.run(false);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(rc, -182);
    EXPECT_EQ(waits, 46);
    EXPECT_EQ(vm.vm_pid, 0);
    EXPECT_NE(log.find("VM failed to start.\n"), std::string::npos) << log;

    // The VM runs all the same; removing it after the failed start must not
    // trust flags from before the start.
    vbox_wait_sleep = [](double seconds) { norla_sleep(seconds / 50); };
    ASSERT_EQ(state(vm.vm_name), "running");
    vm.cleanup();
    EXPECT_FALSE(vm_known(vm.vm_base_name));
    EXPECT_FALSE(exists(slot + "/vm_image.vdi"));
}

TEST_F(VboxControl, StartFailureIsReturned) {
    stub("\"start_error\": \"VERR_VMX_NO_VMX\"");
    VBOX_VM vm;
    job(vm);
    quick_vm(vm);
    testing::internal::CaptureStderr();
    int rc = vm.run(false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, (int)0x80004005);
    EXPECT_NE(log.find("VM failed to start.\n"), std::string::npos) << log;
}

TEST_F(VboxControl, PollFollowsTheVmState) {
    VBOX_VM vm;
    job(vm);
    quick_vm(vm);
    vm.vm_name = vm.vm_base_name;

    vm.poll(false);
    EXPECT_FALSE(vm.online);

    // An unanswered query keeps the last known state.
    vm.online = true;
    vm.vm_name = "no such vm";
    vm.poll(false);
    EXPECT_TRUE(vm.online);
    vm.vm_name = vm.vm_base_name;

    testing::internal::CaptureStderr();
    vm.poll(true);
    vm.poll(true);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vm.online);
    // "poweroff" is outside the live states: said on every poll.
    std::string gone = "VM is no longer is a running state. It is in 'poweroff'.\n";
    size_t first = log.find(gone);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(gone, first + 1), std::string::npos) << log;

    // A change is reported once, from the state last reported.
    ASSERT_EQ(vm.start(), 0);
    testing::internal::CaptureStderr();
    vm.poll(true);
    vm.poll(true);
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vm.online);
    std::string change = "VM state change detected. (old = 'poweroff', new = 'running')\n";
    first = log.find(change);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("VM state change detected", first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("no longer is a running state"), std::string::npos) << log;

    // Without log_changes nothing is said and the reported state stays.
    ASSERT_EQ(vm.pause(), 0);
    testing::internal::CaptureStderr();
    vm.poll(false);
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vm.online && vm.suspended);
    EXPECT_EQ(log.find("VM state change"), std::string::npos) << log;
    testing::internal::CaptureStderr();
    vm.poll(true);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("(old = 'running', new = 'paused')"), std::string::npos) << log;
}

// How the snapshot list is walked, on list texts given to the stand-in (its
// deletes then simply succeed): bottom up, the current one kept unless all
// go.
TEST_F(VboxControl, SnapshotListIsWalkedBottomUp) {
    struct Case {
        const char* name;
        const char* list;
        bool delete_all;
        std::vector<std::string> deleted;
    };
    const Case cases[] = {
        {"current in the middle",
         "   Name: a (UUID: u1)\n   Name: b (UUID: u2) *\n      Name: c (UUID: u3)\n",
         false,
         {"u3", "u1"}},
        {"everything",
         "   Name: a (UUID: u1)\n   Name: b (UUID: u2) *\n      Name: c (UUID: u3)\n",
         true,
         {"u3", "u2", "u1"}},
        {"description lines are skipped",
         "   Name: a (UUID: u1)\n   Description:\nsome text\n   Name: b (UUID: u2) *\n",
         false,
         {"u1"}},
        {"no snapshots", "This machine does not have any snapshots\n", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string list;
        for (const char* p = c.list; *p; p++) {
            if (*p == '\n') {
                list += "\\n";
            } else {
                list += *p;
            }
        }
        stub("", "\"faults\": [{\"match\": \"^snapshot \\\\S+ list\", \"output\": \"" + list +
                     "\", \"exit\": 0}, {\"match\": \"^snapshot \\\\S+ delete\", \"output\": \"\", "
                     "\"exit\": 0}]");
        VBOX_VM vm;
        vm.vm_name = "norla_walk";
        clear_replay();
        EXPECT_EQ(vm.cleanupsnapshots(c.delete_all), 0);
        std::vector<std::string> expected;
        for (const auto& id : c.deleted) {
            expected.push_back("snapshot \"norla_walk\" delete \"" + id + "\" ");
        }
        EXPECT_EQ(traced("snapshot \"norla_walk\" delete"), expected);
    }
}

TEST_F(VboxControl, FailedSnapshotListIsReportedOnlyWhenKeepingTheCurrentOne) {
    stub("",
         "\"faults\": [{\"match\": \"^snapshot \\\\S+ list\", \"code\": "
         "\"VBOX_E_OBJECT_NOT_FOUND\", "
         "\"message\": \"gone\"}]");
    for (bool delete_all : {false, true}) {
        SCOPED_TRACE(delete_all ? "delete all" : "keep current");
        VBOX_VM vm;
        vm.vm_name = "norla_gone";
        testing::internal::CaptureStderr();
        int rc = vm.cleanupsnapshots(delete_all);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, (int)0x80BB0001);
        EXPECT_EQ(log.find("Error in enumerate snapshot(s) for VM") != std::string::npos,
                  !delete_all)
            << log;
    }
}

// The results run() makes of failures on its way to a started VM.
TEST_F(VboxControl, RunPassesOnOrTranslatesFailures) {
    // A registration query that hangs past the runner's deadline is a
    // temporary condition of its own.
    {
        SCOPED_TRACE("registration query timed out");
        stub("", "\"faults\": [{\"match\": \"^showvminfo\", \"hang\": 30}]");
        vbox_command_deadline = 0.5;
        VBOX_VM vm;
        vm.vm_base_name = "norla_hang";
        vm.image_filename = "vm_image.vdi";
        EXPECT_EQ(vm.run(false), -1000);
        vbox_command_deadline = VBOX_COMMAND_DEADLINE;
    }
    // The stale-image cleanup cannot read the image: nothing is created.
    {
        SCOPED_TRACE("stale cleanup failed");
        stub("",
             "\"faults\": [{\"match\": \"^showhdinfo\", \"times\": 1, \"hang\": 0}, "
             "{\"match\": \"^showhdinfo\", \"code\": \"VBOX_E_IPRT_ERROR\", \"message\": \"x\"}]");
        VBOX_VM vm;
        job(vm);
        clear_replay();
        EXPECT_EQ(vm.run(false), (int)0x80BB0005);
        EXPECT_LT(find_line(replay(), "createvm"), 0);
    }
    // A VM found running that will not power off: its process, known only
    // from the VM's log, is ended, and the VM started anew.
    {
        SCOPED_TRACE("found running, poweroff refused");
        stub();
        VBOX_VM earlier;
        job(earlier, "norla_stuck");
        quick_vm(earlier);
        ASSERT_EQ(earlier.run(false), 0);
        ASSERT_GT(earlier.vm_pid, 0);
        stub("",
             "\"faults\": [{\"match\": \"^controlvm \\\\S+ poweroff\", \"code\": "
             "\"VBOX_E_INVALID_VM_STATE\", \"message\": \"no\"}]");
        VBOX_VM vm;
        job(vm, "norla_stuck");
        clear_replay();
        testing::internal::CaptureStderr();
        int rc = vm.run(false);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0) << log;
        EXPECT_NE(
            log.find(" Ending the VM process. (PID = '" + std::to_string(earlier.vm_pid) + "')\n"),
            std::string::npos)
            << log;
        EXPECT_GE(find_line(replay(), "startvm"), 0);
        EXPECT_NE(vm.vm_pid, earlier.vm_pid);
        stub();
    }
    // The same without the VM's log: its process is unknown, and the VM
    // stays as it is.
    {
        SCOPED_TRACE("found running, poweroff refused, no log");
        stub();
        VBOX_VM earlier;
        job(earlier, "norla_stuck_nolog");
        // The other VM still holds the job's usual image.
        earlier.image_filename = "vm_image_nolog.vdi";
        write_file(slot + "/" + earlier.image_filename, std::string(4096, 'd'));
        quick_vm(earlier);
        ASSERT_EQ(earlier.run(false), 0);
        ASSERT_EQ(remove((slot + "/norla_stuck_nolog/Logs/VBox.log").c_str()), 0);
        stub("",
             "\"faults\": [{\"match\": \"^controlvm \\\\S+ poweroff\", \"code\": "
             "\"VBOX_E_INVALID_VM_STATE\", \"message\": \"no\"}]");
        VBOX_VM vm;
        job(vm, "norla_stuck_nolog");
        vm.image_filename = earlier.image_filename;
        clear_replay();
        EXPECT_EQ(vm.run(false), -149);
        EXPECT_LT(find_line(replay(), "startvm"), 0);
        stub();
        EXPECT_EQ(vm.poweroff(), 0);
    }
}

TEST_F(VboxControl, StopSavesTheVmState) {
    VBOX_VM vm;
    job(vm);
    quick_vm(vm);
    ASSERT_EQ(vm.run(false), 0);
    vm.poll(false);
    ASSERT_TRUE(vm.online);
    clear_replay();
    EXPECT_EQ(vm.stop(), 0);
    EXPECT_FALSE(vm.online);
    EXPECT_EQ(state(vm.vm_name), "saved");
    EXPECT_GE(find_line(replay(), "controlvm \"" + vm.vm_name + "\" savestate"), 0);
}

// The flags poll() derives from the state the VM ends in by itself.
TEST_F(VboxControl, PollFlagsFollowHowTheGuestEnded) {
    struct Case {
        const char* end;
        bool online, crashed;
    };
    const Case cases[] = {
        {"poweroff", false, false},
        {"aborted", false, true},
        {"gurumeditation", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        TearDown();
        SetUp();
        stub(std::string("\"lifetime\": 0.5, \"end\": \"") + c.end + "\"");
        VBOX_VM vm;
        job(vm, std::string("norla_end_") + c.end);
        quick_vm(vm);
        ASSERT_EQ(vm.run(false), 0);
        // The guest's end comes after its lifetime; how long after is up to
        // the machine's load.
        for (int i = 0; i < 200 && state(vm.vm_name) != c.end; i++) norla_sleep(0.1);
        ASSERT_EQ(state(vm.vm_name), c.end);
        vm.online = !c.online;
        vm.poll(false);
        EXPECT_EQ(vm.online, c.online);
        EXPECT_EQ(vm.crashed, c.crashed);
        EXPECT_FALSE(vm.suspended || vm.saving || vm.restoring);
    }
}

namespace {

// The status with which a VM process refused the VM's saved state, from
// startvm's output or else the VM's log, as VirtualBox 7.0 writes them.
TEST(VboxRefusedSavedState, IsReadFromTheStartOrTheLog) {
    struct Case {
        const char* name;
        const char* startvm;
        const char* log;
        const char* expected;
    };
    const Case cases[] = {
        {"damaged: startvm names it",
         "VBoxManage: error: Failed to load unit 'pgm' (VERR_SSM_INTEGRITY_DECOMPRESSION)\n"
         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
         "interface IConsole\n",
         "", "VERR_SSM_INTEGRITY_DECOMPRESSION"},
        {"cut short: only the log names it",
         "VBoxManage: error: The VM session was closed before any attempt to power it on\n",
         "00:00:00.024581 ERROR [COM]: aRC=VBOX_E_FILE_ERROR (0x80bb0004) aText={The saved state "
         "file '/s/vm/Snapshots/x.sav' is invalid (VERR_SSM_INTEGRITY_FOOTER). Delete the saved "
         "state and try again}\n",
         "VERR_SSM_INTEGRITY_FOOTER"},
        {"a start that failed for another reason", "VBoxManage: error: Injected failure\n",
         "00:00:00.1 Power up failed (vrc=VERR_NO_MEMORY)\n", ""},
        {"the name at the end of the text", "(VERR_SSM_INTEGRITY_REC_HDR", "",
         "VERR_SSM_INTEGRITY_REC_HDR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vbox_refused_saved_state(c.startvm, c.log), c.expected);
    }
}

}  // namespace
