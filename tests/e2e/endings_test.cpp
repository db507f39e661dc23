// A job that comes through crashes: the wrapper killed (SIGKILL) at the
// moments of a job where a crash used to lose work, report a finished job as
// failed or leave a VM running, then restarted in the same slot until the
// job ends. The stand-in kills the wrapper itself when it reaches the moment
// (its kill_caller fault), so no moment depends on timing. Also the endings
// that must keep the VM or its log: a quit whose temporary-exit file cannot
// be written, the network of a restarted job, the log dump after a removal,
// a VM found running at the restart, a creation record that cannot be
// written or was lost.
#include "e2e_job.h"

#include "text_match.h"

namespace e2e {
namespace {

struct CHECKPOINT {
    double elapsed = 0, cpu = 0;
};

bool read_checkpoint_file(const std::string& path, CHECKPOINT& c) {
    int pf = 0, rd = 0;
    return sscanf(slurp(path).c_str(), "%lf %lf %d %d", &c.elapsed, &c.cpu, &pf, &rd) == 4;
}

// The smallest CPU time among the client's status lines
// ("status fraction F% cpu C s elapsed E s").
double smallest_reported_cpu(const std::string& client) {
    double smallest = -1;
    size_t p = 0;
    while ((p = client.find(" cpu ", p)) != std::string::npos) {
        double cpu = 0;
        if (sscanf(client.c_str() + p, " cpu %lf s", &cpu) == 1) {
            if (smallest < 0 || cpu < smallest) smallest = cpu;
        }
        p += 5;
    }
    return smallest;
}

struct KillMoment {
    const char* name;
    const char* rule;  // the stand-in's fault rule that kills the wrapper
};

void PrintTo(const KillMoment& m, std::ostream* os) {
    *os << m.name;
}

class KillAndRestart : public Job, public ::testing::WithParamInterface<KillMoment> {};

TEST_P(KillAndRestart, EndsAsTheUninterruptedJobEnds) {
    const KillMoment& m = GetParam();
    image();
    // A checkpoint a second past the first one allowed, and the end a few
    // seconds later.
    int offset = known_checkpoint_offset();
    job("<job_duration>" + std::to_string(offset + 6) +
        "</job_duration><minimum_checkpoint_interval>1</minimum_checkpoint_interval>");
    stub(std::string("{\"vm\": {\"cpu_share\": 0.05}, \"faults\": [") + m.rule + "]}");

    CHECKPOINT last;
    Outcome o;
    int runs = 0;
    bool killed = false;
    do {
        CHECKPOINT before = last;
        o = run_job({"--checkpoint-period", "1"});
        runs++;
        if (o.status == 128 + SIGKILL) killed = true;
        // Never two VMs, whatever the run left behind.
        EXPECT_LE(count_of(registered_vms(), "\"norla_"), 1) << registered_vms();
        // Once checkpointed, the job never goes back behind the checkpoint.
        CHECKPOINT now;
        if (read_checkpoint_file(slot_ + "/vbox_checkpoint.txt", now)) {
            EXPECT_GE(now.elapsed, last.elapsed) << "run " << runs << "\n" << explain(o);
            EXPECT_GE(now.cpu, last.cpu) << "run " << runs << "\n" << explain(o);
            last = now;
        }
        // Nor does it report less CPU time than its checkpoint held.
        if (before.cpu > 0) {
            double reported = smallest_reported_cpu(o.client);
            if (reported >= 0) {
                EXPECT_GE(reported + 0.1, before.cpu) << o.client;
            }
        }
    } while (o.status == 128 + SIGKILL && runs < 4);

    EXPECT_TRUE(killed) << "the wrapper never reached the moment\n" << explain(o);
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
    EXPECT_TRUE(contains(o.client, "no temporary exit")) << o.client;
    EXPECT_FALSE(contains(o.log, "Premature Shutdown")) << o.log;
    // The killed runs say nothing; the run that ends the job says why.
    std::string ending = ending_of(o.log);
    EXPECT_TRUE(contains(ending, "the job's duration (") ||
                contains(ending, "the job had ended with status 0 in an earlier run"))
        << o.log;
    EXPECT_EQ(registered_vms(), "");
    EXPECT_EQ(vbox({"list", "hdds"}), "");
    EXPECT_FALSE(exists(slot_ + "/vm_image.vdi"));
    EXPECT_EQ(running_vm_processes(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, KillAndRestart,
    ::testing::Values(
        KillMoment{"RightAfterCreatevm",
                   "{\"match\": \"^createvm \", \"times\": 1, \"kill_caller\": \"after\"}"},
        KillMoment{"MidCreation",
                   "{\"match\": \"^storageattach \", \"times\": 1, \"kill_caller\": \"before\"}"},
        KillMoment{"AfterStartvm",
                   "{\"match\": \"^startvm \", \"times\": 1, \"kill_caller\": \"after\"}"},
        KillMoment{"AfterStartvmWithTheVm",
                   "{\"match\": \"^startvm \", \"times\": 1, \"kill_caller\": \"after\", "
                   "\"kill_vms\": true}"},
        KillMoment{"DuringTheSnapshot",
                   "{\"match\": \"^snapshot \\\\S+ take \", \"times\": 1, \"kill_caller\": "
                   "\"after\"}"},
        KillMoment{"DuringTheSnapshotWithTheVm",
                   "{\"match\": \"^snapshot \\\\S+ take \", \"times\": 1, \"kill_caller\": "
                   "\"after\", \"kill_vms\": true}"},
        // The first state query after the snapshot list comes on the pass
        // after the checkpoint file was written.
        KillMoment{"RightAfterACheckpointWrite",
                   "{\"match\": \"^showvminfo \", \"after\": \"^snapshot \\\\S+ list\", "
                   "\"times\": 1, \"kill_caller\": \"before\"}"},
        KillMoment{"DuringTheFinalPoweroff",
                   "{\"match\": \"^controlvm \\\\S+ poweroff\", \"times\": 1, \"kill_caller\": "
                   "\"before\"}"},
        KillMoment{"DuringTheFinalPoweroffWithTheVm",
                   "{\"match\": \"^controlvm \\\\S+ poweroff\", \"times\": 1, \"kill_caller\": "
                   "\"before\", \"kill_vms\": true}"},
        KillMoment{"MidRemoval",
                   "{\"match\": \"^unregistervm \", \"times\": 1, \"kill_caller\": \"before\"}"},
        KillMoment{"BetweenRemovalAndFinish",
                   "{\"match\": \"^closemedium disk .*--delete\", \"times\": 1, "
                   "\"kill_caller\": \"after\"}"}),
    [](const ::testing::TestParamInfo<KillMoment>& info) { return info.param.name; });

using Endings = Job;

// The client stand-in's first status message comes once the loop runs.
const char* kLoopStarted = "Checkpoint Interval is now";

TEST_F(Endings, QuitWithoutATemporaryExitFileKeepsTheVm) {
    image();
    job("<job_duration>120</job_duration>");
    // A directory where the file should go: it cannot be written.
    ASSERT_EQ(mkdir((slot_ + "/norla_temporary_exit").c_str(), 0755), 0);
    Outcome o = run_job({"--mark", kLoopStarted, "--at", "@2:quit"});
    EXPECT_EQ(o.status, 256 - 108) << explain(o);
    EXPECT_TRUE(contains(o.log, " called norla_finish(-108)\n")) << o.log;
    EXPECT_TRUE(contains(registered_vms(), default_vm_name())) << registered_vms();
    EXPECT_TRUE(ere_match(vm_info(default_vm_name()), "VMState=\"poweroff\"", false));
    EXPECT_TRUE(exists(slot_ + "/vm_image.vdi"));
    EXPECT_EQ(running_vm_processes(), 0);
}

TEST_F(Endings, RestartedJobPlugsItsNetworkBackIn) {
    image();
    job("<job_duration>120</job_duration><enable_network/>");
    // Quit while the network is suspended: the cable is saved unplugged.
    Outcome first = run_job({"--mark", kLoopStarted, "--at", "@1:network_off", "--at", "@4:quit"});
    ASSERT_EQ(first.status, 0) << explain(first);
    ASSERT_TRUE(contains(first.log, " Disabling network access for VM.\n")) << first.log;
    ASSERT_TRUE(contains(vm_info(default_vm_name()), "cableconnected1=\"off\""))
        << vm_info(default_vm_name());

    Outcome second = run_job({"--mark", kLoopStarted, "--at", "@3:quit"});
    EXPECT_EQ(second.status, 0) << explain(second);
    EXPECT_TRUE(contains(second.log, " Enabling network access for VM.\n")) << second.log;
    EXPECT_TRUE(contains(vm_info(default_vm_name()), "cableconnected1=\"on\""))
        << vm_info(default_vm_name());
}

TEST_F(Endings, PrematureShutdownDumpsTheVmLogAfterTheRemoval) {
    image();
    job("<job_duration>120</job_duration>");
    stub("{\"vm\": {\"lifetime\": 4, \"cpu_share\": 0.02}}");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 194) << explain(o);
    size_t dump = o.log.find("    VM Execution Log:\n\n");
    size_t trace = o.log.find("    VM Trace Log:\n\n", dump == std::string::npos ? 0 : dump);
    ASSERT_NE(dump, std::string::npos) << o.log;
    ASSERT_NE(trace, std::string::npos) << o.log;
    std::string vm_log = o.log.substr(dump, trace - dump);
    EXPECT_TRUE(contains(vm_log, "Process ID: ")) << vm_log;
    EXPECT_EQ(registered_vms(), "");
}

// The checkpoint falls due on the pass that ends the job, and the client
// quits while a snapshot would be taken: that pass takes none (a checkpoint
// past the duration, left by the quit, once made the restart end with 197
// and the VM registered), so the job ends there with status 0.
TEST_F(Endings, PassThatEndsTheJobTakesNoCheckpoint) {
    image();
    int offset = known_checkpoint_offset();
    job("<memory_size_mb>256</memory_size_mb><job_duration>" + std::to_string(offset + 4) +
        "</job_duration><minimum_checkpoint_interval>4</minimum_checkpoint_interval>");
    stub(
        "{\"vm\": {\"cpu_share\": 0.02}, \"faults\": [{\"match\": \"^snapshot \\\\S+ take \", "
        "\"hang\": 3}]}");
    Outcome o = run_job({"--checkpoint-period", "1", "--mark", " Creating new snapshot for VM.",
                         "--at", "@0.5:quit"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
    EXPECT_TRUE(contains(o.client, "no temporary exit")) << o.client;
    EXPECT_FALSE(contains(o.log, " Creating new snapshot for VM.\n")) << o.log;
    EXPECT_EQ(registered_vms(), "");
    EXPECT_EQ(running_vm_processes(), 0);
}

// A restart that finds the job's time used up while its VM is still
// registered (its last run was cut short after a checkpoint past the
// duration) ends the job as that run would have: "output", the VM removed,
// status 0. Without a VM the time was used up before this start: 197.
TEST_F(Endings, RestartPastTheDurationFinishesTheJob) {
    image();
    job("<memory_size_mb>256</memory_size_mb><job_duration>120</job_duration>"
        "<enable_tabo_dataformat/>");
    Outcome first = run_job({"--mark", kLoopStarted, "--at", "@2:quit"});
    ASSERT_EQ(first.status, 0) << explain(first);
    ASSERT_TRUE(contains(registered_vms(), default_vm_name())) << registered_vms();
    unlink((slot_ + "/norla_temporary_exit").c_str());
    spit(slot_ + "/vbox_checkpoint.txt", "120.700000 15.000000 0 0\n");

    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log,
                         " The job's time (120.700000 of 120.000000 seconds) was used up "
                         "by its last run; finishing the job.\n"))
        << o.log;
    EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
    EXPECT_EQ(slurp(slot_ + "/output"), "Work Unit completed!\n");
    EXPECT_EQ(registered_vms(), "");
    EXPECT_FALSE(exists(slot_ + "/vm_image.vdi"));
    EXPECT_EQ(running_vm_processes(), 0);
    // The log holds both runs: the second started no VM.
    size_t second = o.log.rfind("): starting\n");
    ASSERT_NE(second, std::string::npos) << o.log;
    EXPECT_FALSE(contains(o.log.substr(second), " Starting VM.\n")) << o.log;
}

// A VM whose creation was cut short by a crash earlier (registered, no
// memory, controller or disk) is not started as it is: the start removes
// it and creates it again.
TEST_F(Endings, HalfBuiltVmIsCreatedAgain) {
    image();
    job("<job_duration>4</job_duration><memory_size_mb>256</memory_size_mb>");
    vbox({"createvm", "--name", default_vm_name(), "--basefolder", slot_, "--register"});
    ASSERT_TRUE(contains(registered_vms(), default_vm_name()));
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(
        contains(o.log, " VM creation did not finish earlier; removing the half-built VM.\n"))
        << o.log;
    EXPECT_TRUE(contains(slurp(slot_ + "/vbox_replay.txt"), "createvm")) << o.log;
    EXPECT_TRUE(contains(o.log, "Setting Memory Size for VM. (256MB)")) << o.log;
    EXPECT_EQ(registered_vms(), "");
}

// The process id the VM's log names, 0 when there is none.
int logged_vm_pid(const std::string& log) {
    size_t p = log.find("Process ID: ");
    return p == std::string::npos ? 0 : atoi(log.c_str() + p + 12);
}

// A VM left running by a wrapper killed after its start is found by the
// next start: without its creation record it is half-built and removed,
// with it it is started again; either way it is taken down first, and a VM
// that will not power off has its process (named only by its log) ended.
struct FoundRunning {
    const char* name;
    bool keep_record;
    bool refuse_poweroff;
};

void PrintTo(const FoundRunning& c, std::ostream* os) {
    *os << c.name;
}

class FoundRunningTest : public Job, public ::testing::WithParamInterface<FoundRunning> {};

TEST_P(FoundRunningTest, IsTakenDownFirst) {
    const FoundRunning& c = GetParam();
    image();
    job("<job_duration>3</job_duration>");
    std::string faults = "{\"match\": \"^startvm \", \"times\": 1, \"kill_caller\": \"after\"}";
    if (c.refuse_poweroff) {
        faults +=
            ", {\"match\": \"^controlvm \\\\S+ poweroff\", \"times\": 1, \"code\": "
            "\"VBOX_E_INVALID_VM_STATE\", \"message\": \"Failed to power off machine\"}";
    }
    stub("{\"vm\": {\"cpu_share\": 0.02}, \"faults\": [" + faults + "]}");
    Outcome first = run_job({});
    ASSERT_EQ(first.status, 128 + SIGKILL) << explain(first);
    ASSERT_EQ(running_vm_processes(), 1);
    // The VM process writes its id once it runs.
    const std::string vm_log = slot_ + "/" + default_vm_name() + "/Logs/VBox.log";
    int old_pid = 0;
    for (int i = 0; i < 100 && !old_pid; i++) {
        old_pid = logged_vm_pid(slurp(vm_log));
        if (!old_pid) usleep(100000);
    }
    ASSERT_GT(old_pid, 0) << slurp(vm_log);
    if (!c.keep_record) {
        ASSERT_EQ(unlink((slot_ + "/vbox_vm_created.txt").c_str()), 0);
    }

    size_t logged = slurp(slot_ + "/stderr.txt").size();
    Outcome o = run_job({});
    std::string log = o.log.substr(std::min(logged, o.log.size()));
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
    size_t down = log.find(c.refuse_poweroff ? " Ending the VM process. (PID = '" +
                                                   std::to_string(old_pid) + "')\n"
                                             : std::string(" Successfully powered off VM.\n"));
    ASSERT_NE(down, std::string::npos) << log;
    // The log says why the VM is taken down.
    size_t why =
        log.find(std::string(" The VM is still running from an earlier run, which ended "
                             "without powering it off; powering it off ") +
                 (c.keep_record ? "before this run starts it.\n" : "before its removal.\n"));
    EXPECT_LT(why, down) << log;
    if (c.keep_record) {
        EXPECT_FALSE(contains(log, "half-built")) << log;
        EXPECT_EQ(count_of(slurp(slot_ + "/vbox_replay.txt"), " createvm "), 1);
    } else {
        size_t found =
            log.find(" VM creation did not finish earlier; removing the half-built VM.\n");
        size_t removal = log.find(" Deregistering VM.\n");
        ASSERT_NE(found, std::string::npos) << log;
        EXPECT_LT(found, down) << log;
        EXPECT_LT(down, removal) << log;
        EXPECT_EQ(count_of(slurp(slot_ + "/vbox_replay.txt"), " createvm "), 2);
    }
    EXPECT_NE(kill(old_pid, 0), 0);
    EXPECT_EQ(registered_vms(), "");
    EXPECT_EQ(running_vm_processes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, FoundRunningTest,
                         ::testing::Values(FoundRunning{"HalfBuilt", false, false},
                                           FoundRunning{"HalfBuiltWillNotPowerOff", false, true},
                                           FoundRunning{"RecordedWillNotPowerOff", true, true}),
                         [](const ::testing::TestParamInfo<FoundRunning>& info) {
                             return info.param.name;
                         });

// A creation record that cannot be written: the job is tried again later
// with its VM kept, and a VM that holds its checkpoint's snapshot is never
// taken for half-built, with or without its record.
TEST_F(Endings, UnwritableCreationRecordKeepsTheVm) {
    image();
    job("<job_duration>3</job_duration>");
    // A directory where the record's temporary file goes.
    ASSERT_EQ(mkdir((slot_ + "/vbox_vm_created.txt.tmp").c_str(), 0755), 0);
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log,
                         " Could not write the creation record 'vbox_vm_created.txt'; the "
                         "job will be tried again later.\n"))
        << o.log;
    EXPECT_TRUE(contains(o.client,
                         "temporary exit delay 86400 reason \"VM environment needed to "
                         "be cleaned up.\""))
        << o.client;
    EXPECT_FALSE(contains(slurp(slot_ + "/vbox_replay.txt"), "startvm")) << o.log;
    EXPECT_TRUE(contains(registered_vms(), default_vm_name())) << registered_vms();
    EXPECT_TRUE(exists(slot_ + "/vm_image.vdi"));

    // Writable again: the unrecorded VM, never started, is built anew.
    ASSERT_EQ(rmdir((slot_ + "/vbox_vm_created.txt.tmp").c_str()), 0);
    unlink((slot_ + "/norla_temporary_exit").c_str());
    Outcome again = run_job({});
    EXPECT_EQ(again.status, 0) << explain(again);
    EXPECT_TRUE(contains(again.client, "finish marker present")) << again.client;
    EXPECT_EQ(count_of(slurp(slot_ + "/vbox_replay.txt"), " createvm "), 2);
    EXPECT_EQ(registered_vms(), "");
}

TEST_F(Endings, VmHoldingItsSnapshotIsNeverHalfBuilt) {
    image();
    int offset = known_checkpoint_offset();
    job("<job_duration>" + std::to_string(offset + 6) +
        "</job_duration><minimum_checkpoint_interval>1</minimum_checkpoint_interval>");
    // Killed right after the first checkpoint, the VM left running.
    stub(
        "{\"vm\": {\"cpu_share\": 0.05}, \"faults\": [{\"match\": \"^showvminfo \", "
        "\"after\": \"^snapshot \\\\S+ list\", \"times\": 1, \"kill_caller\": \"before\"}]}");
    Outcome first = run_job({"--checkpoint-period", "1"});
    ASSERT_EQ(first.status, 128 + SIGKILL) << explain(first);
    CHECKPOINT saved;
    ASSERT_TRUE(read_checkpoint_file(slot_ + "/vbox_checkpoint.txt", saved));
    ASSERT_GT(saved.cpu, 0);
    // The record is lost (or was never written).
    ASSERT_EQ(unlink((slot_ + "/vbox_vm_created.txt").c_str()), 0);

    size_t logged = slurp(slot_ + "/stderr.txt").size();
    Outcome o = run_job({"--checkpoint-period", "1"});
    std::string log = o.log.substr(std::min(logged, o.log.size()));
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(log,
                         " The VM has no creation record but holds a snapshot: its creation "
                         "finished; recording it again.\n"))
        << log;
    EXPECT_FALSE(contains(log, "half-built")) << log;
    EXPECT_TRUE(contains(log, " Restore completed.\n")) << log;
    EXPECT_EQ(count_of(slurp(slot_ + "/vbox_replay.txt"), " createvm "), 1);
    EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
    EXPECT_EQ(registered_vms(), "");
    EXPECT_EQ(running_vm_processes(), 0);
}

}  // namespace
}  // namespace e2e
