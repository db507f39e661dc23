// The VirtualBox stand-in (tools/VBoxManage) against a running VM of the real
// tool: the same commands on a VM that runs (start, state queries of a
// running, paused and restored VM, a refused modifyvm, the link, the CPU cap,
// pause, resume, an online snapshot with its saved state, power-off,
// restore), compared by what the wrapper reads of each output, and the VM
// log's lines for them; a snapshot cut short by the VM process's death.
#include "vbox.h"
#include "vm_root.h"

namespace vmroot {
namespace {

// What the wrapper reads of one output: the result code, the error lines
// (without the source line their context names), the state, and the texts
// it looks for.
std::string reading(const std::string& output) {
    std::ostringstream r;
    r << "code " << vbox_result_code(output) << "\n";
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);) {
        if (l.compare(0, 18, "VBoxManage: error:") == 0) {
            size_t at = l.find("\" at line ");
            r << (at == std::string::npos ? l : l.substr(0, at + 1)) << "\n";
        }
        if (l.compare(0, 9, "VMState=\"") == 0) r << l << "\n";
        // A VM of "list runningvms" (or "list vms"): "name" {uuid}.
        size_t name_end = l.find("\" {");
        if (l.compare(0, 1, "\"") == 0 && name_end != std::string::npos && l.back() == '}') {
            r << "lists " << l.substr(0, name_end + 1) << "\n";
        }
    }
    for (const char* text :
         {"has been successfully started.", "Snapshot taken. UUID: ", "Restoring snapshot "}) {
        if (contains(output, text)) r << "holds " << text << "\n";
    }
    return r.str();
}

// The settings file names a snapshot's saved state (stateFile, relative to
// the VM's folder) and the file is there: a snapshot of a running or paused
// VM has one, the only place where VirtualBox shows it.
bool names_saved_state(const std::string& settings_file) {
    std::string text = slurp(settings_file);
    const std::string key = " stateFile=\"";
    size_t at = text.find("<Snapshot ");
    at = at == std::string::npos ? at : text.find(key, at);
    if (at == std::string::npos) return false;
    at += key.size();
    std::string file = text.substr(at, text.find('"', at) - at);
    return e2e::exists(settings_file.substr(0, settings_file.rfind('/') + 1) + file);
}

class StandinRunningMatch : public RealVm {
  protected:
    void SetUp() override {
        RealVm::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char tmpl[] = "/tmp/vmc_vm_match_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        host_dir_ = tmpl;
        ASSERT_EQ(mkdir((host_dir_ + "/slot").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((host_dir_ + "/vbox").c_str(), 0755), 0);
        // The stand-in plays this VirtualBox, with a guest that runs on.
        spit(host_dir_ + "/vbox/stub.json",
             "{\"version\": \"7.0.14r161095\", \"vm\": {\"lifetime\": null, \"cpu_share\": "
             "0.02}}\n");
    }

    void TearDown() override {
        if (!host_dir_.empty()) {
            standin({"controlvm", "cmp", "poweroff"});
            standin({"unregistervm", "cmp", "--delete"});
            std::string rm = "rm -rf '" + host_dir_ + "'";
            if (system(rm.c_str()) != 0) ADD_FAILURE() << "cannot remove " << host_dir_;
        }
        RealVm::TearDown();
    }

    // The stand-in on the host, with a home of its own.
    Ran standin(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(VMC_TOOLS_DIR) + "/VBoxManage", "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + host_dir_,
                                        "VBOX_USER_HOME=" + host_dir_ + "/vbox", "LC_ALL=C"};
        std::string out = host_dir_ + "/.out";
        Ran r;
        r.status = e2e::run_program(argv, env, host_dir_, out);
        r.out = slurp(out);
        return r;
    }

    // The same VM for both: the real one with `guest` as its disk.
    void make_vms(const Guest& guest = Guest::running(0, false)) {
        guest_disk(guest);
        Ran r = standin({"createmedium", "disk", "--filename", host_dir_ + "/slot/vm_image.vdi",
                         "--size", "8", "--format", "VDI"});
        ASSERT_EQ(r.status, 0) << r.out;
        for (int real = 0; real < 2; real++) {
            std::string slot = real ? "/tmp/job/slot" : host_dir_ + "/slot";
            for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
                     {"createvm", "--name", "cmp", "--basefolder", slot, "--ostype", "Other",
                      "--register"},
                     {"modifyvm", "cmp", "--memory", "32", "--acpi", "on", "--boot1", "disk",
                      "--hwvirtex", "off"},
                     {"modifyvm", "cmp", "--nic1", "nat", "--cableconnected1", "on"},
                     {"storagectl", "cmp", "--name", "Hard Disk Controller", "--add", "ide"},
                     {"storageattach", "cmp", "--storagectl", "Hard Disk Controller", "--port", "0",
                      "--device", "0", "--type", "hdd", "--medium", slot + "/vm_image.vdi"}}) {
                Ran made = real ? vbm(args) : standin(args);
                ASSERT_EQ(made.status, 0) << (real ? "real: " : "stand-in: ") << made.out;
            }
        }
    }

    // Both VMs made and started, the real one's guest running.
    void start_both_running() {
        make_vms();
        if (HasFatalFailure()) return;
        for (int real = 0; real < 2; real++) {
            std::vector<std::string> start = {"startvm", "cmp", "--type", "headless"};
            Ran r = real ? vbm(start) : standin(start);
            ASSERT_EQ(r.status, 0) << r.out;
        }
        ASSERT_TRUE(wait_for(90, [&] {
            return contains(vm_log("cmp"), "Console: Machine state changed to 'Running'");
        }));
    }

    std::string host_dir_;
};

TEST_F(StandinRunningMatch, WhatTheWrapperReadsOfARunningVmIsTheSame) {
    make_vms();
    if (HasFatalFailure()) return;
    const std::vector<std::vector<std::string>> commands = {
        {"startvm", "cmp", "--type", "headless"},
        {"showvminfo", "cmp", "--machinereadable"},
        {"list", "runningvms"},
        {"modifyvm", "cmp", "--cableconnected1", "off"},
        {"controlvm", "cmp", "setlinkstate1", "off"},
        {"controlvm", "cmp", "cpuexecutioncap", "50"},
        {"controlvm", "cmp", "pause"},
        {"showvminfo", "cmp", "--machinereadable"},
        {"list", "runningvms"},
        {"controlvm", "cmp", "pause"},
        {"controlvm", "cmp", "resume"},
        {"snapshot", "cmp", "take", "norla_1"},
        {"SAVED_STATE"},
        {"showvminfo", "cmp", "--machinereadable"},
        {"controlvm", "cmp", "poweroff"},
        {"showvminfo", "cmp", "--machinereadable"},
        {"list", "runningvms"},
        {"LOG"},
        {"snapshot", "cmp", "restorecurrent"},
        {"showvminfo", "cmp", "--machinereadable"},
        {"controlvm", "cmp", "setlinkstate1", "on"},
        {"startvm", "cmp", "--type", "headless"},
        {"showvminfo", "cmp", "--machinereadable"},
        {"controlvm", "cmp", "poweroff"},
    };
    // Lines the wrapper's log reading relies on, by the VM process.
    const std::vector<std::string> log_lines = {
        "Process ID: ",
        "Changing the VM state from 'RUNNING' to 'SUSPENDING'",
        "Console: Machine state changed to 'Paused'",
        "Changing the VM state from 'SUSPENDED' to 'RESUMING'",
        "Console: Machine state changed to 'Running'",
        "Console: Machine state changed to 'OnlineSnapshotting'",
        "Console: Machine state changed to 'Stopping'",
        "Changing the VM state from 'RUNNING' to 'POWERING_OFF'",
        "Console: Machine state changed to 'PoweredOff'",
    };
    for (const auto& command : commands) {
        std::string shown;
        for (const std::string& a : command) shown += a + " ";
        if (command[0] == "SAVED_STATE") {
            EXPECT_EQ(names_saved_state(host_dir_ + "/slot/cmp/cmp.vbox"),
                      names_saved_state(host_path("/tmp/job/slot/cmp/cmp.vbox")));
            EXPECT_TRUE(names_saved_state(host_path("/tmp/job/slot/cmp/cmp.vbox")));
            continue;
        }
        if (command[0] == "LOG") {
            std::string real_log = vm_log("cmp");
            std::string standin_log = slurp(host_dir_ + "/slot/cmp/Logs/VBox.log");
            for (const std::string& line : log_lines) {
                EXPECT_EQ(contains(standin_log, line), contains(real_log, line))
                    << line << "\nreal:\n"
                    << real_log.substr(0, 2000) << "\nstand-in:\n"
                    << standin_log;
            }
            continue;
        }
        Ran real = vbm(command);
        Ran stand = standin(command);
        EXPECT_EQ(reading(stand.out), reading(real.out)) << shown << "\nreal:\n"
                                                         << real.out << "\nstand-in:\n"
                                                         << stand.out;
        EXPECT_EQ(stand.status, real.status) << shown;
    }
}

// A guest that powers itself off (ACPI): the lines the watch notices it by
// are in both logs.
TEST_F(StandinRunningMatch, TheGuestsOwnPowerOffIsLoggedAlike) {
    spit(host_dir_ + "/vbox/stub.json",
         "{\"version\": \"7.0.14r161095\", \"vm\": {\"lifetime\": 3, \"cpu_share\": 0.02}}\n");
    make_vms(Guest::running(3, false));
    if (HasFatalFailure()) return;
    const std::vector<std::string> start = {"startvm", "cmp", "--type", "headless"};
    ASSERT_EQ(vbm(start).status, 0);
    ASSERT_EQ(standin(start).status, 0);
    const std::string off = "Console: Machine state changed to 'PoweredOff'";
    const std::string standin_path = host_dir_ + "/slot/cmp/Logs/VBox.log";
    ASSERT_TRUE(wait_for(
        120, [&] { return contains(vm_log("cmp"), off) && contains(slurp(standin_path), off); }))
        << "real:\n"
        << vm_log("cmp") << "\nstand-in:\n"
        << slurp(standin_path);
    const std::string real_log = vm_log("cmp"), standin_log = slurp(standin_path);
    for (const char* line :
         {"ACPI: Entering S5 power state", "Changing the VM state from 'RUNNING' to 'POWERING_OFF'",
          "Changing the VM state from 'POWERING_OFF' to 'OFF'",
          "Changing the VM state from 'DESTROYING' to 'TERMINATED'",
          "Console: Machine state changed to 'PoweredOff'"}) {
        EXPECT_EQ(contains(standin_log, line), contains(real_log, line)) << line;
    }
    EXPECT_EQ(reading(standin({"showvminfo", "cmp", "--machinereadable"}).out),
              reading(vbm({"showvminfo", "cmp", "--machinereadable"}).out));
}

// The VM process killed while VirtualBox saves a paused VM's state for a
// snapshot: the take fails with NS_ERROR_ABORT, the VM is aborted, no
// snapshot is made, and the differencing image made for the cut snapshot
// stays registered. The stand-in's VM process is killed by its rule.
TEST_F(StandinRunningMatch, WhatTheWrapperReadsOfASnapshotCutShortIsTheSame) {
    start_both_running();
    if (HasFatalFailure()) return;
    for (int real = 0; real < 2; real++) {
        std::vector<std::string> pause = {"controlvm", "cmp", "pause"};
        Ran r = real ? vbm(pause) : standin(pause);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    spit(host_dir_ + "/vbox/stub.json",
         "{\"version\": \"7.0.14r161095\", \"vm\": {\"lifetime\": null, \"cpu_share\": 0.02}, "
         "\"faults\": [{\"match\": \"^snapshot cmp take\", \"times\": 1, \"kill_vm_saving\": "
         "true}]}\n");
    const std::vector<std::string> take = {"snapshot", "cmp", "take", "norla_1"};
    Ran stand = standin(take);

    // The real VM process is killed as soon as its log says that it saves.
    std::vector<std::string> argv = {"/opt/vbox-kvm/VBoxManage", "-q"};
    argv.insert(argv.end(), take.begin(), take.end());
    pid_t taking = start_in_root(argv, "/tmp/job", "/tmp/job/take.out");
    ASSERT_TRUE(wait_for(
        60,
        [&] {
            return contains(vm_log("cmp"), "Changing the VM state from 'SUSPENDED' to 'SAVING'");
        },
        0.001));
    pid_t vm_process = host_pid_of("VBoxHeadless");
    ASSERT_GT(vm_process, 0);
    ASSERT_EQ(kill(vm_process, SIGKILL), 0);
    Ran real;
    real.status = wait_exit(taking, 120);
    real.out = slurp(host_path("/tmp/job/take.out"));
    EXPECT_TRUE(contains(real.out, "NS_ERROR_ABORT")) << real.out;
    EXPECT_EQ(reading(stand.out), reading(real.out)) << "real:\n"
                                                     << real.out << "\nstand-in:\n"
                                                     << stand.out;
    EXPECT_EQ(stand.status, real.status);

    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"showvminfo", "cmp", "--machinereadable"}, {"snapshot", "cmp", "list"}}) {
        Ran r = vbm(command);
        Ran s = standin(command);
        EXPECT_EQ(reading(s.out), reading(r.out)) << command[0] << "\nreal:\n"
                                                  << r.out << "\nstand-in:\n"
                                                  << s.out;
        EXPECT_EQ(contains(s.out, "does not have any snapshots"),
                  contains(r.out, "does not have any snapshots"));
    }
    // The cut snapshot's differencing image, a child of the disk's image.
    Ran real_disks = vbm({"list", "hdds"});
    Ran standin_disks = standin({"list", "hdds"});
    EXPECT_EQ(e2e::count_of(real_disks.out, "Type:           normal (differencing)"), 1)
        << real_disks.out;
    EXPECT_EQ(e2e::count_of(standin_disks.out, "Type:           normal (differencing)"),
              e2e::count_of(real_disks.out, "Type:           normal (differencing)"))
        << standin_disks.out;
    EXPECT_EQ(e2e::count_of(standin_disks.out, "Parent UUID:    base"),
              e2e::count_of(real_disks.out, "Parent UUID:    base"));
}

// VirtualBox's service killed under a running VM: the VM process runs on
// until its next check of its service, the service that the next command
// starts shows the VM powered off, and a power-off is refused as for a VM
// that is not running; at its check the VM process leaves. The stand-in's
// service dies when it runs the rule's command.
TEST_F(StandinRunningMatch, WhatTheWrapperReadsAfterTheServiceDiedIsTheSame) {
    start_both_running();
    if (HasFatalFailure()) return;
    // The service dies, its VM processes stay.
    int svc = 0;
    for (auto& p : processes()) {
        if (p.second == "VBoxSVC") svc = p.first;
    }
    ASSERT_GT(svc, 0);
    ASSERT_EQ(in_root({"/bin/kill", "-KILL", std::to_string(svc)}).status, 0);
    ASSERT_TRUE(wait_for(30, [&] {
        for (auto& p : processes()) {
            if (p.first == svc) return false;
        }
        return true;
    }));
    spit(host_dir_ + "/vbox/stub.json",
         "{\"version\": \"7.0.14r161095\", \"vm\": {\"lifetime\": null, \"cpu_share\": 0.02}, "
         "\"faults\": [{\"match\": \"^list hostinfo\", \"times\": 1, \"kill_service\": true}]}\n");
    standin({"list", "hostinfo"});

    const std::vector<std::vector<std::string>> commands = {
        {"showvminfo", "cmp", "--machinereadable"},
        {"controlvm", "cmp", "poweroff"},
        {"controlvm", "cmp", "pause"},
        {"showvminfo", "cmp", "--machinereadable"},
    };
    for (const auto& command : commands) {
        std::string shown;
        for (const std::string& a : command) shown += a + " ";
        Ran real = vbm(command);
        Ran stand = standin(command);
        EXPECT_EQ(reading(stand.out), reading(real.out)) << shown << "\nreal:\n"
                                                         << real.out << "\nstand-in:\n"
                                                         << stand.out;
        EXPECT_EQ(stand.status, real.status) << shown;
    }
    // The stand-in orphaned its VM process.
    std::string state = slurp(host_dir_ + "/vbox/vboxstub-state.json");
    EXPECT_TRUE(contains(state, "\"orphan_pid\": ")) << state;
    // Both VM processes find their service gone at one of their checks (15 s
    // after their start, then every 30 s) and leave, logging the same.
    std::string real_log, standin_log;
    EXPECT_TRUE(wait_for(120,
                         [&] {
                             real_log = vm_log("cmp");
                             standin_log = slurp(host_dir_ + "/slot/cmp/Logs/VBox.log");
                             return contains(real_log, "VBoxHeadless: exiting") &&
                                    contains(standin_log, "VBoxHeadless: exiting");
                         }))
        << "real:\n"
        << real_log.substr(real_log.size() > 3000 ? real_log.size() - 3000 : 0);
    for (const char* line :
         {"VirtualBoxClient: detected unresponsive VBoxSVC (hrc=NS_ERROR_CALL_FAILED)\n",
          "VBoxHeadless: VBoxSVC became unavailable, exiting.\n",
          "Console::powerDown(): A request to power off the VM has been issued "
          "(mMachineState=Running, InUninit=1)\n",
          "Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n", "to 'TERMINATED'\n",
          "Machine state changed to 'PoweredOff'", "Machine state changed to 'Aborted'",
          "VBoxHeadless: exiting\n"}) {
        EXPECT_EQ(contains(standin_log, line), contains(real_log, line))
            << line << "\nreal:\n"
            << real_log.substr(real_log.size() > 3000 ? real_log.size() - 3000 : 0);
    }
    // When: the seconds of the VM process's age in the line's stamp.
    for (const std::string& log : {real_log, standin_log}) {
        size_t at = log.find(" VirtualBoxClient: detected unresponsive VBoxSVC");
        ASSERT_NE(at, std::string::npos);
        size_t begin = log.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        int h = 0, m = 0, sec = 0;
        ASSERT_EQ(sscanf(log.c_str() + begin, "%d:%d:%d", &h, &m, &sec), 3);
        int age = h * 3600 + m * 60 + sec;
        EXPECT_GE(age, 15);
        EXPECT_LT((age - 15) % 30, 10) << "checked at " << age << " s";
    }
    EXPECT_TRUE(wait_for(30, [&] { return count_processes("VBoxHeadless") == 0; }));
}

}  // namespace
}  // namespace vmroot
