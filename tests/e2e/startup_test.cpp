// Start-up end to end: environment checks, the job description, the time
// limit, a clean start and the endings of a failed start.
#include "e2e_job.h"

namespace e2e {
namespace {

// Start of the client's record of a temporary exit: the job is to be tried again after 86400 s,
// which is one day. The tests append the quoted reason, and " notice" after its closing quote
// where the user has to be told as well.
const char* kTemporary = "temporary exit delay 86400 reason ";

using Startup = Job;

// No job_duration is given, so the guest's own power-off after 6 s counts as the end of the work
// and the run finishes with status 0. With a duration that is not yet reached, the same power-off
// would be a premature shutdown with status 194.
TEST_F(Startup, CleanStartRunsTheGuestToItsEnd) {
    image();
    job("<memory_size_mb>256</memory_size_mb><os_name>Linux26</os_name>");
    stub(
        "{\"vm\": {\"lifetime\": 6, \"cpu_share\": 0.02,"
        " \"guest_log\": [{\"at\": 1.0, \"text\": \"guest says hello\"}]}}");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log, " vmcorral (7.3.26086): starting\n")) << o.log;
    // The offset comes from the helper rather than from a literal here, and the expected log line
    // is built from it, printed as a whole number of seconds.
    int offset = known_checkpoint_offset();
    EXPECT_TRUE(contains(
        o.log, "Feature: Checkpoint interval offset (" + std::to_string(offset) + " seconds)\n"))
        << o.log;
    EXPECT_TRUE(contains(o.log, " Detected: VirtualBox ")) << o.log;
    EXPECT_TRUE(contains(o.log, "Detected: Minimum checkpoint interval (600.000000 seconds)\n"));
    EXPECT_TRUE(contains(o.log, " Reporting VM Process ID to NORLA.\n")) << o.log;
    EXPECT_TRUE(contains(o.log, " Virtual machine exited.\n")) << o.log;
    EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
    // The checkpoint file outlives the job: it is still in the slot after the finish, while the VM
    // and its disk image are gone.
    EXPECT_TRUE(exists(slot_ + "/vbox_checkpoint.txt"));
    // Removed with its media.
    EXPECT_FALSE(contains(registered_vms(), default_vm_name()));
    EXPECT_FALSE(exists(slot_ + "/vm_image.vdi"));
}

TEST_F(Startup, HypervisorMissingIsRetriedLater) {
    image();
    job("");
    path_ = "/usr/bin:/bin";  // no VBoxManage
    Outcome o = run_job({});
    // Status 0 alone does not tell a retry from a finished job, because a clean finish gives 0
    // too. The client's record checked below makes the difference, so both checks have to stay
    // together.
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log,
                         " Could not detect VM Hypervisor. Rescheduling execution for a "
                         "later date.\n"))
        << o.log;
    // The match ends at the closing quote of the reason, so it pins the whole reason but would
    // pass with or without a notice after it.
    EXPECT_TRUE(
        contains(o.client, std::string(kTemporary) + "\"Detection of VM Hypervisor failed.\""))
        << o.client;
}

TEST_F(Startup, IncompatibleVersionAsksForAnUpgradeWithANotice) {
    image();
    job("");
    stub("{\"version\": \"4.3.0r89960\"}");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log,
                         " Incompatible version of VirtualBox detected. Please upgrade to a "
                         "later version.\n"))
        << o.log;
    // Here " notice" is part of the expected text: waiting a day does not cure an old version, so
    // the user must see the message. Dropping the word would let a silent retry pass.
    EXPECT_TRUE(contains(o.client, std::string(kTemporary) +
                                       "\"Incompatible version of VirtualBox detected; please "
                                       "upgrade.\" notice"))
        << o.client;
    EXPECT_EQ(registered_vms(), "");
}

TEST_F(Startup, HypervisorNotReadyGivesItsReason) {
    image();
    job("");
    stub("{\"hostinfo\": \"no_processor_count\"}");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log,
                         " Could not communicate with VM Hypervisor. Rescheduling execution "
                         "for a later date.\n"))
        << o.log;
    // Only the prefix is compared, since the reason's wording may vary with what the hypervisor
    // answered. The next check rules out an empty reason, so the two together ask for some reason
    // without fixing its text.
    EXPECT_TRUE(contains(o.client, kTemporary)) << o.client;
    EXPECT_FALSE(contains(o.client, "reason \"\"")) << o.client;
}

TEST_F(Startup, MissingDriverIsRetriedLaterBeforeAnyVm) {
    // Oracle's launcher and the Debian/Ubuntu one say it differently, before
    // the output of every command, the version's too.
    for (const char* launcher : {"oracle", "debian"}) {
        SCOPED_TRACE(launcher);
        // Both rounds share one slot. Removing the command record first makes the createvm check
        // below read only this round's commands; in the first round there may be nothing to
        // remove, and the result of unlink is ignored.
        unlink((slot_ + "/vbox_replay.txt").c_str());
        image();
        job("");
        // The launcher's name becomes the value of vboxdrv_warning and selects the wording of the
        // warning. The leading std::string is needed because two plain character pointers cannot
        // be joined with +.
        stub(std::string("{\"version\": \"7.2.22_Debianr175245\", \"vboxdrv_warning\": \"") +
             launcher + "\"}");
        Outcome o = run_job({});
        EXPECT_EQ(o.status, 0) << explain(o);
        // The newline directly after the version matters: it shows that the warning printed ahead
        // of the version was not taken for a part of it.
        EXPECT_TRUE(contains(o.log, " Detected: VirtualBox 7.2.22_Debianr175245\n")) << o.log;
        EXPECT_TRUE(contains(o.log, " WARNING: The vboxdrv kernel module is not loaded.\n"))
            << o.log;
        EXPECT_TRUE(contains(
            o.client,
            std::string(kTemporary) + "\"Please update/recompile VirtualBox kernel drivers.\""))
            << o.client;
        EXPECT_FALSE(contains(slurp(slot_ + "/vbox_replay.txt"), "createvm"));
        // VBoxManage lists each VM by its name in quotes, so output without a quote names no VM.
        // Looking for the quote instead of comparing with an empty string leaves room for the
        // launcher's warning text in the output.
        EXPECT_FALSE(contains(registered_vms(), "\"")) << registered_vms();
    }
}

TEST_F(Startup, SandboxWithWindowIsRefused) {
    image();
    job("");
    // using_sandbox and vbox_window are both 1, and it is this pair that the run refuses. The slot
    // tag is split over two literals, which the compiler joins again, so the file holds an
    // ordinary closing tag.
    spit(root_ + "/init_data.xml",
         "<app_init_data>\n<result_name>norla_job_0</result_name>\n<shm_key>-1</shm_key>\n<slot>2</"
         "slot>\n"
         "<using_sandbox>1</using_sandbox>\n<vbox_window>1</vbox_window>\n"
         "<checkpoint_period>300</checkpoint_period>\n</app_init_data>\n");
    Outcome o = run_job({"--init-data", root_ + "/init_data.xml"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log, " Detected: Sandbox Configuration Enabled\n")) << o.log;
    EXPECT_TRUE(contains(o.log, " Invalid configuration detected.\n")) << o.log;
    EXPECT_TRUE(contains(o.log,
                         " NOTE: NORLA cannot be installed as a service and run VirtualBox "
                         "in headfull mode at the same time.\n"))
        << o.log;
    EXPECT_TRUE(
        contains(o.client, std::string(kTemporary) + "\"Incompatible configuration detected.\""))
        << o.client;
}

// The cases run one after the other in the same slot with the same image; only the job description
// changes. The broken ones are a root element that is never closed, a different root element, and
// a memory size with a unit behind it, and all three end with the same error.
TEST_F(Startup, JobDescriptionProblemsEndTheRun) {
    struct Case {
        const char* content;  // nullptr: no job description at all
        // The exit status as the parent process sees it, which keeps only the low 8 bits: error
        // -108 arrives as 256 - 108 = 148 and -112 as 144.
        int status;
        const char* line;
    } cases[] = {
        {nullptr, 256 - 108, " can't parse job file: -108\n"},
        {"<vbox_job><job_duration>10</job_duration>\n", 256 - 112, " can't parse job file: -112\n"},
        {"<other_root/>\n", 256 - 112, " can't parse job file: -112\n"},
        // A memory size that is none: no VM is made with another size.
        {"<vbox_job><memory_size_mb>2048MB</memory_size_mb></vbox_job>\n", 256 - 112,
         " Job description: memory_size_mb '2048MB' is not a memory size in megabytes (1 to "
         "2147483647); the job cannot run.\n"},
    };
    image();
    for (const Case& c : cases) {
        // The previous case's description has to go first, or the case with nullptr would find a
        // file and test something else. That case comes first today, but the removal keeps the
        // table free of any order.
        unlink((slot_ + "/vbox_job.xml").c_str());
        if (c.content) spit(slot_ + "/vbox_job.xml", c.content);
        Outcome o = run_job({});
        EXPECT_EQ(o.status, c.status) << explain(o);
        EXPECT_TRUE(contains(o.log, c.line)) << o.log;
        // Checked in every round, so a VM made by one bad description is reported under its own
        // case and cannot be carried into the next.
        EXPECT_EQ(registered_vms(), "");
    }
}

TEST_F(Startup, TimeLimitAlreadyUsedUpTouchesNoVm) {
    image();
    job("<job_duration>3600</job_duration>");
    // The first field is the elapsed time and the second the CPU time. 3600.5 s is already past
    // the duration of 3600 s, so the run has to end before it creates a VM, although the image and
    // the description are both in order.
    spit(slot_ + "/vbox_checkpoint.txt", "3600.500000 100.000000 0 0\n");
    Outcome o = run_job({});
    // A used-up time limit is a failure with its own status, not a completed job, so the client
    // must not find a finish marker.
    EXPECT_EQ(o.status, 197) << explain(o);
    EXPECT_TRUE(contains(o.client, "no finish marker")) << o.client;
    EXPECT_EQ(registered_vms(), "");
    EXPECT_FALSE(contains(slurp(slot_ + "/vbox_replay.txt"), "createvm"));
}

TEST_F(Startup, SixtyFourBitGuestWithoutAccelerationAsksForAnUpgrade) {
    image();
    // The _64 in os_name makes this a 64-bit guest, and the wrapper finds that the host cannot
    // give it the acceleration it needs. The job itself is fine, so the ending is a retry with
    // status 0 instead of an error.
    job("<os_name>Linux26_64</os_name><memory_size_mb>256</memory_size_mb>");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log, " ERROR: Invalid configuration.  VM type requires acceleration"))
        << o.log;
    EXPECT_TRUE(contains(
        o.client, std::string(kTemporary) + "\"Please upgrade NORLA to the latest version.\""))
        << o.client;
    // The refusal has to come before the start: the commands may include some that build the VM,
    // but none that starts it.
    EXPECT_FALSE(contains(slurp(slot_ + "/vbox_replay.txt"), "startvm"));
    // The half-built VM is not left waiting for a restart; the image stays.
    EXPECT_TRUE(contains(o.log, "needs hardware acceleration, which this host cannot give"))
        << o.log;
    EXPECT_EQ(registered_vms(), "");
    EXPECT_TRUE(exists(slot_ + "/vm_image.vdi"));
}

// Each start failure the stand-in can provoke, and how the run ends.
struct StartFailure {
    // Also the last part of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    const char* stub;
    // Must not be nullptr, because the test reads its first character to see whether there is an
    // argument. It is passed on as one argument and not split at spaces.
    const char* args;  // extra wrapper argument, or ""
    // Negative errors appear modulo 256 here as well: -148 gives 108 and -182 gives 74. Take care
    // not to mix up 256 - 148 = 108 with 256 - 108 = 148, the status of a missing job description.
    int status;
    const char* log_line;
    // The full text between the quotes of the client's record. Every row that sets it has status 0
    // and keeps its VM, so that the later retry finds the VM again.
    const char* temporary_reason;  // nullptr: a final ending
    // Not simply the opposite of a temporary ending: the register-only run and the crashed service
    // are final and still keep their VM.
    bool vm_removed;
    // Compared from its beginning but allowed to stop early, so some rows give the whole sentence
    // with its exit status and others just the part that tells the cause.
    const char* cause;  // what the ending's line says, after "Job ending: "
};

// GoogleTest finds this function through the namespace of StartFailure and uses it to print the
// parameter. Without it, a failure would show the raw bytes of the struct.
void PrintTo(const StartFailure& c, std::ostream* os) {
    *os << c.name;
}

class StartFailures : public Job, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, EndAsTheirKindSays) {
    const StartFailure& c = GetParam();
    image();
    job("<memory_size_mb>256</memory_size_mb>");
    stub(c.stub);
    std::vector<std::string> wrapper_args;
    if (*c.args) wrapper_args.push_back(c.args);
    Outcome o = run_job({}, wrapper_args);
    EXPECT_EQ(o.status, c.status) << explain(o);
    EXPECT_TRUE(contains(o.log, c.log_line)) << o.log;
    // Exactly one ending line is allowed, so a failure that passes through several handlers must
    // not be reported twice or under two causes.
    EXPECT_EQ(count_of(o.log, " Job ending: "), 1) << o.log;
    EXPECT_TRUE(contains(o.log, std::string(" Job ending: ") + c.cause)) << o.log;
    if (c.temporary_reason) {
        EXPECT_TRUE(contains(o.client, std::string(kTemporary) + "\"" + c.temporary_reason + "\""))
            << o.client;
    } else {
        // A final ending must leave no request to try again, or the client would start a job that
        // is already given up.
        EXPECT_TRUE(contains(o.client, "no temporary exit")) << o.client;
    }
    // Works in both directions: a VM that should be removed must be missing from the list, and one
    // that should be kept must be on it. A wrapper that removed too much would fail here just like
    // one that removed too little.
    EXPECT_EQ(contains(registered_vms(), default_vm_name()), !c.vm_removed) << registered_vms();
    // Holds for every row, whether the VM is kept or removed: no ending may leave a VM running
    // behind the wrapper's back.
    EXPECT_EQ(contains(vbox({"list", "runningvms"}), default_vm_name()), false);
}

// Each row becomes a test of its own, for example
// Startup/StartFailures.EndAsTheirKindSays/NoProcessId. A new start error needs only a new row;
// several errors share one ending on purpose, to show that the wrapper sorts them by cause.
INSTANTIATE_TEST_SUITE_P(
    Startup, StartFailures,
    ::testing::Values(
        StartFailure{"ExtensionsDisabled", "{\"vm\": {\"start_error\": \"VERR_SVM_DISABLED\"}}", "",
                     256 - 148, "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n", nullptr, true,
                     "hardware acceleration (VT-x/AMD-V) is disabled in the computer's BIOS; its "
                     "VM is removed with its media (exit status -148)."},
        // VT-x switched off in the firmware, as VirtualBox 5.x and later name it.
        StartFailure{"VtxDisabledInFirmware",
                     "{\"vm\": {\"start_error\": \"VERR_VMX_MSR_ALL_VMX_DISABLED\"}}", "",
                     256 - 148, "    Please enable this feature in your computer's BIOS.\n",
                     nullptr, true,
                     "hardware acceleration (VT-x/AMD-V) is disabled in the computer's BIOS; its "
                     "VM is removed"},
        StartFailure{"ExtensionsInUse",
                     "{\"vm\": {\"start_error\": \"VERR_VMX_IN_VMX_ROOT_MODE\"}}", "", 0,
                     "another hypervisor has locked the hardware acceleration\n",
                     "Forign VM Hypervisor locked hardware acceleration features.", false,
                     "another hypervisor holds the hardware acceleration (VT-x/AMD-V); the client "
                     "is asked to start the job again in a day (exit status 0)."},
        StartFailure{
            "HostOutOfMemory", "{\"vm\": {\"start_error\": \"VERR_NO_MEMORY\"}}", "", 0,
            "   NOTE: VirtualBox has failed to allocate enough memory to start the "
            "configured virtual machine.\n",
            "VM Hypervisor was unable to allocate enough memory to start VM.", false,
            "VirtualBox could not allocate the VM's memory on this host; the client is asked"},
        StartFailure{
            "SessionLocked",
            "{\"faults\": [{\"match\": \"^startvm\", \"preset\": \"session_locked\"}]}", "", 0,
            "   NOTE: VM session lock error encountered.\n",
            "VM environment needed to be cleaned up.", false,
            "the VM's session was locked (VirtualBox error 0x80BB0007); the client is asked"},
        StartFailure{"NoProcessId", "{\"vm\": {\"no_pid\": true}}", "", 256 - 182, "", nullptr,
                     true,
                     "the VM could not be created or started (error -182); its VM is removed with "
                     "its media (exit status -182)."},
        // The VM stays registered, not started, with its disk image.
        StartFailure{"RegisterOnly", "{}", "--register_only", 0,
                     " and not started; a run in this directory without --register_only starts "
                     "it.\n",
                     nullptr, false,
                     "a register-only run (--register_only); its VM is registered, not started, "
                     "and kept with its disk image (exit status 0)."},
        // The start's own result, NS_ERROR_FAILURE (0x80004005), as the status.
        StartFailure{"ExtensionsNotSupported", "{\"vm\": {\"start_error\": \"VERR_VMX_NO_VMX\"}}",
                     "", 0x05,
                     "   NOTE: VirtualBox has reported an improperly configured virtual machine.",
                     nullptr, true,
                     "the VM needs hardware acceleration (VT-x/AMD-V), which the processor lacks; "
                     "its VM is removed"},
        // A driver node that is not the driver: the VM process dies at its
        // start, on every job of this host. The job and its disk are kept.
        StartFailure{"UnusableDriver", "{\"vboxdrv_unusable\": true}", "", 0,
                     "   NOTE: VirtualBox could not start the VM: its process ended during the "
                     "start-up.\n",
                     "VirtualBox could not start the VM; please check the VirtualBox installation "
                     "of this computer.",
                     false, "the VM process ended during its start-up; the client is asked"},
        // VT-x switched off, under the names of 5.x and later.
        StartFailure{"VmxDisabled", "{\"vm\": {\"start_error\": \"VERR_VMX_MSR_VMX_DISABLED\"}}",
                     "", 256 - 148, "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n", nullptr,
                     true, "hardware acceleration (VT-x/AMD-V) is disabled in the computer's BIOS"},
        StartFailure{"VmxLockingFailed",
                     "{\"vm\": {\"start_error\": \"VERR_VMX_MSR_LOCKING_FAILED\"}}", "", 256 - 148,
                     "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n", nullptr, true,
                     "hardware acceleration (VT-x/AMD-V) is disabled in the computer's BIOS"},
        // Hyper-V holding VT-x on a Windows host.
        StartFailure{"HyperVNemCreate",
                     "{\"vm\": {\"start_error\": \"VERR_NEM_VM_CREATE_FAILED\"}}", "", 0,
                     "another hypervisor has locked the hardware acceleration\n",
                     "Forign VM Hypervisor locked hardware acceleration features.", false,
                     "another hypervisor holds the hardware acceleration"},
        StartFailure{"HyperVNoRawMode",
                     "{\"vm\": {\"start_error\": \"VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT\"}}", "", 0,
                     "another hypervisor has locked the hardware acceleration\n",
                     "Forign VM Hypervisor locked hardware acceleration features.", false,
                     "another hypervisor holds the hardware acceleration"},
        StartFailure{"HyperVMissingApi",
                     "{\"vm\": {\"start_error\": \"VERR_NEM_MISSING_KERNEL_API_1\"}}", "", 0,
                     "another hypervisor has locked the hardware acceleration\n",
                     "Forign VM Hypervisor locked hardware acceleration features.", false,
                     "another hypervisor holds the hardware acceleration"},
        // The VM log says VT-x is not available too: the hypervisor wins.
        StartFailure{"HyperVWithoutPlatform",
                     "{\"vm\": {\"start_error\": \"VERR_NEM_NOT_AVAILABLE\"}}", "", 0,
                     "another hypervisor has locked the hardware acceleration\n",
                     "Forign VM Hypervisor locked hardware acceleration features.", false,
                     "another hypervisor holds the hardware acceleration"},
        StartFailure{"ServiceGone",
                     "{\"faults\": [{\"match\": \"^startvm\", \"preset\": "
                     "\"rpc_unavailable\"}]}",
                     "", 256 - 148,
                     "    VboxSvc crashed while attempting to restore the current snapshot.",
                     nullptr, false,
                     "VirtualBox's service crashed while the VM's snapshot was restored; its VM is "
                     "left as it is (exit status -148)."}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

// A VM process that dies during its start is the host's fault: the client is
// told to show a notice, the VM and its disk stay, and once the host is
// mended the restart starts the same VM and finishes the job.
TEST_F(Startup, VmProcessDyingAtItsStartKeepsTheJobForTheMendedHost) {
    image();
    // The short duration is for the second run: its VM never ends by itself, so reaching 3 s of
    // job time is what completes the job.
    job("<memory_size_mb>256</memory_size_mb><job_duration>3</job_duration>");
    stub("{\"vboxdrv_unusable\": true}");
    Outcome first = run_job({});
    EXPECT_EQ(first.status, 0) << explain(first);
    EXPECT_TRUE(contains(first.client,
                         std::string(kTemporary) +
                             "\"VirtualBox could not start the VM; please check the VirtualBox "
                             "installation of this computer.\" notice"))
        << first.client;
    EXPECT_TRUE(contains(first.log,
                         "    This points at the VirtualBox installation of this "
                         "computer (such as its kernel driver),\n"))
        << first.log;
    EXPECT_FALSE(contains(first.log, "    Hypervisor System Log:\n")) << first.log;
    // Not even a removal followed by a new registration is allowed, which the VM list alone would
    // not reveal.
    EXPECT_FALSE(contains(slurp(slot_ + "/vbox_replay.txt"), "unregistervm")) << first.log;
    EXPECT_TRUE(contains(registered_vms(), default_vm_name())) << registered_vms();
    EXPECT_TRUE(exists(slot_ + "/vm_image.vdi"));
    // A completion record would mark the job as ended, and it has to stay open for the restart.
    EXPECT_FALSE(exists(slot_ + "/vbox_job_completed.txt"));

    // This mends the host: the new configuration replaces the old one and no longer makes the
    // driver unusable. A null lifetime keeps the VM running until it is stopped from outside.
    stub("{\"vm\": {\"lifetime\": null, \"cpu_share\": 0.02}}");
    // The second run uses the same slot, so the first run's request for a temporary exit is
    // cleared away before it starts.
    unlink((slot_ + "/norla_temporary_exit").c_str());
    Outcome second = run_job({});
    EXPECT_EQ(second.status, 0) << explain(second);
    EXPECT_TRUE(contains(second.client, "finish marker present")) << second.client;
    // The command record was not deleted in between and covers both runs. A single createvm
    // therefore shows that the second run started the first run's VM instead of building another.
    EXPECT_EQ(count_of(slurp(slot_ + "/vbox_replay.txt"), " createvm "), 1) << second.log;
    EXPECT_EQ(registered_vms(), "");
}

}  // namespace
}  // namespace e2e
