// What supervising a running real VM costs the host, and how soon the
// wrapper sees real changes: the real wrapper under the client stand-in in a
// slot inside the VM root of tools/vm_root.sh (VirtualBox 7.0.14 with its KVM
// backend), the test guest sleeping in hlt. Two jobs run at once, each in a
// mount and PID namespace of its own (its own /tmp, so its own VBoxSVC and
// IPC daemon): the adaptive watch, and a state query on every pass
// (VMCORRAL_POLL_EVERY_PASS=1). Whatever else loads the machine loads both.
// For each it reports:
//   - P0, the host CPU of the whole watch per supervised second: the
//     wrapper with every VBoxManage it ran (its own and its reaped
//     children's CPU time), VBoxSVC and the IPC daemon (all of theirs), the
//     VM process left out; over windows of whole reconcile periods (below);
//     and the ratio adaptive / every pass, window by window, median of REPS;
//   - P1, the wrapper's own CPU (without its children) against that of a
//     bare thread that sleeps 0.1 s in a loop, over the same windows; the
//     wrapper's timer thread wakes as often. What one such thread costs
//     here depends on where it runs: side by side, BARE_THREADS of them
//     cost up to a quarter more than one another over a whole window. The
//     bare figure is their mean, and the cheapest and the dearest are
//     shown;
//   - the detection latency of a pause by another client (VBoxManage
//     controlvm pause; the wrapper resumes the VM after it), of a power-off
//     by another client, of the VM process killed, and of the guest powering
//     itself off: from the change to the wrapper's log line about it, medians
//     of REPS.
//
//   bench_vm_watch [SECONDS] [REPS]     (defaults 600 and 3)
//
// The window. What the loop does now and then costs most of what watching
// costs: a window that holds none of it measures only the cheap checks of
// every pass. SECONDS is rounded up to whole periods of the periodic checks
// that run in this job: the reconcile at least every
// STATE_RECONCILE_SECONDS (the service's list of running VMs, or a state
// query) and the CPU sample every CPU_SAMPLE_PASSES passes (a pass is a
// second). A window opens when a VBoxManage run of the wrapper ends and
// closes when the first one after SECONDS ends, so it holds each reconcile
// period whole; the REPS windows follow each other. Not in this job: the
// traffic query (only with a daily transfer limit, and the job has no
// network), the status report every 6000 s of the job's time, and
// checkpoints (the job's own work, not watching; its minimum interval lies
// past the run).
//
// CPU times of running processes are read from their CPU clocks
// (clock_getcpuclockid), which count in nanoseconds; the reaped children's
// from /proc in clock ticks.
//
// Skips (exit 0, with the reason) without /dev/kvm, root privileges, the
// root or the test guest.
#include <dirent.h>
#include <errno.h>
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
#include <iterator>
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

std::string host(const std::string& inside) {
    return g_root + inside;
}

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

// The namespace's processes as the host sees them: the host's id of the
// process that has `ns_pid` in the namespace this process made (the last
// NSpid field of its status is its id there); 0 when there is none.
int host_pid(int ns_pid) {
    static std::string own_ns;
    if (own_ns.empty()) {
        char link[256] = {0};
        if (readlink("/proc/self/ns/pid_for_children", link, sizeof(link) - 1) > 0) own_ns = link;
    }
    DIR* d = opendir("/proc");
    if (!d) return 0;
    int found = 0;
    while (struct dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::istringstream status(slurp(base + "/status"));
        int last = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, 6, "NSpid:") != 0) continue;
            std::istringstream ids(line.substr(6));
            for (int id; ids >> id;) last = id;
        }
        if (last != ns_pid) continue;
        char link[256] = {0};
        if (readlink((base + "/ns/pid").c_str(), link, sizeof(link) - 1) <= 0) continue;
        if (own_ns == link) {
            found = pid;
            break;
        }
    }
    closedir(d);
    return found;
}

// CPU seconds of a running process so far, from its CPU clock (the host's
// id); 0 when it is gone.
double cpu_clock(int pid) {
    clockid_t clock;
    struct timespec ts;
    if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU seconds of one thread of a running process so far (the host's ids),
// from its scheduler's count in nanoseconds; 0 when it is gone.
double thread_cpu(int pid, int tid) {
    std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat";
    return atof(slurp(path).c_str()) / 1e9;
}

// CPU seconds of the children a process has reaped (the host's id).
double reaped_children_cpu(int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; in >> x;) f.push_back(x);
    // Fields from the state (field 3) on: cutime 16, cstime 17.
    if (f.size() < 15) return 0;
    return (atof(f[13].c_str()) + atof(f[14].c_str())) / (double)sysconf(_SC_CLK_TCK);
}

int pid_named(const std::string& name) {
    for (auto& p : vmroot::namespace_processes(host("/proc"))) {
        if (p.second == name) return p.first;
    }
    return 0;
}

// What a window adds up, at one moment.
struct CpuReading {
    double supervision = 0;    // the wrapper with its children, VBoxSVC and the IPC daemon
    double wrapper_own = 0;    // the wrapper alone
    double wrapper_main = 0;   // its main thread (the loop); the rest is the timer thread
    std::vector<double> bare;  // each bare 10 Hz thread
};

CpuReading read_cpu(int wrapper, const std::vector<pid_t>& bare) {
    CpuReading r;
    int w = host_pid(wrapper);
    r.wrapper_own = cpu_clock(w);
    r.wrapper_main = thread_cpu(w, w);
    r.supervision = r.wrapper_own + reaped_children_cpu(w);
    for (auto& p : vmroot::namespace_processes(host("/proc"))) {
        if (p.second == "VBoxSVC" || p.second == "VBoxXPCOMIPCD") {
            r.supervision += cpu_clock(host_pid(p.first));
        }
    }
    for (pid_t b : bare) r.bare.push_back(cpu_clock(b));
    return r;
}

// How many bare threads are measured side by side.
const int BARE_THREADS = 4;

// A process whose one thread wakes every 0.1 s and does nothing else: the
// floor of what a runtime's 10 Hz timer thread costs.
pid_t start_bare_thread() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            struct timespec ts = {0, 100000000};
            nanosleep(&ts, nullptr);
        }
    }
    return pid;
}

std::string vm_name() {
    return "norla_" + md5_string(std::string("norla_job_0")).substr(0, 16);
}

std::string wrapper_log() {
    return slurp(host("/tmp/job/slot/stderr.txt"));
}

// A fresh slot with the guest configured as asked.
bool fresh_slot(int seconds) {
    // VirtualBox's home stays: its service runs on with it.
    if (system(("rm -rf '" + host("/tmp/job/slot") + "'").c_str()) != 0) return false;
    for (const char* d : {"/tmp/job", "/tmp/job/slot", "/tmp/job/vbox"})
        mkdir(host(d).c_str(), 0755);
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
         "<job_duration>7200</job_duration>\n"
         "<minimum_checkpoint_interval>86400</minimum_checkpoint_interval>\n</vbox_job>\n");
    return true;
}

// The client stand-in running the wrapper in the slot.
const char* const kClient[] = {
    "/tmp/bin/norla_client", "--slot", "/tmp/job/slot", "--lines", "--timeout", "7200", "--",
    "/tmp/bin/vmcorral"};

struct Job {
    pid_t client = -1;
    int wrapper = 0;  // its id in the namespace
};

bool start_job(bool every_pass, Job& job) {
    std::vector<std::string> env;
    if (every_pass) env.push_back("VMCORRAL_POLL_EVERY_PASS=1");
    job.client = start(std::vector<std::string>(std::begin(kClient), std::end(kClient)), env,
                       "/tmp/job/client.out");
    if (!wait_for(
            120,
            [] {
                return wrapper_log().find("Guest Log: vmcorral test guest: running") !=
                       std::string::npos;
            },
            0.1)) {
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
    wait_for(
        30, [] { return pid_named("VBoxHeadless") == 0 && pid_named("vmcorral") == 0; }, 0.1);
    wait_for(
        30,
        [] {
            vbm({"unregistervm", vm_name(), "--delete"});
            vbm({"list", "vms"});
            return slurp(host("/tmp/job/.run.out")).find(vm_name()) == std::string::npos;
        },
        0.5);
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

// One window's figures.
struct Window {
    double seconds = 0;       // measured
    int queries = 0;          // VBoxManage runs of the wrapper that ended in it
    double supervision = 0;   // P0: CPU s per supervised second
    double wrapper_own = 0;   // the wrapper alone, CPU s per second
    double wrapper_main = 0;  // its main thread, CPU s per second
    double bare = 0;          // the bare threads' mean, CPU s per second
    double bare_low = 0;      // the cheapest of them
    double bare_high = 0;     // the dearest
};

struct Mode {
    std::vector<Window> windows;
    std::vector<double> pause, killed, outside_poweroff, guest_poweroff;
};

int gcd(int a, int b) {
    return b ? gcd(b, a % b) : a;
}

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
    return wait_for(
        seconds,
        [&] {
            bool now_running = pid_named("VBoxManage") != 0;
            bool ended = running && !now_running;
            running = now_running;
            return ended;
        },
        0.002);
}

// The window from the end of a VBoxManage run to the end of the first one
// after `seconds`; with `open` set it opens at the end of the next query,
// else at once (the previous window closed at one).
bool measure_window(int wrapper, const std::vector<pid_t>& bare, int seconds, bool open,
                    Window& w) {
    if (open && !query_ended(2 * STATE_RECONCILE_SECONDS)) return false;
    CpuReading c0 = read_cpu(wrapper, bare);
    double t0 = now();
    int ended = 0;
    while (now() - t0 < seconds) {
        if (query_ended(t0 + seconds - now())) ended++;
    }
    if (!query_ended(2 * STATE_RECONCILE_SECONDS)) return false;
    ended++;
    CpuReading c1 = read_cpu(wrapper, bare);
    w.seconds = now() - t0;
    w.queries = ended;
    w.supervision = (c1.supervision - c0.supervision) / w.seconds;
    w.wrapper_own = (c1.wrapper_own - c0.wrapper_own) / w.seconds;
    w.wrapper_main = (c1.wrapper_main - c0.wrapper_main) / w.seconds;
    std::vector<double> each;
    for (size_t i = 0; i < bare.size(); i++) each.push_back((c1.bare[i] - c0.bare[i]) / w.seconds);
    std::sort(each.begin(), each.end());
    if (!each.empty()) {
        double sum = 0;
        for (double x : each) sum += x;
        w.bare = sum / (double)each.size();
        w.bare_low = each.front();
        w.bare_high = each.back();
    }
    return true;
}

std::vector<std::string> mode_env(bool every_pass) {
    if (every_pass) return {"VMCORRAL_POLL_EVERY_PASS=1"};
    return {};
}

// A job that runs until its VM is powered off, by another client or by the
// guest itself 2 s into its own code: the latency of the wrapper's notice.
bool measure_poweroff(bool every_pass, bool by_guest, std::vector<double>& latencies) {
    const std::string vm = vm_name();
    Job job;
    if (!fresh_slot(by_guest ? 2 : 0)) return false;
    if (by_guest) {
        job.client = start(std::vector<std::string>(std::begin(kClient), std::end(kClient)),
                           mode_env(every_pass), "/tmp/job/client.out");
    } else if (!start_job(every_pass, job)) {
        end_job(job);
        return false;
    }
    std::string log_path = host("/tmp/job/slot/" + vm + "/Logs/VBox.log");
    int status = 0;
    bool ended = false;
    bool off = false;
    if (by_guest) {
        off = wait_for(
            120,
            [&] {
                if (waitpid(job.client, &status, WNOHANG) == job.client) return ended = true;
                return slurp(log_path).find("ACPI: Entering S5 power state") != std::string::npos;
            },
            0.005);
    } else {
        sleep(3);
        off = vbm({"controlvm", vm, "poweroff"}) == 0;
    }
    if (off && !ended) {
        latencies.push_back(latency_of("new = 'poweroff')", 0));
        wait_for(
            60, [&] { return waitpid(job.client, &status, WNOHANG) == job.client; }, 0.1);
    } else {
        fprintf(stderr, "bench_vm_watch: the power-off was not seen:\n%s\n%s\n",
                slurp(host("/tmp/job/client.out")).c_str(), wrapper_log().c_str());
        if (!ended) kill(job.client, SIGKILL), waitpid(job.client, &status, 0);
    }
    job.client = -1;
    end_job(job);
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
    std::vector<pid_t> bare;
    for (int i = 0; i < BARE_THREADS; i++) bare.push_back(start_bare_thread());
    for (int i = 0; i < reps; i++) {
        Window w;
        if (!measure_window(job.wrapper, bare, seconds, i == 0, w)) {
            fprintf(stderr, "bench_vm_watch: the wrapper ran no VBoxManage command\n");
            break;
        }
        m.windows.push_back(w);
    }
    for (pid_t b : bare) {
        kill(b, SIGKILL);
        waitpid(b, nullptr, 0);
    }
    if (m.windows.empty()) {
        end_job(job);
        return false;
    }

    for (int i = 0; i < reps; i++) {
        size_t from = wrapper_log().size();
        if (vbm({"controlvm", vm, "pause"}) != 0) break;
        m.pause.push_back(latency_of("new = 'paused')", from));
        wait_for(30,
                 [&] { return wrapper_log().find("new = 'running')", from) != std::string::npos; });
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
        measure_poweroff(every_pass, false, m.outside_poweroff);
        measure_poweroff(every_pass, true, m.guest_poweroff);
    }
    return true;
}

std::string list(const std::vector<double>& v, const char* format) {
    std::string text;
    for (double x : v) {
        char buf[64];
        snprintf(buf, sizeof(buf), format, x);
        text += (text.empty() ? "" : ", ") + std::string(buf);
    }
    return text;
}

void print(const char* name, const Mode& m) {
    for (size_t i = 0; i < m.windows.size(); i++) {
        const Window& w = m.windows[i];
        printf(
            "%-24s window %zu: %7.1f s, %4d VBoxManage runs, P0 %.5f CPU s/s, wrapper %.3f ms/s "
            "(main thread %.3f, timer thread %.3f), bare 10 Hz thread %.3f ms/s (%.3f to %.3f) "
            "(%.2f x: %.2f + %.2f)\n",
            name, i + 1, w.seconds, w.queries, w.supervision, w.wrapper_own * 1e3,
            w.wrapper_main * 1e3, (w.wrapper_own - w.wrapper_main) * 1e3, w.bare * 1e3,
            w.bare_low * 1e3, w.bare_high * 1e3, w.bare > 0 ? w.wrapper_own / w.bare : 0.0,
            w.bare > 0 ? w.wrapper_main / w.bare : 0.0,
            w.bare > 0 ? (w.wrapper_own - w.wrapper_main) / w.bare : 0.0);
    }
    printf(
        "%-24s latencies (s): pause %s; power-off by another client %s; VM process killed %s; "
        "guest power-off %s\n",
        name, list(m.pause, "%.2f").c_str(), list(m.outside_poweroff, "%.2f").c_str(),
        list(m.killed, "%.2f").c_str(), list(m.guest_poweroff, "%.2f").c_str());
    printf(
        "%-24s medians: pause %.2f s, power-off by another client %.2f s, VM process killed "
        "%.2f s, guest power-off %.2f s\n",
        name, median(m.pause), median(m.outside_poweroff), median(m.killed),
        median(m.guest_poweroff));
}

// The figures a measuring process hands back, one number a line.
void write_mode(int fd, const Mode& m) {
    std::string text;
    auto put = [&](double x) { text += std::to_string(x) + "\n"; };
    put((double)m.windows.size());
    for (const Window& w : m.windows) {
        put(w.seconds), put(w.queries), put(w.supervision), put(w.wrapper_own);
        put(w.wrapper_main), put(w.bare), put(w.bare_low), put(w.bare_high);
    }
    for (const std::vector<double>* v :
         {&m.pause, &m.killed, &m.outside_poweroff, &m.guest_poweroff}) {
        put((double)v->size());
        for (double x : *v) put(x);
    }
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) _exit(1);
}

bool read_mode(const std::string& text, Mode& m) {
    std::istringstream in(text);
    double n;
    if (!(in >> n)) return false;
    for (int i = 0; i < (int)n; i++) {
        Window w;
        double q;
        if (!(in >> w.seconds >> q >> w.supervision >> w.wrapper_own >> w.wrapper_main >> w.bare >>
              w.bare_low >> w.bare_high))
            return false;
        w.queries = (int)q;
        m.windows.push_back(w);
    }
    for (std::vector<double>* v : {&m.pause, &m.killed, &m.outside_poweroff, &m.guest_poweroff}) {
        if (!(in >> n)) return false;
        for (int i = 0; i < (int)n; i++) {
            double x;
            if (!(in >> x)) return false;
            v->push_back(x);
        }
    }
    return true;
}

// One mode measured by a process of its own, in a namespace of its own:
// the process's id, its figures to come through `fd`.
pid_t start_mode(bool every_pass, int seconds, int reps, int& fd) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid != 0) {
        close(p[1]);
        fd = p[0];
        return pid;
    }
    close(p[0]);
    pid_t init = -1;
    std::string why;
    if (!vmroot::enter_private_namespace(g_root, init, why)) {
        printf("bench_vm_watch: cannot make a namespace: %s\n", why.c_str());
        _exit(2);
    }
    mkdir(host("/tmp/bin").c_str(), 0755);
    std::string copy = std::string("cp '") + VMC_BINARY_DIR + "/vmcorral' '" + VMC_BINARY_DIR +
                       "/tools/norla_client' '" + host("/tmp/bin/") + "'";
    Mode m;
    bool ok = system(copy.c_str()) == 0 && measure(every_pass, seconds, reps, m);
    if (ok) write_mode(p[1], m);
    vmroot::end_private_namespace(init);
    _exit(ok ? 0 : 1);
}

bool collect(pid_t pid, int fd, Mode& m) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, (size_t)n);
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && read_mode(text, m);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = argc > 1 ? atoi(argv[1]) : 5 * (int)STATE_RECONCILE_SECONDS;
    int reps = argc > 2 ? atoi(argv[2]) : 3;
    if (seconds <= 0) seconds = 5 * (int)STATE_RECONCILE_SECONDS;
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
    printf(
        "bench_vm_watch: %d windows of at least %d s of supervision each (whole periods of the "
        "%g s reconcile and the %d-pass CPU sample), both modes at once, medians of %d "
        "(VirtualBox 7.0.14, KVM backend); load before: %s",
        reps, seconds, STATE_RECONCILE_SECONDS, CPU_SAMPLE_PASSES, reps,
        slurp("/proc/loadavg").c_str());
    int adaptive_fd = -1, every_fd = -1;
    pid_t adaptive_pid = start_mode(false, seconds, reps, adaptive_fd);
    pid_t every_pid = start_mode(true, seconds, reps, every_fd);
    Mode adaptive, every;
    bool ok = adaptive_pid > 0 && every_pid > 0;
    ok = collect(adaptive_pid, adaptive_fd, adaptive) && ok;
    ok = collect(every_pid, every_fd, every) && ok;
    printf("bench_vm_watch: load after: %s", slurp("/proc/loadavg").c_str());
    if (!ok) {
        printf("bench_vm_watch: a mode did not finish its measurements\n");
        return 1;
    }
    print("adaptive watch", adaptive);
    print("state query every pass", every);
    std::vector<double> ratios, own_ratios;
    for (size_t i = 0; i < adaptive.windows.size() && i < every.windows.size(); i++) {
        if (every.windows[i].supervision > 0) {
            ratios.push_back(adaptive.windows[i].supervision / every.windows[i].supervision);
        }
    }
    for (const Window& w : adaptive.windows) {
        if (w.bare > 0) own_ratios.push_back(w.wrapper_own / w.bare);
    }
    printf("P0 adaptive / every pass, window by window: %s; median %.4f (goal at most 0.015)\n",
           list(ratios, "%.4f").c_str(), median(ratios));
    printf(
        "P1 adaptive wrapper / bare 10 Hz thread (mean of %d): %s; median %.2f (goal at most "
        "1.3)\n",
        BARE_THREADS, list(own_ratios, "%.2f").c_str(), median(own_ratios));
    return 0;
}
