// The VM's health between the state queries: VirtualBox's machine states,
// the signs in the VM log, the service behind the VM, and the verdict that
// the service was lost under the running job.
#include "vbox_health.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "change_notice.h"
#include "util.h"
#include "vbox.h"
#include "vmcorral.h"

static bool never_interrupted() {
    return false;
}
bool (*vbox_wait_interrupted)() = never_interrupted;

// ---------------------------------------------------------------- states

namespace {
struct VM_STATE_ROW {
    const char* name;
    VM_STATE_KIND kind;
};
}  // namespace

// Every name the machine-readable listing gives a machine state in 4.x to
// 7.2. A snapshot of a running VM and the deletion of one under it leave
// the guest running; a snapshot of a paused VM ("onlinesnapshotting", also
// the one a volunteer takes), the offline operations and a teleport pass
// and are waited out.
static const VM_STATE_ROW VM_STATE_ROWS[] = {
    {"running", VM_STATE_KIND::running},
    {"starting", VM_STATE_KIND::running},
    {"stopping", VM_STATE_KIND::running},
    {"livesnapshotting", VM_STATE_KIND::running},
    {"deletingsnapshotlive", VM_STATE_KIND::running},
    {"paused", VM_STATE_KIND::paused},
    {"saving", VM_STATE_KIND::saving},
    {"restoring", VM_STATE_KIND::restoring},
    {"deletingsnapshotlivepaused", VM_STATE_KIND::transient},
    {"onlinesnapshotting", VM_STATE_KIND::transient},
    {"snapshotting", VM_STATE_KIND::transient},
    {"deletingsnapshot", VM_STATE_KIND::transient},
    {"deletingsnapshotpaused", VM_STATE_KIND::transient},
    {"restoringsnapshot", VM_STATE_KIND::transient},
    {"settingup", VM_STATE_KIND::transient},
    {"teleporting", VM_STATE_KIND::transient},
    {"teleportingpausedvm", VM_STATE_KIND::transient},
    {"teleportingin", VM_STATE_KIND::transient},
    {"faulttolerantsyncing", VM_STATE_KIND::transient},
    {"aborted", VM_STATE_KIND::crashed},
    {"gurumeditation", VM_STATE_KIND::stuck},
    {"poweroff", VM_STATE_KIND::down},
    {"teleported", VM_STATE_KIND::down},
    {"saved", VM_STATE_KIND::saved},
    {"aborted-saved", VM_STATE_KIND::saved},
};

VM_STATE_KIND vm_state_kind(const std::string& state) {
    for (const VM_STATE_ROW& row : VM_STATE_ROWS) {
        if (state == row.name) return row.kind;
    }
    return VM_STATE_KIND::unknown;
}

// ---------------------------------------------------------------- the log

// Lines by which VirtualBox's VM process logs a machine state change: the
// console's view ("Console: Machine state changed to 'Paused'"), the VMM's
// ("Changing the VM state from 'RUNNING' to 'SUSPENDING'") and the block of
// a guru meditation.
static const char* const STATE_CHANGE_LINES[] = {"Machine state changed to",
                                                 "Changing the VM state from", "Guru Meditation"};

// Lines a VM process writes into its log as it ends by itself.
static const char* const OWN_END_LINES[] = {
    "to 'POWERING_OFF'",
    "Machine state changed to 'PoweredOff'",
    "Machine state changed to 'Aborted'",
    "Machine state changed to 'Saved'",
    "Machine state changed to 'AbortedSaved'",
    "to 'TERMINATED'",
};

// The VM process asks its service whether it lives about 15 s after its
// start and every 30 s after that. A service that does not answer is
// logged at once; the front end leaves when the service is gone, and
// powers the VM off itself (which the service, gone, never hears of):
//   VirtualBoxClient: detected unresponsive VBoxSVC (hrc=NS_ERROR_CALL_FAILED)
//   VBoxHeadless: VBoxSVC became unavailable, exiting.
//   Console::powerDown(): A request to power off the VM has been issued (..., InUninit=1)
// A service that answers again is logged as working.
static const char SERVICE_UNRESPONSIVE_LINE[] = "VirtualBoxClient: detected unresponsive VBoxSVC";
static const char SERVICE_WORKING_LINE[] = "VirtualBoxClient: detected working VBoxSVC";
static const char SERVICE_GONE_LINE[] = "VBoxSVC became unavailable, exiting.";

static bool line_has_any(const std::string& line, const char* const* texts, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (line.find(texts[i]) != std::string::npos) return true;
    }
    return false;
}

// The signs of `text`, with `unresponsive` carried from the text before.
static VM_LOG_SIGNS read_signs(const std::string& text, bool& unresponsive) {
    VM_LOG_SIGNS signs;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line_has_any(line, STATE_CHANGE_LINES,
                         sizeof(STATE_CHANGE_LINES) / sizeof(STATE_CHANGE_LINES[0]))) {
            signs.state_change = true;
        }
        if (line_has_any(line, OWN_END_LINES, sizeof(OWN_END_LINES) / sizeof(OWN_END_LINES[0]))) {
            signs.own_end = true;
        }
        if (line.find(SERVICE_UNRESPONSIVE_LINE) != std::string::npos) unresponsive = true;
        if (line.find(SERVICE_WORKING_LINE) != std::string::npos) unresponsive = false;
        if (line.find(SERVICE_GONE_LINE) != std::string::npos) {
            signs.service_gone = true;
            signs.state_change = true;
        }
    }
    return signs;
}

VM_LOG_SIGNS vm_log_signs(const std::string& text) {
    bool unresponsive = false;
    VM_LOG_SIGNS signs = read_signs(text, unresponsive);
    if (unresponsive) signs.service_gone = true;
    return signs;
}

VM_LOG_SIGNS VM_HEALTH::note_vm_log_text(const std::string& text) {
    VM_LOG_SIGNS signs = read_signs(text, unresponsive_);
    // Once the process has left for its service it does not come back.
    if (signs.service_gone) service_gone_ = true;
    if (signs.own_end) own_end_ = true;
    if (unresponsive_) signs.service_gone = true;
    return signs;
}

bool VM_HEALTH::service_exit_logged() const {
    return service_gone_ || unresponsive_;
}

void VM_HEALTH::forget_vm_log() {
    service_gone_ = unresponsive_ = own_end_ = false;
}

// ---------------------------------------------------------------- queries

bool VM_HEALTH::wait_on_state(VM_STATE_KIND kind, const std::string& state, bool process_alive) {
    char buf[256];
    last_kind_ = kind;
    if (kind != VM_STATE_KIND::unknown) {
        unknown_state_.clear();
        return false;
    }
    if (state != unknown_state_) {
        unknown_state_ = state;
        unknown_since_ = monotonic_time();
        unknown_wait_over_ = false;
        fprintf(stderr,
                "%s VirtualBox reports the VM in a state this wrapper does not know ('%s'); it is "
                "waited out while the VM process runs.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), state.c_str());
    }
    if (unknown_wait_over_) return false;
    if (process_alive && monotonic_time() - unknown_since_ < unknown_state_wait) return true;
    unknown_wait_over_ = true;
    fprintf(stderr, "%s The VM is still in the unknown state '%s'%s; it counts as down.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)), state.c_str(),
            process_alive ? "" : " and its process is gone");
    return false;
}

// ---------------------------------------------------------------- the service

std::string vbox_ipc_directory() {
    // As VirtualBox's clients name it: the socket id the environment gives,
    // else the user's name. The password file is read directly: a statically
    // linked wrapper has no name service.
    std::string name;
    const char* id = getenv("VBOX_IPC_SOCKETID");
    if (id && *id) name = id;
    if (name.empty()) {
        std::string passwd;
        if (read_file_string("/etc/passwd", passwd) == 0) {
            const std::string uid = ":" + std::to_string(getuid()) + ":";
            size_t begin = 0;
            while (begin < passwd.size() && name.empty()) {
                size_t end = passwd.find('\n', begin);
                if (end == std::string::npos) end = passwd.size();
                std::string line = passwd.substr(begin, end - begin);
                begin = end + 1;
                size_t first = line.find(':');
                size_t second = first == std::string::npos ? first : line.find(':', first + 1);
                if (second != std::string::npos && line.compare(second, uid.size(), uid) == 0) {
                    name = line.substr(0, first);
                }
            }
        }
    }
    for (const char* variable : {"LOGNAME", "USER"}) {
        const char* v = getenv(variable);
        if (name.empty() && v && *v) name = v;
    }
    return name.empty() ? std::string() : "/tmp/.vbox-" + name + "-ipc";
}

// The service's socket in the IPC directory, else the directory itself: a
// second service has a socket of its own, made anew (its inode number may
// be an old one's again, its change time is not).
static bool ipc_identity(const std::string& dir, std::string& path, struct stat& st) {
    for (const std::string& candidate : {dir + "/ipcd", dir}) {
        if (stat(candidate.c_str(), &st) == 0) {
            path = candidate;
            return true;
        }
    }
    return false;
}

static bool same_file(const struct stat& a, const struct stat& b) {
#if defined(__APPLE__)
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
           a.st_ctimespec.tv_sec == b.st_ctimespec.tv_sec &&
           a.st_ctimespec.tv_nsec == b.st_ctimespec.tv_nsec;
#else
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
#endif
}

void VM_HEALTH::learn_service(CHANGE_NOTICE* changes, int watch_id) {
    std::string dir = vbox_ipc_directory();
    replaced_ = false;
    if (ipc_changes_) ipc_changes_->forget(ipc_watch_);
    ipc_changes_ = nullptr;
    // Watched before it is looked at: a change after the look is reported.
    if (changes && !dir.empty() && changes->watch(watch_id, dir)) {
        ipc_changes_ = changes;
        ipc_watch_ = watch_id;
    }
    ipc_known_ = !dir.empty() && ipc_identity(dir, ipc_path_, ipc_stat_);
}

bool VM_HEALTH::service_replaced() {
    if (!ipc_known_) return false;
    if (replaced_) return true;
    if (ipc_changes_ && !ipc_changes_->may_have_changed(ipc_watch_)) return false;
    struct stat st;
    replaced_ = stat(ipc_path_.c_str(), &st) != 0 || !same_file(st, ipc_stat_);
    return replaced_;
}

// ---------------------------------------------------------------- the verdict

static void log_service_sign(const char* text) {
    char buf[256];
    fprintf(stderr, "%s %s\n", vmcorral_msg_prefix(buf, sizeof(buf)), text);
}

bool vm_service_lost(VBOX_VM& vm) {
    VM_HEALTH& health = vm.health;
    if (health.service_exit_logged()) {
        log_service_sign("The VM process found its service gone (VBox.log).");
        return true;
    }
    if (health.service_replaced()) {
        log_service_sign(
            "VirtualBox's IPC directory was removed or replaced: another service answers in "
            "place of the one that runs the VM.");
        return true;
    }
    if (vm.online || vm.stuck || !vm.vm_process_alive()) return false;
    // VirtualBox counts the VM as down while its process runs: it is ending
    // (its own end logged, or a saved state), or the service that answers
    // does not know it. Either way the process tells within the grace: it
    // ends, logs its end, or logs that it lost its service.
    const bool ending = health.own_end_logged() || health.last_state_saved();
    const double deadline =
        monotonic_time() + (ending ? health.own_end_exit_grace : health.silent_exit_grace);
    while (vm.vm_process_alive()) {
        vm.follow_vm_log();
        if (health.service_exit_logged()) break;
        if (vbox_wait_interrupted() || monotonic_time() >= deadline) break;
        vbox_wait_sleep(0.5);
    }
    vm.follow_vm_log();
    if (health.service_exit_logged()) {
        log_service_sign("The VM process found its service gone (VBox.log).");
        return true;
    }
    if (vbox_wait_interrupted() || !vm.vm_process_alive()) return false;
    // Its own end, however slow: the ending's power-off ends a process that
    // does not finish it.
    if (ending || health.own_end_logged()) return false;
    log_service_sign("VirtualBox counts the VM as down while its process runs on.");
    return true;
}
