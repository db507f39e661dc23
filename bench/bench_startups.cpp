// What many jobs starting at once on one host cost, as the jobs of one
// project share one VirtualBox home. For N = 1, 4 and 16 it starts N real
// wrappers under the client stand-in at the same moment, each in a slot of
// its own with port forwarding and remote desktop (so that every start-up
// takes its ports from the host-wide lease), against the VirtualBox stand-in
// with one shared home, and reports:
//   - wall time from the launch to the last "Successfully started VM" (the
//     creation sequence to a running VM), and its ratio to N times the wall
//     time of one start-up alone;
//   - host CPU (user + system) of the wrappers, the clients and every
//     VBoxManage run, and its ratio to N times one start-up's.
// Each job is asked to quit as soon as its VM runs; the CPU therefore
// includes one power-off per job, the wall time does not.
//
//   bench_startups [--keep]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string kTools = std::string(VMC_SOURCE_DIR) + "/tools";
const std::string kWrapper = std::string(VMC_BINARY_DIR) + "/vmcorral";
const std::string kClient = std::string(VMC_BINARY_DIR) + "/tools/norla_client";
const char kStarted[] = " Successfully started VM.";

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double children_cpu() {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

pid_t spawn_client(const std::string& root, const std::string& slot, int k) {
    std::vector<std::string> args = {kClient,
                                     "--slot",
                                     slot,
                                     "--result-name",
                                     "bench_" + std::to_string(k),
                                     "--lines",
                                     "--timeout",
                                     "280",
                                     "--mark",
                                     kStarted,
                                     "--at",
                                     "@0:quit",
                                     "--",
                                     kWrapper};
    std::vector<std::string> env = {"PATH=" + kTools + ":/usr/bin:/bin", "HOME=" + root,
                                    "VBOX_USER_HOME=" + root + "/vbox", "LC_ALL=C"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = slot + ".client.out";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, kClient.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

struct Round {
    double wall = 0;  // launch to the last VM running
    double cpu = 0;
    int started = 0;
};

Round run_round(const std::string& base, int n) {
    Round r;
    std::string root = base + "/n" + std::to_string(n);
    mkdir(root.c_str(), 0755);
    mkdir((root + "/vbox").c_str(), 0755);
    write_file(root + "/vbox/stub.json", "{\"vm\": {\"lifetime\": null, \"cpu_share\": 0.0}}");
    std::vector<std::string> slots;
    for (int k = 0; k < n; k++) {
        std::string slot = root + "/slot" + std::to_string(k);
        mkdir(slot.c_str(), 0755);
        write_file(slot + "/vm_image.vdi", std::string(4096, '\0'));
        write_file(slot + "/vbox_job.xml",
                   "<vbox_job>\n<memory_size_mb>256</memory_size_mb><enable_network/>"
                   "<pf_guest_port>80</pf_guest_port><enable_remotedesktop/>\n</vbox_job>\n");
        slots.push_back(slot);
    }
    double cpu0 = children_cpu();
    double t0 = now();
    std::vector<pid_t> pids;
    for (int k = 0; k < n; k++) pids.push_back(spawn_client(root, slots[k], k));
    std::vector<bool> seen(n, false);
    double last = t0;
    std::vector<bool> done(n, false);
    int running = n;
    while (running > 0) {
        for (int k = 0; k < n; k++) {
            if (!seen[k] && read_file(slots[k] + "/stderr.txt").find(kStarted) != std::string::npos) {
                seen[k] = true;
                last = now();
                r.started++;
            }
            if (!done[k] && pids[k] > 0) {
                int status;
                if (waitpid(pids[k], &status, WNOHANG) == pids[k]) {
                    done[k] = true;
                    running--;
                }
            } else if (!done[k]) {
                done[k] = true;
                running--;
            }
        }
        usleep(5000);
    }
    r.wall = last - t0;
    r.cpu = children_cpu() - cpu0;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    bool keep = argc > 1 && strcmp(argv[1], "--keep") == 0;
    char tmpl[] = "/tmp/vmc_bench_startups_XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string base = tmpl;
    printf("Concurrent start-ups against one shared VirtualBox home (stand-in)\n");
    printf("%4s %10s %12s %10s %12s %8s\n", "N", "wall s", "wall/(N*1)", "CPU s", "CPU/(N*1)",
           "started");
    Round one;
    int rc = 0;
    for (int n : {1, 4, 16}) {
        Round r = run_round(base, n);
        if (n == 1) one = r;
        double wall_ratio = one.wall > 0 ? r.wall / (n * one.wall) : 0;
        double cpu_ratio = one.cpu > 0 ? r.cpu / (n * one.cpu) : 0;
        printf("%4d %10.2f %12.2f %10.2f %12.2f %5d/%d\n", n, r.wall, wall_ratio, r.cpu, cpu_ratio,
               r.started, n);
        if (r.started != n) rc = 1;
    }
    if (keep) {
        printf("kept %s\n", base.c_str());
    } else {
        std::string cmd = "rm -rf '" + base + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", base.c_str());
    }
    return rc;
}
