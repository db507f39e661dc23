// Where the VirtualBox root of tools/vbox_root.sh is, whether it is ready,
// and the processes of a private mount namespace, for the tests and the
// benchmark that run the real tool in it. No test framework here.
#ifndef VMC_TESTS_VBOX_ROOT_ENV_H
#define VMC_TESTS_VBOX_ROOT_ENV_H

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vboxroot {

// Where the root is: $VMC_VBOX_ROOT, else ${TMPDIR:-/tmp}/vmcorral-vbox-root.
inline std::string root_dir() {
    const char* r = getenv("VMC_VBOX_ROOT");
    if (r && *r) return r;
    const char* t = getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/vmcorral-vbox-root";
}

// The root holds VirtualBox and has /proc, /dev and /sys mounted.
inline bool root_ready(const std::string& root) {
    return access((root + "/usr/lib/virtualbox/VBoxManage").c_str(), X_OK) == 0 &&
           access((root + "/usr/bin/VBoxManage").c_str(), X_OK) == 0 &&
           access((root + "/proc/self/stat").c_str(), R_OK) == 0 &&
           access((root + "/dev/null").c_str(), F_OK) == 0 &&
           access((root + "/sys/kernel").c_str(), F_OK) == 0;
}

// The mount namespace of a process, as its /proc link names it.
inline std::string mount_ns(pid_t pid) {
    char buf[128];
    std::string link = "/proc/" + std::to_string(pid) + "/ns/mnt";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// Processes of this process's mount namespace but itself (only meaningful
// once it has a namespace of its own): VBoxSVC
// and its helpers, and whatever it started and left behind.
inline std::vector<pid_t> own_namespace_processes() {
    std::vector<pid_t> pids;
    std::string self = mount_ns(getpid());
    DIR* d = opendir("/proc");
    if (!d || self.empty()) {
        if (d) closedir(d);
        return pids;
    }
    while (struct dirent* e = readdir(d)) {
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        if (mount_ns(pid) == self) pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

}  // namespace vboxroot

#endif
