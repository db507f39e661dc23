// main(): start-up and VM preparation up to the supervision loop; how a job
// ends (and how a failed start ends) is in vmcorral_endings.cpp.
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
#include "vmcorral_terminal.h"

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
    if (vmimage) {
        snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", vmimage, "vdi");
        vm.image_filename = buf;
    }
    if (standalone) {
        if (!getcwd(buf, sizeof(buf))) snprintf(buf, sizeof(buf), "%s", ".");
        // Each numbered image of a directory is a job of its own, with a VM
        // of its own.
        std::string where = buf;
        if (vmimage) where += "/" + vm.image_filename;
        vm.vm_base_name = standalone_vm_name(where);
        vm.vm_description = "standalone";
        if (vmimage) {
            char prefix[256];
            fprintf(stderr, "%s Disk image: %s (--vmimage %d)\n",
                    vmcorral_msg_prefix(prefix, sizeof(prefix)), vm.image_filename.c_str(),
                    vmimage);
        }
        if (vm.enable_floppyio) {
            snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
            vm.floppy_image_filename = buf;
        }
        return;
    }
    vm.vm_base_name += md5_string(std::string(aid.result_name)).substr(0, 16);
    vm.vm_description = aid.result_name;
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
        log_ending("the job description " JOB_FILENAME " cannot be read (error " +
                       std::to_string(retval) + ")",
                   "no VM is made", retval);
        norla_finish(retval);
    }
    if (vm.memory_size_mb.empty() && !vm.refused_memory_size_mb.empty()) {
        // A VM made without the memory the job asked for would not run the
        // job as meant; no VM is made at all.
        fprintf(stderr,
                "%s Job description: memory_size_mb '%s' is not a memory size in megabytes "
                "(1 to 2147483647); the job cannot run.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), vm.refused_memory_size_mb.c_str());
        log_ending("the job description's memory_size_mb is not a memory size", "no VM is made",
                   ERR_XML_PARSE);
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

    set_job_identity(aid.result_name, standalone);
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
        const std::string cause = "the disk image '" + vm.image_filename + "' cannot be used";
        if (is_vm_creation_recorded(vm.vm_base_name)) {
            vm.vm_name = vm.vm_base_name;
            finish_removing_vm(vm, retval, LOG_DUMP::none, cause.c_str(), nullptr);
        }
        log_ending(cause, "no VM is made", retval);
        norla_finish(retval);
    }
}

static void start_vm(VBOX_VM& vm, double elapsed_time, double checkpoint_cpu_time) {
    char prefix[256];
    int retval = vm.run(checkpoint_cpu_time > 0);
    // What a register-only run asked for: the VM registered (made here, or
    // found registered with its creation record).
    if (vm.register_only && retval == ERR_FOPEN && is_vm_creation_recorded(vm.vm_base_name)) {
        finish_register_only(vm);
    }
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
            "VM Hypervisor failed to enter an online state in a timely fashion.",
            "the VM did not come online within 300 seconds of its start");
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

    // A run by hand with no init data: said before the runtime's start-up,
    // which may wait for the slot's lock.
    terminal_keep();
    if (!norla_file_exists("init_data.xml")) terminal_announce(true);
    start_runtime(aid, trickle_period);
    int checkpoint_offset = log_features(trickle_period);
    read_command_deadline();
    terminal_announce(norla_is_standalone() != 0);
    bool standalone = check_environment(vm, aid);
    read_job_description(vm);
    name_vm(vm, aid, standalone, args);

    double elapsed_time = 0, checkpoint_cpu_time = 0;
    read_checkpoint(elapsed_time, checkpoint_cpu_time, vm);
    if (job_time_used_up(vm, elapsed_time)) {
        // The one ending that does not go through the runtime.
        log_ending("the job's time was used up before this start", "no VM is started", 197);
        terminal_report_exit(197);
        return 197;
    }
    require_disk_image(vm);
    prune_abandoned_jobs(vm, standalone);

    start_vm(vm, elapsed_time, checkpoint_cpu_time);
    wait_until_online(vm);
    publish_running_vm(vm, aid, elapsed_time, checkpoint_cpu_time);

    return vmcorral_supervise(vm, aid, elapsed_time, checkpoint_cpu_time, checkpoint_offset,
                              trickle_period);
}
