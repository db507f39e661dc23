// Jobs whose VM VirtualBox can no longer use as it was: a snapshot cut
// short by the death of its VM process (its differencing image kept as a
// child of the job's disk), settings that cannot be read after a restart
// of the service, and a snapshot's saved state that VirtualBox refuses.
// Each job ends as it should, and its removal leaves nothing registered
// that VirtualBox lets go of.
#include <unistd.h>

#include "e2e_job.h"

namespace e2e {
namespace {

const char* kCheckpointed = " Checkpoint completed.";

class SpoiledVm : public Job {
  protected:
    // A job whose first checkpoint is due a second after its start.
    void checkpointing_job(int after_first) {
        image();
        job("<job_duration>" + std::to_string(known_checkpoint_offset() + 1 + after_first) +
            "</job_duration><minimum_checkpoint_interval>1</minimum_checkpoint_interval>");
    }

    // A first run quit by the client after its first checkpoint: the VM is
    // kept, powered off, with its snapshot, for the restart.
    void run_to_checkpoint_and_quit() {
        Outcome first =
            run_job({"--checkpoint-period", "1", "--mark", kCheckpointed, "--at", "@1:quit"});
        ASSERT_EQ(first.status, 0) << explain(first);
        ASSERT_TRUE(contains(first.client, "temporary exit delay")) << explain(first);
        unlink((slot_ + "/norla_temporary_exit").c_str());
        std::string log = slot_ + "/stderr.txt";
        rename(log.c_str(), (log + ".first").c_str());
        replayed_ = slurp(slot_ + "/vbox_replay.txt").size();
    }

    // The commands of the runs since run_to_checkpoint_and_quit.
    std::string replay() { return slurp(slot_ + "/vbox_replay.txt").substr(replayed_); }

    std::string vm_folder() { return slot_ + "/" + default_vm_name(); }
    std::string settings() { return vm_folder() + "/" + default_vm_name() + ".vbox"; }

    // The snapshot's saved state in the VM's snapshot folder.
    std::string saved_state() { return file_ending_with(vm_folder() + "/Snapshots", ".sav"); }

    void expect_nothing_left(const Outcome& o) {
        EXPECT_EQ(registered_vms(), "") << explain(o);
        EXPECT_EQ(vbox({"list", "hdds"}), "") << explain(o);
        EXPECT_FALSE(exists(vm_folder())) << explain(o);
        EXPECT_EQ(running_vm_processes(), 0);
    }

    size_t replayed_ = 0;
};

// The VM process dies while VirtualBox saves the snapshot. The service
// that saw it holds the differencing image for the VM until it is started
// again; its successor lets it be closed, child first.
struct CutCase {
    const char* name;
    bool service_restarts;  // before the removal
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class KeptDifferencingChild : public SpoiledVm, public ::testing::WithParamInterface<CutCase> {};

TEST_P(KeptDifferencingChild, RemovalClosesTheKeptChildWhereVirtualBoxLetsGo) {
    const CutCase& c = GetParam();
    checkpointing_job(3);
    std::string rules =
        "{\"match\": \"^snapshot \\\\S+ take \", \"times\": 1, \"kill_vm_saving\": true}";
    if (c.service_restarts) {
        rules += ", {\"match\": \"^unregistervm \", \"times\": 1, \"kill_service\": true}";
    }
    stub("{\"vm\": {\"cpu_share\": 0.02}, \"faults\": [" + rules + "]}");
    Outcome o = run_job({"--checkpoint-period", "1"});
    EXPECT_NE(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "no finish marker")) << explain(o);
    EXPECT_TRUE(contains(o.log, " VirtualBox keeps a differencing image (UUID ")) << o.log;
    EXPECT_EQ(registered_vms(), "") << o.log;
    EXPECT_EQ(running_vm_processes(), 0);
    std::string replay = slurp(slot_ + "/vbox_replay.txt");
    if (c.service_restarts) {
        // The child is closed before its parent, by its UUID, and deleted.
        const std::string close = "closemedium disk \"";
        size_t child = replay.find(close, replay.find("unregistervm \"" + default_vm_name()));
        ASSERT_NE(child, std::string::npos) << replay;
        EXPECT_NE(replay[child + close.size()], '/') << replay.substr(child);
        expect_nothing_left(o);
        EXPECT_FALSE(exists(slot_ + "/vm_image.vdi"));
    } else {
        EXPECT_TRUE(contains(o.log,
                             " VirtualBox holds that image for the VM until its service "
                             "is started again; it stays registered.\n"))
            << o.log;
        // As the real tool keeps them: the disk and its child, nothing else.
        std::string hdds = vbox({"list", "hdds"});
        EXPECT_EQ(count_of(hdds, "UUID:           "), 2) << hdds;
        EXPECT_TRUE(contains(hdds, "Type:           normal (differencing)")) << hdds;
    }
}

INSTANTIATE_TEST_SUITE_P(Services, KeptDifferencingChild,
                         ::testing::Values(CutCase{"ServiceRestartedBeforeTheRemoval", true},
                                           CutCase{"SameService", false}),
                         [](const ::testing::TestParamInfo<CutCase>& i) {
                             return std::string(i.param.name);
                         });

// Both settings files emptied between runs (a full disk, a cleaner), and
// a service that reads them anew, or a settings file VirtualBox refuses:
// the VM is made anew on the slot's disk and the job runs to its end. A
// file that was only missing while the service started (a slot's file
// system mounted late) is read again by VirtualBox once it is listed, and
// the job goes on from its checkpoint.
enum class Settings { Emptied, Refused, MissingAtServiceStart };

struct SettingsCase {
    const char* name;
    Settings how;
    const char* logged;
    bool made_anew;
};

void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

class UnreadableSettings : public SpoiledVm, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(UnreadableSettings, EndTheJobFromWhatVirtualBoxCanRead) {
    const SettingsCase& c = GetParam();
    checkpointing_job(3);
    run_to_checkpoint_and_quit();
    switch (c.how) {
        case Settings::Emptied:
            spit(settings(), "");
            spit(settings() + "-prev", "");
            vbox({"--vboxstub-restart-service"});
            break;
        case Settings::Refused:
            vbox({"unregistervm", default_vm_name()});
            stub(
                "{\"vm\": {\"cpu_share\": 0.02}, \"faults\": [{\"match\": \"^registervm \", "
                "\"output\": \"VBoxManage: error: Premature end of data in tag VirtualBox line "
                "3.\\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                "MachineWrap, interface IMachine, callee nsISupports\\n\"}]}");
            break;
        case Settings::MissingAtServiceStart:
            ASSERT_EQ(rename(settings().c_str(), (settings() + ".away").c_str()), 0);
            vbox({"--vboxstub-restart-service"});
            break;
    }
    if (c.how != Settings::Refused) {
        ASSERT_TRUE(contains(vbox({"list", "vms"}), "\"<inaccessible>\" {"))
            << vbox({"list", "vms"});
    }
    if (c.how == Settings::MissingAtServiceStart) {
        ASSERT_EQ(rename((settings() + ".away").c_str(), settings().c_str()), 0);
    }
    Outcome o = run_job({"--checkpoint-period", "1"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "finish marker present")) << explain(o);
    EXPECT_TRUE(contains(o.log, c.logged)) << o.log;
    EXPECT_EQ(contains(o.log, " Create VM. (" + default_vm_name()), c.made_anew) << o.log;
    EXPECT_EQ(contains(o.log, " The VM was created anew and has no snapshot to restore;"),
              c.made_anew)
        << o.log;
    EXPECT_EQ(contains(o.log, " Restore completed."), !c.made_anew) << o.log;
    EXPECT_LE(count_of(replay(), "VBoxManage -q registervm "), 1) << replay();
    expect_nothing_left(o);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableSettings,
    ::testing::Values(SettingsCase{"BothFilesEmptied", Settings::Emptied,
                                   " The VM's settings cannot be read", true},
                      SettingsCase{"RefusedByVirtualBox", Settings::Refused,
                                   " VirtualBox refused the VM's settings file.\n", true},
                      SettingsCase{"MissingWhileTheServiceStarted", Settings::MissingAtServiceStart,
                                   " Restore from previously saved snapshot.", false}),
    [](const ::testing::TestParamInfo<SettingsCase>& i) { return std::string(i.param.name); });

// The snapshot's saved state cut short or damaged between runs: the
// restore succeeds, the start refuses it; the saved state is discarded
// once and the VM starts from the snapshot's disk. A start that fails
// again ends the job.
struct RefusedCase {
    const char* name;
    bool cut;  // else damaged in its body
    bool second_start_fails;
    const char* code;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedSavedState : public SpoiledVm, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSavedState, IsDiscardedOnceAndTheVmStartsFromTheSnapshotsDisk) {
    const RefusedCase& c = GetParam();
    checkpointing_job(3);
    run_to_checkpoint_and_quit();
    std::string sav = saved_state();
    ASSERT_FALSE(sav.empty());
    std::string state = slurp(sav);
    if (c.cut) {
        state.resize(state.size() / 2);
    } else {
        state[state.size() / 2] ^= 0x5a;
    }
    spit(sav, state);
    if (c.second_start_fails) {
        stub(
            "{\"vm\": {\"cpu_share\": 0.02}, \"faults\": [{\"match\": \"^startvm \", \"skip\": 1, "
            "\"code\": \"NS_ERROR_FAILURE\", \"message\": \"Injected failure\"}]}");
    }
    Outcome o = run_job({"--checkpoint-period", "1"});
    EXPECT_TRUE(contains(o.log, " Restore completed.")) << o.log;
    EXPECT_TRUE(contains(o.log, std::string(" VirtualBox refused the snapshot's saved state (") +
                                    c.code +
                                    "); discarding it and starting the VM from the "
                                    "snapshot's disk.\n"))
        << o.log;
    std::string replay = this->replay();
    EXPECT_EQ(count_of(replay, "discardstate \""), 1) << replay;
    if (c.second_start_fails) {
        // NS_ERROR_FAILURE as the status, the VM removed.
        EXPECT_EQ(o.status, 0x05) << explain(o);
        EXPECT_TRUE(contains(o.client, "no finish marker")) << explain(o);
        EXPECT_EQ(count_of(replay, "startvm \""), 2) << replay;
    } else {
        EXPECT_EQ(o.status, 0) << explain(o);
        EXPECT_TRUE(contains(o.client, "finish marker present")) << explain(o);
        EXPECT_FALSE(contains(o.log, " Create VM.")) << o.log;
    }
    expect_nothing_left(o);
}

INSTANTIATE_TEST_SUITE_P(
    States, RefusedSavedState,
    ::testing::Values(RefusedCase{"CutShort", true, false, "VERR_SSM_INTEGRITY_FOOTER"},
                      RefusedCase{"Damaged", false, false, "VERR_SSM_INTEGRITY_DECOMPRESSION"},
                      RefusedCase{"StartFailsAgain", true, true, "VERR_SSM_INTEGRITY_FOOTER"}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
