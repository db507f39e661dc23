// VirtualBox failing under a running job, against the stand-in: its service
// lost under the VM (the VM process runs on until its own check of its
// service, or leaves then; the next service sees the VM powered off; a
// second service after VirtualBox's IPC directory was removed), also as a
// checkpoint is taken, a quit or abort while the wrapper waits on it,
// states the VM passes through, a snapshot cut short by the VM process's
// death, a VM stuck in a guru meditation, and a service that hangs through
// an abort. Each ends with what the job needs (kept for a restart, or
// removed) and no VM process left.
#include "e2e_job.h"

#include "text_match.h"

namespace e2e {
namespace {

const char* kLoopStarted = "Checkpoint Interval is now";
const char* kServiceLost =
    " VirtualBox's service stopped while the VM was running; the VM is kept and this job will "
    "resume from its last checkpoint later.\n";
const char* kServiceLostReason =
    "VirtualBox's service stopped under the running VM; the job resumes from its last checkpoint.";

// How the service is lost, and when.
struct LossCase {
    const char* name;
    const char* body;                 // the job description
    std::vector<std::string> client;  // the client's arguments
    const char* vm;                   // the stand-in's VM settings
    const char* rule;                 // the stand-in's fault rule
    bool own_ipc_directory;           // the job gets an IPC socket id of its own
    bool checkpointed;                // the restart restores a snapshot
    const char* seen;                 // the wrapper's line on how it saw the loss, if any
};

// A job that checkpoints every 5 s of its 40; the checkpoints before the
// loss complete.
const char* kCheckpointingJob =
    "<memory_size_mb>256</memory_size_mb><job_duration>40</job_duration>"
    "<minimum_checkpoint_interval>5</minimum_checkpoint_interval>";

// The snapshots that the VM's settings file lists, and those of them that
// name no saved state (offline ones: the disk without the guest's memory).
struct SnapshotCount {
    int all = 0;
    int offline = 0;
};

SnapshotCount snapshots_in(const std::string& settings) {
    SnapshotCount n;
    for (size_t at = settings.find("<Snapshot "); at != std::string::npos;
         at = settings.find("<Snapshot ", at + 1)) {
        n.all++;
        if (settings.substr(at, settings.find('>', at) - at).find(" stateFile=\"") ==
            std::string::npos) {
            n.offline++;
        }
    }
    return n;
}

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class ServiceLoss : public Job, public ::testing::WithParamInterface<LossCase> {
  protected:
    void TearDown() override {
        // After the job's own clean-up, whose commands reach the service too.
        Job::TearDown();
        if (!ipc_.empty()) {
            unlink((ipc_ + "/ipcd").c_str());
            rmdir(ipc_.c_str());
        }
    }
    std::string ipc_;
};

// The next state query after the first snapshot.
#define AFTER_A_CHECKPOINT \
    "\"match\": \"^showvminfo\", \"after\": \"^snapshot \\\\S+ take\", \"times\": 1"

// The VM process was running well: the job is kept with its disk and
// snapshots, the process ended (by the wrapper, or by itself when its own
// check came first), and a restart ends the job as the uninterrupted one
// would have.
TEST_P(ServiceLoss, KeepsTheJobForARestartThatEndsIt) {
    const LossCase& c = GetParam();
    if (c.own_ipc_directory) {
        std::string id = "vmc_e2e_" + std::to_string(getpid()) + "_" + c.name;
        env_.push_back("VBOX_IPC_SOCKETID=" + id);
        ipc_ = "/tmp/.vbox-" + id + "-ipc";
    }
    image();
    job(c.body);
    const std::string vm = std::string("\"vm\": {\"cpu_share\": 0.02") + c.vm + "}";
    stub("{" + vm + ", \"faults\": [" + c.rule + "]}");
    Outcome o = run_job(c.client);
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log, kServiceLost)) << o.log;
    EXPECT_FALSE(contains(o.log, "Premature Shutdown")) << o.log;
    EXPECT_FALSE(contains(o.log, "Deregistering VM.")) << o.log;
    EXPECT_TRUE(contains(
        o.client, std::string("temporary exit delay 86400 reason \"") + kServiceLostReason + "\""))
        << o.client;
    EXPECT_EQ(running_vm_processes(), 0);
    EXPECT_TRUE(exists(slot_ + "/vm_image.vdi"));
    EXPECT_TRUE(contains(registered_vms(), default_vm_name()));
    if (c.seen) {
        EXPECT_TRUE(contains(o.log, c.seen)) << o.log;
    }
    // What the restart restores: the last checkpoint, with the guest's
    // memory; never a snapshot taken on the service that did not run the VM.
    SnapshotCount kept =
        snapshots_in(slurp(slot_ + "/" + default_vm_name() + "/" + default_vm_name() + ".vbox"));
    EXPECT_EQ(kept.all, c.checkpointed ? 1 : 0);
    EXPECT_EQ(kept.offline, 0);

    stub("{" + vm + "}");
    size_t first_log = o.log.size();
    Outcome again = run_job({"--checkpoint-period", "1"});
    again.log = again.log.substr(first_log);
    EXPECT_EQ(again.status, 0) << explain(again);
    EXPECT_TRUE(contains(again.client, "finish marker present")) << again.client;
    EXPECT_EQ(contains(again.log, "Restore from previously saved snapshot"), c.checkpointed)
        << again.log;
    EXPECT_EQ(contains(slurp(slot_ + "/VBox.log"), "SSM: Successfully restored the saved state"),
              c.checkpointed);
    EXPECT_FALSE(contains(again.log, "Create VM.")) << again.log;
    EXPECT_EQ(running_vm_processes(), 0);
    EXPECT_FALSE(contains(registered_vms(), default_vm_name()));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ServiceLoss,
    ::testing::Values(
        // After a checkpoint, at the next state query; with the real timing
        // of the VM process's service checks, it or the wrapper finds out
        // first.
        LossCase{"WhileTheVmRuns",
                 kCheckpointingJob,
                 {"--checkpoint-period", "1"},
                 "",
                 "{" AFTER_A_CHECKPOINT ", \"kill_service\": true}",
                 false,
                 true,
                 nullptr},
        // The VM process checks often: it leaves by itself while the
        // wrapper still waits to see whether it does.
        LossCase{"TheVmProcessLeavesForItsService",
                 kCheckpointingJob,
                 {"--checkpoint-period", "1"},
                 ", \"service_check\": [1, 2]",
                 "{" AFTER_A_CHECKPOINT ", \"kill_service\": true}",
                 false,
                 true,
                 " The VM process found its service gone (VBox.log).\n"},
        // A cleaner removed VirtualBox's IPC directory: the next command
        // started a second service, which sees the VM powered off while the
        // first one runs it. No checkpoint is taken on it.
        LossCase{"IpcDirectoryRemoved",
                 kCheckpointingJob,
                 {"--checkpoint-period", "1"},
                 "",
                 "{" AFTER_A_CHECKPOINT ", \"remove_ipc_directory\": true}",
                 true,
                 true,
                 " VirtualBox's IPC directory was removed or replaced: another service answers in "
                 "place of the one that runs the VM.\n"},
        // As the next checkpoint begins: the new service answers the pause
        // with "is not currently running" (and no result code).
        LossCase{"AsACheckpointBegins",
                 kCheckpointingJob,
                 {"--checkpoint-period", "1"},
                 "",
                 "{\"match\": \"^controlvm \\\\S+ pause\", \"after\": \"^snapshot \\\\S+ take\", "
                 "\"times\": 1, \"kill_service\": true}",
                 false,
                 true,
                 " VirtualBox does not run the VM as its own (the pause found it not running) "
                 "while the VM process runs; no snapshot is taken and the last checkpoint is "
                 "kept.\n"},
        // Between the pause and the take: the new service takes an offline
        // snapshot, which is deleted again.
        LossCase{"JustBeforeTheSnapshotIsTaken",
                 kCheckpointingJob,
                 {"--checkpoint-period", "1"},
                 "",
                 "{\"match\": \"^snapshot \\\\S+ take\", \"skip\": 1, \"times\": 1, "
                 "\"kill_service\": true}",
                 false,
                 true,
                 " The new snapshot holds no saved state of the VM; deleting it, the last "
                 "checkpoint is kept.\n"},
        // While the client has the job suspended (no checkpoint yet: the
        // restart starts the job over).
        LossCase{"WhileTheVmIsPaused",
                 "<memory_size_mb>256</memory_size_mb><job_duration>20</job_duration>",
                 {"--mark", kLoopStarted, "--at", "@2:suspend"},
                 "",
                 "{\"match\": \"^showvminfo\", \"after\": \"^controlvm \\\\S+ pause\", "
                 "\"times\": 1, \"kill_service\": true}",
                 false,
                 false,
                 nullptr}),
    [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

using SnapshotCutShort = Job;

// The VM process killed while VirtualBox saves its state for the second
// checkpoint: the take fails with NS_ERROR_ABORT and is not tried again on
// the dead VM (that would make an offline snapshot); the job ends as for a
// VM killed under it, the cut checkpoint never reported as completed.
TEST_F(SnapshotCutShort, EndsAsAVmKilledUnderTheJob) {
    image();
    job(kCheckpointingJob);
    stub(
        "{\"vm\": {\"cpu_share\": 0.02}, \"faults\": [{\"match\": \"^snapshot \\\\S+ take\", "
        "\"skip\": 1, \"times\": 1, \"kill_vm_saving\": true}]}");
    Outcome o = run_job({"--checkpoint-period", "1"});
    EXPECT_EQ(o.status, 194) << explain(o);
    EXPECT_TRUE(contains(o.log, "Failed to take snapshot")) << o.log;
    EXPECT_TRUE(
        contains(o.log, " The VM process ended during the checkpoint; no snapshot was made.\n"))
        << o.log;
    EXPECT_TRUE(contains(o.log, "VM Premature Shutdown Detected.")) << o.log;
    EXPECT_EQ(count_of(o.log, "Checkpoint completed."), 1) << o.log;
    EXPECT_EQ(count_of(o.log, "Creating new snapshot for VM."), 2) << o.log;
    EXPECT_EQ(count_of(slurp(slot_ + "/vbox_trace.txt"), " take norla_"), 2);
    EXPECT_FALSE(contains(o.log, "Checkpoint maintenance failed")) << o.log;
    EXPECT_EQ(running_vm_processes(), 0);
    EXPECT_FALSE(contains(registered_vms(), default_vm_name()));
    // The service that saw the cut holds its differencing image until it is
    // started again, and with it the disk (see spoiled_vm_test.cpp).
    EXPECT_TRUE(contains(o.log,
                         " VirtualBox holds that image for the VM until its service is "
                         "started again; it stays registered.\n"))
        << o.log;
    EXPECT_EQ(count_of(vbox({"list", "hdds"}), "UUID:           "), 2);
}

// The client's quit or abort comes in while the wrapper waits to see
// whether the VM process, which VirtualBox counts as off, leaves by itself:
// it is obeyed at once, as on any other pass.
struct RequestCase {
    const char* name;
    const char* request;
    int status;
    bool kept;  // the VM stays for a restart
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestDuringTheWait : public Job, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestDuringTheWait, IsObeyedAtOnce) {
    const RequestCase& c = GetParam();
    image();
    job(kCheckpointingJob);
    // The VM process does not check on its service meanwhile: the wait
    // would run to its end.
    stub(
        "{\"vm\": {\"cpu_share\": 0.02, \"service_check\": [3600, 3600]}, \"faults\": "
        "[{" AFTER_A_CHECKPOINT ", \"kill_service\": true}]}");
    Outcome o = run_job({"--checkpoint-period", "1", "--mark", "It is in 'poweroff'.", "--at",
                         std::string("@1:") + c.request});
    EXPECT_EQ(o.status, c.status) << explain(o);
    EXPECT_TRUE(contains(o.client, std::string("sent ") + c.request)) << o.client;
    // The wait's verdict never came.
    EXPECT_FALSE(contains(o.log, "VirtualBox counts the VM as down while its process runs on."))
        << o.log;
    EXPECT_FALSE(contains(o.log, kServiceLost)) << o.log;
    EXPECT_EQ(contains(o.client, "temporary exit delay 86400\n"), c.kept) << o.client;
    EXPECT_EQ(running_vm_processes(), 0);
    EXPECT_EQ(contains(registered_vms(), default_vm_name()), c.kept);
    EXPECT_EQ(exists(slot_ + "/vm_image.vdi"), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestDuringTheWait,
                         ::testing::Values(RequestCase{"Quit", "quit", 0, true},
                                           RequestCase{"Abort", "abort", 194, false}),
                         [](const ::testing::TestParamInfo<RequestCase>& i) {
                             return std::string(i.param.name);
                         });

// VirtualBox reports a state the VM passes through, or one this wrapper
// does not know, for a few queries while the VM process runs on: no lost
// service, no ended guest; the job runs to its end.
struct PassingCase {
    const char* name;
    const char* state;
    const char* logged;  // what the log says of it
};

void PrintTo(const PassingCase& c, std::ostream* os) {
    *os << c.name;
}

class PassingState : public Job, public ::testing::WithParamInterface<PassingCase> {};

TEST_P(PassingState, IsWaitedOut) {
    const PassingCase& c = GetParam();
    image();
    job("<memory_size_mb>256</memory_size_mb><job_duration>12</job_duration>");
    stub(std::string("{\"vm\": {\"cpu_share\": 0.02}, \"faults\": [{\"match\": \"^showvminfo\", "
                     "\"after\": \"cpuexecutioncap\", \"times\": 4, \"stdout\": \"VMState=\\\"") +
         c.state + "\\\"\\n\"}]}");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "finish marker present")) << explain(o);
    EXPECT_TRUE(contains(o.log, std::string("new = '") + c.state + "')")) << o.log;
    EXPECT_TRUE(contains(o.log, c.logged)) << o.log;
    EXPECT_FALSE(contains(o.log, kServiceLost)) << o.log;
    EXPECT_FALSE(contains(o.log, "Premature Shutdown")) << o.log;
    EXPECT_EQ(running_vm_processes(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, PassingState,
    ::testing::Values(PassingCase{"VolunteersSnapshot", "onlinesnapshotting", "VM state change"},
                      PassingCase{"SettingUp", "settingup", "VM state change"},
                      PassingCase{"NeverSeenBefore", "hibernating",
                                  " VirtualBox reports the VM in a state this wrapper does not "
                                  "know ('hibernating'); it is waited out while the VM process "
                                  "runs.\n"}),
    [](const ::testing::TestParamInfo<PassingCase>& i) { return std::string(i.param.name); });

using ServiceLostWithTheWrapper = Job;

// The wrapper killed after its second snapshot (the first is its
// checkpoint), and the service lost before its restart: the VM process that
// nobody controls any more is found by the restart (VirtualBox counts the VM
// as off) and ended before the VM starts again from its checkpoint; the job
// ends as the uninterrupted one.
TEST_F(ServiceLostWithTheWrapper, RestartEndsTheOrphanedVmProcessFirst) {
    image();
    job(kCheckpointingJob);
    // The VM process checks on its service long after the restart: it is
    // still there when the restart looks.
    stub(
        "{\"vm\": {\"cpu_share\": 0.02, \"service_check\": [3600, 3600]}, \"faults\": "
        "[{\"match\": \"^snapshot \\\\S+ take\", \"skip\": 1, \"times\": 1, \"kill_caller\": "
        "\"after\"}]}");
    Outcome o = run_job({"--checkpoint-period", "1"});
    EXPECT_TRUE(contains(o.client, "killed by signal 9")) << explain(o);
    ASSERT_EQ(running_vm_processes(), 1);

    stub(
        "{\"vm\": {\"cpu_share\": 0.02}, \"faults\": [{\"match\": \"^showvminfo\", "
        "\"times\": 1, \"kill_service\": true}]}");
    size_t first_log = o.log.size();
    Outcome again = run_job({"--checkpoint-period", "1"});
    again.log = again.log.substr(first_log);
    EXPECT_EQ(again.status, 0) << explain(again);
    EXPECT_TRUE(contains(again.log, " A VM process of an earlier run still runs (PID = '"))
        << again.log;
    EXPECT_TRUE(contains(again.log, "Restore from previously saved snapshot")) << again.log;
    EXPECT_TRUE(contains(again.client, "finish marker present")) << again.client;
    EXPECT_EQ(running_vm_processes(), 0);
    EXPECT_FALSE(contains(registered_vms(), default_vm_name()));
}

using StuckVm = Job;

// A guest stuck in a guru meditation keeps its process and its session: it
// is powered off before its removal, which then succeeds at once.
TEST_F(StuckVm, IsPoweredOffAndRemovedWithNoProcessLeft) {
    image();
    job("<memory_size_mb>256</memory_size_mb><job_duration>120</job_duration>");
    stub("{\"vm\": {\"cpu_share\": 0.02, \"lifetime\": 3, \"end\": \"gurumeditation\"}}");
    Outcome o = run_job({"--timeout", "100"});
    EXPECT_EQ(o.status, 194) << explain(o);
    EXPECT_TRUE(contains(o.log, "VM Premature Shutdown Detected.")) << o.log;
    EXPECT_TRUE(contains(o.log, " Successfully powered off VM.\n")) << o.log;
    EXPECT_FALSE(contains(o.log, "Removal left")) << o.log;
    EXPECT_EQ(running_vm_processes(), 0);
    EXPECT_FALSE(contains(registered_vms(), default_vm_name()));
    EXPECT_FALSE(exists(slot_ + "/vm_image.vdi"));
}

using HungServiceAbort = Job;

// Every command hangs once the loop runs: the abort's ending gives up what
// needs VirtualBox after its first command that hits the deadline, ends the
// VM process by itself and finishes; the next start removes what is left.
TEST_F(HungServiceAbort, EndsWithinTwoDeadlinesAndTheNextStartRemovesTheRest) {
    image();
    env_.push_back("VMCORRAL_COMMAND_DEADLINE=3");
    job("<memory_size_mb>256</memory_size_mb><job_duration>120</job_duration>");
    stub(
        "{\"vm\": {\"cpu_share\": 0.02}, \"faults\": [{\"match\": \".\", \"after\": "
        "\"cpuexecutioncap\", \"hang\": 60}]}");
    // Far less than the fourteen deadlines of running every step to its own.
    Outcome o = run_job({"--timeout", "35", "--mark", kLoopStarted, "--at", "@2:abort"});
    EXPECT_EQ(o.status, 194) << explain(o);
    EXPECT_TRUE(contains(o.log,
                         " VirtualBox does not answer: the steps of this ending that need "
                         "it are given up (first: "))
        << o.log;
    EXPECT_TRUE(contains(o.log, " The VM's removal is left for the next start.\n")) << o.log;
    EXPECT_TRUE(contains(o.log, " VM process ended.\n")) << o.log;
    EXPECT_EQ(running_vm_processes(), 0);
    EXPECT_TRUE(exists(slot_ + "/vm_image.vdi"));

    stub("{\"vm\": {\"cpu_share\": 0.02}}");
    size_t first_log = o.log.size();
    Outcome again = run_job({});
    again.log = again.log.substr(first_log);
    EXPECT_EQ(again.status, 194) << explain(again);
    EXPECT_TRUE(contains(again.log, "The job ended earlier with status 194")) << again.log;
    EXPECT_FALSE(contains(registered_vms(), default_vm_name()));
    EXPECT_FALSE(exists(slot_ + "/vm_image.vdi"));
    EXPECT_EQ(running_vm_processes(), 0);
}

}  // namespace
}  // namespace e2e
