// A whole job end to end: the real wrapper started by the client stand-in in
// a fresh slot, against the VirtualBox stand-in with a home of its own. Each
// test gets a directory with slot/ and vbox/; the VirtualBox stand-in is
// configured through vbox/stub.json, the client through its command line.
#ifndef VMC_E2E_JOB_H
#define VMC_E2E_JOB_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "md5_file.h"

extern char** environ;

namespace e2e {

// The wrapper under test: the build's, or the binary VMC_WRAPPER names
// (the shipped one of a release build).
inline std::string wrapper_binary() {
    const char* chosen = getenv("VMC_WRAPPER");
    if (chosen && *chosen) return chosen;
    return std::string(VMC_BINARY_DIR) + "/vmcorral";
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A fresh scratch directory NAME_XXXXXX under $TMPDIR, else /tmp, as
// mktemp -d makes one; its path without symbolic links (the wrapper names
// its slot's parent that way), or "" when it cannot be made.
inline std::string scratch_dir(const std::string& name) {
    const char* tmpdir = getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/" + name + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    char* real = realpath(buf.data(), nullptr);
    std::string dir = real ? real : buf.data();
    free(real);
    return dir;
}

inline bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// A file of the directory whose name ends with suffix (its path), empty
// when there is none.
inline std::string file_ending_with(const std::string& dir, const std::string& suffix) {
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > suffix.size() &&
                n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
                found = dir + "/" + n;
            }
        }
        closedir(d);
    }
    return found;
}

inline bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

inline int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// The wall-clock second of the first (or, with last, the last) wrapper log
// line holding text, -1 if none ("YYYY-MM-DD HH:MM:SS (pid): ...", local
// time).
inline long logged_at(const std::string& log, const std::string& text, bool last = false) {
    size_t at = last ? log.rfind(text) : log.find(text);
    if (at == std::string::npos) return -1;
    size_t bol = log.rfind('\n', at);
    bol = bol == std::string::npos ? 0 : bol + 1;
    struct tm tm = {};
    if (!strptime(log.c_str() + bol, "%Y-%m-%d %H:%M:%S", &tm)) return -1;
    tm.tm_isdst = -1;
    return (long)mktime(&tm);
}

// The number between <tag> and </tag>, 0 when there is none.
inline int tagged_number(const std::string& text, const std::string& tag) {
    size_t p = text.find("<" + tag + ">");
    return p == std::string::npos ? 0 : atoi(text.c_str() + p + tag.size() + 2);
}

// Another program: holds 127.0.0.1:port (0: any port) bound and listening
// while it lives, or until release().
class PortHolder {
  public:
    explicit PortHolder(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons((unsigned short)port);
        socklen_t len = sizeof addr;
        bound_ = fd_ >= 0 && bind(fd_, (struct sockaddr*)&addr, sizeof addr) == 0 &&
                 listen(fd_, 1) == 0 && getsockname(fd_, (struct sockaddr*)&addr, &len) == 0;
        port_ = bound_ ? ntohs(addr.sin_port) : 0;
    }
    ~PortHolder() { release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool bound() const { return bound_; }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    bool bound_ = false;
    int port_ = 0;
};

// What one run of the client stand-in left behind.
// Runs argv with exactly env, stdin from /dev/null and both output streams
// into the file out_path, and waits for it; inside chroot_dir (cwd and
// out_path are then paths in it) unless that is empty. Returns the exit
// status, or 128 plus the signal that ended it; 126 or 127 when the child
// could not be set up or the program not run.
inline int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& cwd, const std::string& out_path,
                       const std::string& chroot_dir = "") {
    std::vector<char*> envp, args;
    for (auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!chroot_dir.empty() && chroot(chroot_dir.c_str()) != 0) _exit(126);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (fd < 0 || null < 0) _exit(126);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// Runs argv like run_program, but with its standard output and error on a
// new pseudo-terminal (the terminal opened before the chroot, whose /dev
// may have none); returns everything it wrote there once every writer has
// closed it, without the terminal's carriage returns, and its exit status
// (as run_program gives it) in `status`.
inline std::string run_on_terminal(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env, const std::string& cwd,
                                   int& status, const std::string& chroot_dir = "") {
    status = 126;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pty";
    std::string slave_name = ptsname(master);
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);
        int null = open("/dev/null", O_RDONLY);
        if (slave < 0 || null < 0) _exit(126);
        if (!chroot_dir.empty() && chroot(chroot_dir.c_str()) != 0) _exit(126);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        dup2(null, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    std::string out;
    char buf[4096];
    // Until the last writer closes the terminal (EIO on Linux).
    while (true) {
        ssize_t n = read(master, buf, sizeof(buf));
        if (n > 0) {
            out.append(buf, (size_t)n);
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    close(master);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    std::string text;
    for (char c : out) {
        if (c != '\r') text += c;
    }
    return text;
}

struct Outcome {
    int status = -1;     // the client's exit status (the wrapper's, or 128+signal)
    std::string client;  // the client's own report (stdout and stderr)
    std::string log;     // the wrapper's diagnostic log
};

class Job : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = scratch_dir("vmc_e2e");
        ASSERT_FALSE(root_.empty()) << "no scratch directory: " << strerror(errno);
        slot_ = root_ + "/slot";
        home_ = root_ + "/vbox";
        ASSERT_EQ(mkdir(slot_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
        path_ =
            std::string(VMC_TOOLS_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        // A small, cheap guest unless a test says otherwise.
        stub("{\"vm\": {\"lifetime\": null, \"cpu_share\": 0.02}}");
    }

    void TearDown() override {
        // VirtualBox warns before it drops an option: none may be in use.
        std::string trace = slurp(slot_ + "/vbox_trace.txt");
        EXPECT_EQ(trace.find("is deprecated"), std::string::npos) << trace;
        // No VM may outlive its test, whatever the wrapper left behind.
        std::string vms = vbox({"list", "vms"});
        std::istringstream lines(vms);
        std::string line;
        while (std::getline(lines, line)) {
            size_t a = line.find('"'), b = line.rfind('"');
            if (a == std::string::npos || b <= a) continue;
            std::string name = line.substr(a + 1, b - a - 1);
            vbox({"controlvm", name, "poweroff"});
            vbox({"unregistervm", name, "--delete"});
        }
        if (!HasFailure()) {
            std::string cmd = "rm -rf '" + root_ + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root_.c_str());
        } else {
            fprintf(stderr, "kept %s for inspection\n", root_.c_str());
        }
    }

    // The job description, between <vbox_job> and </vbox_job>.
    void job(const std::string& body) {
        spit(slot_ + "/vbox_job.xml", "<vbox_job>\n" + body + "\n</vbox_job>\n");
    }

    // The job's disk image, dated at the epoch so that the checkpoint offset
    // is known (the generator is then seeded with 0).
    void image(const std::string& name = "vm_image.vdi") {
        spit(slot_ + "/" + name, std::string(4096, '\0'));
        struct utimbuf t = {0, 0};
        utime((slot_ + "/" + name).c_str(), &t);
    }

    // The VirtualBox stand-in's configuration (vbox/stub.json).
    void stub(const std::string& json) { spit(home_ + "/stub.json", json); }

    // Runs one command with the test's environment; returns its exit status
    // and leaves its output (both streams) in `out`.
    int run_command(const std::vector<std::string>& argv, const std::string& out_path,
                    const std::string& cwd) {
        return run_program(argv, environment(), cwd, out_path);
    }

    // The test's environment for the programs it runs.
    std::vector<std::string> environment() const {
        std::vector<std::string> env = {"PATH=" + path_, "VBOX_USER_HOME=" + home_, "HOME=" + root_,
                                        "LC_ALL=C"};
        env.insert(env.end(), env_.begin(), env_.end());
        for (char** e = environ; *e; e++) {
            if (strncmp(*e, "PATH=", 5) && strncmp(*e, "VBOX_USER_HOME=", 15) &&
                strncmp(*e, "HOME=", 5) && strncmp(*e, "LC_ALL=", 7) &&
                strncmp(*e, "VMCORRAL_", 9)) {
                env.push_back(*e);
            }
        }
        return env;
    }

    // VBoxManage (the stand-in) with the test's home.
    std::string vbox(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(VMC_TOOLS_DIR) + "/VBoxManage"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out = root_ + "/vbox.out";
        run_command(argv, out, root_);
        return slurp(out);
    }

    // Starts the wrapper under the client stand-in and waits for the end.
    // `client_args` go to the client, `wrapper_args` to the wrapper.
    Outcome run_job(const std::vector<std::string>& client_args,
                    const std::vector<std::string>& wrapper_args = {}) {
        std::vector<std::string> argv = {std::string(VMC_TOOLS_BIN_DIR) + "/norla_client",
                                         "--slot",
                                         slot_,
                                         "--lines",
                                         "--timeout",
                                         "280"};
        argv.insert(argv.end(), client_args.begin(), client_args.end());
        argv.push_back("--");
        argv.push_back(wrapper_binary());
        argv.insert(argv.end(), wrapper_args.begin(), wrapper_args.end());
        Outcome o;
        std::string out = root_ + "/client." + std::to_string(++runs_) + ".out";
        o.status = run_command(argv, out, root_);
        o.client = slurp(out);
        o.log = slurp(slot_ + "/stderr.txt");
        if (o.log.empty()) o.log = o.client;
        return o;
    }

    // Names of the VMs the stand-in has registered.
    std::string registered_vms() { return vbox({"list", "vms"}); }

    std::string vm_info(const std::string& name) {
        return vbox({"showvminfo", name, "--machinereadable"});
    }

    // The VM processes the stand-in has running, from its state file: those
    // of its service, and those that a lost service left on their own.
    int running_vm_processes() {
        return running_processes_under("\"pid\": ") + running_processes_under("\"orphan_pid\": ");
    }

    int running_processes_under(const std::string& key) {
        std::string state = slurp(home_ + "/vboxstub-state.json");
        int n = 0;
        for (size_t p = state.find(key); p != std::string::npos; p = state.find(key, p + 1)) {
            int pid = atoi(state.c_str() + p + key.size());
            if (pid > 0 && kill(pid, 0) == 0) {
                std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
                size_t close = stat.rfind(')');
                if (close != std::string::npos && close + 2 < stat.size() &&
                    stat[close + 2] != 'Z') {
                    n++;
                }
            }
        }
        return n;
    }

    std::string root_, slot_, home_, path_;
    // More environment for the client and the wrapper ("NAME=value").
    std::vector<std::string> env_;
    int runs_ = 0;
};

// The VM of the client stand-in's default result ("norla_job_0").
inline std::string default_vm_name() {
    return "norla_" + md5_string(std::string("norla_job_0")).substr(0, 16);
}

// The first checkpoint of a process waits this long beyond the minimum
// interval: an image dated at the epoch seeds the generator with 0.
inline int known_checkpoint_offset() {
    srand(0);
    return (int)(rand() / 2147483647.0 * 100000.0) % 600;
}

// What the log's one ending line says after "Job ending: " (without its
// line end); "" without one, "more than one ending" with two or more.
inline std::string ending_of(const std::string& log) {
    const std::string key = " Job ending: ";
    size_t at = log.find(key);
    if (at == std::string::npos) return "";
    if (log.find(key, at + 1) != std::string::npos) return "more than one ending";
    at += key.size();
    return log.substr(at, log.find('\n', at) - at);
}

// Shows the logs of a failed expectation.
inline std::string explain(const Outcome& o) {
    return "client:\n" + o.client + "\nwrapper log:\n" + o.log;
}

}  // namespace e2e

#endif
