// What supervising a running real VM costs the host, and how soon the
// wrapper sees real changes: the real wrapper under the client stand-in in a
// slot inside the VM root of tools/vm_root.sh (VirtualBox 7.0.14 with its KVM
// backend), the test guest sleeping in hlt, in a mount and PID namespace of
// its own. For the adaptive watch and for a state query on every pass
// (VMCORRAL_POLL_EVERY_PASS=1) it reports:
//   - host CPU per supervised second: the wrapper with every VBoxManage it
//     ran (its own and its children's CPU time), VBoxSVC and the IPC daemon
//     (all of theirs, an upper bound of the share), the VM process apart,
//     over whole periods of the loop's periodic checks (below);
//   - the detection latency of a pause by another client (VBoxManage
//     controlvm pause; the wrapper resumes the VM after it), of the VM
//     process killed, and of the guest powering itself off: from the change
//     to the wrapper's log line about it, medians of REPS.
//
//   bench_vm_watch [SECONDS] [REPS]     (defaults 120 and 3)
//
// The window. What the loop does now and then costs most of what watching
// costs: a window that holds none of it measures only the cheap checks of
// every pass. SECONDS is rounded up to whole periods of the periodic checks
// that run in this job: the state query at least every
// STATE_RECONCILE_SECONDS and the CPU sample every CPU_SAMPLE_PASSES
// passes (a pass is a second). The window opens when a state query ends
// and closes when the first one after SECONDS ends, so it holds each query
// period whole. Not in this job: the traffic query (only with a daily
// transfer limit, and the job has no network), the status report every
// 6000 s of the job's time, and checkpoints (the job's own work, not
// watching; its minimum interval lies past the run).
//
// Skips (exit 0, with the reason) without /dev/kvm, root privileges, the
// root or the test guest.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "md5_file.h"
#include "vbox.h"
#include "vm_root_env.h"
#include "vmcorral_driver.h"

namespace {

const std::string kGuest = std::string(VMC_BINARY_DIR) + "/tests/vm/test_guest.img";
std::string g_root;

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string host(const std::string& inside) { return g_root + inside; }

bool wait_for(double seconds, const std::function<bool()>& done, double step = 0.01) {
    double deadline = now() + seconds;
    while (!done()) {
        if (now() > deadline) return false;
        usleep((useconds_t)(step * 1e6));
    }
    return true;
}

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& more_env,
            const std::string& out) {
    std::vector<std::string> env = {"PATH=/opt/vbox-kvm:/usr/bin:/bin", "HOME=/tmp/job",
                                    "VBOX_USER_HOME=/tmp/job/vbox", "LC_ALL=C"};
    env.insert(env.end(), more_env.begin(), more_env.end());
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        if (chroot(g_root.c_str()) != 0 || chdir("/tmp/job") != 0) _exit(126);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    return pid;
}

int run(const std::vector<std::string>& argv) {
    pid_t pid = start(argv, {}, "/tmp/job/.run.out");
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int vbm(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/opt/vbox-kvm/VBoxManage", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// CPU seconds of a process of the namespace (its own, or with its
// collected children too).
double cpu_of(int pid, bool with_children) {
    std::string stat = slurp(host("/proc/" + std::to_string(pid) + "/stat"));
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; in >> x;) f.push_back(x);
    // Fields from the state (field 3) on: utime 14, stime 15, cutime 16,
    // cstime 17.
    if (f.size() < 15) return 0;
    double t = atof(f[11].c_str()) + atof(f[12].c_str());
    if (with_children) t += atof(f[13].c_str()) + atof(f[14].c_str());
    return t / (double)sysconf(_SC_CLK_TCK);
}

int pid_named(const std::string& name) {
    for (auto& p : vmroot::namespace_processes(host("/proc"))) {
        if (p.second == name) return p.first;
    }
    return 0;
}

// The supervision's CPU: the wrapper with its children, VBoxSVC and the IPC
// daemon.
double supervision_cpu(int wrapper) {
    double t = cpu_of(wrapper, true);
    for (auto& p : vmroot::namespace_processes(host("/proc"))) {
        if (p.second == "VBoxSVC" || p.second == "VBoxXPCOMIPCD") t += cpu_of(p.first, false);
    }
    return t;
}

std::string vm_name() {
    return "norla_" + md5_string(std::string("norla_job_0")).substr(0, 16);
}

std::string wrapper_log() { return slurp(host("/tmp/job/slot/stderr.txt")); }

// A fresh slot with the guest configured as asked.
bool fresh_slot(int seconds) {
    // VirtualBox's home stays: its service runs on with it.
    if (system(("rm -rf '" + host("/tmp/job/slot") + "'").c_str()) != 0) return false;
    for (const char* d : {"/tmp/job", "/tmp/job/slot", "/tmp/job/vbox"}) mkdir(host(d).c_str(), 0755);
    std::string image = slurp(kGuest);
    if (image.size() < 1024 || image.substr(0x1e0, 4) != "VMCG") return false;
    image[0x1e4] = (char)(seconds & 0xff);
    image[0x1e5] = (char)(seconds >> 8);
    spit(host("/tmp/job/guest.raw"), image);
    if (vbm({"convertfromraw", "/tmp/job/guest.raw", "/tmp/job/slot/vm_image.vdi", "--format",
             "VDI"}) != 0)
        return false;
    vbm({"closemedium", "disk", "/tmp/job/slot/vm_image.vdi"});
    spit(host("/tmp/job/slot/vbox_job.xml"),
         "<vbox_job>\n<os_name>Other</os_name><memory_size_mb>32</memory_size_mb>\n"
         "<job_duration>3600</job_duration>\n"
         "<minimum_checkpoint_interval>86400</minimum_checkpoint_interval>\n</vbox_job>\n");
    return true;
}

struct Job {
    pid_t client = -1;
    int wrapper = 0;  // its id in the namespace
};

bool start_job(bool every_pass, Job& job) {
    std::vector<std::string> env;
    if (every_pass) env.push_back("VMCORRAL_POLL_EVERY_PASS=1");
    job.client = start({"/tmp/bin/norla_client", "--slot", "/tmp/job/slot", "--lines", "--timeout",
                        "900", "--", "/tmp/bin/vmcorral"},
                       env, "/tmp/job/client.out");
    if (!wait_for(120, [] {
            return wrapper_log().find("Guest Log: vmcorral test guest: running") !=
                   std::string::npos;
        }, 0.1)) {
        return false;
    }
    job.wrapper = pid_named("vmcorral");
    return job.wrapper > 0;
}

// Ends the job's processes and removes its VM, so that the next job starts
// afresh.
void end_job(Job& job) {
    for (const char* name : {"vmcorral", "VBoxHeadless"}) {
        int pid = pid_named(name);
        if (pid) run({"/bin/kill", "-KILL", std::to_string(pid)});
    }
    if (job.client > 0) {
        kill(job.client, SIGKILL);
        waitpid(job.client, nullptr, 0);
    }
    job.client = -1;
    wait_for(30, [] { return pid_named("VBoxHeadless") == 0 && pid_named("vmcorral") == 0; }, 0.1);
    wait_for(30, [] {
        vbm({"unregistervm", vm_name(), "--delete"});
        vbm({"list", "vms"});
        return slurp(host("/tmp/job/.run.out")).find(vm_name()) == std::string::npos;
    }, 0.5);
}

// Seconds from now until the wrapper's log, past its present length, holds
// text; -1 after 30 s.
double latency_of(const std::string& text, size_t from) {
    double t0 = now();
    bool seen = wait_for(30, [&] { return wrapper_log().find(text, from) != std::string::npos; });
    return seen ? now() - t0 : -1;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Mode {
    double cpu_per_second = 0;
    double window = 0;  // seconds measured
    int queries = 0;    // VBoxManage runs of the wrapper that ended in it
    std::vector<double> pause, killed, poweroff;
};

int gcd(int a, int b) { return b ? gcd(b, a % b) : a; }

// SECONDS rounded up to whole periods of every periodic check.
int whole_periods(int seconds) {
    const int periods[] = {(int)STATE_RECONCILE_SECONDS, CPU_SAMPLE_PASSES};
    int all = 1;
    for (int p : periods) all = all / gcd(all, p) * p;
    return (seconds + all - 1) / all * all;
}

// Waits up to `seconds` for the end of a VBoxManage run of the wrapper (the
// only one of the namespace while the bench waits); true once seen. The
// runs last tens of milliseconds: the process table is read every 2 ms.
bool query_ended(double seconds) {
    bool running = false;
    return wait_for(seconds, [&] {
        bool now_running = pid_named("VBoxManage") != 0;
        bool ended = running && !now_running;
        running = now_running;
        return ended;
    }, 0.002);
}

// The supervision's CPU per second from the end of a state query to the
// end of the first one after `seconds`.
bool measure_window(int wrapper, int seconds, Mode& m) {
    if (!query_ended(2 * STATE_RECONCILE_SECONDS)) return false;
    double c0 = supervision_cpu(wrapper), t0 = now();
    int ended = 0;
    while (now() - t0 < seconds) {
        if (query_ended(t0 + seconds - now())) ended++;
    }
    if (!query_ended(2 * STATE_RECONCILE_SECONDS)) return false;
    ended++;
    m.window = now() - t0;
    m.cpu_per_second = (supervision_cpu(wrapper) - c0) / m.window;
    m.queries = ended;
    return true;
}

bool measure(bool every_pass, int seconds, int reps, Mode& m) {
    const std::string vm = vm_name();
    Job job;
    if (!fresh_slot(0) || !start_job(every_pass, job)) {
        fprintf(stderr, "bench_vm_watch: the job did not start\n");
        end_job(job);
        return false;
    }
    if (!measure_window(job.wrapper, seconds, m)) {
        fprintf(stderr, "bench_vm_watch: the wrapper ran no state query\n");
        end_job(job);
        return false;
    }

    for (int i = 0; i < reps; i++) {
        size_t from = wrapper_log().size();
        if (vbm({"controlvm", vm, "pause"}) != 0) break;
        m.pause.push_back(latency_of("new = 'paused')", from));
        wait_for(30, [&] { return wrapper_log().find("new = 'running')", from) != std::string::npos; });
        sleep(1);
    }
    {
        size_t from = wrapper_log().size();
        int pid = pid_named("VBoxHeadless");
        run({"/bin/kill", "-KILL", std::to_string(pid)});
        m.killed.push_back(latency_of("virtualbox/vboxheadless is no longer running.", from));
    }
    end_job(job);

    for (int i = 0; i < reps; i++) {
        // The guest powers off 2 s into its own code.
        if (!fresh_slot(2)) break;
        job.client = start({"/tmp/bin/norla_client", "--slot", "/tmp/job/slot", "--lines",
                            "--timeout", "900", "--", "/tmp/bin/vmcorral"},
                           every_pass ? std::vector<std::string>{"VMCORRAL_POLL_EVERY_PASS=1"}
                                      : std::vector<std::string>{},
                           "/tmp/job/client.out");
        std::string log_path = host("/tmp/job/slot/" + vm + "/Logs/VBox.log");
        int status = 0;
        bool ended = false;
        bool off = wait_for(120, [&] {
            if (waitpid(job.client, &status, WNOHANG) == job.client) return ended = true;
            return slurp(log_path).find("ACPI: Entering S5 power state") != std::string::npos;
        }, 0.005);
        if (off && !ended) {
            m.poweroff.push_back(latency_of("new = 'poweroff')", 0));
            wait_for(60, [&] { return waitpid(job.client, &status, WNOHANG) == job.client; }, 0.1);
        } else {
            fprintf(stderr, "bench_vm_watch: the guest's power-off was not seen:\n%s\n%s\n",
                    slurp(host("/tmp/job/client.out")).c_str(), wrapper_log().c_str());
            if (!ended) kill(job.client, SIGKILL), waitpid(job.client, &status, 0);
        }
        job.client = -1;
        end_job(job);
    }
    return true;
}

void print(const char* name, const Mode& m) {
    if (m.pause.empty() && m.killed.empty() && m.poweroff.empty()) return;
    printf("%-24s %8.4f CPU s/s (%.1f s, %d VBoxManage runs)   pause %.2f s   VM killed %.2f s   "
           "guest power-off %.2f s\n",
           name, m.cpu_per_second, m.window, m.queries, median(m.pause), median(m.killed),
           median(m.poweroff));
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = argc > 1 ? atoi(argv[1]) : 120;
    int reps = argc > 2 ? atoi(argv[2]) : 3;
    if (seconds <= 0) seconds = 120;
    if (reps <= 0) reps = 3;
    seconds = whole_periods(seconds);
    g_root = vmroot::root_dir();
    const char* skip = nullptr;
    if (access("/dev/kvm", R_OK | W_OK) != 0) {
        skip = "this machine has no usable /dev/kvm";
    } else if (geteuid() != 0) {
        skip = "needs root privileges";
    } else if (!vmroot::root_ready(g_root)) {
        skip = "the VM root is not ready (run tools/vm_root.sh as root)";
    } else if (access(kGuest.c_str(), R_OK) != 0) {
        skip = "no test guest (nasm missing at configure time)";
    }
    if (skip) {
        printf("bench_vm_watch: skipped: %s\n", skip);
        return 0;
    }
    pid_t init = -1;
    std::string why;
    if (!vmroot::enter_private_namespace(g_root, init, why)) {
        printf("bench_vm_watch: skipped: %s\n", why.c_str());
        return 0;
    }
    mkdir(host("/tmp/bin").c_str(), 0755);
    std::string copy = std::string("cp '") + VMC_BINARY_DIR + "/vmcorral' '" + VMC_BINARY_DIR +
                       "/tools/norla_client' '" + host("/tmp/bin/") + "'";
    if (system(copy.c_str()) != 0) {
        printf("bench_vm_watch: skipped: cannot copy the wrapper into the root\n");
        vmroot::end_private_namespace(init);
        return 0;
    }
    printf("bench_vm_watch: at least %d s of supervision (whole periods of the %g s state query "
           "and the %d-pass CPU sample), medians of %d (VirtualBox 7.0.14, KVM backend)\n",
           seconds, STATE_RECONCILE_SECONDS, CPU_SAMPLE_PASSES, reps);
    Mode adaptive, every;
    bool ok = measure(false, seconds, reps, adaptive) && measure(true, seconds, reps, every);
    if (ok) {
        print("adaptive watch", adaptive);
        print("state query every pass", every);
        if (every.cpu_per_second > 0) {
            printf("adaptive / every pass: %.3f (goal at most 0.05)\n",
                   adaptive.cpu_per_second / every.cpu_per_second);
        }
    }
    vmroot::end_private_namespace(init);
    return ok ? 0 : 1;
}
