// The host CPU that one supervision pass costs with the real VirtualBox:
// the wrapper's own share, VBoxManage with its distribution launcher (a
// shell that runs ps on every call), and VBoxSVC's share of answering.
// Runs in the VirtualBox root of tools/vbox_root.sh, in a mount namespace
// of its own (a private /tmp, so its own VBoxSVC), against a VM that the
// controller creates there and that stays registered and powered off (no
// VM can run in the root). A pass is what the loop asks of VirtualBox each
// second: poll(true), with the process-tree CPU time on every tenth pass.
// Also shown: one state query through the launcher and through the tool
// itself.
//
//   bench_vbox_pass [PASSES]      (default 30)
//
// Needs root privileges and the root; says why not and exits 0 without.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vbox.h"
#include "vbox_root_env.h"

namespace {

double cpu_of(const struct rusage& r) {
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
           r.ru_stime.tv_usec / 1e6;
}

// CPU seconds used so far by this process, by its reaped children, and by
// the other processes of its namespace (VBoxSVC and its IPC daemon, which
// are not our children).
struct Cpu {
    double self = 0, children = 0, service = 0;
};

double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; i++) {
        if (i == 14) utime = strtoull(f.c_str(), nullptr, 10);
        if (i == 15) stime = strtoull(f.c_str(), nullptr, 10);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

Cpu cpu_now() {
    Cpu c;
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    c.self = cpu_of(r);
    getrusage(RUSAGE_CHILDREN, &r);
    c.children = cpu_of(r);
    for (pid_t pid : vboxroot::own_namespace_processes()) c.service += process_cpu(pid);
    return c;
}

Cpu operator-(const Cpu& a, const Cpu& b) {
    Cpu d;
    d.self = a.self - b.self;
    d.children = a.children - b.children;
    d.service = a.service - b.service;
    return d;
}

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool enter_root(const std::string& root, std::string& why) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("no private mount namespace: ") + strerror(errno);
        return false;
    }
    if (mount("tmpfs", (root + "/tmp").c_str(), "tmpfs", 0, "mode=1777") != 0) {
        why = std::string("cannot mount a private /tmp in the root: ") + strerror(errno);
        return false;
    }
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
        why = std::string("chroot: ") + strerror(errno);
        return false;
    }
    for (const char* d : {"/tmp/job", "/tmp/job/slot", "/tmp/job/vbox"}) mkdir(d, 0755);
    if (chdir("/tmp/job/slot") != 0) {
        why = "no slot";
        return false;
    }
    setenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin", 1);
    setenv("HOME", "/tmp/job", 1);
    setenv("VBOX_USER_HOME", "/tmp/job/vbox", 1);
    setenv("USER", "root", 1);
    setenv("LOGNAME", "root", 1);
    return true;
}

int quiet_run(VBOX_VM& vm, const char* text) {
    VBOX_COMMAND command(text);
    std::string output;
    return vm.vbm_popen(command, output, "bench", false, false, false);
}

void stop_service() {
    for (int round = 0; round < 50; round++) {
        std::vector<pid_t> left = vboxroot::own_namespace_processes();
        if (left.empty()) return;
        for (pid_t pid : left) kill(pid, SIGKILL);
        usleep(100000);
    }
}

// CPU of n state queries run as `argv0 -q showvminfo ...` (argv0 the
// launcher or the tool itself), per query in milliseconds.
Cpu per_query(VBOX_VM& vm, const std::string& tool, int n) {
    VBOX_COMMAND command;
    command << tool << " -q showvminfo \"" << vm.vm_name << "\" --machinereadable ";
    std::string output;
    Cpu before = cpu_now();
    for (int i = 0; i < n; i++) vm.vbm_popen_raw(command, output);
    Cpu d = cpu_now() - before;
    d.self *= 1000.0 / n;
    d.children *= 1000.0 / n;
    d.service *= 1000.0 / n;
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    int passes = argc > 1 ? atoi(argv[1]) : 30;
    if (passes < 10) passes = 10;
    std::string root = vboxroot::root_dir();
    if (geteuid() != 0) {
        printf("bench_vbox_pass: not measured: needs root privileges (chroot, mount namespace)\n");
        return 0;
    }
    if (!vboxroot::root_ready(root)) {
        printf(
            "bench_vbox_pass: not measured: no ready VirtualBox root at %s "
            "(build it with tools/vbox_root.sh)\n",
            root.c_str());
        return 0;
    }
    std::string why;
    if (!enter_root(root, why)) {
        printf("bench_vbox_pass: not measured: %s\n", why.c_str());
        return 0;
    }

    // Set-up talk goes nowhere; results go to standard output.
    int saved_err = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    VBOX_VM vm;
    int rc = vm.initialize();
    vm.vm_base_name = "norla_bench";
    vm.vm_description = "bench";
    vm.vm_cpu_count = "1";
    vm.memory_size_mb = "64";
    vm.os_name = "Linux26";
    vm.image_filename = "vm_image.vdi";
    if (rc == 0) {
        rc = quiet_run(vm,
                       "createmedium disk --filename /tmp/job/slot/vm_image.vdi --size 8 "
                       "--format VDI");
    }
    if (rc == 0) rc = quiet_run(vm, "closemedium disk /tmp/job/slot/vm_image.vdi");
    if (rc == 0) rc = vm.create_vm();
    for (int i = 0; rc == 0 && i < 3; i++) vm.poll(false);  // the service is up and warm
    dup2(saved_err, 2);
    if (rc != 0) {
        printf("bench_vbox_pass: not measured: could not set up the VM (%d)\n", rc);
        stop_service();
        return 0;
    }

    // What the service burns while nobody asks it anything, so that its
    // share of the passes is what they cost it.
    Cpu idle_start = cpu_now();
    double idle_wall = now();
    sleep(3);
    double idle_rate = (cpu_now() - idle_start).service / (now() - idle_wall);

    dup2(null, 2);
    Cpu before = cpu_now();
    double wall = now();
    for (int pass = 1; pass <= passes; pass++) {
        vm.poll(true);
        if (pass % 10 == 0) vm.get_vm_cpu_time();
    }
    Cpu loop = cpu_now() - before;
    wall = now() - wall;
    loop.service -= idle_rate * wall;
    Cpu launcher = per_query(vm, "/usr/bin/VBoxManage", 10);
    Cpu direct = per_query(vm, "/usr/lib/virtualbox/VBoxManage", 10);
    dup2(saved_err, 2);

    double self = loop.self * 1000 / passes, children = loop.children * 1000 / passes,
           service = loop.service * 1000 / passes, total = self + children + service;
    printf("supervision pass with the real VirtualBox %s (registered, powered-off VM, %d passes)\n",
           vm.vbox_version.c_str(), passes);
    printf("  wrapper                        %7.1f ms CPU per pass\n", self);
    printf("  VBoxManage with its launcher   %7.1f ms\n", children);
    printf("  VBoxSVC and its IPC daemon     %7.1f ms (beyond its idle %.1f ms a second)\n",
           service, idle_rate * 1000);
    printf(
        "  total                          %7.1f ms CPU per pass (%.1f%% of one CPU at one pass a "
        "second)\n",
        total, total / 10.0);
    printf(
        "one state query: through the launcher %.1f ms + VBoxSVC %.1f ms; the tool itself "
        "%.1f ms + VBoxSVC %.1f ms\n",
        launcher.children, launcher.service, direct.children, direct.service);
    printf("wall time of a pass: %.0f ms\n", wall * 1000 / passes);
    stop_service();
    return 0;
}
