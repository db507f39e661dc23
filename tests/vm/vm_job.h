// Whole jobs on running VMs of the real VirtualBox: the fixture of the
// running-VM job tests (the wrapper under the client stand-in in a slot of
// the VM root) and the readers of what a job leaves (its status messages,
// the client's output, the wrapper's log).
#ifndef VMC_TESTS_VM_JOB_H
#define VMC_TESTS_VM_JOB_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utime.h>

#include <ctime>
#include <sstream>

#include "vm_root.h"

namespace vmroot {

using e2e::explain;
using e2e::logged_at;
using e2e::PortHolder;
using e2e::Outcome;

// The values of one element in every status message of a status log.
inline std::vector<double> status_values(const std::string& log, const std::string& tag) {
    std::vector<double> v;
    std::string open = "<" + tag + ">";
    for (size_t p = log.find(open); p != std::string::npos; p = log.find(open, p + 1)) {
        v.push_back(atof(log.c_str() + p + open.size()));
    }
    return v;
}

// The "status ... elapsed E s" values of the client's output between the
// lines holding `from` and `to` (all when empty).
inline std::vector<double> elapsed_between(const std::string& client, const std::string& from,
                                           const std::string& to) {
    std::vector<double> v;
    std::istringstream in(client);
    bool inside = from.empty();
    for (std::string line; std::getline(in, line);) {
        if (!from.empty() && contains(line, from)) inside = true;
        if (!to.empty() && contains(line, to)) break;
        size_t at = line.find(" elapsed ");
        if (inside && contains(line, "norla_client: status ") && at != std::string::npos) {
            v.push_back(atof(line.c_str() + at + 9));
        }
    }
    return v;
}

// The "status fraction F%" values of the client's output.
inline std::vector<double> status_fractions(const std::string& client) {
    std::vector<double> v;
    const std::string key = "norla_client: status fraction ";
    for (size_t p = client.find(key); p != std::string::npos; p = client.find(key, p + 1)) {
        v.push_back(atof(client.c_str() + p + key.size()));
    }
    return v;
}

// Whether something listens on 127.0.0.1:port.
inline bool accepts_connections(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, (struct sockaddr*)&a, sizeof a) == 0;
    close(s);
    return ok;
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

    // Waits for the guest to run its own code (the BIOS takes seconds).
    void wait_guest_running() {
        ASSERT_TRUE(wait_log(90, "Guest Log: vmcorral test guest: running")) << wrapper_log();
    }

    // CPU seconds the VM process (its id in the namespace) has used.
    double vm_cpu_seconds(int pid) {
        std::string stat = slurp(host_path("/proc/" + std::to_string(pid) + "/stat"));
        size_t close = stat.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream in(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; in >> field; i++) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) {
                stime = std::stoull(field);
                break;
            }
        }
        return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
    }

    // The VM process's CPU share over `seconds` of wall time.
    double vm_cpu_share(int pid, double seconds) {
        double c0 = vm_cpu_seconds(pid), t0 = now();
        usleep((useconds_t)(seconds * 1e6));
        return (vm_cpu_seconds(pid) - c0) / (now() - t0);
    }

    // The job's disk dated at the epoch: the first checkpoint is then due
    // e2e::known_checkpoint_offset() seconds past the minimum interval.
    void date_disk_at_epoch() {
        struct utimbuf t = {0, 0};
        ASSERT_EQ(utime(host_path("/tmp/job/slot/vm_image.vdi").c_str(), &t), 0);
    }

    // The next job gets a log of its own: the client's marks look for
    // their text in the whole log. Earlier logs stay beside it.
    void fresh_log() {
        std::string log = host_path("/tmp/job/slot/stderr.txt");
        rename(log.c_str(), (log + "." + std::to_string(jobs_)).c_str());
    }

    int published_forwarding_port() {
        std::string published = slurp(host_path("/tmp/job/slot/vbox_port_forward.xml"));
        size_t at = published.find("<host_port>");
        return at == std::string::npos ? 0 : atoi(published.c_str() + at + 11);
    }

    // The forwarding port the VM's settings hold, 0 for none.
    int vm_forwarding_port() {
        Ran info = vbm({"showvminfo", vm(), "--machinereadable"});
        const std::string rule = "Forwarding(0)=\"vmcorral,tcp,127.0.0.1,";
        size_t at = info.out.find(rule);
        return at == std::string::npos ? 0 : atoi(info.out.c_str() + at + rule.size());
    }

    // The forwarding port leased to the job's VM, 0 for none.
    int leased_forwarding_port() {
        std::string leases = slurp(host_path("/tmp/job/vbox/vmcorral_ports.txt"));
        std::istringstream in(leases);
        for (std::string line; std::getline(in, line);) {
            if (contains(line, " forward " + vm() + " ")) return atoi(line.c_str());
        }
        return 0;
    }

    // The running job's port is one: published, leased, in the VM's
    // settings and in its checkpoint, and the VM's NAT listens on it.
    void expect_one_forwarding_port(int port) {
        EXPECT_GT(port, 0);
        EXPECT_EQ(leased_forwarding_port(), port)
            << slurp(host_path("/tmp/job/vbox/vmcorral_ports.txt"));
        EXPECT_EQ(vm_forwarding_port(), port);
        int checkpointed = -1;
        sscanf(slurp(host_path("/tmp/job/slot/vbox_checkpoint.txt")).c_str(), "%*f %*f %d",
               &checkpointed);
        EXPECT_EQ(checkpointed, port);
        EXPECT_TRUE(accepts_connections(port)) << "the VM does not listen on port " << port;
    }

    void expect_vm_kept() {
        Ran vms = vbm({"list", "vms"});
        EXPECT_TRUE(contains(vms.out, "\"" + vm() + "\"")) << vms.out;
    }
};

}  // namespace vmroot

#endif
