// main(): start-up, VM preparation and the supervision loop.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app_ipc.h"
#include "error_numbers.h"
#include "filesys.h"
#include "md5_file.h"
#include "norla_api.h"
#include "str_util.h"
#include "util.h"
#include "vbox.h"
#include "vbox_prune.h"
#include "vmcorral.h"
#include "vmcorral_driver.h"
#include "vmcorral_state.h"

static const char* const HWACCEL_DISABLED_TEXT =
    "   NOTE: NORLA has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

static const char* const VM_PROCESS_DIED_TEXT =
    "   NOTE: VirtualBox could not start the VM: its process ended during the start-up.\n"
    "    This points at the VirtualBox installation of this computer (such as its kernel "
    "driver),\n"
    "    not at the job. The job will be rescheduled for another time.\n";
static const char* const VM_PROCESS_DIED_REASON =
    "VirtualBox could not start the VM; please check the VirtualBox installation of this "
    "computer.";

static void temporary_exit(const char* reason, bool notice = false) {
    norla_temporary_exit(TEMPORARY_EXIT_DELAY, reason, notice);
}

void temporary_exit_keeping_vm(const char* reason) {
    norla_finish(norla_temporary_exit(TEMPORARY_EXIT_DELAY, reason, false));
}

// The client's name of the job this process runs, and whether it runs by
// hand; set once at start-up.
static std::string job_result_name;
static bool job_run_by_hand = false;

static JOB_IDENTITY identity_of(const VBOX_VM& vm) {
    JOB_IDENTITY job{job_result_name, vm.vm_base_name};
    if (job_run_by_hand) {
        job.names_disk_image = true;
        job.disk_image = disk_image_identity(vm.image_filename);
    }
    return job;
}

// Removes the VM with its media. A run by hand then records what is left of
// its disk image: a fresh image put into the directory afterwards is a new
// job, not this one's ending.
static void remove_recorded_vm(VBOX_VM& vm, int status) {
    vm.cleanup();
    if (job_run_by_hand) record_job_completed(status, identity_of(vm));
}

void finish_removing_vm(VBOX_VM& vm, int status, LOG_DUMP dump, const char* note) {
    // Recorded before anything is destroyed: a restart after a kill during
    // the removal must not rebuild the VM and take the job for failed.
    record_job_completed(status, identity_of(vm));
    remove_recorded_vm(vm, status);
    if (note) {
        char prefix[256];
        fprintf(stderr, "%s %s\n", vmcorral_msg_prefix(prefix, sizeof(prefix)), note);
    }
    if (dump != LOG_DUMP::none) vm.dumphypervisorlogs(dump == LOG_DUMP::full);
    norla_finish(status);
}

// Whether a completion record found in the slot is this job's. A record of
// another job (a slot used again, a second job in the same directory) is
// removed: honoured, it would end this job at once, having run nothing. A
// record naming no job, from an older wrapper, is honoured only when the
// slot's creation record says that the VM made here was this job's (its
// name derives from the result name); otherwise it is removed as well.
static bool is_this_jobs_ending(VBOX_VM& vm, int& status) {
    char prefix[256];
    const JOB_IDENTITY job = identity_of(vm);
    switch (read_job_completed(job, status)) {
        case COMPLETION_RECORD::none:
            return false;
        case COMPLETION_RECORD::this_job:
            return true;
        case COMPLETION_RECORD::status_only:
            if (is_vm_creation_recorded(job.vm_name)) return true;
            fprintf(stderr,
                    "%s The slot holds a completion record that names no job, and no VM of this "
                    "job was made here; removing the record.\n",
                    vmcorral_msg_prefix(prefix, sizeof(prefix)));
            break;
        case COMPLETION_RECORD::other_job:
            fprintf(stderr,
                    "%s The slot holds the completion record of another job; removing it.\n",
                    vmcorral_msg_prefix(prefix, sizeof(prefix)));
            break;
        case COMPLETION_RECORD::unreadable:
            fprintf(stderr, "%s The slot holds an unreadable completion record; removing it.\n",
                    vmcorral_msg_prefix(prefix, sizeof(prefix)));
            break;
    }
    forget_job_completed();
    return false;
}

void finish_duration_reached(VBOX_VM& vm) {
    // Written before the removal, which a restart after a kill only
    // finishes.
    if (vm.enable_tabo_dataformat) {
        FILE* output = fopen("output", "w");
        if (output) {
            fputs("Work Unit completed!\n", output);
            fclose(output);
        }
    }
    finish_removing_vm(vm, 0, LOG_DUMP::none);
}

void finish_recorded_ending(VBOX_VM& vm) {
    char prefix[256];
    int status = 0;
    if (!is_this_jobs_ending(vm, status)) return;
    fprintf(stderr, "%s The job ended earlier with status %d; finishing the removal of its VM.\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), status);
    vm.vm_name = vm.vm_base_name;
    remove_recorded_vm(vm, status);
    norla_finish(status);
}

int check_disk_image(const std::string& image_filename) {
    char prefix[256];
    const char* cause = nullptr;
    struct stat sb;
    if (stat(image_filename.c_str(), &sb) != 0) {
        cause = strerror(errno);
    } else if (!S_ISREG(sb.st_mode)) {
        cause = "not a regular file";
    } else if (access(image_filename.c_str(), R_OK) != 0) {
        cause = strerror(errno);
    } else {
        int fd = open(image_filename.c_str(), O_RDONLY);
        if (fd < 0) {
            cause = strerror(errno);
        } else {
            close(fd);
        }
    }
    if (!cause) return 0;
    fprintf(stderr, "%s ERROR: the disk image '%s' cannot be used: %s.\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), image_filename.c_str(), cause);
    return ERR_FILE_MISSING;
}

void read_command_deadline() {
    const char* text = getenv("VMCORRAL_COMMAND_DEADLINE");
    if (!text || !*text) return;
    char* end = nullptr;
    double seconds = strtod(text, &end);
    char prefix[256];
    if (end == text || *end || !(seconds > 0) || !std::isfinite(seconds)) {
        fprintf(stderr, "%s Ignoring VMCORRAL_COMMAND_DEADLINE '%s': not a positive number.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), text);
        return;
    }
    vbox_command_deadline = seconds;
    fprintf(stderr, "%s Feature: VBoxManage command deadline (%f seconds)\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), seconds);
}

int vm_cpu_count_for(double ncpus, double nthreads) {
    if (ncpus > 1 || nthreads > 1) {
        return norla_clamp_int(ceil(nthreads != 0 ? nthreads : ncpus), 1, INT_MAX);
    }
    return 1;
}

bool is_incompatible_virtualbox_version(const std::string& version) {
    return version.find("4.2.6") != std::string::npos ||
           version.find("4.2.18") != std::string::npos ||
           version.find("4.3.0") != std::string::npos;
}

int checkpoint_offset_for(bool have_image, long image_mtime, long now) {
    unsigned int seed = have_image ? (unsigned int)((unsigned int)image_mtime * (unsigned int)now)
                                   : (unsigned int)now;
    srand(seed);
    double r = rand();
    return (int)(r / 2147483647.0 * 100000.0) % 600;
}

std::string standalone_vm_name(const std::string& directory) {
    // A VM made here by an older wrapper, still there (its folder in the
    // slot goes with its removal), keeps its name: the job in flight finds
    // it again.
    if (is_vm_creation_recorded(STANDALONE_VM_NAME) && is_dir(STANDALONE_VM_NAME)) {
        return STANDALONE_VM_NAME;
    }
    return std::string(STANDALONE_VM_NAME) + "_" + md5_string(directory).substr(0, 8);
}

void set_vm_names(VBOX_VM& vm, const APP_INIT_DATA& aid, bool standalone, int vmimage) {
    char buf[4096];
    vm.vm_base_name = VM_NAME_PREFIX;
    vm.image_filename = "vm_image.vdi";
    if (standalone) {
        if (!getcwd(buf, sizeof(buf))) snprintf(buf, sizeof(buf), "%s", ".");
        vm.vm_base_name = standalone_vm_name(buf);
        vm.vm_description = "standalone";
        if (vm.enable_floppyio) {
            snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
            vm.floppy_image_filename = buf;
        }
        return;
    }
    vm.vm_base_name += md5_string(std::string(aid.result_name)).substr(0, 16);
    vm.vm_description = aid.result_name;
    if (vmimage) {
        snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", vmimage, "vdi");
        vm.image_filename = buf;
    }
    if (vm.enable_floppyio) {
        snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", aid.slot, "img");
        vm.floppy_image_filename = buf;
    }
}

// A copy_to_shared entry names a file inside the slot; anything that could
// land outside "shared/" (an absolute path, a ".." component) is refused.
bool is_safe_shared_entry(const std::string& entry) {
    if (entry.empty() || entry[0] == '/') return false;
    size_t start = 0;
    while (start <= entry.size()) {
        size_t end = entry.find('/', start);
        if (end == std::string::npos) end = entry.size();
        if (entry.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

static void prepare_shared_directory(const std::vector<std::string>& copy_list) {
    char prefix[256];
    if (norla_file_exists("shared") && !is_dir("shared")) {
        fprintf(stderr, "%s 'shared' exists but is not a directory.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)));
    } else if (!norla_file_exists("shared")) {
        int retval = norla_mkdir("shared");
        if (retval) {
            fprintf(stderr, "%s couldn't created shared directory: %s.\n",
                    vmcorral_msg_prefix(prefix, sizeof(prefix)), norlaerror(retval));
        }
    }
    for (const std::string& entry : copy_list) {
        int retval = copy_into_shared(entry);
        if (retval == SHARED_TARGET_EXISTS) continue;
        if (retval == 0) {
            fprintf(stderr, "%s successfully copied '%s' to the shared directory.\n",
                    vmcorral_msg_prefix(prefix, sizeof(prefix)), entry.c_str());
        } else {
            fprintf(stderr, "%s failed to copy '%s' to the shared directory.\n",
                    vmcorral_msg_prefix(prefix, sizeof(prefix)), entry.c_str());
        }
    }
}

// What the start-failure rows look at: the start's result, and the VM
// whose log the rows that read it refresh once, before the first of them.
struct START_FAILURE {
    VBOX_VM& vm;
    int retval;
    bool log_refreshed = false;

    VBOX_VM& refreshed_vm() {
        // The log tests read the VM log as the last poll left it, and that
        // poll came before the failed start: refresh it first.
        if (!log_refreshed) vm.poll(false);
        log_refreshed = true;
        return vm;
    }
};

// One way a start fails and how the job then ends: for good (with its
// checkpoint written, after removing the VM where `cleanup` says so), or as
// a temporary exit that the client retries a day later.
struct START_FAILURE_ROW {
    bool (*matches)(START_FAILURE& f);
    const char* message;     // "" for none
    int status;              // the job's status; 0: the start's result
    bool temporary;
    bool notice;             // the temporary exit tells the volunteer
    const char* reason;      // of the temporary exit
    bool cleanup;            // the VM is removed and the ending recorded
    bool dump;               // the hypervisor's logs go into the log
    void (*before)(VBOX_VM& vm);
};

// The VM was left half-built; a restart would create it anew, and it must
// not wait registered until then. Its disk is not attached yet and stays
// for that restart.
static void deregister_half_built_vm(VBOX_VM& vm) {
    vm.deregister_vm(false);
}

static const char* const CLEAN_UP_REASON = "VM environment needed to be cleaned up.";

// Checked in this order; the first row that matches holds.
static const START_FAILURE_ROW START_FAILURE_ROWS[] = {
    {[](START_FAILURE& f) { return f.retval == (int)0x800706BA; },
     "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
     "critical\n    operation and this job cannot be recovered.\n",
     -148, false, false, "", false, false, nullptr},
    {[](START_FAILURE& f) { return f.retval == -1000; },
     "    NORLA will be notified that it needs to clean up the environment.\n"
     "    This is a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     0, true, false, CLEAN_UP_REASON, false, false, nullptr},
    {[](START_FAILURE& f) { return f.retval == -149; },
     "   NOTE: VM was already running.\n"
     "    NORLA will be notified that it needs to clean up the environment.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     0, true, false, CLEAN_UP_REASON, false, false, nullptr},
    {[](START_FAILURE& f) { return f.retval == -178; },
     "   NOTE: This job's VM type needs hardware acceleration, which this host cannot give\n"
     "    (its processor shows no VT-x/AMD-V, or it runs inside another hypervisor).\n",
     0, true, false, "Please upgrade NORLA to the latest version.", false, false,
     deregister_half_built_vm},
    {[](START_FAILURE& f) { return f.refreshed_vm().is_logged_failure_vm_extensions_disabled(); },
     HWACCEL_DISABLED_TEXT, -148, false, false, "", true, false, nullptr},
    // Before the test for missing VT-x: held by another hypervisor
    // (Hyper-V), VT-x is also reported as not available.
    {[](START_FAILURE& f) { return f.refreshed_vm().is_logged_failure_vm_extensions_in_use(); },
     "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
     "hardware acceleration\n    for virtual machines feature in exclusive mode.\n",
     0, true, false, "Forign VM Hypervisor locked hardware acceleration features.", false, false,
     nullptr},
    {[](START_FAILURE& f) {
         return f.refreshed_vm().is_logged_failure_vm_extensions_not_supported();
     },
     "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
     "configured to require\n    hardware acceleration for virtual machines, but your "
     "processor does not support the required feature.\n    Please report this issue to "
     "the project so that it can be addresssed.\n",
     0, false, false, "", true, false, nullptr},
    {[](START_FAILURE& f) { return f.refreshed_vm().is_logged_failure_host_out_of_memory(); },
     "   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
     "virtual machine.\n    This might be a temporary problem and so this job will be "
     "rescheduled for another time.\n",
     0, true, false, "VM Hypervisor was unable to allocate enough memory to start VM.", false,
     false, nullptr},
    {[](START_FAILURE& f) { return f.refreshed_vm().is_virtualbox_error_recoverable(f.retval); },
     "   NOTE: VM session lock error encountered.\n"
     "    NORLA will be notified that it needs to clean up the environment.\n"
     "    This might be a temporary problem and so this job will be rescheduled for "
     "another "
     "time.\n",
     0, true, false, CLEAN_UP_REASON, false, false, nullptr},
    // The VM process could not even come up (an unusable kernel driver, a
    // broken installation): every job on this host fails alike, so the job
    // and its disk are kept for a later try.
    {[](START_FAILURE& f) { return f.refreshed_vm().start_process_died; }, VM_PROCESS_DIED_TEXT,
     0, true, true, VM_PROCESS_DIED_REASON, false, false, nullptr},
    // Anything else: the VM is removed and its logs shown.
    {[](START_FAILURE& f) {
         f.refreshed_vm();
         return true;
     },
     "", 0, false, false, "", true, true, nullptr},
};

static const START_FAILURE_ROW& start_failure_row(START_FAILURE& f) {
    for (const START_FAILURE_ROW& row : START_FAILURE_ROWS) {
        if (row.matches(f)) return row;
    }
    return START_FAILURE_ROWS[sizeof(START_FAILURE_ROWS) / sizeof(START_FAILURE_ROWS[0]) - 1];
}

// Ends a start that failed, as the first matching row says.
static void handle_start_failure(VBOX_VM& vm, int retval, double elapsed, double cpu) {
    char prefix[256];
    START_FAILURE f{vm, retval};
    const START_FAILURE_ROW& row = start_failure_row(f);
    if (row.before) row.before(vm);
    const std::string message = row.message;
    const int status = row.status ? row.status : retval;

    if (row.temporary) {
        if (vm.vm_pid) norla_report_app_status_aux(cpu, cpu, 0, vm.vm_pid, 0, 0);
        norla_sleep(5.0);
        if (!message.empty()) {
            fprintf(stderr, "%s\n%s", vmcorral_msg_prefix(prefix, sizeof(prefix)), message.c_str());
        }
        temporary_exit(row.reason, row.notice);
        // The exit file could not be written: nothing else to do but end.
        norla_finish(retval);
    }
    if (row.cleanup) {
        // A register-only run is no job that ended: a later start in this
        // slot is a fresh one.
        if (vm.register_only) {
            vm.cleanup();
        } else {
            record_job_completed(status, identity_of(vm));
            remove_recorded_vm(vm, status);
        }
    }
    write_checkpoint(elapsed, cpu, vm);
    if (!message.empty()) {
        fprintf(stderr, "%s\n%s", vmcorral_msg_prefix(prefix, sizeof(prefix)), message.c_str());
    }
    if (row.dump) vm.dumphypervisorlogs(true);
    norla_finish(status);
}

// A person's requests and a start outside a slot end here, before the
// runtime creates any file: true with the process's status.
static bool answer_without_a_job(int argc, char** argv, int& status) {
    switch (command_request(argc, argv)) {
    case COMMAND_REQUEST::usage:
        print_usage(stdout);
        status = 0;
        return true;
    case COMMAND_REQUEST::version:
        print_version(stdout);
        status = 0;
        return true;
    case COMMAND_REQUEST::run_job:
        break;
    }
    if (!is_slot_directory()) {
        char cwd[1024];
        if (!getcwd(cwd, sizeof(cwd))) snprintf(cwd, sizeof(cwd), "%s", ".");
        fprintf(stderr,
                "vmcorral: %s is not a job's slot: it holds neither init_data.xml nor %s.\n"
                "Start vmcorral in a slot directory (see vmcorral --help).\n",
                cwd, JOB_FILENAME);
        status = NOT_A_SLOT_STATUS;
        return true;
    }
    return false;
}

static void start_runtime(APP_INIT_DATA& aid, double trickle_period) {
    char prefix[256];
    NORLA_OPTIONS options;
    memset(&options, 0, sizeof(options));
    options.owns_slot = 1;
    options.watch_heartbeat = 1;
    options.control_msgs_enabled = 1;
    if (trickle_period > 0) options.trickle_up_enabled = 1;
    norla_init_options(&options);
    norla_get_init_data_p(&aid);

    fprintf(stderr, "%s vmcorral (%d.%d.%d): starting\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), VMCORRAL_VERSION_MAJOR,
            VMCORRAL_VERSION_MINOR, VMCORRAL_VERSION_RELEASE);
}

// Logs the features of this run; returns the checkpoint interval's offset.
static int log_features(double trickle_period) {
    char prefix[256];
    struct stat sb;
    bool have_image = stat("vm_image.vdi", &sb) == 0;
    int checkpoint_offset =
        checkpoint_offset_for(have_image, have_image ? (long)sb.st_mtime : 0, (long)time(nullptr));
    fprintf(stderr, "%s Feature: Checkpoint interval offset (%d seconds)\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), checkpoint_offset);
    if (trickle_period > 0) {
        fprintf(stderr, "%s Feature: Enabling trickle-ups (Interval: %f)\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), trickle_period);
    }
    return checkpoint_offset;
}

// The environment checks: the hypervisor, its version and readiness, the
// client's configuration. Returns whether this is a run without the client;
// a host that cannot run the job now ends it as a temporary exit.
static bool check_environment(VBOX_VM& vm, const APP_INIT_DATA& aid) {
    char prefix[256];
    if (vm.initialize()) {
        fprintf(stderr,
                "%s Could not detect VM Hypervisor. Rescheduling execution for a later date.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)));
        temporary_exit("Detection of VM Hypervisor failed.");
    }
    if (!vm.vbox_version.empty()) {
        fprintf(stderr, "%s Detected: VirtualBox %s\n", vmcorral_msg_prefix(prefix, sizeof(prefix)),
                vm.vbox_version.c_str());
    }
    std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
    if (norla_file_exists(app_info.c_str())) {
        fprintf(stderr, "%s Detected: Anonymous Platform Enabled\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)));
    }
    if (aid.using_sandbox) {
        fprintf(stderr, "%s Detected: Sandbox Configuration Enabled\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)));
    }
    bool standalone = norla_is_standalone() != 0;
    if (aid.vbox_window || standalone) {
        fprintf(stderr, "%s Detected: Headless Mode Disabled\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)));
        vm.headless = false;
    }
    if (aid.using_sandbox && aid.vbox_window) {
        vmcorral_msg_prefix(prefix, sizeof(prefix));
        fprintf(stderr,
                "%s Invalid configuration detected.\n%s NOTE: NORLA cannot be installed as a "
                "service and run VirtualBox in headfull mode at the same time.\n",
                prefix, prefix);
        temporary_exit("Incompatible configuration detected.");
    }
    if (is_incompatible_virtualbox_version(vm.vbox_version)) {
        fprintf(stderr,
                "%s Incompatible version of VirtualBox detected. Please upgrade to a later "
                "version.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)));
        temporary_exit("Incompatible version of VirtualBox detected; please upgrade.", true);
    }
    std::string ready_reason;
    if (!vm.is_system_ready(ready_reason)) {
        fprintf(stderr,
                "%s Could not communicate with VM Hypervisor. Rescheduling execution for a later "
                "date.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)));
        temporary_exit(ready_reason.c_str());
    }
    return standalone;
}

// The job description and the slot; a description the job cannot run with
// ends it.
static void read_job_description(VBOX_VM& vm) {
    char prefix[256];
    std::vector<std::string> copy_list;
    int retval = parse_job_file(vm, copy_list);
    if (retval) {
        fprintf(stderr, "%s can't parse job file: %d\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), retval);
        norla_finish(retval);
    }
    if (vm.memory_size_mb.empty() && !vm.refused_memory_size_mb.empty()) {
        // A VM made without the memory the job asked for would not run the
        // job as meant; no VM is made at all.
        fprintf(stderr,
                "%s Job description: memory_size_mb '%s' is not a memory size in megabytes "
                "(1 to 2147483647); the job cannot run.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), vm.refused_memory_size_mb.c_str());
        norla_finish(ERR_XML_PARSE);
    }
    fprintf(stderr, "%s Detected: Minimum checkpoint interval (%f seconds)\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), vm.minimum_checkpoint_interval);
    if (vm.enable_shared_directory) prepare_shared_directory(copy_list);
}

// The VM's names and size; an ending recorded by an earlier run is finished
// first.
static void name_vm(VBOX_VM& vm, const APP_INIT_DATA& aid, bool standalone,
                    const VMCORRAL_ARGS& args) {
    set_vm_names(vm, aid, standalone, args.vm_image);
    char buf[64];
    snprintf(buf, sizeof(buf), "%d", vm_cpu_count_for(aid.ncpus, args.nthreads));
    vm.vm_cpu_count = buf;
    if (aid.vbox_window && !aid.using_sandbox) vm.headless = false;

    job_result_name = aid.result_name;
    job_run_by_hand = standalone;
    finish_recorded_ending(vm);
}

// Whether the job's time was used up by its last run: its VM still
// registered, that run was cut short between its last checkpoint and its
// end, and the job ends now as that run would have. Without a VM there is
// nothing to finish, and the time was used up before this start.
static bool job_time_used_up(VBOX_VM& vm, double elapsed_time) {
    if (!(vm.job_duration != 0 && elapsed_time > vm.job_duration)) return false;
    if (vm.is_registered() == 0) {
        char prefix[256];
        fprintf(stderr,
                "%s The job's time (%f of %f seconds) was used up by its last run; "
                "finishing the job.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), elapsed_time, vm.job_duration);
        vm.vm_name = vm.vm_base_name;
        finish_duration_reached(vm);
    }
    return true;
}

// A missing disk image would only be found at its attach step, with the VM
// half-built; no run can do without it.
static void require_disk_image(VBOX_VM& vm) {
    int retval = check_disk_image(vm.image_filename);
    if (retval) {
        if (is_vm_creation_recorded(vm.vm_base_name)) {
            vm.vm_name = vm.vm_base_name;
            finish_removing_vm(vm, retval, LOG_DUMP::none, nullptr);
        }
        norla_finish(retval);
    }
}

static void start_vm(VBOX_VM& vm, double elapsed_time, double checkpoint_cpu_time) {
    char prefix[256];
    int retval = vm.run(checkpoint_cpu_time > 0);
    if (retval) handle_start_failure(vm, retval, elapsed_time, checkpoint_cpu_time);

    fprintf(stderr, "%s Reporting VM Process ID to NORLA.\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)));
    norla_report_app_status_aux(checkpoint_cpu_time, checkpoint_cpu_time, 0, vm.vm_pid, 0, 0);
}

// Up to 300 s for the VM to come online; one that does not is kept for a
// later try.
static void wait_until_online(VBOX_VM& vm) {
    char prefix[256];
    double timeout = monotonic_time() + 300;
    do {
        vm.poll(false);
        if (vm.online && !vm.restoring) break;
        norla_sleep(1.0);
    } while (timeout >= monotonic_time());
    vm.lower_vm_process_priority();
    vm.poll(true);
    if (timeout <= monotonic_time()) {
        vmcorral_msg_prefix(prefix, sizeof(prefix));
        fprintf(stderr,
                "%s NOTE: VM failed to enter an online state within the timeout period.\n"
                "%s   This might be a temporary problem and so this job will be rescheduled for "
                "another time.\n",
                prefix, prefix);
        vm.reset_vm_process_priority();
        vm.poweroff();
        temporary_exit_keeping_vm(
            "VM Hypervisor failed to enter an online state in a timely fashion.");
    }
}

// The running VM's channels for the client, its checkpoint, its network.
static void publish_running_vm(VBOX_VM& vm, APP_INIT_DATA& aid, double elapsed_time,
                               double checkpoint_cpu_time) {
    set_floppy_image(aid, vm);
    set_port_forwarding_info(aid, vm);
    set_remote_desktop_info(aid, vm);
    write_checkpoint(elapsed_time, checkpoint_cpu_time, vm);
    // A VM that comes back from an earlier run keeps the cable as that run
    // left it (unplugged while the client had the network suspended), and
    // the loop only follows changes of the client's flag: set it once here.
    if (vm.enable_network && !vm.created_by_run) {
        vm.set_network_access(!norla_status.network_suspended);
    }
    norla_status.reread_requested = 1;
}

int vmcorral_main(int argc, char** argv) {
    VBOX_VM vm;
    APP_INIT_DATA aid;
    VMCORRAL_ARGS args;
    int status = 0;
    if (answer_without_a_job(argc, argv, status)) return status;
    scan_command_line(argc, argv, args, vm);
    const double trickle_period = args.trickle_period;

    start_runtime(aid, trickle_period);
    int checkpoint_offset = log_features(trickle_period);
    read_command_deadline();
    bool standalone = check_environment(vm, aid);
    read_job_description(vm);
    name_vm(vm, aid, standalone, args);

    double elapsed_time = 0, checkpoint_cpu_time = 0;
    read_checkpoint(elapsed_time, checkpoint_cpu_time, vm);
    if (job_time_used_up(vm, elapsed_time)) return 197;
    require_disk_image(vm);
    prune_abandoned_jobs(vm, standalone);

    start_vm(vm, elapsed_time, checkpoint_cpu_time);
    wait_until_online(vm);
    publish_running_vm(vm, aid, elapsed_time, checkpoint_cpu_time);

    return vmcorral_supervise(vm, aid, elapsed_time, checkpoint_cpu_time, checkpoint_offset,
                              trickle_period);
}
