// Whole jobs on running VMs: the real wrapper under the client stand-in in a
// slot inside the VM root, against VirtualBox 7.0.14 with its KVM backend,
// with the test guest as the job's disk.
#include "vm_job.h"

#include <fcntl.h>

#include "text_match.h"

// The sanitizer's leak check at exit starts a tracer process, which the
// test's PID namespace no longer allows once its init has ended: the test
// process is not checked for leaks (the wrapper, which ends inside the
// namespace, still is).
extern "C" __attribute__((used)) const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace vmroot {
namespace {

TEST_F(VmJob, GuestThatPowersOffEndsTheJobCleanly) {
    guest_disk(Guest::running(20, true));
    job("");
    pid_t job = start_job();
    int pid = 0;
    ASSERT_TRUE(wait_for(60, [&] { return (pid = reported_vm_pid()) > 0; })) << wrapper_log();
    // The process the wrapper reports is the live VM process.
    std::string comm;
    for (auto& p : processes()) {
        if (p.first == pid) comm = p.second;
    }
    EXPECT_EQ(comm, "VBoxHeadless") << "reported pid " << pid;
    EXPECT_TRUE(contains(vm_log(vm()), "Process ID: " + std::to_string(pid) + "\n"));

    Outcome o = finish_job(job);
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
    EXPECT_TRUE(contains(o.log, "Guest Log: vmcorral test guest: powering off")) << o.log;
    EXPECT_TRUE(contains(o.log, "Virtual machine exited.")) << o.log;
    // The busy guest's CPU time shows in the reports, and grows.
    std::vector<double> cpu = status_values(statuses(), "current_cpu_time");
    ASSERT_FALSE(cpu.empty());
    EXPECT_GT(cpu.back(), 3.0) << statuses();
    EXPECT_GT(cpu.back(), cpu.front()) << statuses();
    expect_nothing_registered();
    expect_no_vm_process();
}

// A run by hand, as the README shows it: the directory holds only the job
// description and the image. This VirtualBox is built without its GUI, so
// the start with a window is refused ("Invalid frontend name") and the VM
// is started headless; the guest runs and powers off, and the removal
// takes the image. A fresh image in the same directory is a new job.
TEST_F(VmJob, RunByHandWithoutAGuiStartsHeadlessAndAFreshImageIsANewJob) {
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE(run);
        guest_disk(Guest::running(3, false));
        job("");
        size_t logged = slurp(host_path("/tmp/job/slot/stderr.txt")).size();
        int status = wait_exit(
            start_in_root({"/tmp/bin/vmcorral"}, "/tmp/job/slot", "/tmp/job/by_hand.out"), 200);
        std::string log = slurp(host_path("/tmp/job/slot/stderr.txt")).substr(logged);
        EXPECT_EQ(status, 0) << log;
        EXPECT_TRUE(contains(log, "VBoxManage: error: Invalid frontend name: 'GUI/Qt'")) << log;
        EXPECT_EQ(e2e::count_of(log,
                                " VirtualBox on this host has no GUI front end; starting "
                                "the VM headless.\n"),
                  1)
            << log;
        EXPECT_TRUE(contains(log, "Guest Log: vmcorral test guest: powering off")) << log;
        EXPECT_TRUE(contains(log, " Virtual machine exited.\n")) << log;
        EXPECT_FALSE(contains(log, "The job ended earlier")) << log;
        if (run == 2) {
            EXPECT_TRUE(contains(log, "the completion record of another job")) << log;
        }
        EXPECT_TRUE(contains(slurp(host_path("/tmp/job/slot/vbox_replay.txt")),
                             "createvm --name \"norla_standalone_"));
        EXPECT_FALSE(e2e::exists(host_path("/tmp/job/slot/vm_image.vdi")));
        Ran vms = vbm({"list", "vms"});
        EXPECT_FALSE(contains(vms.out, "\"")) << vms.out;
    }
    expect_no_vm_process();
}

// By hand on a terminal with a numbered image: a register-only run leaves
// the VM registered and not started, with that image; the next run starts
// that VM, the guest runs and powers off, and both runs tell the terminal
// where the log is and how the job ended.
TEST_F(VmJob, RunByHandOnATerminalRegistersThenRunsTheNumberedImage) {
    guest_disk(Guest::running(3, false), "vm_image_2.vdi");
    job("");
    const std::string intro =
        "vmcorral: running the job in /tmp/job/slot by hand (without the client); its log is "
        "/tmp/job/slot/stderr.txt\n";
    const std::string outro = "vmcorral: the log is /tmp/job/slot/stderr.txt\n";
    int status = -1;
    std::string shown =
        e2e::run_on_terminal({"/tmp/bin/vmcorral", "--vmimage", "2", "--register_only"},
                             environment(), "/tmp/job/slot", status, root_);
    std::string log = slurp(host_path("/tmp/job/slot/stderr.txt"));
    EXPECT_EQ(status, 0) << shown << log;
    EXPECT_EQ(shown, intro +
                         "vmcorral: the job ended with exit status 0: a register-only run "
                         "(--register_only); its VM is registered, not started, and kept with "
                         "its disk image.\n" +
                         outro)
        << log;
    EXPECT_TRUE(contains(log, " Disk image: vm_image_2.vdi (--vmimage 2)\n")) << log;
    Ran vms = vbm({"list", "vms"});
    std::vector<std::string> name;
    ASSERT_TRUE(ere_match(vms.out, "\"(norla_standalone_[0-9a-f]{8})\"", false, &name)) << vms.out;
    EXPECT_TRUE(contains(vbm({"showvminfo", name[0], "--machinereadable"}).out,
                         "/tmp/job/slot/vm_image_2.vdi"));
    EXPECT_FALSE(contains(vbm({"list", "runningvms"}).out, name[0]));
    EXPECT_TRUE(e2e::exists(host_path("/tmp/job/slot/vm_image_2.vdi")));

    size_t logged = log.size();
    shown = e2e::run_on_terminal({"/tmp/bin/vmcorral", "--vmimage", "2"}, environment(),
                                 "/tmp/job/slot", status, root_);
    log = slurp(host_path("/tmp/job/slot/stderr.txt")).substr(logged);
    EXPECT_EQ(status, 0) << shown << log;
    EXPECT_EQ(shown, intro +
                         "vmcorral: the job ended with exit status 0: the guest shut the VM "
                         "down: the job is done; its VM is removed with its media.\n" +
                         outro)
        << log;
    EXPECT_TRUE(contains(log, "Guest Log: vmcorral test guest: powering off")) << log;
    EXPECT_FALSE(contains(log, " Create VM.")) << log;
    EXPECT_EQ(e2e::count_of(slurp(host_path("/tmp/job/slot/vbox_replay.txt")), "createvm "), 1);
    EXPECT_FALSE(e2e::exists(host_path("/tmp/job/slot/vm_image_2.vdi")));
    expect_nothing_registered();
    expect_no_vm_process();
}

// A run by hand killed during its final removal (a VBoxManage in front of
// the real one ends its caller at the removal's unregistervm), then a
// fresh image written over the old file at its inode: the next run removes
// the ended job's VM without that image and runs the new job on it.
TEST_F(VmJob, FreshImageWrittenOverAfterAKillInTheRemovalIsANewJob) {
    ASSERT_EQ(mkdir(host_path("/tmp/shim").c_str(), 0755), 0);
    spit(host_path("/tmp/shim/VBoxManage"),
         "#!/bin/sh\n"
         "if [ \"$2\" = unregistervm ] && [ -e /tmp/job/kill_at_removal ]; then\n"
         "  rm -f /tmp/job/kill_at_removal\n"
         "  kill -9 $PPID\n"
         "  exit 1\n"
         "fi\n"
         "exec /opt/vbox-kvm/VBoxManage \"$@\"\n");
    chmod(host_path("/tmp/shim/VBoxManage").c_str(), 0755);
    std::vector<std::string> env = environment();
    env[0] = "PATH=/tmp/shim:/opt/vbox-kvm:/usr/bin:/bin:/usr/sbin:/sbin";
    guest_disk(Guest::running(3, false));
    Guest fresh_guest = Guest::running(3, false);
    fresh_guest.line = "the fresh image";
    guest_disk(fresh_guest, "fresh.vdi");
    job("");
    spit(host_path("/tmp/job/kill_at_removal"), "");
    int status = -1;
    e2e::run_on_terminal({"/tmp/bin/vmcorral"}, env, "/tmp/job/slot", status, root_);
    std::string log = slurp(host_path("/tmp/job/slot/stderr.txt"));
    ASSERT_EQ(status, 128 + SIGKILL) << log;
    ASSERT_TRUE(contains(log, " Deregistering VM.\n")) << log;
    const std::string image = host_path("/tmp/job/slot/vm_image.vdi");
    ASSERT_TRUE(e2e::exists(image)) << log;

    // Written over in place: the same inode.
    std::string fresh = slurp(host_path("/tmp/job/slot/fresh.vdi"));
    unlink(host_path("/tmp/job/slot/fresh.vdi").c_str());
    int fd = open(image.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, fresh.data(), fresh.size()), (ssize_t)fresh.size());
    close(fd);

    size_t logged = log.size();
    std::string shown =
        e2e::run_on_terminal({"/tmp/bin/vmcorral"}, env, "/tmp/job/slot", status, root_);
    log = slurp(host_path("/tmp/job/slot/stderr.txt")).substr(logged);
    EXPECT_EQ(status, 0) << shown << log;
    EXPECT_TRUE(contains(log,
                         " The job ended earlier with status 0, and the disk image "
                         "'vm_image.vdi' is not the one it ended with;"))
        << log;
    // The guest booted from the fresh image (its line is in the VM's log).
    EXPECT_TRUE(contains(slurp(host_path("/tmp/job/slot/VBox.log")), "Guest Log: the fresh image"))
        << log;
    EXPECT_TRUE(contains(log, " Virtual machine exited.\n")) << log;
    expect_nothing_registered();
    expect_no_vm_process();
}

TEST_F(VmJob, DurationReachedWhileTheGuestRunsOnPowersItOff) {
    guest_disk(Guest::running(0, false));
    job("<job_duration>12</job_duration>");
    pid_t job = start_job();
    wait_guest_running();
    Outcome o = finish_job(job);
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
    EXPECT_FALSE(contains(o.log, "Premature Shutdown")) << o.log;
    std::vector<double> elapsed = elapsed_between(o.client, "", "");
    ASSERT_FALSE(elapsed.empty()) << o.client;
    EXPECT_GE(elapsed.back(), 11.0) << o.client;
    expect_nothing_registered();
    expect_no_vm_process();
}

TEST_F(VmJob, SuspendPausesTheRealVmAndElapsedTimeStandsStill) {
    guest_disk(Guest::running(0, false));
    job("<job_duration>16</job_duration>");
    pid_t job = start_job({"--mark", "Guest Log: vmcorral test guest: running", "--at",
                           "@2:suspend", "--at", "@10:resume"});
    wait_guest_running();
    ASSERT_TRUE(wait_for(30, [&] {
        return contains(vm_log(vm()), "Machine state changed to 'Paused'");
    })) << wrapper_log();
    EXPECT_EQ(vm_state(), "paused");
    ASSERT_TRUE(wait_for(30, [&] { return contains(client(), "sent resume"); })) << client();
    ASSERT_TRUE(wait_for(30, [&] { return vm_state() == "running"; })) << wrapper_log();

    Outcome o = finish_job(job);
    EXPECT_EQ(o.status, 0) << explain(o);
    // While paused elapsed time does not grow (the reports stop): the
    // last report before the resume and the first after it are close,
    // though the client sent them 8 s apart; the job still runs its whole
    // duration.
    std::vector<double> before = elapsed_between(o.client, "", "sent resume");
    std::vector<double> after = elapsed_between(o.client, "sent resume", "");
    ASSERT_FALSE(before.empty()) << o.client;
    ASSERT_FALSE(after.empty()) << o.client;
    EXPECT_LE(after.front() - before.back(), 3.0) << o.client;
    EXPECT_GE(after.back(), 15.0) << o.client;
    EXPECT_GE(o.client.find("sent resume"), o.client.find("sent suspend"));
    std::string log = slurp(host_path("/tmp/job/slot/VBox.log"));
    size_t pause = log.find("Changing the VM state from 'RUNNING' to 'SUSPENDING'");
    EXPECT_NE(pause, std::string::npos);
    EXPECT_NE(log.find("Changing the VM state from 'SUSPENDED' to 'RESUMING'", pause),
              std::string::npos);
    expect_nothing_registered();
}

TEST_F(VmJob, CheckpointThenQuitThenRestartRestoresAndRunsToTheEnd) {
    guest_disk(Guest::running(0, false));
    date_disk_at_epoch();
    int first = e2e::known_checkpoint_offset() + 1;
    job("<job_duration>" + std::to_string(first + 12) +
        "</job_duration><minimum_checkpoint_interval>1</minimum_checkpoint_interval>");
    Outcome o =
        run_job({"--checkpoint-period", "1", "--mark", "Checkpoint completed.", "--at", "@1:quit"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "no finish marker")) << o.client;
    EXPECT_TRUE(contains(o.log, "Creating new snapshot for VM.")) << o.log;
    expect_vm_kept();
    double elapsed = 0, cpu = 0;
    ASSERT_EQ(sscanf(slurp(host_path("/tmp/job/slot/vbox_checkpoint.txt")).c_str(), "%lf %lf",
                     &elapsed, &cpu),
              2);
    EXPECT_GE(elapsed, first - 1.0);
    Ran snapshots = vbm({"snapshot", vm(), "list", "--machinereadable"});
    EXPECT_TRUE(contains(snapshots.out, "SnapshotName=\"norla_")) << snapshots.out;

    Outcome second = run_job({"--checkpoint-period", "1"});
    EXPECT_EQ(second.status, 0) << explain(second);
    EXPECT_TRUE(contains(second.client, "finish marker present")) << second.client;
    EXPECT_TRUE(contains(second.log, "Restore from previously saved snapshot")) << second.log;
    EXPECT_FALSE(contains(second.log, "Create VM.")) << second.log;
    // The restored guest runs on: it does not boot again.
    size_t started = second.log.find("Starting VM.");
    ASSERT_NE(started, std::string::npos) << second.log;
    EXPECT_FALSE(contains(second.log.substr(started), "Guest Log: BIOS: VirtualBox")) << second.log;
    // Its progress starts from the checkpoint's elapsed time (the reports
    // before the loop's first pass say 0).
    std::vector<double> fractions = status_fractions(second.client);
    while (!fractions.empty() && fractions.front() == 0) fractions.erase(fractions.begin());
    ASSERT_FALSE(fractions.empty()) << second.client;
    EXPECT_GE(fractions.front() / 100.0, (elapsed - 1.0) / (first + 12)) << second.client;
    expect_nothing_registered();
    expect_no_vm_process();
}

TEST_F(VmJob, AbortRemovesTheVmAndDumpsTheRealLogWithTheGuestsLines) {
    Guest g = Guest::running(0, false);
    g.line = "the guest's own line before the end";
    guest_disk(g);
    job("<job_duration>120</job_duration>");
    Outcome o = run_job({"--mark", "Guest Log: vmcorral test guest: running", "--at", "@2:abort"});
    EXPECT_EQ(o.status, 194) << explain(o);
    size_t dump = o.log.find("    VM Execution Log:\n\n");
    size_t trace = o.log.find("    VM Trace Log:\n\n", dump == std::string::npos ? 0 : dump);
    ASSERT_NE(dump, std::string::npos) << o.log;
    ASSERT_NE(trace, std::string::npos) << o.log;
    std::string vm_log = o.log.substr(dump, trace - dump);
    EXPECT_LE(vm_log.size(), 8192u + 64u);
    EXPECT_TRUE(contains(vm_log, "Guest Log: " + g.line)) << vm_log;
    EXPECT_TRUE(contains(vm_log, "Guest Log: vmcorral test guest: running")) << vm_log;
    // What ended the VM, not VirtualBox's counters.
    EXPECT_TRUE(contains(vm_log, "Console: Machine state changed to 'PoweredOff'")) << vm_log;
    EXPECT_FALSE(contains(vm_log, "/CPUM/MSR-Totals/")) << vm_log;
    expect_nothing_registered();
    expect_no_vm_process();
}

// A VM that runs is never pruned, even with its slot deleted under it; once
// it is powered off, the next start removes it.
TEST_F(VmJob, RunningVmOfADeletedSlotIsPrunedOnlyOnceItIsDown) {
    const std::string gone = "/tmp/job/gone", name = "norla_0123456789abcdef";
    guest_disk(Guest::running(0, false));
    ASSERT_EQ(mkdir(host_path(gone).c_str(), 0755), 0);
    ASSERT_EQ(rename(host_path("/tmp/job/slot/vm_image.vdi").c_str(),
                     host_path(gone + "/vm_image.vdi").c_str()),
              0);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"createvm", "--name", name, "--basefolder", gone, "--ostype", "Other", "--register"},
             {"modifyvm", name, "--memory", "32"},
             {"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"},
             {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
              "--device", "0", "--type", "hdd", "--medium", gone + "/vm_image.vdi"},
             {"startvm", name, "--type", "headless"}}) {
        Ran r = vbm(args);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    std::string rm = "rm -rf '" + host_path(gone) + "'";
    ASSERT_EQ(system(rm.c_str()), 0);
    auto state = [&] {
        Ran r = vbm({"list", "vms", "--long"});
        size_t at = r.out.find("Name:                        " + name + "\n");
        size_t s = at == std::string::npos ? at : r.out.find("\nState:", at);
        return s == std::string::npos ? std::string()
                                      : r.out.substr(s + 30, r.out.find(" (since", s) - s - 30);
    };
    ASSERT_EQ(state(), "running");

    // A job in another slot starts beside it and leaves it alone.
    guest_disk(Guest::running(2, false));
    job("");
    Outcome o = run_job();
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
    EXPECT_FALSE(contains(o.log, " abandoned job")) << o.log;
    EXPECT_EQ(state(), "running");

    // Down now: the next start takes it out of the registry.
    Ran off = vbm({"controlvm", name, "poweroff"});
    ASSERT_EQ(off.status, 0) << off.out;
    // (VirtualBox cannot save its settings without the folder: it may list
    // it as inaccessible from then on.)
    ASSERT_NE(state(), "running");
    guest_disk(Guest::running(2, false));
    // Another job: the first one's ending is recorded in the slot.
    Outcome next = run_job({"--result-name", "next_job"});
    EXPECT_EQ(next.status, 0) << explain(next);
    EXPECT_TRUE(contains(next.log, " Removed the VM " + name + " (UUID ")) << next.log;
    const std::string why = " of an abandoned job in " + gone +
                            " from VirtualBox: its settings file and its folder are gone, and it "
                            "is ";
    EXPECT_TRUE(contains(next.log, why + "powered off.\n") ||
                contains(next.log, why + "inaccessible.\n"))
        << next.log;
    expect_nothing_registered();
    expect_no_vm_process();
}

// A VM that just runs is reconciled by the real service's list of running
// VMs, which names it: no state query follows a listing (a VBoxManage in
// front of the real one writes down each command).
TEST_F(VmJob, SteadyVmIsReconciledByTheServicesListOfRunningVms) {
    ASSERT_EQ(mkdir(host_path("/tmp/shim").c_str(), 0755), 0);
    spit(host_path("/tmp/shim/VBoxManage"),
         "#!/bin/sh\necho \"$*\" >>/tmp/job/runs.txt\nexec /opt/vbox-kvm/VBoxManage \"$@\"\n");
    chmod(host_path("/tmp/shim/VBoxManage").c_str(), 0755);
    guest_disk(Guest::running(25, false));
    job("");
    Outcome o =
        finish_job(start_job({}, {"PATH=/tmp/shim:/opt/vbox-kvm:/usr/bin:/bin:/usr/sbin:/sbin",
                                  "VMCORRAL_STATE_RECONCILE_SECONDS=3"}));
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log, "Virtual machine exited.")) << o.log;
    std::istringstream runs(slurp(host_path("/tmp/job/runs.txt")));
    int listings = 0, queried_after_listing = 0;
    bool after_listing = false;
    for (std::string line; std::getline(runs, line);) {
        if (after_listing && contains(line, "showvminfo ")) queried_after_listing++;
        after_listing = contains(line, "list runningvms");
        listings += after_listing;
    }
    EXPECT_GE(listings, 3) << slurp(host_path("/tmp/job/runs.txt"));
    // The listing at the guest's power-off may miss the VM.
    EXPECT_LE(queried_after_listing, 1) << slurp(host_path("/tmp/job/runs.txt"));
    expect_nothing_registered();
    expect_no_vm_process();
}

TEST_F(VmJob, KilledVmProcessIsNoticedAtOnceAndEndsAsPrematureShutdown) {
    guest_disk(Guest::running(0, false));
    job("<job_duration>120</job_duration>");
    pid_t job = start_job();
    wait_guest_running();
    int pid = reported_vm_pid();
    ASSERT_GT(pid, 0);
    long killed = (long)time(nullptr);
    Ran k = in_root({"/bin/kill", "-KILL", std::to_string(pid)});
    ASSERT_EQ(k.status, 0) << k.out;
    Outcome o = finish_job(job);
    EXPECT_EQ(o.status, 194) << explain(o);
    EXPECT_TRUE(contains(o.log, "VM Premature Shutdown Detected.")) << o.log;
    long noticed = logged_at(o.log, "virtualbox/vboxheadless is no longer running.");
    ASSERT_GE(noticed, 0) << o.log;
    EXPECT_LE(noticed - killed, 2) << o.log;
    expect_nothing_registered();
    expect_no_vm_process();
}

struct FloppyCase {
    const char* name;
    const char* job;
};

class VmFloppy : public VmJob, public ::testing::WithParamInterface<FloppyCase> {};

TEST_P(VmFloppy, GuestReadsWhatTheWrapperWrote) {
    Guest g = Guest::running(25, false);
    g.floppy = true;
    guest_disk(g);
    job(std::string("<enable_floppyio/>") + GetParam().job);
    pid_t job = start_job();
    ASSERT_TRUE(wait_log(90, "Guest Log: vmcorral test guest: floppy:\n")) << wrapper_log();
    // What the wrapper wrote into the host's area of the image.
    std::string image = slurp(host_path("/tmp/job/slot/vm_floppy_0.img"));  // slot 0
    std::string sent = image.substr(0, image.find('\0'));
    ASSERT_FALSE(sent.empty());
    sent = sent.substr(0, 4 * 512 - 1);
    std::string seen_lines;
    std::istringstream lines(sent);
    std::vector<std::string> expected;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) expected.push_back(line);
    }
    if (sent.back() != '\n' && !expected.empty()) expected.pop_back();  // cut by the guest's read
    ASSERT_FALSE(expected.empty()) << sent;
    ASSERT_TRUE(wait_for(10, [&] {
        return contains(vm_log(vm()), "Guest Log: vmcorral test guest: floppy: " + expected.back());
    }));
    std::string log = vm_log(vm());
    for (const std::string& line : expected) {
        EXPECT_TRUE(contains(log, "Guest Log: vmcorral test guest: floppy: " + line + "\n"))
            << line;
    }
    Outcome o = finish_job(job);
    EXPECT_EQ(o.status, 0) << explain(o);
    expect_nothing_registered();
}

INSTANTIATE_TEST_SUITE_P(Forms, VmFloppy,
                         ::testing::Values(FloppyCase{"InitData", ""},
                                           FloppyCase{"Assignments", "<enable_tabo_dataformat/>"}),
                         [](const ::testing::TestParamInfo<FloppyCase>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(VmJob, GuestsOutOfMemoryLineEndsTheJob) {
    Guest g = Guest::running(0, false);
    g.line = "job: EXIT_OUT_OF_MEMORY";
    guest_disk(g);
    job("<job_duration>120</job_duration>");
    Outcome o = run_job();
    EXPECT_EQ(o.status, 205) << explain(o);
    EXPECT_TRUE(contains(o.log, "ERROR: VM reports there is not enough memory to finish the task."))
        << o.log;
    EXPECT_TRUE(contains(o.log, "Guest Log: job: EXIT_OUT_OF_MEMORY")) << o.log;
    expect_no_vm_process();
}

TEST_F(VmJob, PublishedHostPortIsTheOneNatListensOnAndFreeAfterTheRemoval) {
    guest_disk(Guest::running(0, false));
    job("<job_duration>14</job_duration><enable_network/><pf_guest_port>80</pf_guest_port>");
    pid_t job = start_job();
    wait_guest_running();
    std::string published = slurp(host_path("/tmp/job/slot/vbox_port_forward.xml"));
    size_t at = published.find("<host_port>");
    int port = at == std::string::npos ? 0 : atoi(published.c_str() + at + 11);
    ASSERT_GT(port, 0) << published;
    Ran info = vbm({"showvminfo", vm(), "--machinereadable"});
    EXPECT_TRUE(contains(info.out, "," + std::to_string(port) + ",,80\"")) << info.out;
    EXPECT_TRUE(accepts_connections(port));
    Outcome o = finish_job(job);
    EXPECT_EQ(o.status, 0) << explain(o);
    expect_nothing_registered();
    EXPECT_TRUE(wait_for(10, [&] { return !accepts_connections(port); }));
}

// The kernel's state of the connections whose local side is
// 127.0.0.1:port ("06" for TIME_WAIT, "0A" for a listener), one each.
std::vector<std::string> local_tcp_states(int port) {
    std::vector<std::string> states;
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream in(slurp("/proc/net/tcp"));
    for (std::string line; std::getline(in, line);) {
        // "sl local_address rem_address st ..."
        std::istringstream fields(line);
        std::string sl, l, r, st;
        if (fields >> sl >> l >> r >> st && l == local) states.push_back(st);
    }
    return states;
}

// Leaves 127.0.0.1:port with one connection in TIME_WAIT, as a browser's
// connection leaves it once the VM's NAT that served it has closed first.
bool leave_time_wait_on(int port) {
    int on = 1;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&a, sizeof a) != 0 || listen(listener, 1) != 0) {
        close(listener);
        return false;
    }
    int client = socket(AF_INET, SOCK_STREAM, 0);
    bool connected = connect(client, (struct sockaddr*)&a, sizeof a) == 0;
    int served = connected ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    if (served >= 0) close(served);
    char c;
    if (connected) (void)read(client, &c, 1);
    close(client);
    return wait_for(5, [&] {
        std::vector<std::string> st = local_tcp_states(port);
        return st.size() == 1 && st[0] == "06";
    });
}

// A job quit after a checkpoint and started again while another program
// holds its forwarding port moves to another port; started once more, it
// restores the snapshot of the first run (with the first run's port in its
// settings) and keeps the second's. Each time the VM really forwards the
// one port that is leased, published and checkpointed. The last restart
// checkpoints one interval (and its offset) after the checkpoint's elapsed
// time, though the checkpoint holds eight times as much CPU time.
TEST_F(VmJob, RestartedJobKeepsOneForwardedPortAndItsCheckpointRhythm) {
    guest_disk(Guest::running(0, false));
    date_disk_at_epoch();
    const int interval = 10, offset = e2e::known_checkpoint_offset();
    job("<job_duration>900</job_duration><minimum_checkpoint_interval>" + std::to_string(interval) +
        "</minimum_checkpoint_interval><enable_network/><pf_guest_port>80</pf_guest_port>");
    Outcome first =
        run_job({"--checkpoint-period", "1", "--mark", "Checkpoint completed.", "--at", "@1:quit"});
    ASSERT_EQ(first.status, 0) << explain(first);
    ASSERT_TRUE(contains(first.log, "Checkpoint completed.")) << first.log;
    const int a = published_forwarding_port();
    ASSERT_GT(a, 0);
    double elapsed = 0, cpu = 0;
    ASSERT_EQ(sscanf(slurp(host_path("/tmp/job/slot/vbox_checkpoint.txt")).c_str(), "%lf %lf",
                     &elapsed, &cpu),
              2);
    PortHolder other_program(a);
    ASSERT_TRUE(other_program.bound());

    // Quit well before its own first checkpoint: the snapshot stays the
    // first run's.
    // The VM writes its disk: dated again, each run's offset is known.
    date_disk_at_epoch();
    fresh_log();
    pid_t second = start_job(
        {"--checkpoint-period", "1", "--mark", "Checkpoint Interval is now", "--at", "@12:quit"});
    ASSERT_TRUE(wait_log(120, "Checkpoint Interval is now")) << wrapper_log();
    const int b = published_forwarding_port();
    EXPECT_NE(b, a);
    expect_one_forwarding_port(b);
    Outcome o2 = finish_job(second);
    EXPECT_EQ(o2.status, 0) << explain(o2);
    EXPECT_TRUE(contains(o2.log, "Host port " + std::to_string(a) +
                                     " of the port forwarding is taken; forwarding host port " +
                                     std::to_string(b) + " instead."))
        << o2.log;
    ASSERT_FALSE(contains(o2.log, "Checkpoint completed.")) << o2.log;

    // As the checkpoint of eight busy virtual CPUs reads.
    int pf = 0, rd = 0;
    ASSERT_EQ(sscanf(slurp(host_path("/tmp/job/slot/vbox_checkpoint.txt")).c_str(), "%lf %lf %d %d",
                     &elapsed, &cpu, &pf, &rd),
              4);
    char line[128];
    snprintf(line, sizeof line, "%f %f %d %d\n", elapsed, elapsed * 8 + 600, pf, rd);
    spit(host_path("/tmp/job/slot/vbox_checkpoint.txt"), line);

    date_disk_at_epoch();
    fresh_log();
    pid_t third = start_job(
        {"--checkpoint-period", "1", "--mark", "Checkpoint completed.", "--at", "@1:quit"});
    ASSERT_TRUE(wait_log(120, "Checkpoint Interval is now")) << wrapper_log();
    EXPECT_TRUE(contains(wrapper_log(), "Restore from previously saved snapshot."))
        << wrapper_log();
    EXPECT_TRUE(contains(wrapper_log(), "The VM forwarded host port " + std::to_string(a) +
                                            "; setting host port " + std::to_string(b) + "."))
        << wrapper_log();
    EXPECT_EQ(published_forwarding_port(), b);
    expect_one_forwarding_port(b);
    EXPECT_TRUE(wait_log(interval + offset + 150, "Checkpoint completed.")) << wrapper_log();
    Outcome o3 = finish_job(third);
    EXPECT_EQ(o3.status, 0) << explain(o3);
    double next = 0;
    ASSERT_EQ(sscanf(slurp(host_path("/tmp/job/slot/vbox_checkpoint.txt")).c_str(), "%lf", &next),
              1);
    EXPECT_GE(next, elapsed + interval);
    EXPECT_LE(next, elapsed + interval + offset + 5) << o3.log;
}

// A restart within a minute of the last connection to the VM's forwarded
// port finds only a connection in TIME_WAIT there: the port is still the
// job's, and VirtualBox's NAT binds it again.
TEST_F(VmJob, PortWithOnlyTimeWaitConnectionsStaysTheJobsAndTheNatBindsIt) {
    guest_disk(Guest::running(0, false));
    job("<job_duration>900</job_duration><enable_network/><pf_guest_port>80</pf_guest_port>");
    Outcome first = run_job({"--mark", "Checkpoint Interval is now", "--at", "@2:quit"});
    ASSERT_EQ(first.status, 0) << explain(first);
    const int port = published_forwarding_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(wait_for(30, [&] { return !accepts_connections(port); }));
    ASSERT_TRUE(leave_time_wait_on(port)) << "no connection in TIME_WAIT on port " << port;

    fresh_log();
    pid_t second = start_job({"--mark", "Checkpoint Interval is now", "--at", "@30:quit"});
    ASSERT_TRUE(wait_log(120, "Checkpoint Interval is now")) << wrapper_log();
    EXPECT_EQ(published_forwarding_port(), port);
    EXPECT_FALSE(contains(wrapper_log(), " is taken;")) << wrapper_log();
    expect_one_forwarding_port(port);
    // The NAT listens beside the connection that still waits.
    std::vector<std::string> states = local_tcp_states(port);
    std::string seen;
    for (const std::string& st : states) seen += st + " ";
    EXPECT_TRUE(contains(seen, "0A")) << seen;
    EXPECT_TRUE(contains(seen, "06")) << "the waiting connection was gone before the NAT bound "
                                         "the port: nothing shown ("
                                      << seen << ")";
    printf("port %d after the restart: connection states %s(06 TIME_WAIT, 0A listening)\n", port,
           seen.c_str());
    EXPECT_FALSE(contains(vm_log(vm()), "failed to redirect")) << vm_log(vm());
    Outcome o = finish_job(second);
    EXPECT_EQ(o.status, 0) << explain(o);
}

std::string init_data_with_cpu_limit(double percent) {
    char buf[1024];
    snprintf(buf, sizeof buf,
             "<app_init_data>\n<result_name>norla_job_0</result_name>\n<shm_key>-1</shm_key>\n"
             "<wu_name>norla_job_0</wu_name>\n<checkpoint_period>300</checkpoint_period>\n"
             "<ncpus>1</ncpus>\n<global_preferences>\n<cpu_usage_limit>%f</cpu_usage_limit>\n"
             "</global_preferences>\n</app_init_data>\n",
             percent);
    return buf;
}

// The CPU cap and the network cable set on a running VM: the real VM takes
// both, and the cap holds the busy guest back.
TEST_F(VmJob, CpuCapAndNetworkCableOnTheRunningVm) {
    guest_disk(Guest::running(0, true));
    job("<job_duration>40</job_duration><enable_network/>");
    spit(host_path("/tmp/job/init_data.xml"), init_data_with_cpu_limit(100));
    const std::string mark = "Guest Log: vmcorral test guest: running";
    pid_t job = start_job({"--init-data", "/tmp/job/init_data.xml", "--mark", mark, "--at",
                           "@1:network_off", "--at", "@3:network_on", "--at", "@9:reread"});
    wait_guest_running();
    int pid = reported_vm_pid();
    ASSERT_GT(pid, 0);
    sleep(1);
    double full = vm_cpu_share(pid, 5);
    spit(host_path("/tmp/job/slot/init_data.xml.new"), init_data_with_cpu_limit(50));
    rename(host_path("/tmp/job/slot/init_data.xml.new").c_str(),
           host_path("/tmp/job/slot/init_data.xml").c_str());
    ASSERT_TRUE(wait_log(30, "Setting CPU throttle for VM. (50%)")) << wrapper_log();
    sleep(1);
    double capped = vm_cpu_share(pid, 5);
    printf("busy guest's VM process: %.2f CPU uncapped, %.2f CPU with cpuexecutioncap 50\n", full,
           capped);
    // The cap shows in the CPU the VM gets only where the host gives the
    // busy guest most of a core uncapped; on a host too busy for that
    // (many tests at once on two cores) VirtualBox's word that it took the
    // cap is what is checked.
    if (full > 0.6) {
        EXPECT_LT(capped, full * 0.75);
    } else {
        printf(
            "the host gave the busy guest under 0.6 CPU uncapped: the cap's effect is not "
            "measured\n");
    }
    EXPECT_TRUE(contains(vbm({"showvminfo", vm(), "--machinereadable"}).out, "cpuexecutioncap=50"));

    Outcome o = finish_job(job);
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log, "Disabling network access for VM.")) << o.log;
    EXPECT_TRUE(contains(o.log, "Enabling network access for VM.")) << o.log;
    for (const char* e :
         {"Error in disable network", "Error in enable network", "Error in CPU throttle"}) {
        EXPECT_FALSE(contains(o.log, e)) << o.log;
    }
    expect_nothing_registered();
}

// Where the host cannot give hardware virtualization (the client's CPU
// features show no vmx or svm, or a hypervisor), a VM type that needs it
// ends the job with a clear reason before any VM is made; any other type
// runs without it.
struct AccelCase {
    const char* name;
    const char* features;
    const char* os;
    bool runs;
};

class VmAcceleration : public VmJob, public ::testing::WithParamInterface<AccelCase> {};

TEST_P(VmAcceleration, RulesGiveAClearEnding) {
    const AccelCase& c = GetParam();
    guest_disk(Guest::running(4, false));
    spit(host_path("/tmp/job/slot/vbox_job.xml"),
         std::string("<vbox_job>\n<os_name>") + c.os +
             "</os_name><memory_size_mb>32</memory_size_mb>\n</vbox_job>\n");
    spit(host_path("/tmp/job/init_data.xml"),
         std::string("<app_init_data>\n<result_name>norla_job_0</result_name>\n"
                     "<wu_name>norla_job_0</wu_name>\n<shm_key>-1</shm_key>\n"
                     "<major_version>7</major_version><minor_version>4</minor_version>"
                     "<release>0</release>\n<host_info>\n<p_features>") +
             c.features + "</p_features>\n</host_info>\n</app_init_data>\n");
    Outcome o = run_job({"--init-data", "/tmp/job/init_data.xml"});
    if (c.runs) {
        EXPECT_EQ(o.status, 0) << explain(o);
        EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
        EXPECT_TRUE(contains(o.log, "Disabling hardware acceleration support for virtualization."))
            << o.log;
    } else {
        EXPECT_EQ(o.status, 0) << explain(o);
        EXPECT_TRUE(contains(o.log,
                             "VM type requires acceleration but the current configuration "
                             "cannot support it."))
            << o.log;
        EXPECT_TRUE(contains(o.log, "needs hardware acceleration, which this host cannot give"))
            << o.log;
        EXPECT_TRUE(contains(o.client, "temporary exit delay 86400")) << o.client;
        EXPECT_FALSE(contains(o.log, "Starting VM.")) << o.log;
    }
    expect_nothing_registered();
    expect_no_vm_process();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, VmAcceleration,
    ::testing::Values(AccelCase{"NoExtensions32Bit", "fpu sse2", "Other", true},
                      AccelCase{"UnderHypervisor32Bit", "fpu vmx hypervisor", "Other", true},
                      AccelCase{"NoExtensions64Bit", "fpu sse2", "Other_64", false}),
    [](const ::testing::TestParamInfo<AccelCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vmroot
