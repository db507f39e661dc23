// The VM record and the one VBoxManage runner that every other operation of
// the controller goes through, with the host checks built on it.
#include "vbox.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_ipc.h"
#include "close_fds.h"
#include "error_numbers.h"
#include "filesys.h"
#include "floppyio.h"
#include "norla_api.h"
#include "util.h"
#include "vmcorral.h"

extern char** environ;

void (*vbox_retry_sleep)(double seconds) = norla_sleep;
double vbox_command_deadline = VBOX_COMMAND_DEADLINE;
bool vbox_spawn_close_range = true;

// ---------------------------------------------------------------- commands

void VBOX_COMMAND::literal_char(char c) {
    if (c == '"') {
        in_quotes_ = !in_quotes_;
        have_current_ = true;
    } else if (c == ' ' && !in_quotes_) {
        if (have_current_) {
            args_.push_back(current_);
            current_.clear();
            have_current_ = false;
        }
    } else {
        current_ += c;
        have_current_ = true;
    }
}

VBOX_COMMAND& VBOX_COMMAND::operator<<(const char* literal) {
    text_ += literal;
    for (const char* p = literal; *p; p++) literal_char(*p);
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::operator<<(const std::string& value) {
    text_ += value;
    current_ += value;
    have_current_ = true;
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::operator<<(int value) {
    return *this << std::to_string(value);
}

void VBOX_COMMAND::prepend(const char* literal) {
    VBOX_COMMAND head(literal);
    std::vector<std::string> front = head.args();
    args_.insert(args_.begin(), front.begin(), front.end());
    text_ = head.text_ + text_;
}

std::vector<std::string> VBOX_COMMAND::args() const {
    std::vector<std::string> all = args_;
    if (have_current_) all.push_back(current_);
    return all;
}

// The code in "(0x...)" at `open`, read up to the next ")" (or the end) as
// VirtualBox prints it (unsigned) into the 32-bit int; false when the text
// there is no hexadecimal number.
static bool read_code_at(const std::string& output, size_t open, int& code) {
    size_t close = output.find(')', open);
    std::string text =
        output.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    char* end = nullptr;
    errno = 0;
    unsigned long value = strtoul(text.c_str(), &end, 16);
    if (end == text.c_str() || errno != 0) return false;
    code = (int)(unsigned int)value;
    return true;
}

int vbox_result_code(const std::string& output) {
    int retval = 0;
    // The failure's own code stands in its "Details: code NAME (0x...)"
    // line; the message before it may hold another number in the same
    // form, such as the VM process's "exit code 1 (0x1)".
    size_t details = output.find("Details: code ");
    size_t open = std::string::npos;
    if (details != std::string::npos) {
        size_t eol = output.find('\n', details);
        open = output.find("(0x", details);
        if (open > eol || !read_code_at(output, open, retval)) open = std::string::npos;
    }
    if (open == std::string::npos) {
        open = output.find("(0x");
        if (open != std::string::npos && !read_code_at(output, open, retval)) retval = 0;
    }
    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
        retval = VBOX_E_RPC_UNAVAILABLE;
    }
    return retval;
}

// ---------------------------------------------------------- process runner

// A pipe whose two ends are close-on-exec from the start, so that no
// command started meanwhile inherits them; pipe2 where the system has it.
static int cloexec_pipe(int fds[2]) {
#if defined(VMC_HAVE_PIPE2)
    return pipe2(fds, O_CLOEXEC);
#else
    if (pipe(fds) != 0) return -1;
    fcntl(fds[0], F_SETFD, fcntl(fds[0], F_GETFD) | FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, fcntl(fds[1], F_GETFD) | FD_CLOEXEC);
    return 0;
#endif
}

// Moves a pipe end off 0..2: the child's dup2 onto its own number would be a
// no-op that leaves close-on-exec set.
static int above_stdio(int fd) {
    if (fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// The environment of every VBoxManage run: ours with LC_ALL=C, so that the
// texts the controller matches are the English ones.
static std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; e++) {
        if (strncmp(*e, "LC_ALL=", 7) != 0) env.push_back(*e);
    }
    env.push_back("LC_ALL=C");
    return env;
}

static void waitpid_retrying(pid_t pid, int* status, int options) {
    while (waitpid(pid, status, options) < 0 && errno == EINTR) {
    }
}

// Starts args (args[0] through PATH, no shell) with stdin from /dev/null
// and stdout and stderr on one pipe, reads the pipe into output and reaps
// the child. Returns 0 when the child ended, -108 with *start_errno when it
// could not be started, -182 when it was killed at the deadline.
static int run_captured(const std::vector<std::string>& args, std::string& output,
                        double deadline_seconds, int* start_errno) {
    *start_errno = 0;
    int fds[2];
    if (cloexec_pipe(fds) != 0) {
        *start_errno = errno;
        return ERR_FOPEN;
    }
    fds[0] = above_stdio(fds[0]);
    fds[1] = above_stdio(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        *start_errno = errno;
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        return ERR_FOPEN;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    // Nothing but the descriptors set up above reaches the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The child closes the rest itself where the kernel can do it in one
    // call; elsewhere (an older kernel under a newer, static C library)
    // that action could fail the start, so the descriptors are marked.
    if (vbox_spawn_close_range && kernel_has_close_range()) {
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    } else {
        mark_descriptors_close_on_exec(3);
    }
#else
    mark_descriptors_close_on_exec(3);
#endif
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Dispositions the wrapper may ignore must not be inherited as ignored.
    sigemptyset(&defaults);
    for (int sig :
         {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment();
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = args.empty() ? EINVAL
                          : posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        *start_errno = rc;
        return ERR_FOPEN;
    }

    int rfd = fds[0];
    double end = monotonic_time() + deadline_seconds;
    bool reaped = false, timed_out = false, pipe_open = true;
    int status = 0;
    char buf[16384];
    // The deadline covers the whole run: a tool that closed its output (or
    // never wrote any) and goes on running is waited for only until then.
    for (;;) {
        double left = end - monotonic_time();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        // Wake now and then even when the pipe is quiet: a program the tool
        // left behind may hold the pipe open after the tool itself is gone,
        // and a closed pipe says nothing about the tool's end.
        int wait_ms = left < 0.1 ? (int)(left * 1000) + 1 : 100;
        if (!pipe_open) {
            pid_t w;
            while ((w = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
            }
            if (w == pid || w < 0) {
                reaped = w == pid;
                break;
            }
            struct timespec pause = {0, (long)wait_ms * 1000000L};
            if (wait_ms > 20) pause.tv_nsec = 20 * 1000000L;
            nanosleep(&pause, nullptr);
            continue;
        }
        struct pollfd p = {rfd, POLLIN, 0};
        int n = poll(&p, 1, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            pipe_open = false;
            continue;
        }
        if (n == 0) {
            pid_t w;
            while ((w = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
            }
            if (w == pid) {
                reaped = true;
                fcntl(rfd, F_SETFL, fcntl(rfd, F_GETFL) | O_NONBLOCK);
                ssize_t r;
                while ((r = read(rfd, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR)) {
                    if (r > 0) output.append(buf, (size_t)r);
                }
                break;
            }
            continue;
        }
        ssize_t r = read(rfd, buf, sizeof buf);
        if (r > 0) {
            output.append(buf, (size_t)r);
        } else if (r == 0) {
            pipe_open = false;
        } else if (errno != EINTR && errno != EAGAIN) {
            pipe_open = false;
        }
    }
    close(rfd);
    if (timed_out) kill(pid, SIGKILL);
    if (!reaped) waitpid_retrying(pid, &status, 0);
    return timed_out ? ERR_TIMEOUT : 0;
}

// ------------------------------------------------------------------ record

VBOX_VM::VBOX_VM()
    : floppy_channel(nullptr),
      guest_log_hours(0),
      guest_log_minutes(0),
      guest_log_seconds(0),
      guest_log_fraction(0),
      vm_disk_controller_type("ide"),
      vm_disk_controller_model("PIIX4"),
      job_duration(0),
      current_cpu_time(0),
      minimum_checkpoint_interval(600.0),
      suspended(false),
      network_suspended(false),
      online(false),
      saving(false),
      restoring(false),
      crashed(false),
      enable_tabo_dataformat(false),
      enable_shared_directory(false),
      enable_floppyio(false),
      enable_remotedesktop(false),
      enable_network(false),
      register_only(false),
      pf_host_port(0),
      pf_guest_port(0),
      rd_host_port(0),
      headless(true),
      vm_pid(0),
      created_by_run(false) {}

VBOX_VM::~VBOX_VM() {
    delete floppy_channel;
    floppy_channel = nullptr;
}

// ------------------------------------------------------------------ runner

int VBOX_VM::vbm_popen_raw(const VBOX_COMMAND& command, std::string& output) {
    char buf[256];
    output.clear();
    int start_errno = 0;
    int retval = run_captured(command.args(), output, vbox_command_deadline, &start_errno);
    if (retval == ERR_FOPEN) {
        // A missing tool is said once, plainly; the retries would repeat it.
        static bool told_not_found = false;
        if (start_errno == ENOENT) {
            if (!told_not_found) {
                fprintf(stderr, "%s VBoxManage not found on PATH\n",
                        vmcorral_msg_prefix(buf, sizeof(buf)));
            }
            told_not_found = true;
            return retval;
        }
        fprintf(stderr, "%s vbm_popen popen failed! errno = %d\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), start_errno);
        return retval;
    }
    if (retval == ERR_TIMEOUT) return retval;
    return vbox_result_code(output);
}

int VBOX_VM::vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item, bool log_error,
                       bool retry_failures, bool log_trace) {
    char buf[256];
    std::string notes;
    double retry_delay = 1.0;
    int retry_count = 0;
    int retval;

    command.prepend("VBoxManage -q ");
    for (;;) {
        retval = vbm_popen_raw(command, output);
        if (log_trace) vbm_trace(command.text(), output, retval);
        if (retval == 0) return 0;

        bool always_retry = false;
        if (retval == VBOX_E_SESSION_LOCKED) {
            invalid_state_not_lock = !vbox_output_tells_session_lock(output);
        }
        if (retval == VBOX_E_SESSION_LOCKED && !invalid_state_not_lock) {
            always_retry = true;
            if (notes.find("Another VirtualBox management") == std::string::npos) {
                notes += "Another VirtualBox management application has locked the session for\n";
                notes += "this VM. NORLA cannot properly monitor this VM\n";
                notes += "and so this job will be aborted.\n\n";
            }
            if (retry_count > 0) retry_delay *= 2;
        }
        if (retval == VBOX_E_CANNOT_CONNECT) {
            always_retry = true;
            if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
                notes += "Unable to communicate with VirtualBox.  VirtualBox may need to\n";
                notes += "be reinstalled.\n\n";
            }
            if (retry_count > 0) retry_delay *= 2;
        }

        // A run killed at its deadline is not tried again: five more hung
        // runs would keep the wrapper deaf to the client for half an hour.
        bool again = (always_retry || retry_failures) && retval != ERR_TIMEOUT;
        if (!again || retry_count > 4) break;
        vbox_retry_sleep(retry_delay);
        retry_count++;
    }

    if (log_error) {
        if (!notes.empty()) {
            output += "\nNotes:\n\n";
            output += notes;
        }
        fprintf(stderr, "%s Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), item, retval, command.c_str(),
                output.c_str());
    }
    return retval;
}

void VBOX_VM::vbm_replay(const std::string& command) {
    FILE* f = norla_fopen("vbox_replay.txt", "a");
    if (!f) return;
    fprintf(f, "%s\n", command.c_str());
    fclose(f);
}

void VBOX_VM::vbm_trace(const std::string& command, const std::string& output, int retval) {
    char buf[256];
    vbm_replay(command);
    FILE* f = norla_fopen("vbox_trace.txt", "a");
    if (!f) return;
    fprintf(f, "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n",
            vmcorral_msg_prefix(buf, sizeof(buf)), command.c_str(), retval, output.c_str());
    fclose(f);
}

// --------------------------------------------------------- host and version

int VBOX_VM::initialize() {
    char buf[256];
    APP_INIT_DATA aidc;
    norla_get_init_data_p(&aidc);

    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (user_home) {
        vbox_home_directory = user_home;
    } else if (home) {
        vbox_home_directory = std::string(home) + "/.VirtualBox";
    }
    if (aidc.using_sandbox || !home) {
        vbox_home_directory = std::string(aidc.project_dir) + "/../virtualbox";
        norla_mkdir(vbox_home_directory.c_str());
        if (setenv("VBOX_USER_HOME", vbox_home_directory.c_str(), 1) != 0) {
            fprintf(stderr, "%s Failed to modify the VBOX_USER_HOME path.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)));
        }
    }

    VBOX_COMMAND command("--version ");
    std::string output;
    int retval = vbm_popen(command, output, "version check", true, true, true);
    vbox_version = vbox_version_from_output(output);
    return retval;
}

// A line that is nothing but a version: digits.digits.digits, then a suffix
// without blanks ("r175245", "_Debianr175245", "_OSEr110317").
static bool is_version_line(const std::string& line) {
    size_t p = 0;
    for (int field = 0; field < 3; field++) {
        size_t start = p;
        while (p < line.size() && isdigit((unsigned char)line[p])) p++;
        if (p == start) return false;
        if (field < 2) {
            if (p >= line.size() || line[p] != '.') return false;
            p++;
        }
    }
    for (; p < line.size(); p++) {
        if (isspace((unsigned char)line[p])) return false;
    }
    return true;
}

std::string vbox_version_from_output(const std::string& output) {
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (is_version_line(line)) return line;
        start = end + 1;
    }
    std::string whole;
    for (char c : output) {
        if (c != '\r' && c != '\n') whole += c;
    }
    return whole;
}

// -1, 0 or 1 as the installed version is older than, equal to or newer than
// major.minor.release; 0 with ok false when vbox_version starts with no
// version.
static int compare_version(const std::string& version, int major, int minor, int release,
                           bool& ok) {
    int vmajor = 0, vminor = 0, vrelease = 0;
    ok = sscanf(version.c_str(), "%d.%d.%d", &vmajor, &vminor, &vrelease) == 3;
    if (!ok) return 0;
    if (vmajor != major) return vmajor > major ? 1 : -1;
    if (vminor != minor) return vminor > minor ? 1 : -1;
    if (vrelease != release) return vrelease > release ? 1 : -1;
    return 0;
}

bool VBOX_VM::is_virtualbox_version_newer(int major, int minor, int release) {
    bool ok;
    int order = compare_version(vbox_version, major, minor, release, ok);
    return ok && order > 0;
}

bool VBOX_VM::is_virtualbox_version_at_least(int major, int minor, int release) {
    bool ok;
    int order = compare_version(vbox_version, major, minor, release, ok);
    return ok && order >= 0;
}

bool VBOX_VM::is_system_ready(std::string& message) {
    char buf[256];
    VBOX_COMMAND command("list hostinfo ");
    std::string output;
    bool ready = vbm_popen(command, output, "host info", true, true, true) == 0;

    if (output.empty()) {
        fprintf(stderr,
                "%s WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (output.find("Processor count:") == std::string::npos) {
        fprintf(stderr, "%s WARNING: Communication with VM Hypervisor failed.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    // The launcher's warning of a missing kernel driver: Oracle's package
    // and the Debian/Ubuntu one word it differently.
    if (output.find("WARNING: The vboxdrv kernel module is not loaded.") != std::string::npos ||
        output.find("WARNING: The character device /dev/vboxdrv does not exist.") !=
            std::string::npos) {
        char buf2[256];
        fprintf(stderr,
                "%s WARNING: The vboxdrv kernel module is not loaded.\n%s WARNING: Please "
                "update/recompile VirtualBox kernel drivers.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), vmcorral_msg_prefix(buf2, sizeof(buf2)));
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}

// Oracle's pack with its RDP server in a "list extpacks" output; the pack
// lost the "VM" from its name in 7.1.
static bool lists_oracle_rdp_pack(const std::string& output) {
    bool named = output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos ||
                 output.find("Oracle VirtualBox Extension Pack") != std::string::npos;
    return named && output.find("VBoxVRDP") != std::string::npos;
}

static int list_extpacks(VBOX_VM& vm, std::string& output) {
    VBOX_COMMAND command("list extpacks");
    return vm.vbm_popen(command, output, "extpack detection", false, false, true);
}

bool VBOX_VM::is_extpack_installed() {
    std::string output;
    if (list_extpacks(*this, output) != 0) return false;
    return lists_oracle_rdp_pack(output);
}

bool VBOX_VM::get_remote_desktop_server(std::string& extpack) {
    std::string output;
    bool listed = list_extpacks(*this, output) == 0;
    extpack = "default";
    if (listed && lists_oracle_rdp_pack(output)) return true;
    // From 7.2.6 the RDP server ships in the base package.
    if (!is_virtualbox_version_at_least(7, 2, 6)) return false;
    if (listed && output.find("VBoxVNC") != std::string::npos) extpack = "Built-in-VBoxVRDP";
    return true;
}

bool VBOX_VM::is_virtualbox_error_recoverable(int retval) {
    return retval == VBOX_E_SESSION_LOCKED && !invalid_state_not_lock;
}

bool vbox_output_tells_session_lock(const std::string& output) {
    static const char* const lock_texts[] = {
        "is already locked for a session",  // commands that take a write lock
        "is already locked by a session",   // startvm on a VM that is starting or running
        "while it is locked",               // unregistervm
    };
    for (const char* text : lock_texts) {
        if (output.find(text) != std::string::npos) return true;
    }
    return false;
}

void VBOX_VM::dumphypervisorstatusreports() {}

bool VBOX_VM::get_slot_directory(std::string& dir) {
    char buf[256];
    if (!getcwd(buf, sizeof(buf))) buf[0] = '\0';
    dir = buf;
    return !dir.empty();
}
