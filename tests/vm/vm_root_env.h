// Where the VM root of tools/vm_root.sh is, whether it is ready, the private
// mount and PID namespace a run gives itself, and the processes that its
// /proc shows, for the tests and the benchmark that run real VMs in it. No
// test framework here.
#ifndef VMC_TESTS_VM_ROOT_ENV_H
#define VMC_TESTS_VM_ROOT_ENV_H

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vmroot {

// Where the root is: $VMC_VM_ROOT, else ${TMPDIR:-/tmp}/vmcorral-vm-root.
inline std::string root_dir() {
    const char* r = getenv("VMC_VM_ROOT");
    if (r && *r) return r;
    const char* t = getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/vmcorral-vm-root";
}

// The root holds the KVM-backed VirtualBox and has /dev and /sys mounted
// (each test mounts a /proc of its own).
inline bool root_ready(const std::string& root) {
    return access((root + "/opt/vbox-kvm/VBoxManage").c_str(), X_OK) == 0 &&
           access((root + "/opt/vbox-kvm/VBoxHeadless").c_str(), X_OK) == 0 &&
           access((root + "/usr/bin/ps").c_str(), X_OK) == 0 &&
           access((root + "/proc/self/stat").c_str(), R_OK) == 0 &&
           access((root + "/dev/kvm").c_str(), F_OK) == 0 &&
           access((root + "/sys/kernel").c_str(), F_OK) == 0;
}

// The processes (id, command name) that a /proc shows, but its process 1
// and zombies.
inline std::vector<std::pair<int, std::string>> namespace_processes(const std::string& proc) {
    std::vector<std::pair<int, std::string>> found;
    DIR* d = opendir(proc.c_str());
    if (!d) return found;
    while (struct dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 1) continue;
        std::ifstream stat(proc + "/" + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size())
            continue;
        if (line[close + 2] == 'Z') continue;
        found.emplace_back(pid, line.substr(open + 1, close - open - 1));
    }
    closedir(d);
    return found;
}

// Gives this process a mount namespace and a PID namespace of its own, a
// private tmpfs on the root's /tmp, and the namespace's init, which mounts a
// /proc for it in the root and collects what is left to it until it is
// killed. Every process started afterwards is in the namespace. False with
// the reason when a step fails.
inline bool enter_private_namespace(const std::string& root, pid_t& init, std::string& why) {
    init = -1;
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
        why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", (root + "/tmp").c_str(), "tmpfs", 0, "mode=1777") != 0) {
        why = std::string("mount: ") + strerror(errno);
        return false;
    }
    int ready[2];
    if (pipe(ready) != 0) {
        why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    init = fork();
    if (init < 0) {
        why = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (init == 0) {
        close(ready[0]);
        char ok = mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                        nullptr) == 0
                      ? 'y'
                      : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        close(ready[1]);
        for (;;) {
            if (waitpid(-1, nullptr, 0) < 0) usleep(200000);
        }
    }
    close(ready[1]);
    char ok = 'n';
    bool got = read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    if (!got || ok != 'y') {
        why = "cannot mount a /proc for the PID namespace";
        return false;
    }
    return true;
}

// Ends every process of the namespace. The init ends only once each of
// them is collected, this process's children there (a job still running)
// too: they are all collected here.
inline void end_private_namespace(pid_t& init) {
    if (init <= 0) return;
    kill(init, SIGKILL);
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, 0);
        if (pid == init || (pid < 0 && errno != EINTR)) break;
    }
    init = -1;
}

}  // namespace vmroot

#endif
