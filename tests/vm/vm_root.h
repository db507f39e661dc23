// Running VMs of the real VirtualBox for a test: VirtualBox 7.0.14 with its
// KVM execution backend in the Debian root that tools/vm_root.sh builds
// (make test-vm builds it first), entered with chroot, and the test guest of
// tests/vm/guest/ as the job's disk.
//
// Every test process gives itself a mount namespace and a PID namespace of
// its own: a private tmpfs on the root's /tmp (its own VBoxSVC, registry and
// VM folders) and a fresh /proc in the root that shows only the test's
// processes, whose first process is the namespace's init. Ending that init
// ends everything the test started (VBoxSVC, VM processes, the wrapper), and
// the mounts go with the test process: the machine keeps nothing of a test.
//
// Only a machine without /dev/kvm skips these tests (and says so). Under CI
// (CI=true) a root that cannot be made, a missing guest image or missing
// privileges fail the test with the reason; run by hand, they skip it.
#ifndef VMC_TESTS_VM_ROOT_H
#define VMC_TESTS_VM_ROOT_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e_job.h"
#include "vm_root_env.h"

namespace vmroot {

using e2e::contains;
using e2e::slurp;
using e2e::spit;

inline bool under_ci() {
    const char* ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

inline double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Waits up to `seconds` for `done`, checking every `step` seconds (by
// default ten times a second).
inline bool wait_for(double seconds, const std::function<bool()>& done, double step = 0.1) {
    double deadline = now() + seconds;
    for (;;) {
        if (done()) return true;
        if (now() > deadline) return false;
        usleep((useconds_t)(step * 1e6));
    }
}

// Makes the root ready with tools/vm_root.sh when it is not; false with
// the reason otherwise.
inline bool prepare_root(const std::string& root, std::string& why) {
    if (root_ready(root)) return true;
    std::string log = root + ".prepare." + std::to_string(getpid()) + ".log";
    std::string cmd =
        std::string("'") + VMC_TOOLS_DIR + "/vm_root.sh' '" + root + "' >'" + log + "' 2>&1";
    int rc = system(cmd.c_str());
    std::string out = slurp(log);
    unlink(log.c_str());
    if (rc != 0 || !root_ready(root)) {
        why = "the VM root " + root + " is not ready and tools/vm_root.sh could not make it so:\n" +
              out;
        return false;
    }
    return true;
}

// The guest's configuration block (see tests/vm/guest/test_guest.asm).
struct Guest {
    int seconds = 0;       // power off after this long; 0 never
    bool busy = false;     // keep the CPU busy instead of hlt
    bool floppy = false;   // log what the floppy holds once it holds text
    bool count = false;    // log the seconds it has run, counted in its memory
    std::string line;      // logged once at boot

    static Guest running(int seconds, bool busy) {
        Guest g;
        g.seconds = seconds;
        g.busy = busy;
        return g;
    }
};

class RealVm : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/dev/kvm", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "this machine has no usable /dev/kvm (" << strerror(errno)
                         << "): no VM can run, the running-VM tests are skipped";
        }
        std::string why;
        if (geteuid() != 0) {
            why = "the running-VM tests need root privileges (chroot, namespaces, mounts)";
        } else if (access(VMC_TEST_GUEST, R_OK) != 0) {
            why = std::string("no test guest image at ") + VMC_TEST_GUEST +
                  " (nasm was missing at configure time: apt-get install nasm, then reconfigure)";
        } else {
            root_ = root_dir();
            prepare_root(root_, why);
        }
        if (!why.empty()) {
            if (under_ci()) FAIL() << why;
            GTEST_SKIP() << why << "\n(set up the root with tools/vm_root.sh as root)";
        }
        isolated_ = true;
        ASSERT_TRUE(enter_private_namespace(root_, init_, why)) << why;
        for (const char* d : {"/tmp/bin", "/tmp/job", "/tmp/job/slot", "/tmp/job/vbox"}) {
            ASSERT_EQ(mkdir(host_path(d).c_str(), 0755), 0) << d;
        }
        for (const std::string& program : {std::string(VMC_BINARY_DIR) + "/vmcorral",
                                           std::string(VMC_BINARY_DIR) + "/tools/norla_client"}) {
            std::string name = program.substr(program.rfind('/') + 1);
            std::string cmd = "cp '" + program + "' '" + host_path("/tmp/bin/" + name) + "'";
            ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        }
    }

    void TearDown() override {
        if (!isolated_) return;
        if (HasFailure() && init_ > 0) {
            // The private /tmp vanishes with the namespace: keep the job.
            std::string keep = "/tmp/vmc_vm_failed_" + std::to_string(getpid());
            std::string cmd = "cp -a '" + host_path("/tmp/job") + "' '" + keep + "' 2>/dev/null";
            if (system(cmd.c_str()) == 0) fprintf(stderr, "kept the job in %s\n", keep.c_str());
        }
        end_namespace();
    }

    void end_namespace() { end_private_namespace(init_); }

    std::string host_path(const std::string& inside) const { return root_ + inside; }

    std::vector<std::string> environment() const {
        return {"PATH=/opt/vbox-kvm:/usr/bin:/bin:/usr/sbin:/sbin",
                "HOME=/tmp/job",
                "VBOX_USER_HOME=/tmp/job/vbox",
                "USER=root",
                "LOGNAME=root",
                "LC_ALL=C"};
    }

    // Starts argv inside the root in cwd, output to out (paths in the root);
    // a variable of more_env replaces the environment's of the same name.
    pid_t start_in_root(const std::vector<std::string>& argv, const std::string& cwd,
                        const std::string& out, const std::vector<std::string>& more_env = {}) {
        std::vector<std::string> env = environment();
        for (const std::string& var : more_env) {
            std::string key = var.substr(0, var.find('=') + 1);
            bool replaced = false;
            for (std::string& e : env) {
                if (e.compare(0, key.size(), key) == 0) {
                    e = var;
                    replaced = true;
                }
            }
            if (!replaced) env.push_back(var);
        }
        std::vector<char*> envp, args;
        for (auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
        envp.push_back(nullptr);
        for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
        args.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (chroot(root_.c_str()) != 0 || chdir(cwd.c_str()) != 0) _exit(126);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int null = open("/dev/null", O_RDONLY);
            if (fd < 0 || null < 0) _exit(126);
            dup2(null, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    // Waits up to `seconds` for a started process; its exit status, 128 +
    // signal, or -1 when it is still running (it is then killed).
    static int wait_exit(pid_t pid, double seconds) {
        int status = 0;
        bool ended = wait_for(seconds, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    struct Ran {
        int status = -1;
        std::string out;
    };

    Ran in_root(const std::vector<std::string>& argv, const std::string& cwd = "/tmp/job") {
        std::string out = "/tmp/job/.run." + std::to_string(++runs_);
        Ran r;
        r.status = wait_exit(start_in_root(argv, cwd, out), 120);
        r.out = slurp(host_path(out));
        unlink(host_path(out).c_str());
        return r;
    }

    // The real VBoxManage, as another client of the test's VBoxSVC.
    Ran vbm(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/opt/vbox-kvm/VBoxManage", "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        return in_root(argv);
    }

    // The test guest, configured, as the job's disk image in the slot (a
    // VDI made by the real tool, left unregistered as a project ships it).
    void guest_disk(const Guest& g, const std::string& name = "vm_image.vdi") {
        std::string image = slurp(VMC_TEST_GUEST);
        ASSERT_GE(image.size(), 1024u);
        ASSERT_EQ(image.substr(0x1e0, 4), "VMCG") << "the guest image has no configuration block";
        image[0x1e4] = (char)(g.seconds & 0xff);
        image[0x1e5] = (char)((g.seconds >> 8) & 0xff);
        image[0x1e6] = g.busy ? 1 : 0;
        image[0x1e7] = g.floppy ? 1 : 0;
        image[0x1e8] = g.count ? 1 : 0;
        ASSERT_LT(g.line.size(), 511u);
        image.replace(0x200, g.line.size(), g.line);
        spit(host_path("/tmp/job/guest.raw"), image);
        std::string path = "/tmp/job/slot/" + name;
        Ran r = vbm({"convertfromraw", "/tmp/job/guest.raw", path, "--format", "VDI"});
        ASSERT_EQ(r.status, 0) << r.out;
        vbm({"closemedium", "disk", path});
        unlink(host_path("/tmp/job/guest.raw").c_str());
    }

    // The job description: a small VM for the guest, plus body.
    void job(const std::string& body) {
        spit(host_path("/tmp/job/slot/vbox_job.xml"),
             "<vbox_job>\n<os_name>Other</os_name><memory_size_mb>32</memory_size_mb>\n" + body +
                 "\n</vbox_job>\n");
    }

    // Starts the wrapper under the client stand-in (client_args before --);
    // the client's output goes to /tmp/job/client.N.out and every status
    // message to /tmp/job/status.N.log.
    pid_t start_job(const std::vector<std::string>& client_args = {},
                    const std::vector<std::string>& more_env = {}) {
        ++jobs_;
        log_offset_ = slurp(host_path("/tmp/job/slot/stderr.txt")).size();
        std::vector<std::string> argv = {"/tmp/bin/norla_client", "--slot",      "/tmp/job/slot",
                                         "--lines",               "--timeout",   "240",
                                         "--status-log",          status_log()};
        argv.insert(argv.end(), client_args.begin(), client_args.end());
        argv.push_back("--");
        argv.push_back("/tmp/bin/vmcorral");
        return start_in_root(argv, "/tmp/job", client_out(), more_env);
    }

    std::string client_out() const { return "/tmp/job/client." + std::to_string(jobs_) + ".out"; }
    std::string status_log() const { return "/tmp/job/status." + std::to_string(jobs_) + ".log"; }

    // The wrapper's log of the current job (since start_job).
    std::string wrapper_log() const {
        std::string log = slurp(host_path("/tmp/job/slot/stderr.txt"));
        return log.size() >= log_offset_ ? log.substr(log_offset_) : log;
    }
    std::string client() const { return slurp(host_path(client_out())); }
    std::string statuses() const { return slurp(host_path(status_log())); }

    // Waits for the job to end and returns what it left.
    e2e::Outcome finish_job(pid_t pid, double seconds = 200) {
        e2e::Outcome o;
        o.status = wait_exit(pid, seconds);
        o.client = client();
        o.log = wrapper_log();
        return o;
    }

    e2e::Outcome run_job(const std::vector<std::string>& client_args = {},
                         const std::vector<std::string>& more_env = {}) {
        return finish_job(start_job(client_args, more_env));
    }

    // The VM folder's log, as VirtualBox writes it.
    std::string vm_log(const std::string& vm) const {
        return slurp(host_path("/tmp/job/slot/" + vm + "/Logs/VBox.log"));
    }

    bool wait_log(double seconds, const std::string& text) const {
        return wait_for(seconds, [&] { return contains(wrapper_log(), text); });
    }

    // Processes of the test's namespace (their ids and names as the
    // namespace sees them), but its init.
    std::vector<std::pair<int, std::string>> processes() const {
        return namespace_processes(root_ + "/proc");
    }

    // The process named `name` of this test's namespaces, by its id on the
    // host (so that it is signalled at once), 0 when none: a process whose
    // mount namespace is the test's.
    pid_t host_pid_of(const std::string& name) {
        char own[64] = {0}, theirs[64] = {0};
        if (readlink("/proc/self/ns/mnt", own, sizeof(own) - 1) <= 0) return 0;
        for (auto& p : namespace_processes("/proc")) {
            if (p.second != name) continue;
            std::string ns = "/proc/" + std::to_string(p.first) + "/ns/mnt";
            ssize_t n = readlink(ns.c_str(), theirs, sizeof(theirs) - 1);
            if (n > 0 && std::string(theirs, n) == own) return p.first;
        }
        return 0;
    }

    int count_processes(const std::string& name) const {
        int n = 0;
        for (auto& p : processes()) n += p.second == name;
        return n;
    }

    std::string root_;
    pid_t init_ = -1;
    bool isolated_ = false;
    int runs_ = 0;
    int jobs_ = 0;
    size_t log_offset_ = 0;
};

}  // namespace vmroot

#endif
