// Every VBoxManage sub-command of a whole job failing once, failing always
// and hanging past the command deadline (shortened for the test through the
// operator's VMCORRAL_COMMAND_DEADLINE), each with the ending it must come
// to and what VirtualBox's registry holds afterwards.
#include "e2e_job.h"

#include "text_match.h"

namespace e2e {
namespace {

// What the registry holds after the ending.
enum Registry {
    kNothing,   // no VM, no medium
    kPoweredOff,  // the VM registered and powered off, for a restart
    kLeft,        // the VM still registered: its removal kept failing
};

// How the job runs.
enum Plan {
    kShort,       // a job of a few seconds
    kSuspended,   // suspended and resumed by the client on the way
    kCheckpoint,  // long enough for one checkpoint
    kRestart,     // quit after a checkpoint, then started again under the fault
};

struct Fault {
    const char* name;
    const char* rule;  // the stand-in's fault rule (one JSON object)
    Plan plan;
    int status;
    const char* temporary_reason;  // nullptr: no temporary exit
    Registry registry;
    const char* log_line;  // "" when none is expected
};

void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

// The command deadline of these runs, and a hang well past it.
const char* kDeadline = "VMCORRAL_COMMAND_DEADLINE=3";
#define HANG "\"hang\": 12"
#define FAILS "\"code\": \"NS_ERROR_FAILURE\", \"message\": \"Injected failure\""

const char* kLoopStarted = "Checkpoint Interval is now";
const char* kUnmanageable = "VM job unmanageable, restarting later.";
const char* kCleanUp = "VM environment needed to be cleaned up.";

class Faults : public Job, public ::testing::WithParamInterface<Fault> {};

TEST_P(Faults, EndAsPromised) {
    const Fault& f = GetParam();
    image();
    env_.push_back(kDeadline);
    int offset = known_checkpoint_offset();
    std::vector<std::string> client = {"--checkpoint-period", "1"};
    std::string body = "<memory_size_mb>256</memory_size_mb>";
    switch (f.plan) {
        case kShort:
            body += "<job_duration>5</job_duration>";
            break;
        case kSuspended:
            body += "<job_duration>6</job_duration>";
            client.insert(client.end(), {"--mark", kLoopStarted, "--at", "@2:suspend", "--at",
                                         "@4:resume"});
            break;
        case kCheckpoint:
        case kRestart:
            body += "<job_duration>" + std::to_string(offset + 4) +
                    "</job_duration><minimum_checkpoint_interval>1</minimum_checkpoint_interval>";
            break;
    }
    job(body);
    std::string faults = std::string("{\"vm\": {\"cpu_share\": 0.05}, \"faults\": [") + f.rule + "]}";
    if (f.plan == kRestart) {
        stub("{\"vm\": {\"cpu_share\": 0.05}}");
        Outcome first = run_job({"--checkpoint-period", "1", "--mark", " Checkpoint completed.",
                                 "--at", "@1:quit"});
        ASSERT_EQ(first.status, 0) << explain(first);
        ASSERT_TRUE(contains(first.client, "temporary exit delay")) << first.client;
        unlink((slot_ + "/norla_temporary_exit").c_str());
    }
    stub(faults);
    Outcome o = run_job(client);

    EXPECT_EQ(o.status, f.status) << explain(o);
    if (f.temporary_reason) {
        EXPECT_TRUE(contains(o.client, std::string("temporary exit delay 86400 reason \"") +
                                           f.temporary_reason + "\""))
            << o.client;
    } else {
        EXPECT_TRUE(contains(o.client, "no temporary exit")) << o.client;
        // The runtime leaves its finish marker for a success only.
        EXPECT_EQ(contains(o.client, "finish marker present"), f.status == 0) << o.client;
    }
    if (*f.log_line) {
        EXPECT_TRUE(contains(o.log, f.log_line)) << o.log;
    }
    // Every ending says why, once: the restart's log holds the quit's too.
    EXPECT_EQ(count_of(o.log, " Job ending: "), f.plan == kRestart ? 2 : 1) << o.log;
    // Nothing runs after any ending.
    EXPECT_EQ(vbox({"list", "runningvms"}), "");
    EXPECT_EQ(running_vm_processes(), 0);
    std::string vms = registered_vms();
    switch (f.registry) {
        case kNothing:
            EXPECT_EQ(vms, "");
            EXPECT_EQ(vbox({"list", "hdds"}), "");
            break;
        case kPoweredOff:
            EXPECT_TRUE(contains(vms, default_vm_name())) << vms;
            EXPECT_TRUE(ere_match(vm_info(default_vm_name()), "VMState=\"(poweroff|aborted)\"",
                                  false))
                << vm_info(default_vm_name());
            EXPECT_TRUE(exists(slot_ + "/vm_image.vdi"));
            break;
        case kLeft:
            EXPECT_TRUE(contains(vms, default_vm_name())) << vms;
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Once, Faults,
    ::testing::Values(
        Fault{"Version", "{\"match\": \"^--version\", \"times\": 1, " FAILS "}", kShort, 0,
              nullptr, kNothing, ""},
        Fault{"HostInfo", "{\"match\": \"^list hostinfo\", \"times\": 1, " FAILS "}", kShort, 0,
              nullptr, kNothing, ""},
        Fault{"Registration", "{\"match\": \"^showvminfo \", \"times\": 1, " FAILS "}", kShort, 0,
              nullptr, kNothing, ""},
        Fault{"Createvm", "{\"match\": \"^createvm \", \"times\": 1, " FAILS "}", kShort, 0,
              nullptr, kNothing, ""},
        Fault{"Modifyvm", "{\"match\": \"^modifyvm \\\\S+ --memory\", \"times\": 1, " FAILS "}",
              kShort, 0, nullptr, kNothing, ""},
        Fault{"Storageattach", "{\"match\": \"^storageattach \", \"times\": 1, " FAILS "}", kShort,
              0, nullptr, kNothing, ""},
        Fault{"Bandwidthctl", "{\"match\": \"^bandwidthctl \\\\S+ add\", \"times\": 1, " FAILS "}",
              kShort, 0, nullptr, kNothing, ""},
        // The start is not retried: a failed start ends the job for good
        // (NS_ERROR_FAILURE, 0x80004005, as the status) and removes the VM.
        Fault{"Startvm", "{\"match\": \"^startvm \", \"times\": 1, " FAILS "}", kShort, 0x05,
              nullptr, kNothing, " VM failed to start.\n"},
        Fault{"Pause", "{\"match\": \"^controlvm \\\\S+ pause\", \"times\": 1, " FAILS "}",
              kSuspended, 0, nullptr, kNothing, ""},
        Fault{"Resume", "{\"match\": \"^controlvm \\\\S+ resume\", \"times\": 1, " FAILS "}",
              kSuspended, 0, nullptr, kNothing, ""},
        Fault{"SnapshotTake", "{\"match\": \"^snapshot \\\\S+ take\", \"times\": 1, " FAILS "}",
              kCheckpoint, 0, nullptr, kNothing, " Checkpoint completed.\n"},
        Fault{"Restore", "{\"match\": \"^snapshot \\\\S+ restorecurrent\", \"times\": 1, " FAILS "}",
              kRestart, 0, nullptr, kNothing, " Restore completed.\n"},
        Fault{"Poweroff", "{\"match\": \"^controlvm \\\\S+ poweroff\", \"times\": 1, " FAILS "}",
              kShort, 0, nullptr, kNothing, " Ending the VM process. (PID = '"},
        // The disk stays attached to the VM that unregistervm kept.
        Fault{"Unregistervm", "{\"match\": \"^unregistervm \", \"times\": 1, " FAILS "}", kShort, 0,
              nullptr, kNothing, " Removal left the VM and its disk image registered; removing again.\n"},
        // The removal's unregistervm has deleted and closed the disk already.
        Fault{"Closemedium", "{\"match\": \"^closemedium disk .*--delete\", \"times\": 1, " FAILS "}", kShort,
              0, nullptr, kNothing, ""},
        // A service shared by many jobs keeps the deleted disk's entry: it is
        // closed by its UUID, the ending stays the same.
        Fault{"LeakedMedium", "{\"match\": \"^unregistervm \", \"times\": 1, \"leak_media\": true}", kShort,
              0, nullptr, kNothing, " VirtualBox still holds the disk image "}),
    [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Always, Faults,
    ::testing::Values(
        Fault{"Version", "{\"match\": \"^--version\", " FAILS "}", kShort, 0,
              "Detection of VM Hypervisor failed.", kNothing, ""},
        Fault{"HostInfo", "{\"match\": \"^list hostinfo\", " FAILS "}", kShort, 0,
              "Communication with VM Hypervisor failed.", kNothing, ""},
        // What VirtualBox holds is unknown: nothing is created or started,
        // and the job is tried again later.
        Fault{"Registration",
              "{\"match\": \"^showvminfo \\\\S+ --machinereadable\", \"times\": 6, " FAILS "}",
              kShort, 0, kCleanUp, kNothing, ""},
        Fault{"Createvm", "{\"match\": \"^createvm \", " FAILS "}", kShort, 0x05, nullptr,
              kNothing, " Error in create for VM: "},
        // Creation stops half-way: the start's last resort removes the VM.
        Fault{"Modifyvm", "{\"match\": \"^modifyvm \\\\S+ --memory\", " FAILS "}", kShort, 0x05,
              nullptr, kNothing, " Error in modifymem for VM: "},
        Fault{"Startvm", "{\"match\": \"^startvm \", " FAILS "}", kShort, 0x05, nullptr, kNothing,
              " VM failed to start.\n"},
        Fault{"Resume", "{\"match\": \"^controlvm \\\\S+ resume\", " FAILS "}", kSuspended, 0,
              kUnmanageable, kPoweredOff,
              " ERROR: VM task failed to resume, rescheduling task for a later time.\n"},
        Fault{"SnapshotTake", "{\"match\": \"^snapshot \\\\S+ take\", " FAILS "}", kCheckpoint, 0,
              kUnmanageable, kPoweredOff, " ERROR: Checkpoint maintenance failed"},
        // The snapshot holds the job's progress: the VM is kept.
        Fault{"Restore", "{\"match\": \"^snapshot \\\\S+ restorecurrent\", " FAILS "}", kRestart, 0,
              kCleanUp, kPoweredOff, " Error in restore current snapshot for VM: "},
        Fault{"Poweroff", "{\"match\": \"^controlvm \\\\S+ poweroff\", " FAILS "}", kShort, 0,
              nullptr, kNothing, " VM process ended.\n"},
        Fault{"Unregistervm", "{\"match\": \"^unregistervm \", " FAILS "}", kShort, 0, nullptr,
              kLeft, " Removal failed: the VM and its disk image still registered.\n"},
        // The code of a session lock, but no lock: no retries as a lock, and
        // the creation's failure ends the job as any other.
        Fault{"StorageattachNotAccessible",
              "{\"match\": \"^storageattach \\\\S+ --storagectl Hard\", \"output\": "
              "\"VBoxManage: error: Medium '/x/vm_image.vdi' is not accessible. UUID {1} of the "
              "medium '/x/vm_image.vdi' does not match the value {2} stored in the media registry "
              "('/x/VirtualBox.xml')\\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE "
              "(0x80bb0007), component MediumWrap, interface IMedium, callee nsISupports\\n\"}",
              kShort, 0x07, nullptr, kNothing, " Error in storage attach (fixed disk) for VM: "}),
    [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Hang, Faults,
    ::testing::Values(
        Fault{"Version", "{\"match\": \"^--version\", " HANG "}", kShort, 0,
              "Detection of VM Hypervisor failed.", kNothing, ""},
        Fault{"Registration", "{\"match\": \"^showvminfo \\\\S+ --machinereadable\", \"times\": 1, " HANG "}",
              kShort, 0, kCleanUp, kNothing, ""},
        Fault{"Createvm", "{\"match\": \"^createvm \", " HANG "}", kShort, 256 - 182, nullptr,
              kNothing, ""},
        Fault{"Startvm", "{\"match\": \"^startvm \", " HANG "}", kShort, 256 - 182, nullptr,
              kNothing, " VM failed to start.\n"},
        Fault{"SnapshotTake", "{\"match\": \"^snapshot \\\\S+ take\", " HANG "}", kCheckpoint, 0,
              kUnmanageable, kPoweredOff, " ERROR: Checkpoint maintenance failed"},
        Fault{"Poweroff", "{\"match\": \"^controlvm \\\\S+ poweroff\", " HANG "}", kShort, 0,
              nullptr, kNothing, " VM process ended.\n"},
        // The tool closes its output and goes on: the deadline still holds.
        Fault{"PoweroffWithClosedOutput",
              "{\"match\": \"^controlvm \\\\S+ poweroff\", \"close_output\": true, " HANG "}",
              kShort, 0, nullptr, kNothing, " VM process ended.\n"},
        Fault{"Unregistervm", "{\"match\": \"^unregistervm \", \"times\": 1, " HANG "}", kShort, 0,
              nullptr, kNothing, " Removal left the VM and its disk image registered; removing again.\n"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

using HungService = Job;

// VirtualBox's service hangs once the loop runs: every state query and the
// power-off are killed at the command deadline. A quit then costs the
// deadline of the query that notices the request and that of the power-off,
// and the VM process's own end; VirtualBox is not asked again and again,
// each time waiting out the deadline (which took ten deadlines more).
TEST_F(HungService, QuitIsBoundedByOneDeadlineAndTheProcessEnd) {
    image();
    env_.push_back("VMCORRAL_COMMAND_DEADLINE=5");
    job("<memory_size_mb>256</memory_size_mb><job_duration>120</job_duration>");
    stub("{\"vm\": {\"cpu_share\": 0.02}, \"faults\": [{\"match\": "
         "\"^(showvminfo|controlvm \\\\S+ poweroff)\", \"after\": \"cpuexecutioncap\", "
         "\"hang\": 60}]}");
    // Far less than the ten and more deadlines of asking on, far more than
    // the start, the quit's two deadlines and the process's end.
    Outcome o = run_job({"--timeout", "50", "--mark", kLoopStarted, "--at", "@2:quit"});
    stub("{}");
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "temporary exit delay 86400")) << o.client;
    EXPECT_TRUE(contains(o.log, " Ending the VM process. (PID = '")) << o.log;
    EXPECT_TRUE(contains(o.log, " VirtualBox does not answer; the VM is down with its process.\n"))
        << o.log;
    EXPECT_TRUE(contains(o.log, " VM process ended.\n")) << o.log;
    EXPECT_EQ(running_vm_processes(), 0);
    // Kept for the restart.
    EXPECT_TRUE(contains(registered_vms(), default_vm_name()));
}

using PauseFailing = Job;

// A VM that will not pause (and not for another client's session lock)
// would run on for ever while the client has the job suspended: after a few
// passes the job is given up for now, the VM powered off and kept.
TEST_F(PauseFailing, SuspendedJobIsGivenUpAfterAFewPasses) {
    image();
    job("<memory_size_mb>256</memory_size_mb><job_duration>120</job_duration>");
    stub("{\"vm\": {\"cpu_share\": 0.02}, \"faults\": [{\"match\": \"^controlvm \\\\S+ pause\", "
         FAILS "}]}");
    Outcome o = run_job({"--timeout", "150", "--mark", kLoopStarted, "--at", "@2:suspend"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log,
                         " ERROR: VM task failed to pause, rescheduling task for a later time.\n"))
        << o.log;
    EXPECT_TRUE(contains(o.client, std::string("temporary exit delay 86400 reason \"") +
                                       kUnmanageable + "\""))
        << o.client;
    EXPECT_GE(count_of(slurp(slot_ + "/vbox_replay.txt"), "\" pause"), 3);
    EXPECT_EQ(running_vm_processes(), 0);
    EXPECT_TRUE(contains(registered_vms(), default_vm_name()));
}

}  // namespace
}  // namespace e2e
