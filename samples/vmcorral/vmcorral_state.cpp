#include "vmcorral_state.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "app_ipc.h"
#include "filesys.h"
#include "miofile.h"
#include "norla_api.h"
#include "util.h"
#include "vbox.h"
#include "vmcorral.h"

bool write_state_file(const char* name, const std::string& text) {
    std::string tmp = std::string(name) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return false;
    // Programs started while the file is open do not inherit its descriptor.
    fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    // fflush has to come before fsync: it moves stdio's buffer to the kernel, and fsync can only
    // push to disk what the kernel already holds.
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size() && fflush(f) == 0 &&
              fsync(fileno(f)) == 0;
    if (fclose(f) != 0) ok = false;
    // The rename waits until write, flush and close have all succeeded; on failure the old file
    // stays as it was and the temporary one is removed.
    if (!ok || rename(tmp.c_str(), name) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void write_checkpoint(double elapsed, double cpu, VBOX_VM& vm) {
    // A truncated checkpoint would restart the job from zero beside a
    // snapshot that holds its progress.
    char line[256];
    // read_checkpoint scans these four fields in this order, so both formats must change together.
    snprintf(line, sizeof(line), "%f %f %d %d\n", elapsed, cpu, vm.pf_host_port, vm.rd_host_port);
    write_state_file(CHECKPOINT_FILENAME, line);
}

bool record_vm_created(const std::string& vm_name) {
    return write_state_file(VM_CREATED_FILENAME, vm_name + "\n");
}

bool is_vm_creation_recorded(const std::string& vm_name) {
    std::string text;
    // An unreadable file counts as not recorded. The comparison covers the whole text, so another
    // VM's name or a missing line end does not count either.
    if (read_file_string(VM_CREATED_FILENAME, text, 0, false) != 0) return false;
    return text == vm_name + "\n";
}

void forget_vm_created() {
    // The result is ignored, so calling this without a record does no harm.
    unlink(VM_CREATED_FILENAME);
}

// The time of the file's last change of content or metadata, with its
// nanoseconds.
static std::string change_time(const struct stat& sb) {
#ifdef __APPLE__
    long long sec = (long long)sb.st_ctimespec.tv_sec, nsec = (long long)sb.st_ctimespec.tv_nsec;
#else
    long long sec = (long long)sb.st_ctim.tv_sec, nsec = (long long)sb.st_ctim.tv_nsec;
#endif
    char buf[64];
    snprintf(buf, sizeof(buf), "%lld.%09lld", sec, nsec);
    return buf;
}

std::string disk_image_identity(const std::string& path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return "";
    return std::to_string((unsigned long long)sb.st_dev) + ":" +
           std::to_string((unsigned long long)sb.st_ino) + ":" +
           std::to_string((long long)sb.st_size) + ":" + change_time(sb);
}

// An identity that tells the file apart from a later one at its place:
// device, inode, size and change time. Older wrappers recorded the first
// two only, which a fresh copy written over the file (or into its freed
// inode) has as well.
static bool identifies_one_file(const std::string& identity) {
    size_t fields = 1;
    for (char c : identity) fields += c == ':';
    return fields == 4;
}

void record_job_completed(int status, const JOB_IDENTITY& job) {
    std::string image = job.names_disk_image ? "\ndisk_image=" + job.disk_image : "";
    write_state_file(JOB_COMPLETED_FILENAME, "vm_name=" + job.vm_name + image +
                                                 "\nresult_name=" + job.result_name +
                                                 "\nstatus=" + std::to_string(status) + "\n");
}

// A whole decimal int filling `text`.
static bool parse_status(const std::string& text, int& status) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    // The end pointer must reach the end of the text, which refuses "12x". A long can be wider
    // than an int, hence the range test before the cast.
    if (errno || end != text.c_str() + text.size() || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    status = (int)value;
    return true;
}

COMPLETION_RECORD read_job_completed(const JOB_IDENTITY& job, int& status) {
    std::string text;
    if (read_file_string(JOB_COMPLETED_FILENAME, text, 0, false) != 0) {
        return COMPLETION_RECORD::none;
    }
    // Only whole lines count; the rename makes anything else unlikely.
    if (text.empty() || text.back() != '\n') return COMPLETION_RECORD::unreadable;
    std::string body = text.substr(0, text.size() - 1);
    int value = 0;
    if (body.find('\n') == std::string::npos) {
        if (!parse_status(body, value)) return COMPLETION_RECORD::unreadable;
        status = value;
        return COMPLETION_RECORD::status_only;
    }
    // The result name is the client's text: it is what stands between its
    // key and the status line, whatever it holds.
    static const std::string vm_key = "vm_name=", image_key = "\ndisk_image=",
                             result_key = "\nresult_name=", status_key = "\nstatus=";
    size_t vm_end = body.find('\n');
    // The disk image's line, when the record has one, ends the VM's.
    size_t names_end = vm_end;
    bool names_image = body.compare(vm_end, image_key.size(), image_key) == 0;
    if (names_image) names_end = body.find('\n', vm_end + 1);
    size_t status_at = body.rfind(status_key);
    if (body.compare(0, vm_key.size(), vm_key) != 0 || status_at == std::string::npos ||
        names_end == std::string::npos ||
        body.compare(names_end, result_key.size(), result_key) != 0 ||
        names_end + result_key.size() > status_at ||
        !parse_status(body.substr(status_at + status_key.size()), value)) {
        return COMPLETION_RECORD::unreadable;
    }
    std::string vm_name = body.substr(vm_key.size(), vm_end - vm_key.size());
    size_t image_at = vm_end + image_key.size();
    std::string image = names_image ? body.substr(image_at, names_end - image_at) : "";
    size_t result_at = names_end + result_key.size();
    std::string result_name = body.substr(result_at, status_at - result_at);
    if (vm_name != job.vm_name || result_name != job.result_name) {
        return COMPLETION_RECORD::other_job;
    }
    if (job.names_disk_image && !job.disk_image.empty()) {
        // The removal took the image, and one was put here since.
        if (names_image && image.empty()) return COMPLETION_RECORD::other_job;
        // Only the very file the job ended with may go with its VM; a
        // record that does not name it (an older wrapper's) cannot show it.
        if (!names_image || image != job.disk_image || !identifies_one_file(image)) {
            status = value;
            return COMPLETION_RECORD::other_image;
        }
    }
    status = value;
    return COMPLETION_RECORD::this_job;
}

void forget_job_completed() {
    unlink(JOB_COMPLETED_FILENAME);
}

bool checkpoint_values_in_range(double elapsed, double cpu, long pf_host_port, long rd_host_port) {
    return std::isfinite(elapsed) && elapsed >= 0 && std::isfinite(cpu) && cpu >= 0 &&
           is_port_number(pf_host_port) && is_port_number(rd_host_port);
}

void read_checkpoint(double& elapsed, double& cpu, VBOX_VM& vm) {
    elapsed = 0;
    cpu = 0;
    vm.rd_host_port = 0;
    FILE* f = norla_fopen(CHECKPOINT_FILENAME, "r");
    if (!f) return;
    double e = 0, c = 0;
    long pf = 0, rd = 0;
    // The values go into locals first, so a short or bad line changes nothing the caller holds.
    // Ports are read as long so that the range check comes before the narrowing to int.
    int n = fscanf(f, "%lf %lf %ld %ld", &e, &c, &pf, &rd);
    fclose(f);
    if (n != 4) return;
    if (!checkpoint_values_in_range(e, c, pf, rd)) {
        // A damaged or planted file: start clean rather than run forever
        // (NaN), report negative progress, or end at once (infinity).
        char prefix[256];
        fprintf(stderr,
                "%s Checkpoint file holds values out of range; starting from the beginning.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)));
        return;
    }
    elapsed = e;
    cpu = c;
    vm.pf_host_port = (int)pf;
    vm.rd_host_port = (int)rd;
}

void read_fraction_done(double& fraction, VBOX_VM& vm) {
    FILE* f = norla_fopen(vm.fraction_done_filename.c_str(), "r");
    if (!f) return;
    // The seek fails for a file shorter than 32 bytes, which is then read from its start. In a
    // longer file it may land inside a line; a later line that holds a number replaces what that
    // fragment gave.
    if (fseek(f, -32, SEEK_END) != 0) fseek(f, 0, SEEK_SET);
    double value = 0;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        double x;
        // "nan" reads as a number but is none: the line does not count.
        if (sscanf(line, "%lf", &x) == 1 && !std::isnan(x)) value = x;
    }
    fclose(f);
    // A file that exists but yields no number sets the fraction to 0; an infinity is cut to 0 or 1
    // by its sign.
    if (value < 0) value = 0;
    if (value > 1) value = 1;
    fraction = value;
}

// Writes `text` into a new slot file through a MIOFILE; false when the file
// cannot be created.
static bool write_port_file(const char* name, const char* text) {
    FILE* f = norla_fopen(name, "w");
    if (!f) return false;
    MIOFILE mf;
    mf.init_file(f);
    mf.printf("%s", text);
    fclose(f);
    return true;
}

int set_port_forwarding_info(APP_INIT_DATA&, VBOX_VM& vm) {
    // The rule is made only for a VM with network access (create_vm).
    if (!vm.enable_network || !vm.pf_guest_port || !vm.pf_host_port) return 0;
    char buf[512];
    snprintf(buf, sizeof(buf),
             "<port_forwarding>\n  <rule>\n    <host_port>%d</host_port>\n"
             "    <guest_port>%d</guest_port>\n  </rule>\n</port_forwarding>\n",
             vm.pf_host_port, vm.pf_guest_port);
    write_port_file(PORT_FORWARD_FILENAME, buf);
    snprintf(buf, sizeof(buf), "http://localhost:%d", vm.pf_host_port);
    norla_web_graphics_url(buf);
    return 0;
}

void set_remote_desktop_info(APP_INIT_DATA&, VBOX_VM& vm) {
    if (!vm.rd_host_port) return;
    char buf[256];
    snprintf(buf, sizeof(buf), "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
             vm.rd_host_port);
    write_port_file(REMOTE_DESKTOP_FILENAME, buf);
    snprintf(buf, sizeof(buf), "localhost:%d", vm.rd_host_port);
    norla_remote_desktop_addr(buf);
}

void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm) {
    double cpu = aid.global_preferences.cpu_usage_limit;
    // A CPU preference of zero means no limit.
    if (cpu == 0) cpu = 100;
    vm.set_cpu_usage(norla_clamp_int(cpu, 1, 100));

    double down = aid.global_preferences.max_bytes_sec_down;
    double up = aid.global_preferences.max_bytes_sec_up;
    // Takes the smaller of the two limits, where zero means unlimited. With 262144 down and 65536
    // up the limit is 65536 bytes, or 64 KB/s; with 0 down and 5000 up it is 5000. If both are
    // zero, the VM's network setting is not touched.
    double limit = (down != 0 && (up == 0 || up > down)) ? down : up;
    // Zero kilobytes a second would lift the limit: anything below 1 KB/s
    // is the smallest limit instead.
    if (limit != 0) vm.set_network_usage(norla_clamp_int(limit / 1024, 1, INT_MAX));
}

std::string floppy_assignments(const APP_INIT_DATA& aid) {
    char buf[64];
    std::string s;
    s += "NORLA_USERNAME=";
    s += aid.user_name;
    s += "\nNORLA_AUTHENTICATOR=";
    s += aid.authenticator;
    snprintf(buf, sizeof(buf), "\nNORLA_USERID=%d", aid.userid);
    s += buf;
    snprintf(buf, sizeof(buf), "\nNORLA_HOSTID=%d", aid.hostid);
    s += buf;
    // Seventeen significant digits are enough to restore a double exactly.
    snprintf(buf, sizeof(buf), "\nNORLA_USER_TOTAL_CREDIT=%.17g", aid.user_total_credit);
    s += buf;
    snprintf(buf, sizeof(buf), "\nNORLA_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
    s += buf;
    return s;
}

void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (vm.enable_tabo_dataformat) {
        text = floppy_assignments(aid);
    } else if (read_file_string("init_data.xml", text, 0, false) != 0) {
        char prefix[256];
        fprintf(stderr, "%s can't write init_data.xml to floppy abstration device\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)));
        text.clear();
    }
    // Also reached with empty text after a failed read, so the floppy is written in either case.
    vm.write_floppy(text);
}
