// What the wrapper costs while it watches a VM. Runs one supervised job of at
// least PASSES passes (default 300, one pass a second) with the real wrapper
// under the client stand-in, against the VirtualBox stand-in, in a temporary
// slot, and reports side by side:
//   (a) the CPU time the wrapper process itself used per pass of its loop (its
//       own threads, not its children), read from /proc while it runs;
//   (b) the CPU time one bare spawn-and-wait of the same VBoxManage costs the
//       parent, measured here in the same run;
// their ratio, the wrapper's peak resident memory, and the VBoxManage commands
// it ran per pass (a counting shim in front of the stand-in on PATH). Once
// enough passes are in, the benchmark asks the wrapper to quit through the
// client's control channel, so that a loaded machine, where some passes take
// longer than a second, still gets its full count.
//
//   bench_supervision [PASSES] [--keep]
//
// --keep leaves the temporary directory (slot, VirtualBox home, logs) behind.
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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "procinfo.h"
#include "shmem.h"

extern char** environ;

namespace {

const std::string kTools = std::string(VMC_SOURCE_DIR) + "/tools";
const std::string kWrapper = std::string(VMC_BINARY_DIR) + "/vmcorral";
const std::string kClient = std::string(VMC_BINARY_DIR) + "/tools/norla_client";

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// CPU time and memory of one process as /proc shows it.
struct Sample {
    bool ok = false;
    double user = 0, system = 0;  // seconds, clock-tick resolution
    double oncpu = -1;            // seconds, summed over its threads; -1 unknown
    double main_oncpu = 0;        // seconds, the main thread's share of oncpu
    long hwm_kb = 0;              // peak resident set
};

Sample sample(pid_t pid) {
    Sample s;
    std::string dir = "/proc/" + std::to_string(pid);
    std::string stat = read_file(dir + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 > stat.size()) return s;
    std::istringstream fields(stat.substr(paren + 2));
    std::vector<std::string> f;
    std::string tok;
    while (fields >> tok) f.push_back(tok);
    if (f.size() < 13) return s;
    double tick = (double)sysconf(_SC_CLK_TCK);
    s.user = atof(f[11].c_str()) / tick;    // utime (field 14)
    s.system = atof(f[12].c_str()) / tick;  // stime (field 15)
    s.ok = true;

    // Nanosecond on-CPU time of each live thread, the timer thread included.
    if (DIR* d = opendir((dir + "/task").c_str())) {
        double sum = 0;
        bool any = false;
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string ss = read_file(dir + "/task/" + e->d_name + "/schedstat");
            if (ss.empty()) continue;
            double t = atof(ss.c_str()) / 1e9;
            sum += t;
            if (atoi(e->d_name) == pid) s.main_oncpu = t;
            any = true;
        }
        closedir(d);
        if (any) s.oncpu = sum;
    }
    for (const std::string& line : lines_of(read_file(dir + "/status"))) {
        if (line.compare(0, 6, "VmHWM:") == 0) s.hwm_kb = atol(line.c_str() + 6);
    }
    return s;
}

double cpu_of(const Sample& s) {
    return s.oncpu >= 0 ? s.oncpu : s.user + s.system;
}

double self_cpu() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// VBoxManage as the wrapper finds it (through PATH), output to /dev/null or
// read through a pipe. Returns the CPU time this process spent per run.
double spawn_cost(const std::vector<std::string>& args, int runs, bool through_pipe) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    double before = self_cpu();
    for (int i = 0; i < runs; i++) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        int fds[2] = {-1, -1};
        if (through_pipe) {
            if (pipe(fds)) return -1;
            posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
            posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
            posix_spawn_file_actions_addclose(&fa, fds[0]);
            posix_spawn_file_actions_addclose(&fa, fds[1]);
        } else {
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        }
        pid_t pid;
        int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (through_pipe) close(fds[1]);
        if (err) {
            fprintf(stderr, "bench_supervision: can't start %s: %s\n", argv[0], strerror(err));
            return -1;
        }
        if (through_pipe) {
            std::string out;
            char buf[4096];
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
                if (n > 0) out.append(buf, n);
            }
            close(fds[0]);
        }
        wait_for(pid);
    }
    return (self_cpu() - before) / runs;
}

// Runs a command to its end with its output in out_path (thrown away by
// default); its exit status.
int run_quiet(const std::vector<std::string>& args, const std::string& out_path = "/dev/null") {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err) return -1;
    int status = wait_for(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command's kind as shown in the breakdown: the subcommand, and for
// controlvm, snapshot, debugvm and list also the action.
std::string kind_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string tok;
    while (in >> tok) w.push_back(tok);
    size_t i = 0;
    if (i < w.size() && w[i] == "-q") i++;
    if (i >= w.size()) return "(none)";
    std::string k = w[i];
    if ((k == "controlvm" || k == "snapshot" || k == "debugvm") && i + 2 < w.size()) {
        k += " " + w[i + 2];
    } else if (k == "list" && i + 1 < w.size()) {
        k += " " + w[i + 1];
    }
    return k;
}

// Powers off and removes every VM the benchmark's VirtualBox home knows, so
// that nothing is left running whatever the wrapper did.
void remove_vms(const std::string& root) {
    std::string listing = root + "/vms.txt";
    if (run_quiet({"VBoxManage", "list", "vms"}, listing) != 0) return;
    for (const std::string& line : lines_of(read_file(listing))) {
        size_t a = line.find('"'), b = line.rfind('"');
        if (a == std::string::npos || b <= a) continue;
        std::string name = line.substr(a + 1, b - a - 1);
        run_quiet({"VBoxManage", "controlvm", name, "poweroff"});
        run_quiet({"VBoxManage", "unregistervm", name, "--delete"});
    }
}

size_t count_lines(const std::string& path) {
    std::string text = read_file(path);
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int passes = 300;
    bool keep = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--keep")) {
            keep = true;
        } else if (atoi(argv[i]) > 0) {
            passes = atoi(argv[i]);
        } else {
            fprintf(stderr, "usage: bench_supervision [PASSES] [--keep]\n");
            return 2;
        }
    }
    if (access(kWrapper.c_str(), X_OK) || access(kClient.c_str(), X_OK)) {
        fprintf(stderr, "bench_supervision: %s or %s is missing; build first\n", kWrapper.c_str(),
                kClient.c_str());
        return 2;
    }

    char tmpl[] = "/tmp/vmc_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("bench_supervision: mkdtemp");
        return 2;
    }
    const std::string root = tmpl, slot = root + "/slot", home = root + "/vbox",
                      shim_dir = root + "/bin", counts = root + "/vboxmanage_runs.txt";
    mkdir(slot.c_str(), 0755);
    mkdir(home.c_str(), 0755);
    mkdir(shim_dir.c_str(), 0755);

    // Counts every VBoxManage run, then becomes the stand-in: the cost of the
    // extra shell falls on the child, not on the process that spawns it.
    const std::string shim = shim_dir + "/VBoxManage";
    write_file(shim, "#!/bin/sh\necho \"$*\" >>\"${VMC_BENCH_RUNS:-/dev/null}\"\nexec '" + kTools +
                         "/VBoxManage' \"$@\"\n");
    chmod(shim.c_str(), 0755);

    const char* old_path = getenv("PATH");
    setenv("PATH",
           (shim_dir + ":" + kTools + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str(), 1);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    setenv("LC_ALL", "C", 1);
    setenv("VMC_BENCH_RUNS", "/dev/null", 1);

    // A steady guest that never ends by itself and costs little.
    write_file(home + "/stub.json",
               "{\"vm\": {\"lifetime\": null, \"cpu_share\": 0.01, \"guest_log\": "
               "[{\"at\": 1, \"text\": \"bench guest: running\"}]}}\n");

    // (b): a bare spawn-and-wait of the state query, against a VM of its own.
    const int reference_runs = 40;
    run_quiet({"VBoxManage", "createvm", "--name", "bench_reference", "--register"});
    std::vector<std::string> query = {"VBoxManage", "-q", "showvminfo", "bench_reference",
                                      "--machinereadable"};
    spawn_cost(query, 3, false);  // warm the caches
    double bare = spawn_cost(query, reference_runs, false);
    double piped = spawn_cost(query, reference_runs, true);
    run_quiet({"VBoxManage", "unregistervm", "bench_reference", "--delete"});

    // The wrapper's other periodic work that can be timed on its own: the
    // process-table scan behind the VM's CPU time (every tenth pass).
    const int scans = 20;
    double scan_before = self_cpu();
    for (int i = 0; i < scans; i++) process_tree_cpu_time(getpid());
    double scan = (self_cpu() - scan_before) / scans;

    // (a): the job, long enough never to end by itself before it is told to
    // quit. The default checkpoint interval (600 s) keeps snapshots out of
    // the first 600 passes.
    write_file(slot + "/vbox_job.xml",
               "<vbox_job>\n  <os_name>Linux26</os_name>\n"
               "  <memory_size_mb>256</memory_size_mb>\n"
               "  <job_duration>" +
                   std::to_string(passes * 3 + 120) + "</job_duration>\n</vbox_job>\n");
    // Dated at the epoch, which fixes the checkpoint offset (18 s).
    write_file(slot + "/vm_image.vdi", std::string(65536, '\0'));
    struct utimbuf epoch = {0, 0};
    utime((slot + "/vm_image.vdi").c_str(), &epoch);
    setenv("VMC_BENCH_RUNS", counts.c_str(), 1);

    int out[2];
    if (pipe(out)) return 2;
    std::string timeout = std::to_string(passes * 2 + 180);
    std::vector<std::string> args = {kClient,     "--slot", slot, "--lines",
                                     "--timeout", timeout,  "--", kWrapper};
    std::vector<char*> cargv;
    for (std::string& a : args) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    pid_t client;
    int err = posix_spawn(&client, kClient.c_str(), &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (err) {
        fprintf(stderr, "bench_supervision: can't start the client: %s\n", strerror(err));
        return 2;
    }
    printf("bench_supervision: %d passes of the supervision loop (about %d s) in %s\n", passes,
           passes + 40, root.c_str());
    fflush(stdout);

    // One mark per status report: the wrapper reports once per pass, and once
    // at start-up before it waits for the VM to come online.
    struct Mark {
        Sample cpu;
        double when;
        size_t runs;  // VBoxManage runs so far
    };
    std::vector<Mark> marks;
    // The steady state runs from the tenth status report (start-up, the
    // wait for the VM and the first pass's throttles are over) to the last
    // report but one (the last pass may already be ending).
    const size_t from = 10, wanted = from + passes + 2;
    bool quit_sent = false;
    pid_t wrapper = 0;
    Sample last;  // the last reading before the wrapper ended
    long hwm_kb = 0;
    std::string pending, client_text;
    for (;;) {
        struct pollfd pfd = {out[0], POLLIN, 0};
        int r = poll(&pfd, 1, 200);
        if (wrapper) {
            Sample s = sample(wrapper);
            if (s.ok && cpu_of(s) >= cpu_of(last)) last = s;
            hwm_kb = std::max(hwm_kb, s.hwm_kb);
        }
        if (!quit_sent && marks.size() >= wanted) {
            // The client sends nothing on this channel in this run.
            void* p = nullptr;
            if (attach_shmem_mmap((slot + "/norla_mmap_file").c_str(), &p) == 0) {
                quit_sent = static_cast<SHARED_BLOCK*>(p)->control_in.send_msg("<quit/>");
                detach_shmem_mmap(p, sizeof(SHARED_BLOCK));
            }
        }
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        pending.append(buf, n);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            client_text += line + "\n";
            int pid;
            if (!wrapper && sscanf(line.c_str(), "norla_client: started %*s pid %d", &pid) == 1) {
                wrapper = pid;
            } else if (line.find("norla_client: status ") == 0 && wrapper) {
                Sample s = sample(wrapper);
                if (!s.ok) continue;
                hwm_kb = std::max(hwm_kb, s.hwm_kb);
                if (cpu_of(s) >= cpu_of(last)) last = s;
                marks.push_back({s, now(), count_lines(counts)});
                if (marks.size() % 60 == 0) {
                    printf("  pass %zu\n", marks.size());
                    fflush(stdout);
                }
            }
        }
    }
    close(out[0]);
    int cstatus = wait_for(client);

    // The client's own account of the ending.
    std::string ending;
    for (const std::string& line : lines_of(client_text)) {
        if (line.find("norla_client: exit status") == 0 || line.find("norla_client: killed") == 0) {
            ending = line.substr(14);
        }
    }
    size_t to = marks.size() >= 2 ? marks.size() - 2 : 0;
    if (!wrapper || to <= from + 1) {
        fprintf(stderr, "bench_supervision: the job did not run (client status %d); see %s\n",
                cstatus, root.c_str());
        fputs(client_text.c_str(), stderr);
        setenv("VMC_BENCH_RUNS", "/dev/null", 1);
        remove_vms(root);
        return 1;
    }
    const Mark &m0 = marks[from], &m1 = marks[to];
    int loop_passes = (int)(to - from);
    double per_pass = (cpu_of(m1.cpu) - cpu_of(m0.cpu)) / loop_passes;
    double main_per_pass = (m1.cpu.main_oncpu - m0.cpu.main_oncpu) / loop_passes;
    printf("\njob: %zu status reports, %s%s\n", marks.size(), ending.c_str(),
           quit_sent ? " after the benchmark asked it to quit" : "");
    printf("(a) wrapper CPU per pass, steady state over %d passes: %.3f ms\n", loop_passes,
           per_pass * 1e3);
    if (m1.cpu.oncpu >= 0) {
        printf(
            "      main thread %.3f ms, timer thread %.3f ms; user %.3f ms + system %.3f ms "
            "(clock ticks); a pass lasts %.3f s\n",
            main_per_pass * 1e3, (per_pass - main_per_pass) * 1e3,
            (m1.cpu.user - m0.cpu.user) / loop_passes * 1e3,
            (m1.cpu.system - m0.cpu.system) / loop_passes * 1e3, (m1.when - m0.when) / loop_passes);
    }
    printf(
        "(b) one bare spawn-and-wait of VBoxManage showvminfo: %.3f ms of the parent's CPU "
        "(%d runs; reading its output through a pipe too: %.3f ms)\n",
        bare * 1e3, reference_runs, piped * 1e3);
    printf("ratio (a)/(b): %.2f  (target <= 3)\n", bare > 0 ? per_pass / bare : 0.0);
    printf("wrapper peak resident memory (VmHWM): %ld kB\n", hwm_kb);
    printf(
        "wrapper CPU in all: %.3f s (%.3f s up to its first status report, %.3f s after its "
        "last but one)\n",
        cpu_of(last), cpu_of(marks[0].cpu), cpu_of(last) - cpu_of(m1.cpu));

    // Where the rest goes: what the wrapper ran in the steady state.
    std::vector<std::string> all = lines_of(read_file(counts));
    std::map<std::string, int> kinds;
    for (size_t i = m0.runs; i < m1.runs && i < all.size(); i++) kinds[kind_of(all[i])]++;
    size_t loop_runs = m1.runs > m0.runs ? m1.runs - m0.runs : 0;
    printf("VBoxManage runs in the steady state: %zu, %.3f per pass (whole job: %zu)\n", loop_runs,
           (double)loop_runs / loop_passes, all.size());
    for (auto& k : kinds) {
        printf("  %-28s %6d  (%.3f per pass)\n", k.first.c_str(), k.second,
               (double)k.second / loop_passes);
    }
    if (piped > 0) {
        double spawning = (double)loop_runs / loop_passes * piped;
        double timer = m1.cpu.oncpu >= 0 ? per_pass - main_per_pass : 0;
        printf("where a pass's %.3f ms go, roughly:\n", per_pass * 1e3);
        printf("  starting VBoxManage and reading its output   %.3f ms\n", spawning * 1e3);
        printf("  process-table scan (%.3f ms each, 1 in 10)    %.3f ms\n", scan * 1e3,
               scan / 10 * 1e3);
        if (m1.cpu.oncpu >= 0) {
            printf("  timer thread (10 wake-ups)                   %.3f ms\n", timer * 1e3);
        }
        printf("  the rest of the main thread (signals, logs, status) %.3f ms\n",
               (per_pass - spawning - scan / 10 - timer) * 1e3);
    }

    setenv("VMC_BENCH_RUNS", "/dev/null", 1);
    remove_vms(root);
    if (keep) {
        printf("kept %s\n", root.c_str());
    } else {
        if (run_quiet({"rm", "-rf", root}) != 0)
            fprintf(stderr, "could not remove %s\n", root.c_str());
    }
    return 0;
}
