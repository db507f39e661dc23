#include "vmcorral.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "norla_resolve.h"
#include "parse.h"
#include "vbox.h"
#include "vmcorral_state.h"

// Copies a fixed text into buf, cut to len - 1 characters.
static char* prefix_text(char* buf, int len, const char* text) {
    snprintf(buf, (size_t)len, "%s", text);
    // Needs len of at least 1 and a buffer that really holds len bytes, since the last byte is
    // written however short the text is. vmcorral_msg_prefix checks len before coming here.
    buf[len - 1] = 0;
    return buf;
}

char* vmcorral_msg_prefix(char* buf, int len) {
    // Returned untouched, so a null buf comes back null; a len of 0 would otherwise make the
    // buf[len - 1] writes below land before the buffer.
    if (!buf || len <= 0) return buf;
    time_t now = time(nullptr);
    struct tm tm;
    // localtime_r: the runtime's timer thread logs too.
    if (!localtime_r(&now, &tm)) return prefix_text(buf, len, "localtime() failed");
    char when[256];
    if (strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm) == 0) {
        return prefix_text(buf, len, "strftime() failed");
    }
    // A prefix that does not fit is cut, not reported: snprintf then returns the full length, so
    // only a real output error takes the branch. Process 77 gives "2031-01-02 03:04:05 (77):", 25
    // characters, which needs a len of 26.
    if (snprintf(buf, (size_t)len, "%s (%d):", when, (int)getpid()) < 0) {
        return prefix_text(buf, len, "sprintf() failed");
    }
    buf[len - 1] = 0;
    return buf;
}

// Options that consume the argument after them.
static bool takes_value(const char* arg) {
    // Keep in step with the options for which scan_command_line advances past a value. An option
    // missing here would have its value examined as a request of its own.
    return !strcmp(arg, "--trickle") || !strcmp(arg, "--nthreads") || !strcmp(arg, "--vmimage");
}

COMMAND_REQUEST command_request(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (takes_value(argv[i])) {
            // Skips the value, so "--trickle --help" is a job run and not a request for help. With
            // the option standing last, i merely moves past argc and the loop ends.
            i++;
        } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            return COMMAND_REQUEST::usage;
        } else if (!strcmp(argv[i], "--version")) {
            return COMMAND_REQUEST::version;
        }
    }
    return COMMAND_REQUEST::run_job;
}

void print_usage(FILE* out) {
    fputs(
        "Usage: vmcorral [--trickle SECONDS] [--nthreads N] [--vmimage N] [--register_only]\n"
        "       vmcorral --help | -h | --version\n"
        "\n"
        "Runs one job of the norla client in a VirtualBox VM. The client starts it\n"
        "in the job's slot directory, which holds the job description vbox_job.xml,\n"
        "the disk image vm_image.vdi and the client's init_data.xml; without the\n"
        "init data it runs standalone (by hand, the VM shown in a window where\n"
        "VirtualBox has one).\n"
        "\n"
        "Options:\n"
        "  --trickle SECONDS  send a trickle-up message every SECONDS (0: none)\n"
        "  --nthreads N       give the VM N virtual CPUs (rounded up)\n"
        "  --vmimage N        use the disk image vm_image_N.vdi\n"
        "  --register_only    create and register the VM, do not start it\n"
        "  --help, -h         print this text and exit\n"
        "  --version          print the version and the VirtualBox releases tested\n"
        "Other arguments are ignored.\n"
        "\n"
        "Operator's settings (environment):\n"
        "  VMCORRAL_COMMAND_DEADLINE  seconds one VBoxManage run may take (300)\n"
        "  VMCORRAL_POLL_EVERY_PASS   not empty or 0: ask VirtualBox for the VM's\n"
        "                             state on every pass of the loop\n"
        "  VMCORRAL_STATE_RECONCILE_SECONDS  seconds between the state queries the\n"
        "                             loop makes when nothing changes (120)\n"
        "  VBOX_USER_HOME             VirtualBox's home (else $HOME/.VirtualBox)\n"
        "VBoxManage is found on the PATH.\n"
        "\n"
        "The log goes to standard error; under the client (and in standalone mode)\n"
        "the runtime sends it to stderr.txt in the slot. vbox_trace.txt and\n"
        "vbox_replay.txt in the slot record every VBoxManage command.\n",
        out);
}

void print_version(FILE* out) {
    fprintf(out,
            "vmcorral %d.%d.%d\n"
            "Tested with VirtualBox 7.2.22 (without running VMs) and 7.0.14 (with running VMs).\n",
            VMCORRAL_VERSION_MAJOR, VMCORRAL_VERSION_MINOR, VMCORRAL_VERSION_RELEASE);
}

bool is_slot_directory() {
    struct stat sb;
    // Looks in the working directory without resolving logical names. lstat examines the entry
    // itself, so a symbolic link counts even when its target is missing.
    return lstat("init_data.xml", &sb) == 0 || lstat(JOB_FILENAME, &sb) == 0;
}

// The --vmimage value: a whole decimal number from 0 to INT_MAX, nothing
// else on it; anything else leaves the number as it was, with a log line.
static void read_image_number(const char* text, int& number) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    long long n = strtoll(text, &end, 10);
    // Each test catches a different input: "abc" leaves end at text, "12x" leaves end on the x, a
    // number too long for long long sets errno, and 3000000000 fits long long but exceeds INT_MAX.
    if (end == text || *end || errno || n < 0 || n > INT_MAX) {
        char buf[256];
        fprintf(stderr, "%s Ignoring --vmimage '%s': not a disk image number.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), text);
        return;
    }
    number = (int)n;
}

void scan_command_line(int argc, char** argv, VMCORRAL_ARGS& args, VBOX_VM& vm) {
    for (int i = 1; i < argc; i++) {
        // A value option standing last has nothing to consume: ignored.
        bool has_value = i + 1 < argc;
        // The ++i in these branches takes the next argument whatever it looks like. "--vmimage
        // --register_only" therefore hands the flag to read_image_number, which refuses it, and
        // register_only stays unset. atof turns text without a number into 0.
        if (!strcmp(argv[i], "--trickle")) {
            if (has_value) args.trickle_period = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--nthreads")) {
            if (has_value) args.nthreads = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--vmimage")) {
            if (has_value) read_image_number(argv[++i], args.vm_image);
        } else if (!strcmp(argv[i], "--register_only")) {
            vm.register_only = true;
        }
    }
}

// Guest memory in megabytes as VBoxManage takes it: empty (not set), or a
// whole decimal number from 1 to 2147483647.
static bool is_memory_size(const std::string& text) {
    if (text.empty()) return true;
    // With only digits let through, strtoll below cannot meet a sign, a space or a trailing unit,
    // so no end pointer is needed. "0" and "2147483648" then fail the range test, and a longer
    // number that overflows long long fails on errno.
    if (text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    long long mb = strtoll(text.c_str(), nullptr, 10);
    return errno == 0 && mb >= 1 && mb <= INT_MAX;
}

// A value that parsed but cannot be right (NaN, infinite, negative, out of
// range) is refused like one that did not parse.
static void log_bad_value(const char* tag) {
    char buf[256];
    fprintf(stderr, "%s parse_job_file(): value of %s out of range, ignored\n",
            vmcorral_msg_prefix(buf, sizeof(buf)), tag);
}

// The line (from 1) on which the reader of f stands: the line breaks of the
// file at path before f's position, counted anew.
static int current_line(FILE* f, const char* path) {
    // A second stream does the counting so that f's own position stays where it is. With the
    // reader at offset 25 and line breaks at offsets 10 and 20, the result is 3. A result of 0
    // means the line could not be determined.
    long end = ftell(f);
    FILE* again = fopen(path, "r");
    if (!again || end < 0) {
        if (again) fclose(again);
        return 0;
    }
    int line = 1;
    int c;
    for (long at = 0; at < end && (c = getc(again)) != EOF; at++) {
        if (c == '\n') line++;
    }
    fclose(again);
    return line;
}

// A job description that is not well formed ends the parse: says where and
// why, closes the file, and gives ERR_XML_PARSE.
static int refuse_job_file(FILE* f, const char* path, const char* why) {
    char buf[256];
    // current_line needs f still open to ask its position, so the message comes before the fclose.
    // The caller must not touch f after this call.
    fprintf(stderr, "%s parse_job_file(): %s, line %d: not well formed: %s\n",
            vmcorral_msg_prefix(buf, sizeof(buf)), path, current_line(f, path), why);
    fclose(f);
    return ERR_XML_PARSE;
}

// The elements of a job description, as parse_job_file() reads them.
static bool is_job_element(const char* tag) {
    // Each element read in parse_job_file needs its name here too; without it, a malformed one
    // would be logged as an unexpected tag.
    static const char* const names[] = {
        "vm_disk_controller_type", "vm_disk_controller_model", "os_name",
        "memory_size_mb", "job_duration", "minimum_checkpoint_interval",
        "fraction_done_filename", "enable_tabo_dataformat", "enable_network",
        "enable_shared_directory", "enable_floppyio", "enable_remotedesktop",
        "pf_guest_port", "pf_host_port", "copy_to_shared"};
    for (const char* name : names) {
        if (!strcmp(tag, name)) return true;
    }
    return false;
}

// Each reader below is tried on the current tag and the first that succeeds ends the pass, so an
// element may appear in any order and a repeated setting takes its last accepted value. Nothing is
// rolled back on failure: settings and copy_list entries read before the error stay in place.
int parse_job_file(VBOX_VM& vm, std::vector<std::string>& copy_list) {
    char buf[256];
    char path[1024];
    norla_resolve_filename(JOB_FILENAME, path, sizeof(path));
    FILE* f = norla_fopen(path, "r");
    if (!f) {
        fprintf(stderr, "%s can't open job file %s\n", vmcorral_msg_prefix(buf, sizeof(buf)), path);
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_job")) {
        return refuse_job_file(f, path, "its first element is not <vbox_job>");
    }
    while (!xp.fetch_tag()) {
        if (!xp.item_is_tag) {
            fprintf(stderr, "%s parse_job_file(): unexpected text %s\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)), xp.current_tag);
            continue;
        }
        // The only successful way out. Leaving the loop any other way means the closing tag was
        // not reached.
        if (xp.tag_is("/vbox_job")) {
            fclose(f);
            return 0;
        }
        if (xp.parse_string("vm_disk_controller_type", vm.vm_disk_controller_type)) continue;
        if (xp.parse_string("vm_disk_controller_model", vm.vm_disk_controller_model)) continue;
        if (xp.parse_string("os_name", vm.os_name)) continue;
        // Read into a local first, so a refused size does not overwrite the setting; its text is
        // kept apart in refused_memory_size_mb.
        std::string memory;
        if (xp.parse_string("memory_size_mb", memory)) {
            if (is_memory_size(memory)) {
                vm.memory_size_mb = memory;
            } else {
                log_bad_value(xp.current_tag);
                vm.refused_memory_size_mb = memory;
            }
            continue;
        }
        double duration;
        if (xp.parse_double("job_duration", duration)) {
            // NaN already fails the comparison with 0; isfinite is what keeps positive infinity
            // out.
            if (std::isfinite(duration) && duration >= 0) {
                vm.job_duration = duration;
            } else {
                log_bad_value(xp.current_tag);
            }
            continue;
        }
        double interval;
        if (xp.parse_double("minimum_checkpoint_interval", interval)) {
            // NaN would never compare due: no checkpoint would ever be taken.
            if (std::isfinite(interval) && interval >= 0) {
                vm.minimum_checkpoint_interval = interval;
            } else {
                log_bad_value(xp.current_tag);
            }
            continue;
        }
        if (xp.parse_string("fraction_done_filename", vm.fraction_done_filename)) continue;
        if (xp.parse_bool("enable_tabo_dataformat", vm.enable_tabo_dataformat)) continue;
        if (xp.parse_bool("enable_network", vm.enable_network)) continue;
        if (xp.parse_bool("enable_shared_directory", vm.enable_shared_directory)) continue;
        if (xp.parse_bool("enable_floppyio", vm.enable_floppyio)) continue;
        if (xp.parse_bool("enable_remotedesktop", vm.enable_remotedesktop)) continue;
        int port;
        // Both elements share one range check. The second reader runs only if the first fails, and
        // tag_is afterwards tells which setting the number belongs to.
        if (xp.parse_int("pf_guest_port", port) || xp.parse_int("pf_host_port", port)) {
            if (!is_port_number(port)) {
                log_bad_value(xp.current_tag);
            } else if (xp.tag_is("pf_guest_port")) {
                vm.pf_guest_port = port;
            } else {
                vm.pf_host_port = port;
            }
            continue;
        }
        std::string entry;
        if (xp.parse_string("copy_to_shared", entry)) {
            copy_list.push_back(entry);
            continue;
        }
        if (is_job_element(xp.current_tag)) {
            // A known element whose value reader failed: its value or its
            // end tag is not as it must be.
            fprintf(stderr, "%s parse_job_file(): %s, line %d: element <%s> not well formed, ignored\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)), path, current_line(f, path),
                    xp.current_tag);
            continue;
        }
        fprintf(stderr, "%s parse_job_file(): unexpected tag %s\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), xp.current_tag);
    }
    // feof is evaluated as an argument, before refuse_job_file closes f, and separates a file that
    // ran out from an item that could not be read.
    return refuse_job_file(f, path,
                           feof(f) ? "it ends before </vbox_job>"
                                   : "an item longer than 4095 characters");
}
