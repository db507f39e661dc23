// Where the VM root of tools/vm_root.sh is, whether it is ready, and the
// processes that a PID namespace's /proc shows, for the tests and the
// benchmark that run real VMs in it. No test framework here.
#ifndef VMC_TESTS_VM_ROOT_ENV_H
#define VMC_TESTS_VM_ROOT_ENV_H

#include <dirent.h>
#include <unistd.h>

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

}  // namespace vmroot

#endif
