// The real VirtualBox for a test: the Debian root that tools/vbox_root.sh
// builds (make test-vbox builds it first), entered with chroot. VBoxSVC is
// one per user and keeps its socket in the root's /tmp, so every test
// process gives itself a mount namespace of its own with a private tmpfs on
// the root's /tmp: its own VBoxSVC, its own registry, and nothing shared
// with tests running beside it. The host variant with an unusable driver
// also gets a private /dev whose vboxdrv node is a character device that is
// not the driver. Paths below are the ones seen inside the root; the test
// process reads them through host_path().
//
// Under CI (CI=true) a root that cannot be made ready fails the test with
// the reason; run by hand, the test is skipped with it.
#ifndef VMC_TESTS_VBOX_ROOT_H
#define VMC_TESTS_VBOX_ROOT_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_job.h"
#include "vbox_root_env.h"

namespace vboxroot {

using e2e::contains;
using e2e::slurp;
using e2e::spit;

inline bool under_ci() {
    const char* ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

struct Ran {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output and error together
};

// Runs argv with exactly env inside root (then cwd and out are paths in it)
// unless root is empty; out is read from the host as out_seen_from_host.
inline Ran run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& root, const std::string& cwd, const std::string& out,
                       const std::string& out_seen_from_host) {
    Ran r;
    r.status = e2e::run_program(argv, env, cwd, out, root);
    r.out = slurp(out_seen_from_host);
    unlink(out_seen_from_host.c_str());
    return r;
}

// Makes the root ready with tools/vbox_root.sh when it is not; false with
// the reason otherwise.
inline bool prepare_root(const std::string& root, std::string& why) {
    if (geteuid() != 0) {
        why = "the real VirtualBox tests need root privileges (chroot, mount namespaces)";
        return false;
    }
    if (root_ready(root)) return true;
    std::string log = root + ".prepare." + std::to_string(getpid()) + ".log";
    std::string cmd =
        std::string("'") + VMC_TOOLS_DIR + "/vbox_root.sh' '" + root + "' >'" + log + "' 2>&1";
    int rc = system(cmd.c_str());
    std::string out = slurp(log);
    unlink(log.c_str());
    if (rc != 0 || !root_ready(root)) {
        why = "the VirtualBox root " + root + " is not ready and tools/vbox_root.sh could not " +
              "make it so:\n" + out;
        return false;
    }
    return true;
}

class RealVBox : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = root_dir();
        std::string why;
        if (!prepare_root(root_, why)) {
            if (under_ci()) FAIL() << why;
            GTEST_SKIP() << why << "\n(set up the root with tools/vbox_root.sh as root)";
        }
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        isolated_ = true;
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount("tmpfs", host_path("/tmp").c_str(), "tmpfs", 0, "mode=1777"), 0)
            << strerror(errno);
        for (const char* d : {"/tmp/bin", "/tmp/job", "/tmp/job/slot", "/tmp/job/vbox"}) {
            ASSERT_EQ(mkdir(host_path(d).c_str(), 0755), 0) << d;
        }
        for (const std::string& program :
             {std::string(VMC_BINARY_DIR) + "/vmcorral",
              std::string(VMC_BINARY_DIR) + "/tools/norla_client",
              std::string(VMC_BINARY_DIR) + "/tests/vbox/vbox_driver"}) {
            copy_into_root(program);
        }
    }

    void TearDown() override {
        if (!isolated_) return;
        // Nothing started in this namespace outlives the test: VBoxSVC would
        // otherwise linger for its idle time with the private /tmp.
        stop_service();
        if (HasFailure()) {
            // The private /tmp vanishes with the namespace: keep the job.
            std::string keep = "/tmp/vmc_vbox_failed_" + std::to_string(getpid());
            std::string cmd = "cp -a '" + host_path("/tmp/job") + "' '" + keep + "' 2>/dev/null";
            if (system(cmd.c_str()) == 0) fprintf(stderr, "kept the job in %s\n", keep.c_str());
        }
    }

    std::string host_path(const std::string& inside) const { return root_ + inside; }

    // Ends this test's VBoxSVC (and anything else the test left running in
    // its namespace); the next command starts a fresh one, which reads the
    // registry anew, as after an idle exit or a reboot.
    void stop_service() {
        for (int round = 0; round < 50; round++) {
            std::vector<pid_t> left = own_namespace_processes();
            if (left.empty()) return;
            for (pid_t pid : left) kill(pid, SIGKILL);
            usleep(100000);
        }
        ADD_FAILURE() << "processes of the test's namespace did not end";
    }

    // VBoxSVC ends about 5 s after its last client went (its log then says
    // "VirtualBox: object deletion starts"). A loaded machine can leave that
    // long between two commands of a test, and the service that the next
    // command starts has lost what the old one kept only in memory (such as
    // the failed accessibility check of a medium, which makes
    // storageattach say why the medium is not accessible). A hold keeps a
    // client connected (a metrics collection) from when it is made, with
    // the service running, until stop_service() ends both: release() does
    // so, as does the end of the hold.
    class ServiceHold {
      public:
        explicit ServiceHold(RealVBox& vbox) : vbox_(vbox) {
            client_ = std::thread([this] {
                vbox_.vbm({"metrics", "collect", "--period", "1", "--samples", "100000", "host",
                           "CPU/Load/User"});
            });
        }
        ~ServiceHold() { release(); }
        void release() {
            if (!client_.joinable()) return;
            vbox_.stop_service();
            client_.join();
        }

      private:
        RealVBox& vbox_;
        std::thread client_;
    };

    void copy_into_root(const std::string& program) {
        std::string name = program.substr(program.rfind('/') + 1);
        std::string cmd = "cp '" + program + "' '" + host_path("/tmp/bin/" + name) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }

    // A VBoxManage in front of the real one (on kRefusingStartsPath) that
    // refuses every start as VirtualBox refuses one it cannot make: the
    // job's start fails as any failed start does, and the job removes its
    // VM with its disk. No VM could run in this root anyway.
    void refuse_starts() {
        ASSERT_EQ(mkdir(host_path("/tmp/shim").c_str(), 0755), 0);
        spit(host_path("/tmp/shim/VBoxManage"),
             "#!/bin/sh\n"
             "if [ \"$2\" = startvm ]; then\n"
             "  echo 'VBoxManage: error: The start is refused'\n"
             "  echo 'VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
             "MachineWrap, interface IMachine'\n"
             "  exit 1\n"
             "fi\n"
             "exec /usr/bin/VBoxManage \"$@\"\n");
        chmod(host_path("/tmp/shim/VBoxManage").c_str(), 0755);
    }
    static constexpr const char* kRefusingStartsPath = "/tmp/shim:/usr/bin:/bin:/usr/sbin:/sbin";
    // The status of a job whose start was refused so: NS_ERROR_FAILURE's low
    // byte.
    static constexpr int kRefusedStartStatus = 0x05;

    // The host with a private /dev whose vboxdrv exists but is not the
    // driver: the launcher's warning is gone, and starting a VM fails the
    // way it does with a broken driver.
    void unusable_driver() {
        std::string dev = host_path("/dev");
        ASSERT_EQ(mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=755"), 0) << strerror(errno);
        struct Node {
            const char* name;
            int major, minor;
        } nodes[] = {{"null", 1, 3},    {"zero", 1, 5}, {"full", 1, 7},    {"random", 1, 8},
                     {"urandom", 1, 9}, {"tty", 5, 0},  {"vboxdrv", 1, 3}, {"vboxdrvu", 1, 3}};
        for (const Node& n : nodes) {
            std::string p = dev + "/" + n.name;
            ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)), 0) << p;
            chmod(p.c_str(), 0666);
        }
        ASSERT_EQ(mkdir((dev + "/shm").c_str(), 01777), 0);
        ASSERT_EQ(mount("tmpfs", (dev + "/shm").c_str(), "tmpfs", 0, "mode=1777"), 0);
        ASSERT_EQ(symlink("/proc/self/fd", (dev + "/fd").c_str()), 0);
    }

    // Runs argv inside the root in cwd (a path inside the root) with the
    // job's environment.
    Ran in_root(const std::vector<std::string>& argv, const std::string& cwd = "/tmp/job",
                const std::string& path = "/usr/bin:/bin:/usr/sbin:/sbin") {
        std::vector<std::string> env = {
            "PATH=" + path, "HOME=/tmp/job", "VBOX_USER_HOME=/tmp/job/vbox",
            "USER=root",    "LOGNAME=root",  "LC_ALL=C"};
        std::string out = "/tmp/job/.run." + std::to_string(++runs_);
        return run_program(argv, env, root_, cwd, out, host_path(out));
    }

    // The real VBoxManage, through the distribution's launcher.
    Ran vbm(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/VBoxManage", "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        return in_root(argv);
    }

    // A real disk image in the slot, left unregistered as a project ships it.
    void disk_image(const std::string& name = "vm_image.vdi") {
        std::string path = "/tmp/job/slot/" + name;
        Ran r = vbm({"createmedium", "disk", "--filename", path, "--size", "8", "--format", "VDI"});
        ASSERT_EQ(r.status, 0) << r.out;
        r = vbm({"closemedium", "disk", path});
        ASSERT_EQ(r.status, 0) << r.out;
    }

    std::string root_;
    bool isolated_ = false;
    // Atomic: the many-jobs test runs jobs from several threads at once.
    std::atomic<int> runs_{0};
};

}  // namespace vboxroot

#endif
