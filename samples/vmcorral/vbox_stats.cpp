// The user's limits applied to the VM (network cable, bandwidth, CPU cap,
// process priority) and the VM's resource use read back for the client
// (traffic, CPU time, process id), plus free host ports for the VM.
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>

#include "error_numbers.h"
#include "procinfo.h"
#include "vbox.h"
#include "vbox_ports.h"
#include "vmcorral.h"

int VBOX_VM::set_network_access(bool enabled) {
    char buf[256];
    network_suspended = !enabled;
    VBOX_COMMAND command;
    std::string output;
    // A running VM's process holds its settings locked: modifyvm is refused
    // there, and the link of its card is switched through the VM instead
    // (VirtualBox saves that into the settings too).
    if (online) {
        command << "controlvm \"" << vm_name << "\" setlinkstate1 " << (enabled ? "on " : "off ");
    } else {
        command << "modifyvm \"" << vm_name << "\" --cableconnected1 "
                << (enabled ? "on " : "off ");
    }
    if (enabled) {
        fprintf(stderr, "%s Enabling network access for VM.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        return vbm_popen(command, output, "enable network", true, true, true);
    }
    fprintf(stderr, "%s Disabling network access for VM.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    return vbm_popen(command, output, "disable network", true, true, true);
}

int VBOX_VM::set_network_usage(int kilobytes_per_second) {
    char buf[256];
    if (kilobytes_per_second == 0) {
        fprintf(stderr, "%s Setting network throttle for VM. (1024GB)\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
    } else {
        fprintf(stderr, "%s Setting network throttle for VM. (%dKB)\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), kilobytes_per_second);
    }
    VBOX_COMMAND command;
    std::string output;
    if (is_virtualbox_version_newer(4, 2, 0)) {
        command << "bandwidthctl \"" << vm_name << "\" "
                << "set \"" << vm_name << "_net\" ";
        if (kilobytes_per_second == 0) {
            command << "--limit 1024G ";
            return vbm_popen(command, output, "network throttle (set default value)", true, true,
                             true);
        }
        command << "--limit " << kilobytes_per_second << "K ";
        return vbm_popen(command, output, "network throttle (set)", true, true, true);
    }
    // VirtualBox 4.2.0 and older have no bandwidth groups: the card's speed
    // is the limit.
    command << "modifyvm \"" << vm_name << "\" "
            << "--nicspeed1 " << kilobytes_per_second << " ";
    return vbm_popen(command, output, "network throttle", true, true, true);
}

int VBOX_VM::set_cpu_usage(int percent) {
    char buf[256];
    fprintf(stderr, "%s Setting CPU throttle for VM. (%d%%)\n",
            vmcorral_msg_prefix(buf, sizeof(buf)), percent);
    VBOX_COMMAND command;
    std::string output;
    command << "controlvm \"" << vm_name << "\" "
            << "cpuexecutioncap " << percent << " ";
    return vbm_popen(command, output, "CPU throttle", true, true, true);
}

void VBOX_VM::lower_vm_process_priority() {
    char buf[256];
    if (!vm_pid) return;
    setpriority(PRIO_PROCESS, vm_pid, 10);
    fprintf(stderr, "%s Lowering VM Process priority.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
}

void VBOX_VM::reset_vm_process_priority() {
    char buf[256];
    if (!vm_pid) return;
    setpriority(PRIO_PROCESS, vm_pid, 0);
    fprintf(stderr, "%s Restoring VM Process priority.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
}

// Sums every counter ('c="1234"') of a statistics dump.
static double sum_counters(const std::string& output) {
    double total = 0;
    size_t pos = output.find("c=\"");
    while (pos != std::string::npos) {
        size_t start = pos + 3;
        size_t end = output.find('"', start);
        total +=
            atof(output.substr(start, end == std::string::npos ? std::string::npos : end - start)
                     .c_str());
        pos = output.find("c=\"", pos + 3);
    }
    return total;
}

static int network_bytes(VBOX_VM& vm, const char* pattern, const char* item, double& bytes) {
    VBOX_COMMAND command;
    std::string output;
    command << "debugvm \"" << vm.vm_name << "\" " << pattern;
    int retval = vm.vbm_popen(command, output, item, true, true, true);
    if (retval) return retval;
    bytes = sum_counters(output);
    return 0;
}

int VBOX_VM::get_vm_network_bytes_received(double& bytes) {
    return network_bytes(*this, "statistics --pattern \"/Devices/*/ReceiveBytes\" ",
                         "get bytes received", bytes);
}

int VBOX_VM::get_vm_network_bytes_sent(double& bytes) {
    return network_bytes(*this, "statistics --pattern \"/Devices/*/TransmitBytes\" ",
                         "get bytes sent", bytes);
}

// Walking the VM's process tree reads a file for each thread of the VM
// process (tens of them); the VM process's own CPU time is one read of the
// descriptor the watch keeps on it. The tree is walked on every
// CPU_TREE_WALK_SAMPLES-th sample; in between, what the VM process itself
// used since the walk is added to the walk's total.
static const int CPU_TREE_WALK_SAMPLES = 6;

double VBOX_VM::get_vm_cpu_time() {
    double own = 0;
    bool own_known = false;
    if (vm_pid) {
        if (vm_process.pid() != vm_pid) cpu_samples_since_walk = 0;
        watch_vm_process();
        own_known = vm_process.cpu_seconds(own);
    }
    double measured;
    if (own_known && cpu_samples_since_walk > 0 && cpu_samples_since_walk < CPU_TREE_WALK_SAMPLES &&
        own >= own_cpu_at_walk) {
        measured = tree_cpu_at_walk + (own - own_cpu_at_walk);
        cpu_samples_since_walk++;
    } else {
        measured = process_tree_cpu_time(vm_pid);
        tree_cpu_at_walk = measured;
        own_cpu_at_walk = own;
        cpu_samples_since_walk = own_known ? 1 : 0;
    }
    // The tree loses the CPU time of members that end; the client must never
    // see the figure go back.
    if (measured > current_cpu_time) current_cpu_time = measured;
    return current_cpu_time;
}

int VBOX_VM::get_vm_exit_code(unsigned long& status) {
    // The VM process is normally VirtualBox's, not ours, and then nothing is
    // collected. A pid of 0 or less would collect any child of ours.
    if (vm_pid <= 0) return 0;
    int s = 0;
    if (waitpid(vm_pid, &s, WNOHANG) > 0) status = (unsigned long)s;
    return 0;
}

int VBOX_VM::get_vm_process_id() {
    std::string log;
    int retval = get_vm_log(log, false);
    if (retval) return retval;
    size_t pos = log.find("Process ID: ");
    if (pos == std::string::npos) return ERR_NOT_FOUND;
    pos += 12;
    size_t eol = log.find('\n', pos);
    std::string pid = log.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (pid.empty()) return ERR_NOT_FOUND;
    vm_pid = (int)atol(pid.c_str());
    learn_vm_process_identity();
    return 0;
}

// A home whose lease file cannot be written still gets a port, as alone.
static void report_unleased_port() {
    char buf[256];
    fprintf(stderr, "%s Could not lease a host port in VirtualBox's home; taking a free one.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
}

int VBOX_VM::pick_host_port(const char* kind, int wanted, int& port) {
    // Leased host-wide where VirtualBox's home is known: a port bound and
    // let go here is free only until VirtualBox binds it at the VM's start,
    // and another job may pick it meanwhile.
    if (!vbox_home_directory.empty()) {
        int leased =
            lease_port(vbox_home_directory, vm_base_name, vm_settings_file(), kind, wanted);
        if (leased != ERR_FOPEN) {
            if (leased < 0) return leased;
            port = leased;
            return 0;
        }
        report_unleased_port();
    }
    int bound = wanted ? probe_port(wanted) : ERR_BIND;
    if (bound == ERR_BIND) bound = probe_port(0);
    if (bound < 0) return bound;
    port = bound;
    return 0;
}

int VBOX_VM::get_remote_desktop_port() {
    return pick_host_port(PORT_KIND_DESKTOP, 0, rd_host_port);
}

int VBOX_VM::get_port_forwarding_port() {
    return pick_host_port(PORT_KIND_FORWARD, pf_host_port, pf_host_port);
}
