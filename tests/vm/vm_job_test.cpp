// Whole jobs on running VMs: the real wrapper under the client stand-in in a
// slot inside the VM root, against VirtualBox 7.0.14 with its KVM backend,
// with the test guest as the job's disk.
#include "vm_root.h"

namespace vmroot {
namespace {

using e2e::explain;
using e2e::Outcome;

// The values of one element in every status message of a status log.
std::vector<double> status_values(const std::string& log, const std::string& tag) {
    std::vector<double> v;
    std::string open = "<" + tag + ">";
    for (size_t p = log.find(open); p != std::string::npos; p = log.find(open, p + 1)) {
        v.push_back(atof(log.c_str() + p + open.size()));
    }
    return v;
}

class VmJob : public RealVm {
  protected:
    // The VM that the client stand-in's default result names.
    std::string vm() const { return e2e::default_vm_name(); }

    // VirtualBox knows no VM and no medium any more, and the VM's folder is
    // gone.
    void expect_nothing_registered() {
        Ran vms = vbm({"list", "vms"});
        EXPECT_FALSE(contains(vms.out, "\"")) << vms.out;
        for (const char* what : {"hdds", "floppies"}) {
            Ran media = vbm({"list", what});
            EXPECT_FALSE(contains(media.out, "UUID:")) << what << ":\n" << media.out;
        }
        EXPECT_FALSE(e2e::exists(host_path("/tmp/job/slot/" + vm())));
    }

    void expect_no_vm_process() {
        EXPECT_TRUE(wait_for(15, [&] { return count_processes("VBoxHeadless") == 0; }))
            << "a VM process outlived the job";
    }

    // The VM's state as another client of VirtualBox sees it.
    std::string vm_state() {
        Ran r = vbm({"showvminfo", vm(), "--machinereadable"});
        size_t p = r.out.find("\nVMState=\"");
        if (p == std::string::npos) return "";
        p += 10;
        return r.out.substr(p, r.out.find('"', p) - p);
    }

    // The VM process id of the wrapper's latest status report, 0 before.
    int reported_vm_pid() {
        std::vector<double> pids = status_values(statuses(), "other_pid");
        return pids.empty() ? 0 : (int)pids.back();
    }
};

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

}  // namespace
}  // namespace vmroot
