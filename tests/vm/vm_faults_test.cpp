// Faults of the real VirtualBox under a running job, on running VMs:
// VirtualBox's service killed or stopped under the VM (also as a checkpoint
// begins), the VM process killed while a snapshot saves, the slot's file
// system full at a checkpoint, the wrapper itself killed at moments of its
// job and started again in its slot, and the VM's files spoiled between two
// runs. Each job ends as it would have without the fault, or with a
// temporary exit after which a restart ends it; nothing of the job is lost,
// and no VM process outlives it.
#include <sys/mount.h>
#include <sys/stat.h>

#include "vbox.h"
#include "vm_job.h"

namespace vmroot {
namespace {

const char* kCheckpointed = "Checkpoint completed.";
const char* kServiceLost =
    " VirtualBox's service stopped while the VM was running; the VM is kept and this job will "
    "resume from its last checkpoint later.\n";

class VmFaults : public VmJob {
  protected:
    // A job that checkpoints every few seconds once its first checkpoint is
    // due (its offset known: the disk is dated at the epoch), and runs on a
    // while after it.
    void checkpointing_job(int after_first = 16) {
        guest_disk(Guest::running(0, false));
        date_disk_at_epoch();
        int first = e2e::known_checkpoint_offset() + 3;
        job("<job_duration>" + std::to_string(first + after_first) +
            "</job_duration><minimum_checkpoint_interval>3</minimum_checkpoint_interval>");
    }

    // The namespace's process named `name` (its id there), 0 when none.
    int pid_of(const std::string& name) {
        for (auto& p : processes()) {
            if (p.second == name) return p.first;
        }
        return 0;
    }

    // The first and the last count the test guest logged in a log (the VM's
    // or the wrapper's), 0 when none.
    static int first_count(const std::string& log) { return count_at(log, log.find(kCount)); }
    static int last_count(const std::string& log) { return count_at(log, log.rfind(kCount)); }
    static int count_at(const std::string& log, size_t at) {
        return at == std::string::npos ? 0 : atoi(log.c_str() + at + strlen(kCount));
    }
    static constexpr const char* kCount = "Guest Log: vmcorral test guest: count ";

    void signal_process(const std::string& name, const char* sig) {
        int pid = 0;
        ASSERT_TRUE(wait_for(30, [&] { return (pid = pid_of(name)) > 0; })) << "no " << name;
        Ran k = in_root({"/bin/kill", sig, std::to_string(pid)});
        ASSERT_EQ(k.status, 0) << k.out;
    }

    // The disk image is still the slot's, the VM registered (unless a full
    // disk left VirtualBox unable to read its settings: the restart repairs
    // them), no VM process.
    void expect_job_kept(const Outcome& o, bool readable = true) {
        EXPECT_TRUE(contains(o.client, "temporary exit delay")) << explain(o);
        EXPECT_TRUE(contains(o.client, "no finish marker")) << o.client;
        EXPECT_TRUE(e2e::exists(host_path("/tmp/job/slot/vm_image.vdi")));
        if (readable) expect_vm_kept();
        expect_no_vm_process();
    }

    // A restart of the job in its slot, as the client makes it, runs it to
    // its end: the job done, nothing left.
    void expect_restart_finishes() {
        Outcome again = run_job({"--checkpoint-period", "1"});
        EXPECT_EQ(again.status, 0) << explain(again);
        EXPECT_TRUE(contains(again.client, "finish marker present")) << explain(again);
        expect_nothing_registered();
        expect_no_vm_process();
    }

    // A job ends either as it would have, or with a temporary exit that a
    // restart ends.
    void expect_finished_maybe_after_restart(const Outcome& o, bool readable = true) {
        EXPECT_EQ(o.status, 0) << explain(o);
        if (contains(o.client, "temporary exit delay")) {
            expect_job_kept(o, readable);
            expect_restart_finishes();
        } else {
            EXPECT_TRUE(contains(o.client, "finish marker present")) << explain(o);
            expect_nothing_registered();
            expect_no_vm_process();
        }
    }
};

// VirtualBox's service dies under the running VM after a checkpoint: the
// VM process runs on, and the next service sees the VM powered off. That
// is no guest that powered off: the job is kept with its checkpoint.
TEST_F(VmFaults, ServiceKilledWhileTheVmRunsKeepsTheJobForItsRestart) {
    checkpointing_job();
    pid_t job = start_job({"--checkpoint-period", "1"});
    ASSERT_TRUE(wait_log(240, kCheckpointed)) << wrapper_log();
    signal_process("VBoxSVC", "-KILL");
    Outcome o = finish_job(job);
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log, kServiceLost)) << o.log;
    EXPECT_FALSE(contains(o.log, "Premature Shutdown")) << o.log;
    expect_job_kept(o);
    expect_restart_finishes();
}

// VirtualBox's service lost under the running VM at an age of its VM
// process: the VM process asks its service whether it lives about 15 s
// after its start and every 30 s after that, and leaves by itself once it
// finds it gone; a service lost earlier or between its checks is seen by
// the wrapper first (the next service counts the VM as off while its
// process runs). A cleaner that removes VirtualBox's IPC directory makes
// the next command start a second service beside the one that runs the VM.
// Whoever notices first, the job is kept with its checkpoint and a restart
// ends it.
struct LossCase {
    const char* name;
    double vm_process_age;  // seconds; the loss comes once the VM process is this old
    bool after_checkpoint;  // and once a checkpoint is taken
    bool remove_ipc_directory;
    const char* sign;  // what the wrapper's log names as the sign, or null: either
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class VmServiceLost : public VmFaults, public ::testing::WithParamInterface<LossCase> {};

TEST_P(VmServiceLost, KeepsTheJobForARestartThatEndsIt) {
    const LossCase& c = GetParam();
    checkpointing_job(c.after_checkpoint ? 60 : 16);
    pid_t job = start_job({"--checkpoint-period", "1"});
    ASSERT_TRUE(wait_log(240, c.after_checkpoint ? kCheckpointed : "Successfully started VM."))
        << wrapper_log();
    int vm_pid = pid_of("VBoxHeadless");
    ASSERT_GT(vm_pid, 0);
    ASSERT_TRUE(wait_for(120, [&] { return process_age(vm_pid) >= c.vm_process_age; }));
    if (c.remove_ipc_directory) {
        ASSERT_TRUE(e2e::exists(host_path("/tmp/.vbox-root-ipc/ipcd")));
        Ran rm = in_root({"/bin/rm", "-rf", "/tmp/.vbox-root-ipc"});
        ASSERT_EQ(rm.status, 0) << rm.out;
    } else {
        signal_process("VBoxSVC", "-KILL");
    }
    Outcome o = finish_job(job);
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_FALSE(contains(o.log, "Premature Shutdown")) << o.log;
    EXPECT_TRUE(contains(o.log, kServiceLost)) << o.log;
    if (c.sign) {
        EXPECT_TRUE(contains(o.log, c.sign)) << o.log;
    }
    expect_job_kept(o);
    fresh_log();
    Outcome again = run_job({"--checkpoint-period", "1"});
    EXPECT_EQ(again.status, 0) << explain(again);
    EXPECT_TRUE(contains(again.client, "finish marker present")) << explain(again);
    EXPECT_EQ(contains(again.log, "Restore from previously saved snapshot"), c.after_checkpoint)
        << again.log;
    expect_nothing_registered();
    expect_no_vm_process();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, VmServiceLost,
    ::testing::Values(
        LossCase{"ServiceKilledBeforeTheFirstServiceCheck", 0, false, false, nullptr},
        LossCase{"ServiceKilledBetweenTheServiceChecks", 20, true, false, nullptr},
        LossCase{"IpcDirectoryRemoved", 0, true, true,
                 " VirtualBox's IPC directory was removed or replaced: another service answers "
                 "in place of the one that runs the VM.\n"}),
    [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// The wrapper killed after a checkpoint, then the service: the restart
// finds VirtualBox counting the VM as off while its process runs on, ends
// that process and restores the checkpoint; or the process found its
// service gone at its own check first and left.
TEST_F(VmFaults, ServiceKilledAfterTheWrapperWasKilledLosesNothing) {
    checkpointing_job();
    pid_t job = start_job({"--checkpoint-period", "1"});
    ASSERT_TRUE(wait_log(240, kCheckpointed)) << wrapper_log();
    signal_process("vmcorral", "-KILL");
    Outcome o = finish_job(job);
    EXPECT_TRUE(contains(o.client, "killed by signal 9")) << explain(o);
    signal_process("VBoxSVC", "-KILL");
    ASSERT_TRUE(wait_for(30, [&] { return count_processes("VBoxSVC") == 0; }));
    EXPECT_EQ(count_processes("VBoxHeadless"), 1);
    pid_t again = start_job({"--checkpoint-period", "1"});
    // The earlier VM process's log, before the new start replaces it.
    ASSERT_TRUE(wait_log(120, "Starting VM.")) << wrapper_log();
    std::string earlier_vm_log = vm_log(vm());
    Outcome second = finish_job(again);
    EXPECT_EQ(second.status, 0) << explain(second);
    EXPECT_TRUE(contains(second.log, " A VM process of an earlier run still runs (PID = '") ||
                contains(earlier_vm_log, "VBoxHeadless: VBoxSVC became unavailable, exiting."))
        << second.log;
    EXPECT_TRUE(contains(second.log, "Restore from previously saved snapshot")) << second.log;
    EXPECT_TRUE(contains(second.client, "finish marker present")) << second.client;
    expect_nothing_registered();
    expect_no_vm_process();
}

// The service killed while the client keeps the job suspended and the VM is
// paused: kept as well.
TEST_F(VmFaults, ServiceKilledWhileTheVmIsPausedKeepsTheJobForItsRestart) {
    checkpointing_job();
    pid_t job =
        start_job({"--checkpoint-period", "1", "--mark", kCheckpointed, "--at", "@1:suspend"});
    ASSERT_TRUE(wait_for(240, [&] {
        return contains(vm_log(vm()), "Machine state changed to 'Paused'") &&
               contains(client(), "sent suspend");
    })) << wrapper_log();
    ASSERT_TRUE(wait_for(60, [&] { return vm_state() == "paused"; })) << wrapper_log();
    signal_process("VBoxSVC", "-KILL");
    Outcome o = finish_job(job);
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log, kServiceLost)) << o.log;
    expect_job_kept(o);
    expect_restart_finishes();
}

// The volunteer takes a snapshot of the VM while the client has the job
// suspended (the VM paused): VirtualBox reports it "onlinesnapshotting"
// until the snapshot is done, which the wrapper waits out; the job then
// runs to its end. The VM process is held stopped at the start of the
// snapshot, as a large VM takes long to save, for longer than the
// wrapper's periodic state query (which VirtualBox answers once the
// snapshot goes on).
TEST_F(VmFaults, VolunteersSnapshotOfThePausedVmIsWaitedOut) {
    guest_disk(Guest::running(0, false));
    job("<job_duration>15</job_duration>");
    pid_t job = start_job(
        {"--mark", "Checkpoint Interval is now", "--at", "@2:suspend", "--at", "@100:resume"});
    ASSERT_TRUE(wait_for(120, [&] { return vm_state() == "paused"; })) << wrapper_log();
    signal_process("VBoxHeadless", "-STOP");
    pid_t take =
        start_in_root({"/opt/vbox-kvm/VBoxManage", "-q", "snapshot", vm(), "take", "volunteer"},
                      "/tmp/job", "/tmp/job/take.out");
    sleep((unsigned)STATE_RECONCILE_SECONDS + 10);
    signal_process("VBoxHeadless", "-CONT");
    EXPECT_EQ(wait_exit(take, 120), 0) << slurp(host_path("/tmp/job/take.out"));
    Outcome o = finish_job(job);
    EXPECT_TRUE(contains(o.log, "new = 'onlinesnapshotting')")) << o.log;
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "finish marker present")) << explain(o);
    EXPECT_FALSE(contains(o.client, "temporary exit delay")) << o.client;
    EXPECT_FALSE(contains(o.log, "ERROR:")) << o.log;
    expect_nothing_registered();
    expect_no_vm_process();
}

// The service dies while an online snapshot is taken: the snapshot fails or
// is done; either way the job goes on from a checkpoint it has.
TEST_F(VmFaults, ServiceKilledDuringAnOnlineSnapshotLosesNothing) {
    checkpointing_job();
    pid_t job = start_job({"--checkpoint-period", "1"});
    ASSERT_TRUE(wait_log(240, kCheckpointed)) << wrapper_log();
    size_t seen = wrapper_log().size();
    ASSERT_TRUE(wait_for(120, [&] {
        return wrapper_log().find("Creating new snapshot for VM.", seen) != std::string::npos;
    })) << wrapper_log();
    signal_process("VBoxSVC", "-KILL");
    Outcome o = finish_job(job);
    expect_finished_maybe_after_restart(o);
}

// The service stops answering for longer than the command deadline, then
// goes on.
TEST_F(VmFaults, ServiceStoppedPastTheDeadlineThenContinuedLosesNothing) {
    checkpointing_job();
    pid_t job = start_job({"--checkpoint-period", "1"}, {"VMCORRAL_COMMAND_DEADLINE=5"});
    ASSERT_TRUE(wait_log(240, kCheckpointed)) << wrapper_log();
    signal_process("VBoxSVC", "-STOP");
    sleep(15);
    signal_process("VBoxSVC", "-CONT");
    Outcome o = finish_job(job);
    expect_finished_maybe_after_restart(o);
}

// The slot's file system fills up while checkpoints are due, and is freed
// again before the restart.
TEST_F(VmFaults, SlotFileSystemFullAtACheckpointLosesNothing) {
    ASSERT_EQ(mount("tmpfs", host_path("/tmp/job/slot").c_str(), "tmpfs", 0, "size=96m"), 0)
        << strerror(errno);
    checkpointing_job();
    pid_t job = start_job({"--checkpoint-period", "1"});
    ASSERT_TRUE(wait_log(240, kCheckpointed)) << wrapper_log();
    // Whatever room is left goes to a filler file, for the next checkpoints
    // (the wrapper's own log cannot grow meanwhile either).
    std::string filler = host_path("/tmp/job/slot/filler");
    in_root({"/bin/sh", "-c", "cat /dev/zero > /tmp/job/slot/filler; true"});
    sleep(12);
    unlink(filler.c_str());
    Outcome o = finish_job(job);
    expect_finished_maybe_after_restart(o, false);
}

// VirtualBox's service killed just as a checkpoint begins, before the pause:
// the service that the pause starts does not run the VM ("is not currently
// running"). No snapshot is taken on it (an offline one would become the
// checkpoint), the real checkpoint is kept, and the restart resumes the
// guest from its memory: it counts on from where the checkpoint left it,
// where a guest booted anew would count from 1.
TEST_F(VmFaults, ServiceKilledAsACheckpointBeginsResumesTheGuestFromItsMemory) {
    Guest guest = Guest::running(0, false);
    guest.count = true;
    guest_disk(guest);
    date_disk_at_epoch();
    job("<job_duration>" + std::to_string(e2e::known_checkpoint_offset() + 19) +
        "</job_duration><minimum_checkpoint_interval>3</minimum_checkpoint_interval>");
    // VBoxManage, as the wrapper finds it, with the service killed (and
    // gone) before the second pause: the second checkpoint's.
    spit(host_path("/tmp/bin/VBoxManage"),
         "#!/bin/sh\n"
         "if [ \"$2\" = controlvm ] && [ \"$4\" = pause ]; then\n"
         "  n=$(($(cat /tmp/job/pauses 2>/dev/null || echo 0) + 1)); echo $n > /tmp/job/pauses\n"
         "  if [ $n -eq 2 ]; then\n"
         "    for c in /proc/[0-9]*/comm; do\n"
         "      [ \"$(cat $c 2>/dev/null)\" = VBoxSVC ] && p=${c#/proc/} && kill -KILL ${p%/comm}\n"
         "    done\n"
         "    while grep -qx VBoxSVC /proc/[0-9]*/comm 2>/dev/null; do sleep 0.1; done\n"
         "  fi\n"
         "fi\n"
         "exec /opt/vbox-kvm/VBoxManage \"$@\"\n");
    ASSERT_EQ(chmod(host_path("/tmp/bin/VBoxManage").c_str(), 0755), 0);
    const std::string path = "PATH=/tmp/bin:/opt/vbox-kvm:/usr/bin:/bin:/usr/sbin:/sbin";
    Outcome o = run_job({"--checkpoint-period", "1"}, {path});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_EQ(slurp(host_path("/tmp/job/pauses")), "2\n");
    EXPECT_TRUE(contains(o.log,
                         " VirtualBox does not run the VM as its own (the pause found it "
                         "not running) while the VM process runs; no snapshot is taken"))
        << o.log;
    EXPECT_TRUE(contains(o.log, kServiceLost)) << o.log;
    EXPECT_EQ(e2e::count_of(o.log, kCheckpointed), 1) << o.log;
    expect_job_kept(o);
    // The count the checkpoint holds is at least the last one logged before
    // its pause.
    size_t first_pause = o.log.find("Creating new snapshot for VM.");
    ASSERT_NE(first_pause, std::string::npos);
    int counted = last_count(o.log.substr(0, first_pause));
    ASSERT_GT(counted, 0) << o.log;

    Outcome again = run_job({"--checkpoint-period", "1"}, {path});
    EXPECT_EQ(again.status, 0) << explain(again);
    EXPECT_TRUE(contains(again.client, "finish marker present")) << explain(again);
    EXPECT_TRUE(contains(again.log, "Restore from previously saved snapshot")) << again.log;
    // The restarted VM's own log, as the slot keeps its copy.
    std::string resumed = slurp(host_path("/tmp/job/slot/VBox.log"));
    EXPECT_TRUE(contains(resumed, "SSM: Saved state info:")) << resumed;
    EXPECT_FALSE(contains(resumed, "Guest Log: vmcorral test guest: running")) << resumed;
    EXPECT_GT(first_count(resumed), counted) << resumed;
    expect_nothing_registered();
    expect_no_vm_process();
}

// The VM process killed while VirtualBox saves its state for the second
// checkpoint: the take fails with NS_ERROR_ABORT and is not tried again on
// the dead VM (that would be an offline snapshot); the cut checkpoint is
// never reported as completed, and the job ends as for a VM killed under
// it, the VM removed.
TEST_F(VmFaults, VmProcessKilledWhileASnapshotSavesEndsAsAKilledVm) {
    guest_disk(Guest::running(0, false));
    date_disk_at_epoch();
    // Memory enough for the saving to take a while.
    job("<memory_size_mb>128</memory_size_mb><job_duration>" +
        std::to_string(e2e::known_checkpoint_offset() + 40) +
        "</job_duration><minimum_checkpoint_interval>3</minimum_checkpoint_interval>");
    pid_t job = start_job({"--checkpoint-period", "1"});
    ASSERT_TRUE(wait_log(240, kCheckpointed)) << wrapper_log();
    const std::string log = host_path("/tmp/job/slot/" + vm() + "/Logs/VBox.log");
    const std::string saving = "Changing the VM state from 'SUSPENDED' to 'SAVING'";
    int saved_before = e2e::count_of(slurp(log), saving);
    ASSERT_GT(saved_before, 0);
    // Looked for often only from the second checkpoint's start: the saving
    // of a small VM takes a fraction of a second.
    ASSERT_TRUE(wait_for(120, [&] {
        return e2e::count_of(wrapper_log(), "Creating new snapshot for VM.") == 2;
    })) << wrapper_log();
    ASSERT_TRUE(wait_for(
        60, [&] { return e2e::count_of(slurp(log), saving) > saved_before; }, 0.001))
        << wrapper_log();
    pid_t vm_process = host_pid_of("VBoxHeadless");
    ASSERT_GT(vm_process, 0);
    ASSERT_EQ(kill(vm_process, SIGKILL), 0);
    Outcome o = finish_job(job);
    EXPECT_EQ(o.status, 194) << explain(o);
    EXPECT_TRUE(contains(o.log, "NS_ERROR_ABORT")) << o.log;
    EXPECT_TRUE(contains(o.log,
                         " The VM process ended during the checkpoint; no snapshot was "
                         "made.\n"))
        << o.log;
    EXPECT_TRUE(contains(o.log, "VM Premature Shutdown Detected.")) << o.log;
    EXPECT_EQ(e2e::count_of(o.log, kCheckpointed), 1) << o.log;
    EXPECT_EQ(e2e::count_of(slurp(host_path("/tmp/job/slot/vbox_trace.txt")), " take norla_"), 2);
    expect_no_vm_process();
    Ran vms = vbm({"list", "vms"});
    EXPECT_FALSE(contains(vms.out, "\"" + vm() + "\"")) << vms.out;
    // Where the service kept the cut snapshot's differencing image (the
    // kill came late in the saving), the removal closes it by its UUID, but
    // that service holds it for the VM (in its memory only, even once the
    // VM is unregistered: "is still attached to the following 1 virtual
    // machine(s)") and with it the disk, until it is started again; its
    // successor lets them be closed. Where it dropped the image itself (the
    // kill came early), the removal leaves nothing.
    if (!contains(o.log, " VirtualBox keeps a differencing image (UUID ")) {
        expect_nothing_registered();
        return;
    }
    EXPECT_TRUE(contains(o.log,
                         " VirtualBox holds that image for the VM until its service is "
                         "started again; it stays registered.\n"))
        << o.log;
    Ran hdds = vbm({"list", "hdds"});
    EXPECT_EQ(e2e::count_of(hdds.out, "UUID:           "), 2) << hdds.out;
    EXPECT_TRUE(contains(hdds.out, "Type:           normal (differencing)")) << hdds.out;
}

// The wrapper SIGKILLed at a moment of its job, then started again in its
// slot by the client: the job ends as it would have.
struct KillCase {
    const char* name;
    const char* moment;  // the wrapper's log line at which it is killed
    bool after_checkpoint;
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

class VmWrapperKilled : public VmFaults, public ::testing::WithParamInterface<KillCase> {};

TEST_P(VmWrapperKilled, RestartInItsSlotEndsTheJob) {
    const KillCase& c = GetParam();
    checkpointing_job(8);
    pid_t job = start_job({"--checkpoint-period", "1"});
    if (c.after_checkpoint) {
        ASSERT_TRUE(wait_log(240, kCheckpointed)) << wrapper_log();
    }
    size_t seen = wrapper_log().size();
    ASSERT_TRUE(wait_for(240, [&] {
        return wrapper_log().find(c.moment, seen) != std::string::npos;
    })) << wrapper_log();
    signal_process("vmcorral", "-KILL");
    Outcome o = finish_job(job);
    EXPECT_TRUE(contains(o.client, "killed by signal 9")) << explain(o);
    expect_restart_finishes();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, VmWrapperKilled,
    ::testing::Values(KillCase{"JustAfterTheStart", "Successfully started VM.", false},
                      KillCase{"DuringASnapshot", "Creating new snapshot for VM.", true},
                      KillCase{"AtThePowerOff", "Powering off VM.", true},
                      KillCase{"DuringTheRemoval", "Deregistering VM.", true}),
    [](const ::testing::TestParamInfo<KillCase>& i) { return std::string(i.param.name); });

// Between two runs of a job the host went down (the wrapper, VirtualBox's
// service and the VM process killed after a checkpoint), and something
// spoiled the VM's files before the restart. The restart ends the job:
// from its checkpoint where VirtualBox can still use it, from a VM created
// anew on the slot's image where it cannot, and nothing is left.
enum class Spoil { SettingsEmptied, SavedStateCutShort, SavedStateDamaged };

struct SpoilCase {
    const char* name;
    Spoil spoil;
    const char* logged;  // what the restart's log says it did about it
    bool restores;       // the restart resumes the checkpoint's snapshot
};

void PrintTo(const SpoilCase& c, std::ostream* os) {
    *os << c.name;
}

class VmSpoiledBetweenRuns : public VmFaults, public ::testing::WithParamInterface<SpoilCase> {
  protected:
    // The snapshot's saved state (the one ".sav" in the VM's snapshot
    // folder), as a path seen from the host.
    std::string saved_state() {
        return e2e::file_ending_with(host_path("/tmp/job/slot/" + vm() + "/Snapshots"), ".sav");
    }

    void spoil(Spoil how) {
        std::string settings = host_path("/tmp/job/slot/" + vm() + "/" + vm() + ".vbox");
        if (how == Spoil::SettingsEmptied) {
            // As a full disk or a cleaner leaves them.
            spit(settings, "");
            spit(settings + "-prev", "");
            return;
        }
        std::string sav = saved_state();
        ASSERT_FALSE(sav.empty()) << "no saved state in the snapshot folder";
        std::string state = slurp(sav);
        ASSERT_GT(state.size(), 4096u);
        if (how == Spoil::SavedStateCutShort) {
            ASSERT_EQ(truncate(sav.c_str(), (off_t)(state.size() / 2)), 0);
        } else {
            // A block in its middle overwritten, the size unchanged.
            size_t at = state.size() / 2;
            for (size_t i = 0; i < 4096; i++) state[at + i] = (char)(0x5a ^ i);
            spit(sav, state);
        }
    }
};

TEST_P(VmSpoiledBetweenRuns, RestartEndsTheJobAndLeavesNothing) {
    const SpoilCase& c = GetParam();
    checkpointing_job(8);
    pid_t job = start_job({"--checkpoint-period", "1"});
    ASSERT_TRUE(wait_log(240, kCheckpointed)) << wrapper_log();
    signal_process("vmcorral", "-KILL");
    Outcome o = finish_job(job);
    EXPECT_TRUE(contains(o.client, "killed by signal 9")) << explain(o);
    for (const char* p : {"VBoxHeadless", "VBoxSVC", "VBoxXPCOMIPCD"}) {
        if (pid_of(p)) signal_process(p, "-KILL");
    }
    ASSERT_TRUE(wait_for(30, [&] {
        return count_processes("VBoxHeadless") + count_processes("VBoxSVC") +
                   count_processes("VBoxXPCOMIPCD") ==
               0;
    }));
    spoil(c.spoil);
    Outcome again = run_job({"--checkpoint-period", "1"});
    EXPECT_EQ(again.status, 0) << explain(again);
    EXPECT_TRUE(contains(again.client, "finish marker present")) << explain(again);
    EXPECT_TRUE(contains(again.log, c.logged)) << again.log;
    EXPECT_EQ(contains(again.log, "Restore completed."), c.restores) << again.log;
    EXPECT_FALSE(contains(again.log, "Error in register")) << again.log;
    expect_nothing_registered();
    expect_no_vm_process();
}

INSTANTIATE_TEST_SUITE_P(
    Files, VmSpoiledBetweenRuns,
    ::testing::Values(SpoilCase{"SettingsEmptied", Spoil::SettingsEmptied,
                                " The VM's settings cannot be read", false},
                      SpoilCase{"SavedStateCutShort", Spoil::SavedStateCutShort,
                                " VirtualBox refused the snapshot's saved state", true},
                      SpoilCase{"SavedStateDamaged", Spoil::SavedStateDamaged,
                                " VirtualBox refused the snapshot's saved state", true}),
    [](const ::testing::TestParamInfo<SpoilCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vmroot
