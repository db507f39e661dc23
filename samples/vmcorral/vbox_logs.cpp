// VirtualBox's logs as the controller reads them: copies in the slot, tails
// for the failure tests, dumps into the wrapper's log, the guest's own lines
// echoed once; and the floppy hand-off.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "error_numbers.h"
#include "filesys.h"
#include "floppyio.h"
#include "util.h"
#include "vbox.h"
#include "vmcorral.h"

// A tail is the last 8 KB of a log; when it is that long it starts after
// its first line feed, so that the failure tests see whole lines only.
static const size_t LOG_TAIL_BYTES = 8192;
static const size_t LOG_TAIL_CUT = 8000;

// Bytes kept from the start and the end of what was copied: when the log
// still holds them at the same places, it is the same file, grown.
static const size_t LOG_FINGERPRINT_BYTES = 256;

VBOX_VM::LOG_VERSION VBOX_VM::LOG_VERSION::of(const struct stat& st) {
    LOG_VERSION v;
    v.dev = st.st_dev;
    v.ino = st.st_ino;
    v.size = st.st_size;
#if defined(__APPLE__)
    v.mtime_sec = (long)st.st_mtimespec.tv_sec;
    v.mtime_nsec = st.st_mtimespec.tv_nsec;
#else
    v.mtime_sec = (long)st.st_mtim.tv_sec;
    v.mtime_nsec = st.st_mtim.tv_nsec;
#endif
    return v;
}

bool VBOX_VM::LOG_VERSION::operator==(const LOG_VERSION& o) const {
    return size >= 0 && dev == o.dev && ino == o.ino && size == o.size &&
           mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec;
}

static bool read_exact_at(int fd, char* buf, size_t len, off_t offset) {
    while (len > 0) {
        ssize_t r = pread(fd, buf, len, offset);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf += r;
        len -= (size_t)r;
        offset += r;
    }
    return true;
}

static bool write_all(int fd, const char* buf, size_t len) {
    while (len > 0) {
        ssize_t w = write(fd, buf, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        buf += w;
        len -= (size_t)w;
    }
    return true;
}

// Brings the slot's copy of a log up to date. VirtualBox logs grow to tens
// of megabytes and poll refreshes the copy every second, so when the log is
// the same file as last time and only grew, just the new bytes are
// appended; a log that was replaced (VirtualBox starts a new one for each VM
// process) or shrank, or a copy that is not what we left, is copied whole.
int VBOX_VM::refresh_log_copy(const std::string& src, const std::string& dst, LOG_COPY& state) {
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return ERR_FOPEN;
    struct stat st;
    if (fstat(in, &st) != 0) {
        close(in);
        return ERR_FOPEN;
    }

    bool append = false;
    struct stat cst;
    const off_t copied = state.copied.size;
    if (copied >= 0 && st.st_dev == state.copied.dev && st.st_ino == state.copied.ino &&
        st.st_size >= copied) {
        if (stat(dst.c_str(), &cst) == 0 && cst.st_size == copied) {
            std::string seen(state.last_bytes.size(), '\0');
            std::string head(state.first_bytes.size(), '\0');
            append = read_exact_at(in, &seen[0], seen.size(), copied - (off_t)seen.size()) &&
                     seen == state.last_bytes && read_exact_at(in, &head[0], head.size(), 0) &&
                     head == state.first_bytes;
        }
    }
    if (append && st.st_size == copied) {
        close(in);
        state.copied = LOG_VERSION::of(st);
        state.copy = LOG_VERSION::of(cst);
        return 0;
    }

    off_t from = append ? copied : 0;
    if (!append) state.whole_copies++;
    int out =
        open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (out < 0) {
        close(in);
        state.copied.size = -1;
        return ERR_FOPEN;
    }
    if (!append) {
        // Like a plain copy: the copy gets the log's owner and permissions
        // where the system lets us.
        if (fchown(out, st.st_uid, st.st_gid) != 0) {
        }
        fchmod(out, st.st_mode & 07777);
    }
    std::string tail_bytes = append ? state.last_bytes : std::string();
    std::string head_bytes = append ? state.first_bytes : std::string();
    off_t pos = from;
    int retval = 0;
    char buf[65536];
    for (;;) {
        ssize_t r = pread(in, buf, sizeof buf, pos);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // a read error counts as the end, as in a plain copy
        if (!write_all(out, buf, (size_t)r)) {
            retval = ERR_FWRITE;
            break;
        }
        pos += r;
        if (head_bytes.size() < LOG_FINGERPRINT_BYTES && !append) {
            head_bytes.append(buf, std::min((size_t)r, LOG_FINGERPRINT_BYTES - head_bytes.size()));
        }
        if ((size_t)r >= LOG_FINGERPRINT_BYTES) {
            tail_bytes.assign(buf + r - LOG_FINGERPRINT_BYTES, LOG_FINGERPRINT_BYTES);
        } else {
            tail_bytes.append(buf, (size_t)r);
            if (tail_bytes.size() > LOG_FINGERPRINT_BYTES) {
                tail_bytes.erase(0, tail_bytes.size() - LOG_FINGERPRINT_BYTES);
            }
        }
    }
    close(out);
    close(in);
    if (retval) {
        state.copied.size = -1;
        return retval;
    }
    state.last_bytes = tail_bytes;
    state.first_bytes = head_bytes;
    state.copied = LOG_VERSION::of(st);
    // Bytes written after the fstat are in the copy already; the next
    // refresh sees the log's newer size or time and just finds them there.
    state.copied.size = pos;
    state.copy = LOG_VERSION();
    if (stat(dst.c_str(), &cst) == 0) state.copy = LOG_VERSION::of(cst);
    return 0;
}

// The most of a log read at once to catch up with the guest's lines, or to
// make the dump of a VM log from.
static const off_t LOG_READ_LIMIT = 4 * 1024 * 1024;

// Bytes [from, to) of a file, at most the last LOG_READ_LIMIT of them and
// from a whole line on when cut; empty when unreadable.
static std::string read_copy_range(const std::string& path, off_t from, off_t to) {
    std::string text;
    bool cut = to - from > LOG_READ_LIMIT;
    if (cut) from = to - LOG_READ_LIMIT;
    if (from < 0 || to <= from) return text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    text.resize((size_t)(to - from));
    if (!read_exact_at(fd, &text[0], text.size(), from)) text.clear();
    close(fd);
    if (cut) {
        size_t eol = text.find('\n');
        text.erase(0, eol == std::string::npos ? text.size() : eol + 1);
    }
    return text;
}

// The block of counters VirtualBox writes into the VM log when the VM
// process ends (about 120 KB): it tells nothing of why the VM ended.
static const char STATISTICS_START[] =
    "************************* Statistics *************************";
static const char STATISTICS_END[] =
    "********************* End of statistics **********************";
static const char STATISTICS_LEFT_OUT[] = "(VirtualBox's statistics left out)\n";
static const char GUEST_LINES_BEFORE[] = "(the guest's lines before the log's end:)\n";
static const char LOG_END_AFTER[] = "(the log's end:)\n";
// At most this much of a dump's VM log is the guest's earlier lines.
static const size_t DUMP_GUEST_LINES_BYTES = 2048;

// The last `bytes` of text, from a whole line on when that is cut.
static std::string last_lines(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    std::string tail = text.substr(text.size() - bytes);
    size_t eol = tail.find('\n');
    return eol == std::string::npos ? std::string() : tail.substr(eol + 1);
}

// What a dump shows of the VM log, in at most LOG_TAIL_BYTES: its end with
// the statistics left out, and first the guest's own lines that fell
// before that end (the newest of them that fit DUMP_GUEST_LINES_BYTES).
std::string vm_log_for_dump(const std::string& log) {
    std::string text = log;
    for (size_t at = text.find(STATISTICS_START); at != std::string::npos;
         at = text.find(STATISTICS_START, at)) {
        size_t from = text.rfind('\n', at);
        from = from == std::string::npos ? 0 : from + 1;
        size_t end = text.find(STATISTICS_END, at);
        size_t to = end == std::string::npos ? std::string::npos : text.find('\n', end);
        to = to == std::string::npos ? text.size() : to + 1;
        text.replace(from, to - from, STATISTICS_LEFT_OUT);
        at = from + strlen(STATISTICS_LEFT_OUT);
    }
    std::string tail = last_lines(text, LOG_TAIL_BYTES);
    size_t tail_start = text.size() - tail.size();

    std::vector<std::string> earlier;
    for (size_t start = 0; start < tail_start;) {
        size_t eol = text.find('\n', start);
        if (eol == std::string::npos || eol >= tail_start) break;
        if (text.substr(start, eol - start).find("Guest Log:") != std::string::npos) {
            earlier.push_back(text.substr(start, eol + 1 - start));
        }
        start = eol + 1;
    }
    std::string guest;
    for (size_t i = earlier.size(); i > 0; i--) {
        if (guest.size() + earlier[i - 1].size() > DUMP_GUEST_LINES_BYTES) break;
        guest.insert(0, earlier[i - 1]);
    }
    if (guest.empty()) return tail;
    std::string head = GUEST_LINES_BEFORE + guest + LOG_END_AFTER;
    return head + last_lines(tail, LOG_TAIL_BYTES - head.size());
}

static void read_log_text(const std::string& path, std::string& log, bool tail) {
    read_file_string(path.c_str(), log, tail ? LOG_TAIL_BYTES : 0, tail);
    if (tail && log.size() >= LOG_TAIL_CUT) {
        size_t eol = log.find('\n');
        if (eol == std::string::npos) {
            log.clear();
        } else {
            log.erase(0, eol + 1);
        }
    }
}

int VBOX_VM::read_log(const std::string& src, const std::string& copy, LOG_COPY* state,
                      std::string& log, bool tail) {
    struct stat st;
    if (stat(src.c_str(), &st) != 0) return ERR_NOT_FOUND;
    // A log of the same size and time as at its last copy was not written
    // to since: while the copy is as we left it too, it holds it all.
    if (state) {
        struct stat cst;
        bool current = LOG_VERSION::of(st) == state->copied && stat(copy.c_str(), &cst) == 0 &&
                       LOG_VERSION::of(cst) == state->copy;
        if (!current) refresh_log_copy(src, copy, *state);
    }
    read_log_text(copy, log, tail);
    return 0;
}

bool VBOX_VM::tail_tells_state_change() {
    off_t size = vm_log_copy.copied.size;
    if (size < 0 || (off_t)vm_log_tail.size() > size) return true;
    off_t tail_start = size - (off_t)vm_log_tail.size();
    // Lines that were never in a tail went unseen.
    bool missed = vm_log_scanned < tail_start;
    size_t from = missed ? 0 : (size_t)(vm_log_scanned - tail_start);
    size_t last_eol = vm_log_tail.rfind('\n');
    if (last_eol == std::string::npos || last_eol < from) return missed;
    std::string fresh = vm_log_tail.substr(from, last_eol + 1 - from);
    vm_log_scanned = tail_start + (off_t)last_eol + 1;
    // What the lines tell is the health's to read (vbox_health.cpp).
    return health.note_vm_log_text(fresh).state_change || missed;
}

static void close_if_open(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

VBOX_VM::LOG_WATCH::~LOG_WATCH() {
    close_if_open(file_fd);
    close_if_open(dir_fd);
}

bool VBOX_VM::LOG_WATCH::unchanged(CHANGE_NOTICE& changes) const {
    struct stat st;
    if (file_fd < 0 || dir_fd < 0) return false;
    // Both looks are taken: each takes its watch's report.
    const bool file_may_have_changed = changes.may_have_changed(WATCH_VM_LOG);
    const bool dir_may_have_changed = changes.may_have_changed(WATCH_VM_LOG_FOLDER);
    if (!file_may_have_changed && !dir_may_have_changed) return true;
    // A log that was removed is not what its path names any more.
    if (fstat(file_fd, &st) != 0 || st.st_nlink == 0 || !(LOG_VERSION::of(st) == file)) {
        return false;
    }
    return fstat(dir_fd, &st) == 0 && st.st_nlink > 0 && LOG_VERSION::of(st) == dir;
}

// Keeps `fd` open on what `path` names now (O_RDONLY plus `flags`), opening
// it again when it is on another file or not open; true, with `st` as fstat
// shows that file, when the path names one.
static bool keep_open(int& fd, const std::string& path, int flags, struct stat& st) {
    struct stat at;
    if (stat(path.c_str(), &at) != 0) {
        close_if_open(fd);
        return false;
    }
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == at.st_dev && st.st_ino == at.st_ino) {
        return true;
    }
    close_if_open(fd);
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return false;
    if (fstat(fd, &st) != 0) {
        close_if_open(fd);
        return false;
    }
    return true;
}

VBOX_VM::LOG_VERSION VBOX_VM::LOG_WATCH::arm(CHANGE_NOTICE& changes, const std::string& dir_path,
                                             const std::string& file_path) {
    struct stat st;
    // The folder first: a file created after its fstat is a change seen on
    // the next look. Each watch is placed before its fstat, for the same
    // reason.
    changes.watch(WATCH_VM_LOG_FOLDER, dir_path);
    dir = keep_open(dir_fd, dir_path, O_DIRECTORY, st) ? LOG_VERSION::of(st) : LOG_VERSION();
    changes.watch(WATCH_VM_LOG, file_path);
    file = keep_open(file_fd, file_path, 0, st) ? LOG_VERSION::of(st) : LOG_VERSION();
    return file;
}

void VBOX_VM::follow_vm_log() {
    // The pass's look: the kernel's report, else two fstat calls on
    // descriptors kept open.
    if (vm_log_watch.unchanged(changes)) return;
    const std::string src = vm_base_name + "/Logs/VBox.log";
    // Recorded before the log is read: what it is written after that is a
    // change on the next look.
    LOG_VERSION now = vm_log_watch.arm(changes, vm_base_name + "/Logs", src);
    // Neither the tail nor its guest lines can have changed (the folder did).
    if (now == vm_log_tail_version) return;
    LOG_VERSION before = vm_log_tail_version;
    unsigned long whole_copies = vm_log_copy.whole_copies;
    if (get_vm_log(vm_log_tail, true) != 0) return;
    vm_log_tail_reads++;
    vm_log_tail_version = vm_log_copy.copied;
    // A new log (VirtualBox starts one for each VM process) is read from its
    // start; so is one rewritten in place, which the copy's fingerprint of
    // the bytes already read tells apart from one that grew.
    bool new_log = before.size < 0 || before.dev != vm_log_copy.copied.dev ||
                   before.ino != vm_log_copy.copied.ino ||
                   vm_log_copy.copied.size < vm_log_scanned ||
                   vm_log_copy.whole_copies != whole_copies;
    if (new_log) {
        vm_log_scanned = 0;
        health.forget_vm_log();
    }
    // The guest's lines written just before a burst of output (the
    // statistics VirtualBox logs at power-off) are past the tail already,
    // and so is the VM process's word that it lost its service.
    off_t tail_start = vm_log_copy.copied.size - (off_t)vm_log_tail.size();
    if (vm_log_scanned < tail_start) {
        std::string passed = read_copy_range("VBox.log", vm_log_scanned, tail_start);
        echo_guest_lines(passed);
        health.note_vm_log_text(passed);
    }
    if (tail_tells_state_change() || (new_log && before.size >= 0)) expect_state_change();
    dumpvmguestlogentries();
}

// The slot is the working directory: its copies are named relative to it.
int VBOX_VM::get_vm_log(std::string& log, bool tail) {
    return read_log(vm_base_name + "/Logs/VBox.log", "VBox.log", &vm_log_copy, log, tail);
}

int VBOX_VM::get_system_log(std::string& log, bool tail) {
    return read_log(vbox_home_directory + "/VBoxSVC.log", "VBoxSVC.log", &system_log_copy, log,
                    tail);
}

int VBOX_VM::get_trace_log(std::string& log, bool tail) {
    return read_log("vbox_trace.txt", "vbox_trace.txt", nullptr, log, tail);
}

void VBOX_VM::dumphypervisorlogs(bool include_logs) {
    std::string system_log, vm_log, trace_log;
    get_system_log(system_log, true);
    // The slot's copy is brought up to date while the VM's log exists; after
    // a removal the VM's folder, and its log, are gone, and the copy,
    // refreshed by every poll up to the removal, holds what it said.
    get_vm_log(vm_log, true);
    read_file_string("VBox.log", vm_log, (size_t)LOG_READ_LIMIT, true);
    vm_log = vm_log_for_dump(vm_log);
    get_trace_log(trace_log, true);

    // The VM process normally belongs to VirtualBox's service, not to us;
    // then nothing is collected. A pid of 0 or less would collect any of
    // our children, so it is not asked about at all.
    int status = 0;
    if (vm_pid > 0) {
        int s = 0;
        if (waitpid(vm_pid, &s, WNOHANG) > 0) status = s;
    }

    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace "
                "Log:\n\n%s",
                system_log.c_str(), vm_log.c_str(), trace_log.c_str());
    }
    if (status) fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, (unsigned int)status);
}

void VBOX_VM::dumpvmguestlogentries() {
    echo_guest_lines(vm_log_tail);
}

void VBOX_VM::echo_guest_lines(const std::string& text) {
    char buf[256];
    size_t start = 0;
    for (;;) {
        size_t eol = text.find('\n', start);
        if (eol == std::string::npos) break;  // a line still being written
        std::string line = text.substr(start, eol - start);
        start = eol + 1;

        size_t at = line.find("Guest Log:");
        if (at == std::string::npos) continue;
        int h, m, s, f;
        if (sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &f) != 4) continue;
        bool newer = false;
        if (h != guest_log_hours) {
            newer = h > guest_log_hours;
        } else if (m != guest_log_minutes) {
            newer = m > guest_log_minutes;
        } else if (s != guest_log_seconds) {
            newer = s > guest_log_seconds;
        } else {
            newer = f > guest_log_fraction;
        }
        if (!newer) continue;
        guest_log_hours = h;
        guest_log_minutes = m;
        guest_log_seconds = s;
        guest_log_fraction = f;
        fprintf(stderr, "%s %s\n", vmcorral_msg_prefix(buf, sizeof(buf)), line.c_str() + at);
    }
}

static bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

static bool contains_any(const std::string& text, const char* const* needles) {
    for (; *needles; needles++) {
        if (contains(text, *needles)) return true;
    }
    return false;
}

bool VBOX_VM::is_logged_failure_vm_extensions_disabled() {
    // By era: up to 4.2, 4.3, then 5.x and later.
    static const char* const names[] = {
        "VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
        "VERR_VMX_MSR_VMXON_DISABLED",     "VERR_VMX_MSR_SMX_VMXON_DISABLED",
        "VERR_VMX_MSR_ALL_VMX_DISABLED",   "VERR_VMX_MSR_VMX_DISABLED",
        "VERR_VMX_MSR_LOCKING_FAILED",     nullptr};
    return contains_any(vm_log_tail, names);
}

bool VBOX_VM::is_logged_failure_vm_extensions_in_use() {
    // Besides the plain names, Hyper-V on Windows hosts (WSL2, Device
    // Guard): VirtualBox finds no raw mode under it, or fails to use it
    // through the Windows hypervisor interface (NEM) instead.
    static const char* const names[] = {"VERR_VMX_IN_VMX_ROOT_MODE",
                                        "VERR_SVM_IN_USE",
                                        "VERR_NEM_VM_CREATE_FAILED",
                                        "VERR_SUPDRV_NO_RAW_MODE_HYPER_V_ROOT",
                                        "WHvCapabilityCodeHypervisorPresent is FALSE",
                                        "VERR_NEM_MISSING_KERNEL_API",
                                        nullptr};
    return contains_any(vm_log_tail, names);
}

bool VBOX_VM::is_logged_failure_vm_extensions_not_supported() {
    return contains(vm_log_tail, "VERR_VMX_NO_VMX") || contains(vm_log_tail, "VERR_SVM_NO_SVM");
}

bool VBOX_VM::is_logged_failure_host_out_of_memory() {
    return contains(vm_log_tail, "VERR_EM_NO_MEMORY") || contains(vm_log_tail, "VERR_NO_MEMORY");
}

bool VBOX_VM::is_logged_failure_guest_job_out_of_memory() {
    return contains(vm_log_tail, "EXIT_OUT_OF_MEMORY");
}

int VBOX_VM::write_floppy(const std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    floppy_channel->send(data);
    return 0;
}

int VBOX_VM::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    floppy_channel->receive(&data);
    return 0;
}
