// What watching a VM costs the host, how fast the wrapper notices a change,
// and how true its clock is; side by side in one run, every job in its own
// temporary slot and VirtualBox home, the real wrapper under the client
// stand-in, all jobs at once:
//
//   (1) host CPU per supervised second in the steady state (the wrapper, every
//       VBoxManage it runs and their children), the wrapper deciding when to
//       ask for the VM's state against VMCORRAL_POLL_EVERY_PASS (a query on
//       every pass). The state queries go to a compiled front of the stand-in
//       (tests/helpers/vbm_fast) so that the figure measures the wrapper; the
//       real VBoxManage's cost per query (through its launcher, and the
//       service's share) is then put in its place: measured at run time in
//       the real-VirtualBox root by bench_vbox_pass when it can, else the
//       figures measured on the development machine (REAL_QUERY_MS_*).
//       Target: adaptive at most a tenth of every-pass.
//   (2) the wrapper's own CPU per pass against the parent side of one bare
//       spawn-and-wait of the same tool. Target: at most 3.
//   (3) detection latency of each kind of change (the Python stand-in).
//   (4) clock drift over a 10-minute job with every VBoxManage call slowed by
//       0.3 s: reported elapsed time against the wall time. Target: 0.1 %.
//
//   bench_watch [STEADY_SECONDS] [--drift SECONDS] [--keep]
//
// STEADY_SECONDS (default 120) is the measured window of (1); --drift sets
// the length of the job of (4) (default 600). --keep leaves the temporary
// directories behind.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "md5_file.h"
#include "shmem.h"

extern char** environ;

namespace {

const std::string kTools = std::string(VMC_SOURCE_DIR) + "/tools";
const std::string kStandin = kTools + "/VBoxManage";
const std::string kFast = std::string(VMC_BINARY_DIR) + "/tests/helpers/vbm_fast";
const std::string kWrapper = std::string(VMC_BINARY_DIR) + "/vmcorral";
const std::string kClient = std::string(VMC_BINARY_DIR) + "/tools/norla_client";
const std::string kVboxPass = std::string(VMC_BINARY_DIR) + "/bench/bench_vbox_pass";

// The real VBoxManage 7.2's CPU per state query as measured on the
// development machine (15-core x86-64, Debian unstable root, 20 runs each):
// through the Debian launcher script, calling the binary directly, and the
// service's share per query.
const double REAL_QUERY_MS_LAUNCHER = 88.2;
const double REAL_QUERY_MS_DIRECT = 57.3;
const double REAL_QUERY_MS_SERVICE = 61.5;

const char* kLoopStarted = "Checkpoint Interval is now";

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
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

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// CPU seconds of a process: its own (all threads; nanoseconds on the CPU
// where the system keeps them, else clock ticks), its main thread's, and its
// reaped children's (clock ticks).
struct Cpu {
    bool ok = false;
    double own = 0, main = 0, children = 0;
};

Cpu cpu_of(int pid) {
    Cpu c;
    std::string dir = "/proc/" + std::to_string(pid);
    std::string stat = slurp(dir + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return c;
    std::istringstream in(stat.substr(paren + 2));
    std::vector<std::string> f;
    for (std::string t; in >> t;) f.push_back(t);
    if (f.size() < 15) return c;
    double tick = (double)sysconf(_SC_CLK_TCK);
    c.own = (atof(f[11].c_str()) + atof(f[12].c_str())) / tick;
    c.main = c.own;
    c.children = (atof(f[13].c_str()) + atof(f[14].c_str())) / tick;
    c.ok = true;
    if (DIR* d = opendir((dir + "/task").c_str())) {
        double sum = 0;
        bool any = false;
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string ss = slurp(dir + "/task/" + e->d_name + "/schedstat");
            if (ss.empty()) continue;
            double t = atof(ss.c_str()) / 1e9;
            sum += t;
            if (atoi(e->d_name) == pid) c.main = t;
            any = true;
        }
        closedir(d);
        if (any) c.own = sum;
    }
    return c;
}

double self_children_cpu() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// One job: a slot and a VirtualBox home of its own, the client stand-in
// running the wrapper, the client's report read as it comes.
class Job {
  public:
    Job(const std::string& name, bool keep) : name_(name), keep_(keep) {
        char tmpl[] = "/tmp/vmc_benchw_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        root_ = tmpl;
        slot_ = root_ + "/slot";
        home_ = root_ + "/vbox";
        mkdir(slot_.c_str(), 0755);
        mkdir(home_.c_str(), 0755);
        mkdir((root_ + "/bin").c_str(), 0755);
        path_ = kTools + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        stub("{\"vm\": {\"lifetime\": null, \"cpu_share\": 0.01}}");
        spit(slot_ + "/vm_image.vdi", std::string(65536, '\0'));
        struct utimbuf epoch = {0, 0};
        utime((slot_ + "/vm_image.vdi").c_str(), &epoch);
    }

    ~Job() {
        if (reader_.joinable()) reader_.join();
        remove_vms();
        if (!keep_) {
            std::string cmd = "rm -rf '" + root_ + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root_.c_str());
        }
    }

    void stub(const std::string& json) { spit(home_ + "/stub.json", json); }
    void job(const std::string& body) {
        spit(slot_ + "/vbox_job.xml", "<vbox_job>\n" + body + "\n</vbox_job>\n");
    }
    // The VBoxManage on the wrapper's PATH is the compiled front.
    void use_fast_front(double delay = 0) {
        symlink(kFast.c_str(), (root_ + "/bin/VBoxManage").c_str());
        path_ = root_ + "/bin:" + path_;
        env_.push_back("VBM_FAST_STANDIN=" + kStandin);
        env_.push_back("VBM_FAST_COUNT=" + queries_file());
        if (delay > 0) env_.push_back("VBM_FAST_DELAY=" + std::to_string(delay));
    }
    void setenv_job(const std::string& kv) { env_.push_back(kv); }

    std::vector<std::string> environment() const {
        std::vector<std::string> env = {"PATH=" + path_, "VBOX_USER_HOME=" + home_,
                                        "HOME=" + root_, "LC_ALL=C"};
        for (char** e = environ; *e; e++) {
            if (strncmp(*e, "PATH=", 5) && strncmp(*e, "VBOX_USER_HOME=", 15) &&
                strncmp(*e, "HOME=", 5) && strncmp(*e, "LC_ALL=", 7) &&
                strncmp(*e, "VMCORRAL_", 9) && strncmp(*e, "VBM_FAST", 8)) {
                env.push_back(*e);
            }
        }
        env.insert(env.end(), env_.begin(), env_.end());
        return env;
    }

    // Starts args[0] in the job's environment; posix_spawn's result.
    int spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* fa, pid_t* pid) {
        std::vector<std::string> env = environment();
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        return posix_spawn(pid, argv[0], fa, nullptr, argv.data(), envp.data());
    }

    // Runs a command in the job's environment, output thrown away.
    int run(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        int err = spawn(args, &fa, &pid);
        posix_spawn_file_actions_destroy(&fa);
        if (err) return -1;
        int st = wait_status(pid);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    void vbox(const std::vector<std::string>& args) {
        std::vector<std::string> a = {kStandin};
        a.insert(a.end(), args.begin(), args.end());
        run(a);
    }

    // Starts the client with the wrapper; the client's lines are collected.
    bool start(const std::vector<std::string>& client_args, int timeout) {
        std::vector<std::string> args = {kClient, "--slot", slot_, "--lines", "--timeout",
                                         std::to_string(timeout)};
        args.insert(args.end(), client_args.begin(), client_args.end());
        args.push_back("--");
        args.push_back(kWrapper);
        int out[2];
        if (pipe(out)) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, out[1]);
        posix_spawn_file_actions_addchdir_np(&fa, root_.c_str());
        int err = spawn(args, &fa, &client_);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (err) {
            close(out[0]);
            return false;
        }
        int fd = out[0];
        reader_ = std::thread([this, fd] {
            std::string pending;
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
                if (n <= 0) continue;
                double t = now();
                pending.append(buf, (size_t)n);
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    lines_.push_back({t, pending.substr(0, nl)});
                    int pid;
                    if (!wrapper_ && sscanf(lines_.back().second.c_str(),
                                            "norla_client: started %*s pid %d", &pid) == 1) {
                        wrapper_ = pid;
                    }
                    pending.erase(0, nl + 1);
                }
            }
            close(fd);
            status_ = wait_status(client_);
            done_ = true;
        });
        return true;
    }

    bool wait_log(const std::string& text, double timeout = 300) {
        for (double end = now() + timeout; now() < end;) {
            if (contains(log(), text)) return true;
            if (done_) return contains(log(), text);
            sleep_s(0.05);
        }
        return false;
    }
    void quit() {
        void* p = nullptr;
        for (int i = 0; i < 50; i++) {
            if (attach_shmem_mmap((slot_ + "/norla_mmap_file").c_str(), &p) == 0) {
                bool sent = static_cast<SHARED_BLOCK*>(p)->control_in.send_msg("<quit/>");
                detach_shmem_mmap(p, sizeof(SHARED_BLOCK));
                if (sent) return;
            }
            sleep_s(0.2);
        }
    }
    void wait_end() {
        if (reader_.joinable()) reader_.join();
    }

    std::string log() const { return slurp(slot_ + "/stderr.txt"); }
    std::string vm_log() const {
        return slurp(slot_ + "/norla_" + md5_string(std::string("norla_job_0")).substr(0, 16) +
                     "/Logs/VBox.log");
    }
    std::string vm_name() const {
        return "norla_" + md5_string(std::string("norla_job_0")).substr(0, 16);
    }
    int wrapper() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wrapper_;
    }
    size_t queries() const { return (size_t)count_of(slurp(queries_file()), "q\n"); }
    std::vector<std::pair<double, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool done() const { return done_; }
    int status() const { return status_; }
    const std::string& name() const { return name_; }
    const std::string& root() const { return root_; }

  private:
    std::string queries_file() const { return root_ + "/queries.txt"; }
    void remove_vms() {
        std::string listing = root_ + "/vms.txt";
        run({kStandin, "list", "vms"}, listing);
        std::istringstream in(slurp(listing));
        for (std::string line; std::getline(in, line);) {
            size_t a = line.find('"'), b = line.rfind('"');
            if (a == std::string::npos || b <= a) continue;
            std::string n = line.substr(a + 1, b - a - 1);
            vbox({"controlvm", n, "poweroff"});
            vbox({"unregistervm", n, "--delete"});
        }
    }

    std::string name_, root_, slot_, home_, path_;
    bool keep_;
    std::vector<std::string> env_;
    pid_t client_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::pair<double, std::string>> lines_;
    int wrapper_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<int> status_{-1};
};

// ------------------------------------------------------------ (1) and (2)

struct Steady {
    bool ok = false;
    double seconds = 0;
    double own = 0, main = 0, children = 0;  // CPU seconds in the window
    size_t queries = 0;
};

// Runs a steady job and measures a window of `window` seconds that begins
// 10 s after its loop started.
Steady measure_steady(Job& job, double window) {
    Steady s;
    job.job("<job_duration>" + std::to_string((int)window * 3 + 300) + "</job_duration>");
    if (!job.start({}, (int)window * 2 + 600)) return s;
    if (!job.wait_log(kLoopStarted)) return s;
    sleep_s(10);
    int pid = job.wrapper();
    Cpu c0 = cpu_of(pid);
    size_t q0 = job.queries();
    double t0 = now();
    sleep_s(window);
    Cpu c1 = cpu_of(pid);
    size_t q1 = job.queries();
    double t1 = now();
    job.quit();
    job.wait_end();
    if (!c0.ok || !c1.ok) return s;
    s.ok = true;
    s.seconds = t1 - t0;
    s.own = c1.own - c0.own;
    s.main = c1.main - c0.main;
    s.children = c1.children - c0.children;
    s.queries = q1 - q0;
    return s;
}

// The parent's CPU for one spawn-and-wait of the front's cached state query,
// its output read through a pipe as the wrapper does.
double bare_spawn_cost(Job& job, int runs) {
    job.run({kStandin, "createvm", "--name", "bench_reference", "--register"});
    std::vector<std::string> env = job.environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<std::string> args = {kFast, "-q", "showvminfo", "bench_reference",
                                     "--machinereadable"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    double before = 0;
    for (int i = -3; i < runs; i++) {  // three to fill the cache and warm up
        if (i == 0) before = self_children_cpu();
        int fds[2];
        if (pipe(fds)) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        pid_t pid;
        int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (err) {
            close(fds[0]);
            return -1;
        }
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        }
        close(fds[0]);
        wait_status(pid);
    }
    return (self_children_cpu() - before) / runs;
}

// ------------------------------------------------------------------- (3)

struct Change {
    const char* name;
    const char* stub;
    const char* job;
    std::vector<std::string> client;
    std::function<void(Job&)> act;
    std::function<bool(Job&)> happened;
    const char* noticed;
    double latency = -1;
};

int vm_pid_of(Job& j) {
    const std::string log = j.vm_log();
    size_t at = log.find("Process ID: ");
    return at == std::string::npos ? 0 : atoi(log.c_str() + at + 12);
}

bool gone(int pid) {
    if (pid <= 0) return false;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() &&
                            stat[paren + 2] == 'Z');
}

std::vector<Change> changes() {
    const char* running = "{\"vm\": {\"lifetime\": null, \"cpu_share\": 0.01}}";
    return {
        {"VM process killed", running, "<job_duration>60</job_duration>", {},
         [](Job& j) {
             sleep_s(3);
             kill(vm_pid_of(j), SIGKILL);
         },
         [](Job& j) { return gone(vm_pid_of(j)); },
         "(old = 'running', new = 'aborted')"},
        {"VM process aborts", "{\"vm\": {\"lifetime\": 8, \"end\": \"aborted\"}}",
         "<job_duration>60</job_duration>", {}, nullptr,
         [](Job& j) { return gone(vm_pid_of(j)); }, "(old = 'running', new = 'aborted')"},
        {"guest powers off", "{\"vm\": {\"lifetime\": 8}}", "", {}, nullptr,
         [](Job& j) { return contains(j.vm_log(), "Machine state changed to 'PoweredOff'"); },
         "(old = 'running', new = 'poweroff')"},
        {"guru meditation", "{\"vm\": {\"lifetime\": 8, \"end\": \"gurumeditation\"}}",
         "<job_duration>60</job_duration>", {},
         [](Job& j) {
             // Down but not powered off: the removal would wait for its lock.
             j.wait_log("new = 'gurumeditation'");
             j.vbox({"controlvm", j.vm_name(), "poweroff"});
         },
         [](Job& j) { return contains(j.vm_log(), "Machine state changed to 'Stuck'"); },
         "(old = 'running', new = 'gurumeditation')"},
        {"paused by another client", running, "<job_duration>14</job_duration>", {},
         [](Job& j) {
             sleep_s(3);
             j.vbox({"controlvm", j.vm_name(), "pause"});
         },
         [](Job& j) { return contains(j.vm_log(), "Machine state changed to 'Paused'"); },
         "(old = 'running', new = 'paused')"},
        {"resumed by another client", running, "<job_duration>10</job_duration>",
         {"--mark", kLoopStarted, "--at", "@1:suspend", "--at", "@12:resume"},
         [](Job& j) {
             j.wait_log("(old = 'running', new = 'paused')");
             sleep_s(3);
             j.vbox({"controlvm", j.vm_name(), "resume"});
         },
         [](Job& j) {
             return count_of(j.vm_log(), "Machine state changed to 'Running'") >= 2;
         },
         "(old = 'paused', new = 'running')"},
    };
}

void measure_change(Change& c, bool keep) {
    Job job(c.name, keep);
    job.stub(c.stub);
    job.job(c.job);
    if (!job.start(c.client, 240)) return;
    double happened = -1, noticed = -1;
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        while (!stop && (happened < 0 || noticed < 0)) {
            if (happened < 0 && c.happened(job)) happened = now();
            if (noticed < 0 && contains(job.log(), c.noticed)) noticed = now();
            sleep_s(0.02);
        }
    });
    if (c.act && job.wait_log(kLoopStarted)) c.act(job);
    job.wait_end();
    stop = true;
    watcher.join();
    if (happened > 0 && noticed > 0) c.latency = noticed - happened;
}

// ------------------------------------------------------------------- (4)

struct Drift {
    bool ok = false;
    double wall = 0, reported = 0;
};

// Every status report carries the fraction done, elapsed / job_duration,
// and the client notes when it read it. A report comes at the same step of
// every pass, but how far into its pass depends on what ran before it (a
// slowed state query or not), so the slope is taken between the reports that
// came earliest in their pass (the least wall time ahead of the reported
// time) of the job's second tenth and of its last tenth.
Drift measure_drift(Job& job, int seconds) {
    Drift d;
    job.job("<job_duration>" + std::to_string(seconds) + "</job_duration>");
    if (!job.start({}, seconds * 2 + 600)) return d;
    job.wait_end();
    struct Report {
        double wall, elapsed;
    };
    std::vector<Report> reports;
    for (auto& l : job.lines()) {
        double f;
        if (sscanf(l.second.c_str(), "norla_client: status fraction %lf%%", &f) != 1) continue;
        if (f > 0) reports.push_back({l.first, f / 100.0 * seconds});
    }
    if (reports.size() < 20) return d;
    auto earliest = [&](double from, double to) {
        const Report* best = nullptr;
        for (const Report& r : reports) {
            if (r.elapsed < from || r.elapsed > to) continue;
            if (!best || r.wall - r.elapsed < best->wall - best->elapsed) best = &r;
        }
        return best;
    };
    const Report* a = earliest(seconds * 0.1, seconds * 0.2);
    const Report* b = earliest(seconds * 0.9, seconds * 1.0);
    if (!a || !b || b->wall <= a->wall) return d;
    d.ok = true;
    d.wall = b->wall - a->wall;
    d.reported = b->elapsed - a->elapsed;
    return d;
}

// --------------------------------------------------------------- real tool

struct QueryCost {
    double launcher = REAL_QUERY_MS_LAUNCHER, direct = REAL_QUERY_MS_DIRECT,
           service = REAL_QUERY_MS_SERVICE;
    bool measured = false;
};

// The real tool's cost per query, from bench_vbox_pass (which measures it
// in the root, isolated, when it can: root privileges and a ready root).
QueryCost real_query_cost() {
    QueryCost q;
    std::string cmd = "'" + kVboxPass + "' 10 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return q;
    char line[512];
    QueryCost m;
    while (fgets(line, sizeof(line), p)) {
        double launcher, service_l, direct, service_d;
        if (sscanf(line,
                   "one state query: through the launcher %lf ms + VBoxSVC %lf ms; the tool "
                   "itself %lf ms + VBoxSVC %lf ms",
                   &launcher, &service_l, &direct, &service_d) == 4 &&
            launcher > 0 && direct > 0) {
            m.launcher = launcher;
            m.direct = direct;
            m.service = service_l;
            m.measured = true;
        }
    }
    pclose(p);
    return m.measured ? m : q;
}

}  // namespace

int main(int argc, char** argv) {
    double window = 120;
    int drift_seconds = 600;
    bool keep = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--keep")) {
            keep = true;
        } else if (!strcmp(argv[i], "--drift") && i + 1 < argc) {
            drift_seconds = atoi(argv[++i]);
        } else if (atof(argv[i]) > 0) {
            window = atof(argv[i]);
        } else {
            fprintf(stderr, "usage: bench_watch [STEADY_SECONDS] [--drift SECONDS] [--keep]\n");
            return 2;
        }
    }
    for (const std::string& f : {kWrapper, kClient, kFast}) {
        if (access(f.c_str(), X_OK)) {
            fprintf(stderr, "bench_watch: %s is missing; build first\n", f.c_str());
            return 2;
        }
    }
    printf("bench_watch: steady window %.0f s, drift job %d s; every job at once\n", window,
           drift_seconds);
    fflush(stdout);

    QueryCost cost;
    std::thread cost_thread([&] { cost = real_query_cost(); });

    Job adaptive("adaptive", keep), every("every pass", keep);
    adaptive.use_fast_front();
    every.use_fast_front();
    every.setenv_job("VMCORRAL_POLL_EVERY_PASS=1");
    Steady sa, se;
    std::thread ta([&] { sa = measure_steady(adaptive, window); });
    std::thread te([&] { se = measure_steady(every, window); });

    Job drift_a("drift adaptive", keep), drift_e("drift every pass", keep);
    drift_a.use_fast_front(0.3);
    drift_e.use_fast_front(0.3);
    drift_e.setenv_job("VMCORRAL_POLL_EVERY_PASS=1");
    Drift da, de;
    std::thread tda([&] { da = measure_drift(drift_a, drift_seconds); });
    std::thread tde([&] { de = measure_drift(drift_e, drift_seconds); });

    std::vector<Change> kinds = changes();
    std::vector<std::thread> tk;
    for (Change& c : kinds) tk.emplace_back([&c, keep] { measure_change(c, keep); });

    Job reference("reference", keep);
    reference.use_fast_front();
    cost_thread.join();
    ta.join();
    te.join();
    for (auto& t : tk) t.join();
    // The bare spawn is timed when the other short jobs are over.
    double bare = bare_spawn_cost(reference, 200);

    printf("\n(1) host CPU per supervised second, steady state (wrapper + its VBoxManage runs):\n");
    double real_query = cost.launcher + cost.service;
    printf("    real VBoxManage per state query (%s): %.1f ms through the launcher, %.1f ms "
           "direct, %.1f ms in the service\n",
           cost.measured ? "measured now by bench_vbox_pass in the VirtualBox root"
                         : "figures measured on the development machine",
           cost.launcher, cost.direct, cost.service);
    double projected[2] = {0, 0};
    const Steady* runs[2] = {&sa, &se};
    const char* names[2] = {"adaptive", "every pass"};
    for (int i = 0; i < 2; i++) {
        const Steady& s = *runs[i];
        if (!s.ok) {
            printf("    %-10s: the job did not run; see %s\n", names[i],
                   (i ? every : adaptive).root().c_str());
            continue;
        }
        double qps = s.queries / s.seconds;
        double measured = (s.own + s.children) / s.seconds * 1e3;
        projected[i] = s.own / s.seconds * 1e3 + qps * real_query;
        printf("    %-10s: %.3f ms/s measured (wrapper %.3f, its VBoxManage runs %.3f); %.3f state "
               "queries/s; with the real tool %.2f ms/s (%.2f %% of a core)\n",
               names[i], measured, s.own / s.seconds * 1e3, s.children / s.seconds * 1e3, qps,
               projected[i], projected[i] / 10);
    }
    if (projected[0] > 0 && projected[1] > 0) {
        printf("    adaptive / every pass with the real tool: %.3f  (target <= 0.1)\n",
               projected[0] / projected[1]);
        printf("    measured with the compiled front: %.3f\n",
               (sa.own + sa.children) / sa.seconds / ((se.own + se.children) / se.seconds));
    }

    printf("\n(2) wrapper's own CPU per pass / one bare spawn-and-wait of the front's state "
           "query (%.3f ms, 200 runs):\n",
           bare * 1e3);
    for (int i = 0; i < 2; i++) {
        const Steady& s = *runs[i];
        if (!s.ok || bare <= 0) continue;
        double per_pass = s.own / s.seconds;  // one pass a second
        printf("    %-10s: %.3f ms per pass (main thread %.3f, timer thread %.3f), ratio "
               "%.2f%s\n",
               names[i], per_pass * 1e3, s.main / s.seconds * 1e3,
               (s.own - s.main) / s.seconds * 1e3, per_pass / bare,
               i == 0 ? "  (target <= 3)" : "");
    }

    printf("\n(3) detection latency (the change to the wrapper's log line; Python stand-in):\n");
    for (const Change& c : kinds) {
        if (c.latency < 0) {
            printf("    %-26s: not seen\n", c.name);
        } else {
            printf("    %-26s: %.2f s\n", c.name, c.latency);
        }
    }
    fflush(stdout);

    tda.join();
    tde.join();
    printf("\n(4) clock drift over a %d s job, every VBoxManage call slowed by 0.3 s:\n",
           drift_seconds);
    const Drift* drifts[2] = {&da, &de};
    for (int i = 0; i < 2; i++) {
        const Drift& d = *drifts[i];
        if (!d.ok) {
            printf("    %-10s: the job did not run\n", names[i]);
            continue;
        }
        printf("    %-10s: %.2f s of elapsed time counted in %.2f s of wall time: %+.3f %%  "
               "(target within 0.1 %%)\n",
               names[i], d.reported, d.wall, (d.reported / d.wall - 1) * 100);
    }
    return 0;
}
