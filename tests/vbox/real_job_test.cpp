// Whole jobs against the real VirtualBox: the real wrapper started by the
// client stand-in in a real slot inside the VirtualBox root, with a real
// disk image. No VM can run there, so every job ends at its start; what is
// tested is everything up to it and the endings: version and host
// detection, the creation sequence, stale and inaccessible registrations,
// re-registration, the removal, a VM kept for the next start, and both host
// variants (no driver; a driver node that is not the driver).
#include "text_match.h"
#include "vbox.h"
#include "vbox_root.h"

namespace vboxroot {
namespace {

const char kTemporary[] = "temporary exit delay 86400 reason ";

using e2e::default_vm_name;

using e2e::explain;
using e2e::Outcome;

// A trace record: the command line and its result code.
struct Traced {
    std::string command;
    int code;
};

std::vector<Traced> traced_commands(const std::string& trace) {
    std::vector<Traced> records;
    const std::string cmd = "\nCommand: ", code = "\nExit Code: ";
    for (size_t p = trace.find(cmd); p != std::string::npos; p = trace.find(cmd, p + 1)) {
        size_t end = trace.find('\n', p + 1);
        size_t c = trace.find(code, end);
        if (end == std::string::npos || c == std::string::npos) break;
        records.push_back({trace.substr(p + cmd.size(), end - p - cmd.size()),
                           atoi(trace.c_str() + c + code.size())});
    }
    return records;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

class RealJob : public RealVBox {
  protected:
    void job(const std::string& body) {
        spit(host_path("/tmp/job/slot/vbox_job.xml"),
             "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>\n" + body +
                 "\n</vbox_job>\n");
    }

    Outcome run_job(const std::vector<std::string>& wrapper_args = {},
                    const std::string& path = "/usr/bin:/bin:/usr/sbin:/sbin") {
        std::vector<std::string> argv = {
            "/tmp/bin/norla_client", "--slot", "/tmp/job/slot", "--lines", "--timeout", "280", "--",
            "/tmp/bin/vmcorral"};
        argv.insert(argv.end(), wrapper_args.begin(), wrapper_args.end());
        size_t logged = slurp(host_path("/tmp/job/slot/stderr.txt")).size();
        Ran r = in_root(argv, "/tmp/job", path);
        Outcome o;
        o.status = r.status;
        o.client = r.out;
        std::string log = slurp(host_path("/tmp/job/slot/stderr.txt"));
        o.log = log.size() >= logged ? log.substr(logged) : log;
        return o;
    }

    std::string trace() { return slurp(host_path("/tmp/job/slot/vbox_trace.txt")); }
    std::string replay() { return slurp(host_path("/tmp/job/slot/vbox_replay.txt")); }

    // A register-only run's end: the job's VM registered, not started, with
    // its disk image, and the run says so.
    void expect_registered_only(const Outcome& o) {
        EXPECT_EQ(o.status, 0) << explain(o);
        EXPECT_TRUE(contains(o.log, " The VM '" + default_vm_name() +
                                        "' is registered with its disk image 'vm_image.vdi' "
                                        "and not started;"))
            << o.log;
        EXPECT_TRUE(contains(o.log,
                             " Job ending: a register-only run (--register_only); its VM "
                             "is registered, not started, and kept with its disk image "
                             "(exit status 0).\n"))
            << o.log;
        EXPECT_TRUE(contains(vbm({"list", "vms"}).out, "\"" + default_vm_name() + "\""));
        EXPECT_TRUE(contains(vbm({"showvminfo", default_vm_name(), "--machinereadable"}).out,
                             "/tmp/job/slot/vm_image.vdi"));
        EXPECT_FALSE(contains(vbm({"list", "runningvms"}).out, default_vm_name()));
        EXPECT_TRUE(e2e::exists(host_path("/tmp/job/slot/vm_image.vdi")));
    }

    // No command failed but the start that refuse_starts() refuses.
    void expect_no_error_but_the_refused_start(const Outcome& o) {
        EXPECT_EQ(e2e::count_of(o.log, " Error in "),
                  e2e::count_of(o.log, " Error in start VM for VM: "))
            << o.log;
        EXPECT_TRUE(contains(o.log, "VBoxManage: error: The start is refused")) << o.log;
    }

    // VirtualBox knows no VM and no medium any more.
    void expect_nothing_registered() {
        Ran vms = vbm({"list", "vms"});
        EXPECT_FALSE(contains(vms.out, "\"")) << vms.out;
        for (const char* what : {"hdds", "floppies"}) {
            Ran media = vbm({"list", what});
            EXPECT_FALSE(contains(media.out, "UUID:")) << what << ":\n" << media.out;
        }
    }

    // What every run against the real tool must hold: the version read past
    // the launcher's warning, and no option VirtualBox calls deprecated.
    void expect_clean_detection_and_options(const Outcome& o) {
        EXPECT_TRUE(
            ere_match(o.log, " Detected: VirtualBox [0-9]+\\.[0-9]+\\.[0-9]+[^ \n]*\n", false))
            << o.log;
        EXPECT_FALSE(contains(o.log, "Detected: VirtualBox WARNING")) << o.log;
        EXPECT_FALSE(contains(trace(), "is deprecated")) << trace();
    }

    // The job's VM made with the real tool, its creation recorded in the
    // slot, and no service running (the next command starts one that reads
    // the registry anew); the path of its settings file from the host.
    std::string recorded_vm_without_its_service() {
        unusable_driver();
        disk_image();
        make_vm(default_vm_name(), "/tmp/job/slot");
        spit(host_path("/tmp/job/slot/vbox_vm_created.txt"), default_vm_name() + "\n");
        stop_service();
        return host_path("/tmp/job/slot/" + default_vm_name() + "/" + default_vm_name() + ".vbox");
    }

    // A VM made directly with the real tool: the job's disk on its
    // controller, settings in base (a folder inside the root).
    void make_vm(const std::string& name, const std::string& base) {
        for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
                 {"createvm", "--name", name, "--basefolder", base, "--ostype", "Linux26",
                  "--register"},
                 {"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"},
                 {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
                  "--device", "0", "--type", "hdd", "--medium", "/tmp/job/slot/vm_image.vdi"}}) {
            Ran r = vbm(args);
            ASSERT_EQ(r.status, 0) << r.out;
        }
    }
};

TEST_F(RealJob, MissingDriverIsATemporaryExitBeforeAnyVm) {
    disk_image();
    job("");
    Outcome o = run_job();
    EXPECT_EQ(o.status, 0) << explain(o);
    expect_clean_detection_and_options(o);
    EXPECT_TRUE(contains(o.log, " WARNING: The vboxdrv kernel module is not loaded.\n")) << o.log;
    EXPECT_TRUE(contains(o.log, " WARNING: Please update/recompile VirtualBox kernel drivers.\n"))
        << o.log;
    EXPECT_TRUE(contains(o.client, std::string(kTemporary) +
                                       "\"Please update/recompile VirtualBox kernel drivers.\""))
        << o.client;
    EXPECT_FALSE(contains(replay(), "createvm")) << replay();
    expect_nothing_registered();
}

TEST_F(RealJob, BrokenDriverIsATemporaryExitThatKeepsTheJob) {
    unusable_driver();
    disk_image();
    job("");
    Outcome o = run_job();
    // The VM process dies at its start: the host's fault, not the job's.
    EXPECT_EQ(o.status, 0) << explain(o);
    expect_clean_detection_and_options(o);
    EXPECT_FALSE(contains(o.log, "vboxdrv")) << o.log;
    EXPECT_TRUE(
        contains(o.log, "has terminated unexpectedly during startup with exit code 1 (0x1)"))
        << o.log;
    EXPECT_TRUE(contains(o.log, " VM failed to start.\n")) << o.log;
    EXPECT_TRUE(contains(o.log,
                         "   NOTE: VirtualBox could not start the VM: its process ended "
                         "during the start-up.\n"))
        << o.log;
    EXPECT_FALSE(contains(o.log, "    Hypervisor System Log:\n")) << o.log;
    // The current VirtualBox is recognised as one: the bandwidth group and
    // the current spelling of the audio option.
    EXPECT_TRUE(contains(replay(), "bandwidthctl \"" + default_vm_name() + "\" add ")) << replay();
    EXPECT_TRUE(contains(replay(), " --audio-driver none ")) << replay();
    EXPECT_TRUE(contains(o.client, std::string(kTemporary) +
                                       "\"VirtualBox could not start the VM; please check the "
                                       "VirtualBox installation of this computer.\" notice"))
        << o.client;
    EXPECT_TRUE(contains(vbm({"list", "vms"}).out, default_vm_name()));
    EXPECT_EQ(access(host_path("/tmp/job/slot/vm_image.vdi").c_str(), F_OK), 0);

    // The next start tries the same VM again.
    unlink(host_path("/tmp/job/slot/norla_temporary_exit").c_str());
    Outcome again = run_job();
    EXPECT_EQ(again.status, 0) << explain(again);
    EXPECT_EQ(e2e::count_of(replay(), " createvm "), 1) << replay();
    EXPECT_TRUE(contains(again.client, std::string(kTemporary))) << again.client;
    EXPECT_EQ(access(host_path("/tmp/job/slot/vm_image.vdi").c_str(), F_OK), 0);
}

// A run by hand on Debian's VirtualBox without its Qt package: the start
// with a window cannot launch the GUI program, so the VM is started
// headless, which this driver node cannot run: the temporary exit of a
// host problem, the VM and the image kept for the next try, no ending
// recorded.
TEST_F(RealJob, RunByHandWithoutTheGuiProgramStartsHeadless) {
    unusable_driver();
    disk_image();
    job("");
    Ran r = in_root({"/tmp/bin/vmcorral"}, "/tmp/job/slot");
    std::string log = slurp(host_path("/tmp/job/slot/stderr.txt"));
    EXPECT_EQ(r.status, 0) << r.out << log;
    EXPECT_TRUE(contains(log,
                         "VBoxManage: error: Could not launch the VM process for the machine '"
                         "norla_standalone_"))
        << log;
    EXPECT_TRUE(contains(log, "(VERR_FILE_NOT_FOUND)")) << log;
    EXPECT_EQ(e2e::count_of(log,
                            " VirtualBox on this host has no GUI front end; starting the VM "
                            "headless.\n"),
              1)
        << log;
    EXPECT_TRUE(contains(log, "has terminated unexpectedly during startup")) << log;
    EXPECT_TRUE(contains(replay(), " --type headless")) << replay();
    EXPECT_TRUE(contains(vbm({"list", "vms"}).out, "\"norla_standalone_"));
    EXPECT_EQ(access(host_path("/tmp/job/slot/vm_image.vdi").c_str(), F_OK), 0);
    EXPECT_FALSE(e2e::exists(host_path("/tmp/job/slot/vbox_job_completed.txt")));
}

// Jobs through the whole creation sequence, one per device, their start
// refused.
struct CreationCase {
    const char* name;
    const char* job;
    const char* command;  // a command the sequence must hold
};

void PrintTo(const CreationCase& c, std::ostream* os) {
    *os << c.name;
}

class RealCreation : public RealJob, public ::testing::WithParamInterface<CreationCase> {};

TEST_P(RealCreation, EveryStepIsAcceptedAndTheRemovalIsComplete) {
    const CreationCase& c = GetParam();
    unusable_driver();
    disk_image();
    spit(host_path("/tmp/job/slot/input.dat"), "input\n");
    job(c.job);
    refuse_starts();
    Outcome o = run_job({}, kRefusingStartsPath);
    EXPECT_EQ(o.status, kRefusedStartStatus) << explain(o);
    expect_clean_detection_and_options(o);
    expect_no_error_but_the_refused_start(o);
    EXPECT_FALSE(contains(o.log, "not enabled")) << o.log;
    EXPECT_TRUE(contains(replay(), c.command)) << replay();
    // Best-effort steps are not reported: their records must show success.
    for (const Traced& t : traced_commands(trace())) {
        const std::string cmd = t.command.substr(std::string("VBoxManage -q ").size());
        bool creation = starts_with(cmd, "createvm ") || starts_with(cmd, "modifyvm ") ||
                        starts_with(cmd, "storageattach ") || starts_with(cmd, "sharedfolder ") ||
                        (starts_with(cmd, "storagectl ") && contains(cmd, " --add ")) ||
                        (starts_with(cmd, "bandwidthctl ") && contains(cmd, " add "));
        if (creation) {
            EXPECT_EQ(t.code, 0) << t.command << "\n" << trace();
        }
    }
    expect_nothing_registered();
}

INSTANTIATE_TEST_SUITE_P(
    RealJob, RealCreation,
    ::testing::Values(
        CreationCase{"Plain", "", "--hostiocache off "},
        CreationCase{"Floppy", "<enable_floppyio/>", "--storagectl \"Floppy Controller\""},
        CreationCase{"NetworkWithPortForwarding",
                     "<enable_network/><pf_guest_port>22</pf_guest_port>",
                     "--natpf1 \"vmcorral,tcp,127.0.0.1,"},
        // Debian's VirtualBox lists its VNC pack: the RDP server is named.
        CreationCase{"RemoteDesktop", "<enable_remotedesktop/>",
                     " --vrde on --vrdeextpack Built-in-VBoxVRDP --vrdeauthlibrary default "
                     "--vrdeauthtype external --vrdeport "},
        CreationCase{"SharedDirectory",
                     "<enable_shared_directory/><copy_to_shared>input.dat</copy_to_shared>",
                     "sharedfolder add "}),
    [](const ::testing::TestParamInfo<CreationCase>& info) { return info.param.name; });

TEST_F(RealJob, StaleVmHoldingTheDiskIsRemovedFirst) {
    unusable_driver();
    disk_image();
    make_vm("stale", "/tmp/job");
    job("");
    refuse_starts();
    Outcome o = run_job({}, kRefusingStartsPath);
    EXPECT_EQ(o.status, kRefusedStartStatus) << explain(o);
    expect_no_error_but_the_refused_start(o);
    std::string r = replay();
    size_t unregister = r.find("unregistervm \"");
    size_t create = r.find("createvm ");
    ASSERT_NE(unregister, std::string::npos) << r;
    EXPECT_LT(unregister, create) << r;
    EXPECT_FALSE(contains(vbm({"list", "vms"}).out, "\"stale\""));
    expect_nothing_registered();
}

TEST_F(RealJob, InaccessibleVmInTheRegistryDoesNotStopTheJob) {
    unusable_driver();
    disk_image();
    make_vm(default_vm_name(), "/tmp/job/slot");
    std::string rm = "rm -rf '" + host_path("/tmp/job/slot/" + default_vm_name()) + "'";
    ASSERT_EQ(system(rm.c_str()), 0);
    stop_service();  // a running service still holds the settings it read
    ASSERT_TRUE(contains(vbm({"list", "vms"}).out, "<inaccessible>"));
    job("");
    refuse_starts();
    Outcome o = run_job({}, kRefusingStartsPath);
    EXPECT_EQ(o.status, kRefusedStartStatus) << explain(o);
    EXPECT_TRUE(contains(o.log, " Create VM. (" + default_vm_name())) << o.log;
    expect_no_error_but_the_refused_start(o);
    EXPECT_FALSE(contains(vbm({"list", "vms"}).out, "\"" + default_vm_name() + "\""));
    // Its folder is gone: the start-up pruning took it out of the registry
    // before the job made its VM anew.
    EXPECT_TRUE(contains(o.log,
                         " of an abandoned job in /tmp/job/slot from VirtualBox: its "
                         "settings file and its folder are gone, and it is inaccessible.\n"))
        << o.log;
    EXPECT_FALSE(contains(vbm({"list", "vms"}).out, "<inaccessible>"));
}

// Both settings files emptied while no service ran (a full disk, a
// cleaner): the next service lists the VM "<inaccessible>" and would refuse
// to register the file ("Document is empty."). Its entry is dropped by its
// UUID and the VM made anew on the slot's disk, with one registration
// query and no registration.
TEST_F(RealJob, UnreadableSettingsAreGivenUpAndTheVmMadeAnew) {
    std::string settings = recorded_vm_without_its_service();
    spit(settings, "");
    spit(settings + "-prev", "");
    ASSERT_TRUE(contains(vbm({"list", "vms"}).out, "\"<inaccessible>\" {"));
    job("");
    Outcome o = run_job({"--register_only"});
    expect_registered_only(o);
    EXPECT_TRUE(contains(o.log, " The VM's settings cannot be read")) << o.log;
    EXPECT_TRUE(contains(o.log, " Dropping VirtualBox's entry of the unreadable VM (UUID "))
        << o.log;
    EXPECT_TRUE(contains(o.log, " Create VM. (" + default_vm_name())) << o.log;
    EXPECT_FALSE(contains(o.log, " Error in ")) << o.log;
    EXPECT_FALSE(contains(replay(), "VBoxManage -q registervm ")) << replay();
    EXPECT_FALSE(contains(vbm({"list", "vms"}).out, "<inaccessible>"));
}

// A settings file that was missing while the service started (a slot's
// file system mounted late) and is whole again: listed, the VM is read
// again by VirtualBox itself, and the job goes on with it, not made anew.
TEST_F(RealJob, SettingsFileBackAfterTheServiceStartedIsReadAgain) {
    std::string settings = recorded_vm_without_its_service();
    ASSERT_EQ(rename(settings.c_str(), (settings + ".away").c_str()), 0);
    ASSERT_TRUE(contains(vbm({"list", "vms"}).out, "\"<inaccessible>\" {"));
    ASSERT_EQ(rename((settings + ".away").c_str(), settings.c_str()), 0);
    job("");
    Outcome o = run_job({"--register_only"});
    expect_registered_only(o);
    EXPECT_FALSE(contains(o.log, " Dropping VirtualBox's entry")) << o.log;
    EXPECT_FALSE(contains(o.log, " Create VM.")) << o.log;
    EXPECT_FALSE(contains(replay(), "VBoxManage -q registervm ")) << replay();
    EXPECT_FALSE(contains(o.log, " Error in ")) << o.log;
    EXPECT_FALSE(contains(vbm({"list", "vms"}).out, "<inaccessible>"));
}

// A differencing image of the job's disk that VirtualBox keeps registered
// after its snapshot was cut short: the removal closes it by its UUID
// before the disk, so that nothing stays registered and the VM's folder
// goes. (Made here without a running VM: the child exists before the disk
// is attached, so VirtualBox attaches a differencing image of its own.)
TEST_F(RealJob, RemovalClosesADifferencingChildOfTheDisk) {
    disk_image();
    const std::string vm = default_vm_name();
    const std::string child =
        "/tmp/job/slot/" + vm + "/Snapshots/{8e1c7a52-0d2b-4f7e-9a33-6c1f0b5d2e11}.vdi";
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"createvm", "--name", vm, "--basefolder", "/tmp/job/slot", "--ostype", "Linux26",
              "--register"},
             {"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide"},
             {"createmedium", "disk", "--diffparent", "/tmp/job/slot/vm_image.vdi", "--filename",
              child, "--format", "VDI"},
             {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0",
              "--device", "0", "--type", "hdd", "--medium", "/tmp/job/slot/vm_image.vdi"}}) {
        Ran r = vbm(args);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    ASSERT_TRUE(contains(vbm({"showhdinfo", "/tmp/job/slot/vm_image.vdi"}).out, "Child UUIDs:"));
    Ran r = in_root({"/tmp/bin/vbox_driver", "remove", vm}, "/tmp/job/slot");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, " VirtualBox keeps a differencing image (UUID ")) << r.out;
    EXPECT_FALSE(contains(r.out, " Removal failed")) << r.out;
    expect_nothing_registered();
    EXPECT_FALSE(e2e::exists(host_path("/tmp/job/slot/" + vm))) << r.out;
    EXPECT_FALSE(e2e::exists(host_path("/tmp/job/slot/vm_image.vdi"))) << r.out;
}

// A VM whose creation an earlier run finished (its record is in the slot) is
// registered again from its settings file; one without the record may be
// half-built and is made anew.
TEST_F(RealJob, ReregistersFromTheSlotsSettingsFile) {
    unusable_driver();
    disk_image();
    make_vm(default_vm_name(), "/tmp/job/slot");
    Ran r = vbm({"unregistervm", default_vm_name()});
    ASSERT_EQ(r.status, 0) << r.out;
    spit(host_path("/tmp/job/slot/vbox_vm_created.txt"), default_vm_name() + "\n");
    job("");
    Outcome o = run_job({"--register_only"});
    expect_registered_only(o);
    EXPECT_TRUE(contains(o.log, " Register VM. (" + default_vm_name())) << o.log;
    EXPECT_FALSE(contains(o.log, " Create VM.")) << o.log;
    EXPECT_FALSE(contains(o.log, " Error in ")) << o.log;

    // The next run starts that VM (which this root cannot run): nothing is
    // made or registered again.
    Outcome next = run_job();
    EXPECT_FALSE(contains(next.log, " Create VM.")) << next.log;
    EXPECT_FALSE(contains(next.log, " Register VM.")) << next.log;
    EXPECT_TRUE(contains(next.log, " Starting VM.")) << next.log;
}

TEST_F(RealJob, SettingsFileWithoutItsCreationRecordIsBuiltAgain) {
    unusable_driver();
    disk_image();
    make_vm(default_vm_name(), "/tmp/job/slot");
    Ran r = vbm({"unregistervm", default_vm_name()});
    ASSERT_EQ(r.status, 0) << r.out;
    job("");
    Outcome o = run_job({"--register_only"});
    expect_registered_only(o);
    EXPECT_TRUE(contains(o.log, " Create VM. (" + default_vm_name())) << o.log;
    EXPECT_FALSE(contains(o.log, " Error in ")) << o.log;
}

// The first start is refused as when another hypervisor holds VT-x (the
// only start failure that the root cannot give by itself, so a launcher in
// front of the real one gives it); the VM stays registered, and the next
// start finds it and tries to start it without creating anything.
TEST_F(RealJob, TemporaryExitKeepsTheVmForTheNextStart) {
    unusable_driver();
    ASSERT_EQ(mkdir(host_path("/tmp/shim").c_str(), 0755), 0);
    spit(host_path("/tmp/shim/VBoxManage"),
         "#!/bin/sh\n"
         "if [ \"$2\" = startvm ]; then\n"
         "  mkdir -p \"$3/Logs\"\n"
         "  echo '00:00:00.100000 Power up failed (vrc=VERR_VMX_IN_VMX_ROOT_MODE, "
         "rc=NS_ERROR_FAILURE (0X80004005))' >>\"$3/Logs/VBox.log\"\n"
         "  echo \"VBoxManage: error: VT-x is being used by another hypervisor "
         "(VERR_VMX_IN_VMX_ROOT_MODE)\"\n"
         "  echo 'VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
         "ConsoleWrap, interface IConsole'\n"
         "  exit 1\n"
         "fi\n"
         "exec /usr/bin/VBoxManage \"$@\"\n");
    chmod(host_path("/tmp/shim/VBoxManage").c_str(), 0755);
    disk_image();
    job("");

    Outcome first = run_job({}, "/tmp/shim:/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(first.status, 0) << explain(first);
    EXPECT_TRUE(contains(first.client, std::string(kTemporary) +
                                           "\"Forign VM Hypervisor locked hardware acceleration "
                                           "features.\""))
        << first.client;
    EXPECT_TRUE(contains(vbm({"list", "vms"}).out, "\"" + default_vm_name() + "\""));
    EXPECT_TRUE(contains(first.log, " Create VM.")) << first.log;

    // A real start would begin a new VBox.log, keeping the old one as
    // VBox.log.1; the root's failing start writes none.
    std::string logs = host_path("/tmp/job/slot/" + default_vm_name() + "/Logs");
    ASSERT_EQ(rename((logs + "/VBox.log").c_str(), (logs + "/VBox.log.1").c_str()), 0);
    Outcome second = run_job();
    // The broken driver's start: a temporary exit again, the VM kept.
    EXPECT_EQ(second.status, 0) << explain(second);
    EXPECT_FALSE(contains(second.log, " Create VM.")) << second.log;
    EXPECT_FALSE(contains(second.log, " Register VM.")) << second.log;
    EXPECT_TRUE(contains(second.log, " Starting VM.\n")) << second.log;
    EXPECT_TRUE(contains(second.client, std::string(kTemporary) +
                                            "\"VirtualBox could not start the VM; please check "
                                            "the VirtualBox installation of this computer.\" "
                                            "notice"))
        << second.client;
    EXPECT_TRUE(contains(vbm({"list", "vms"}).out, "\"" + default_vm_name() + "\""));
}

// The start-up pruning against the real VirtualBox: slots deleted while no
// job ran in them leave their VMs registered, one inaccessible after the
// service started again, one listed by name by the service that knew it,
// and a disk entry; the next job, in another slot, removes them by their
// UUIDs, while a neighbour whose job was put off keeps its VM and disk.
TEST_F(RealJob, NextJobPrunesDeletedSlotsButNotANeighboursKeptVm) {
    unusable_driver();
    // The neighbour's job fails to start on the broken driver and is put
    // off, its VM kept for its next start.
    const std::string nb = "/tmp/job/nb";
    ASSERT_EQ(mkdir(host_path(nb).c_str(), 0755), 0);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"createmedium", "disk", "--filename", nb + "/vm_image.vdi", "--size", "8", "--format",
              "VDI"},
             {"closemedium", "disk", nb + "/vm_image.vdi"}}) {
        ASSERT_EQ(vbm(args).status, 0);
    }
    spit(
        host_path(nb + "/vbox_job.xml"),
        "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>\n</vbox_job>\n");
    Ran neighbour = in_root({"/tmp/bin/norla_client", "--slot", nb, "--result-name", "nb",
                             "--lines", "--timeout", "280", "--", "/tmp/bin/vmcorral"});
    ASSERT_EQ(neighbour.status, 0) << neighbour.out;
    ASSERT_TRUE(contains(neighbour.out, std::string(kTemporary))) << neighbour.out;
    const std::string nb_vm = "norla_" + md5_string("nb").substr(0, 16);
    ASSERT_TRUE(contains(vbm({"list", "vms"}).out, "\"" + nb_vm + "\""));

    // A job's VM and media as the wrapper makes them, in a sibling slot.
    auto abandoned_vm = [&](const std::string& slot, const std::string& name) {
        ASSERT_EQ(mkdir(host_path(slot).c_str(), 0755), 0);
        spit(host_path(slot + "/vm_floppy_1.img"), std::string(1474560, '\0'));
        for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
                 {"createmedium", "disk", "--filename", slot + "/vm_image.vdi", "--size", "8",
                  "--format", "VDI"},
                 {"closemedium", "disk", slot + "/vm_image.vdi"},
                 {"createvm", "--name", name, "--basefolder", slot, "--ostype", "Linux26",
                  "--register"},
                 {"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"},
                 {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
                  "--device", "0", "--type", "hdd", "--medium", slot + "/vm_image.vdi"},
                 {"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"},
                 {"storageattach", name, "--storagectl", "Floppy Controller", "--port", "0",
                  "--device", "0", "--type", "fdd", "--medium", slot + "/vm_floppy_1.img"}}) {
            Ran r = vbm(args);
            ASSERT_EQ(r.status, 0) << r.out;
        }
        std::string rm = "rm -rf '" + host_path(slot) + "'";
        ASSERT_EQ(system(rm.c_str()), 0);
    };
    abandoned_vm("/tmp/job/gone1", "norla_1111111111111111");
    stop_service();
    ASSERT_TRUE(contains(vbm({"list", "vms"}).out, "\"<inaccessible>\""));
    abandoned_vm("/tmp/job/gone2", "norla_2222222222222222");
    ASSERT_TRUE(contains(vbm({"list", "vms"}).out, "\"norla_2222222222222222\""));
    // A bare disk entry of a third slot.
    ASSERT_EQ(mkdir(host_path("/tmp/job/gone3").c_str(), 0755), 0);
    ASSERT_EQ(vbm({"createmedium", "disk", "--filename", "/tmp/job/gone3/x.vdi", "--size", "8",
                   "--format", "VDI"})
                  .status,
              0);
    ASSERT_EQ(system(("rm -rf '" + host_path("/tmp/job/gone3") + "'").c_str()), 0);

    disk_image();
    job("");
    refuse_starts();
    Outcome o = run_job({}, kRefusingStartsPath);
    EXPECT_EQ(o.status, kRefusedStartStatus) << explain(o);
    expect_no_error_but_the_refused_start(o);
    std::string pruned;
    std::istringstream lines(o.log);
    for (std::string line; std::getline(lines, line);) {
        if (contains(line, " abandoned job")) pruned += line + "\n";
    }
    EXPECT_TRUE(ere_match(pruned,
                          " Removed the VM norla_1111111111111111 \\(UUID [0-9a-f-]+\\) of an "
                          "abandoned job in /tmp/job/gone1 from VirtualBox: its settings file and "
                          "its folder are gone, and it is inaccessible\\.\n",
                          false))
        << pruned;
    EXPECT_TRUE(ere_match(pruned,
                          " Removed the VM norla_2222222222222222 \\(UUID [0-9a-f-]+\\) of an "
                          "abandoned job in /tmp/job/gone2 from VirtualBox: its settings file and "
                          "its folder are gone, and it is powered off\\.\n",
                          false))
        << pruned;
    // The live service keeps the floppy of the VM it knew, detached.
    EXPECT_TRUE(contains(pruned,
                         " Closed VirtualBox's entry of the floppy image "
                         "/tmp/job/gone2/vm_floppy_1.img (UUID "))
        << pruned;
    EXPECT_TRUE(contains(pruned,
                         " Closed VirtualBox's entry of the disk image /tmp/job/gone3/x.vdi "
                         "(UUID "))
        << pruned;
    EXPECT_EQ(e2e::count_of(pruned, "\n"), 4) << pruned;
    EXPECT_FALSE(contains(pruned, nb)) << pruned;

    // Only the neighbour's VM and disk are left, its files in place.
    Ran vms = vbm({"list", "vms"});
    EXPECT_TRUE(contains(vms.out, "\"" + nb_vm + "\" {")) << vms.out;
    EXPECT_EQ(e2e::count_of(vms.out, "\" {"), 1) << vms.out;
    Ran hdds = vbm({"list", "hdds"});
    EXPECT_TRUE(contains(hdds.out, "Location:       " + nb + "/vm_image.vdi\n")) << hdds.out;
    EXPECT_EQ(e2e::count_of(hdds.out, "Location:"), 1) << hdds.out;
    EXPECT_FALSE(contains(vbm({"list", "floppies"}).out, "UUID:"));
    EXPECT_EQ(access(host_path(nb + "/" + nb_vm + "/" + nb_vm + ".vbox").c_str(), F_OK), 0);
    EXPECT_EQ(access(host_path(nb + "/vm_image.vdi").c_str(), F_OK), 0);
}

// The controller's own snapshot operations on a powered-off VM, on the host
// as built (every output then starts with the launcher's warning): a VM that
// does not run gets no checkpoint (its pause answers "is not currently
// running"); of the offline snapshots taken by hand, which name no saved
// state, the stale one is deleted and the current one restored.
TEST_F(RealJob, SnapshotsOfAPoweredOffVm) {
    disk_image();
    make_vm("snap", "/tmp/job/slot");
    Ran r = in_root({"/tmp/bin/vbox_driver", "snapshots", "snap"}, "/tmp/job/slot");
    const std::string& out = r.out;
    EXPECT_EQ(r.status, 0) << out;
    EXPECT_TRUE(contains(out, "== initialize: 0\n")) << out;
    EXPECT_TRUE(contains(out, "== createsnapshot 600: " + std::to_string(CHECKPOINT_VM_ENDED)))
        << out;
    EXPECT_FALSE(contains(out, " Checkpoint completed.\n")) << out;
    EXPECT_TRUE(contains(out, "== norla_600: 0\n== norla_1234: 0\n")) << out;
    EXPECT_TRUE(contains(out, "== saved state of the current snapshot: 0\n")) << out;
    EXPECT_TRUE(contains(out, "== cleanupsnapshots stale: 0\n")) << out;
    EXPECT_TRUE(contains(out, "== restoresnapshot: 0\n")) << out;
    EXPECT_TRUE(contains(out, " Restore completed.\n")) << out;
    EXPECT_TRUE(contains(out, "== cleanupsnapshots all: 0\n")) << out;

    // After each checkpoint only the newest snapshot is left, marked current.
    std::vector<std::string> lists;
    const std::string open = "== snapshot list: ", close = "== end of list\n";
    for (size_t p = out.find(open); p != std::string::npos; p = out.find(open, p + 1)) {
        size_t e = out.find(close, p);
        ASSERT_NE(e, std::string::npos) << out;
        lists.push_back(out.substr(p, e - p));
    }
    ASSERT_EQ(lists.size(), 3u) << out;
    EXPECT_TRUE(contains(lists[0], "does not have any snapshots")) << lists[0];
    EXPECT_TRUE(ere_match(lists[1], "Name: norla_1234 \\(UUID: [0-9a-f-]+\\) \\*\n", false))
        << lists[1];
    EXPECT_FALSE(contains(lists[1], "norla_600")) << lists[1];
    EXPECT_TRUE(contains(lists[2], "does not have any snapshots")) << lists[2];
}

}  // namespace
}  // namespace vboxroot
