// main(): start-up, VM preparation and the supervision loop.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app_ipc.h"
#include "filesys.h"
#include "md5_file.h"
#include "norla_api.h"
#include "str_util.h"
#include "util.h"
#include "vbox.h"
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

static void temporary_exit(const char* reason, bool notice = false) {
    norla_temporary_exit(TEMPORARY_EXIT_DELAY, reason, notice);
}

void temporary_exit_keeping_vm(const char* reason) {
    norla_finish(norla_temporary_exit(TEMPORARY_EXIT_DELAY, reason, false));
}

void finish_removing_vm(VBOX_VM& vm, int status, LOG_DUMP dump, const char* note) {
    // Recorded before anything is destroyed: a restart after a kill during
    // the removal must not rebuild the VM and take the job for failed.
    record_job_completed(status);
    vm.cleanup();
    if (note) {
        char prefix[256];
        fprintf(stderr, "%s %s\n", vmcorral_msg_prefix(prefix, sizeof(prefix)), note);
    }
    if (dump != LOG_DUMP::none) vm.dumphypervisorlogs(dump == LOG_DUMP::full);
    norla_finish(status);
}

void finish_recorded_ending(VBOX_VM& vm) {
    char prefix[256];
    int status = 0;
    if (!read_job_completed(status)) return;
    fprintf(stderr, "%s The job ended earlier with status %d; finishing the removal of its VM.\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), status);
    vm.vm_name = vm.vm_base_name;
    vm.cleanup();
    norla_finish(status);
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

void set_vm_names(VBOX_VM& vm, const APP_INIT_DATA& aid, bool standalone, int vmimage) {
    char buf[256];
    vm.vm_base_name = "norla_";
    vm.image_filename = "vm_image.vdi";
    if (standalone) {
        vm.vm_base_name += "standalone";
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

// Ends a start that failed, as the result of run() says: for good, or as a
// temporary exit that the client retries a day later.
static void handle_start_failure(VBOX_VM& vm, int retval, double elapsed, double cpu) {
    char prefix[256];
    std::string message;
    const char* reason = "";
    bool dump = false;
    bool temporary = false;
    bool do_cleanup = false;
    int status = retval;

    if (retval == (int)0x800706BA) {
        message =
            "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
            "critical\n    operation and this job cannot be recovered.\n";
        status = -148;
    } else if (retval == -1000) {
        message =
            "    NORLA will be notified that it needs to clean up the environment.\n"
            "    This is a temporary problem and so this job will be rescheduled for another "
            "time.\n";
        temporary = true;
        reason = "VM environment needed to be cleaned up.";
    } else if (retval == -149) {
        message =
            "   NOTE: VM was already running.\n"
            "    NORLA will be notified that it needs to clean up the environment.\n"
            "    This might be a temporary problem and so this job will be rescheduled for another "
            "time.\n";
        temporary = true;
        reason = "VM environment needed to be cleaned up.";
    } else if (retval == -178) {
        message =
            "   NOTE: This job's VM type needs hardware acceleration, which this host cannot give\n"
            "    (its processor shows no VT-x/AMD-V, or it runs inside another hypervisor).\n";
        temporary = true;
        reason = "Please upgrade NORLA to the latest version.";
        // The creation stopped half-way: no half-built VM is left registered
        // until the next try.
        vm.cleanup();
    } else {
        // The log tests read the VM log as the last poll left it, and that
        // poll came before the failed start: refresh it first.
        vm.poll(false);
        if (vm.is_logged_failure_vm_extensions_disabled()) {
            message = HWACCEL_DISABLED_TEXT;
            do_cleanup = true;
            status = -148;
        } else if (vm.is_logged_failure_vm_extensions_not_supported()) {
            message =
                "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
                "configured to require\n    hardware acceleration for virtual machines, but your "
                "processor does not support the required feature.\n    Please report this issue to "
                "the project so that it can be addresssed.\n";
            do_cleanup = true;
        } else if (vm.is_logged_failure_vm_extensions_in_use()) {
            message =
                "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
                "hardware acceleration\n    for virtual machines feature in exclusive mode.\n";
            temporary = true;
            reason = "Forign VM Hypervisor locked hardware acceleration features.";
        } else if (vm.is_logged_failure_host_out_of_memory()) {
            message =
                "   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
                "virtual machine.\n    This might be a temporary problem and so this job will be "
                "rescheduled for another time.\n";
            temporary = true;
            reason = "VM Hypervisor was unable to allocate enough memory to start VM.";
        } else if (vm.is_virtualbox_error_recoverable(retval)) {
            message =
                "   NOTE: VM session lock error encountered.\n"
                "    NORLA will be notified that it needs to clean up the environment.\n"
                "    This might be a temporary problem and so this job will be rescheduled for "
                "another "
                "time.\n";
            temporary = true;
            reason = "VM environment needed to be cleaned up.";
        } else {
            do_cleanup = true;
            dump = true;
        }
    }

    if (temporary) {
        if (vm.vm_pid) norla_report_app_status_aux(cpu, cpu, 0, vm.vm_pid, 0, 0);
        norla_sleep(5.0);
        if (!message.empty()) {
            fprintf(stderr, "%s\n%s", vmcorral_msg_prefix(prefix, sizeof(prefix)), message.c_str());
        }
        temporary_exit(reason);
        // The exit file could not be written: nothing else to do but end.
        norla_finish(retval);
    }
    if (do_cleanup) {
        // A register-only run is no job that ended: a later start in this
        // slot is a fresh one.
        if (!vm.register_only) record_job_completed(status);
        vm.cleanup();
    }
    write_checkpoint(elapsed, cpu, vm);
    if (!message.empty()) {
        fprintf(stderr, "%s\n%s", vmcorral_msg_prefix(prefix, sizeof(prefix)), message.c_str());
    }
    if (dump) vm.dumphypervisorlogs(true);
    norla_finish(status);
}

int vmcorral_main(int argc, char** argv) {
    VBOX_VM vm;
    APP_INIT_DATA aid;
    std::vector<std::string> copy_list;
    char prefix[256];
    VMCORRAL_ARGS args;
    scan_command_line(argc, argv, args, vm);
    const double trickle_period = args.trickle_period;

    NORLA_OPTIONS options;
    memset(&options, 0, sizeof(options));
    options.owns_slot = 1;
    options.watch_heartbeat = 1;
    options.control_msgs_enabled = 1;
    if (trickle_period > 0) options.trickle_up_enabled = 1;
    norla_init_options(&options);
    norla_get_init_data_p(&aid);

    fprintf(stderr, "%s vmcorral (%d.%d.%d): starting\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), 7, 3, 26086);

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

    read_command_deadline();

    // Environment checks.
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

    // The job description and the slot.
    int retval = parse_job_file(vm, copy_list);
    if (retval) {
        fprintf(stderr, "%s can't parse job file: %d\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), retval);
        norla_finish(retval);
    }
    fprintf(stderr, "%s Detected: Minimum checkpoint interval (%f seconds)\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), vm.minimum_checkpoint_interval);
    if (vm.enable_shared_directory) prepare_shared_directory(copy_list);

    set_vm_names(vm, aid, standalone, args.vm_image);
    char buf[64];
    snprintf(buf, sizeof(buf), "%d", vm_cpu_count_for(aid.ncpus, args.nthreads));
    vm.vm_cpu_count = buf;
    if (aid.vbox_window && !aid.using_sandbox) vm.headless = false;

    finish_recorded_ending(vm);

    double elapsed_time = 0, checkpoint_cpu_time = 0;
    read_checkpoint(elapsed_time, checkpoint_cpu_time, vm);
    if (vm.job_duration != 0 && elapsed_time > vm.job_duration) return 197;

    retval = vm.run(checkpoint_cpu_time > 0);
    if (retval) handle_start_failure(vm, retval, elapsed_time, checkpoint_cpu_time);

    fprintf(stderr, "%s Reporting VM Process ID to NORLA.\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)));
    norla_report_app_status_aux(checkpoint_cpu_time, checkpoint_cpu_time, 0, vm.vm_pid, 0, 0);

    double timeout = dtime() + 300;
    do {
        vm.poll(false);
        if (vm.online && !vm.restoring) break;
        norla_sleep(1.0);
    } while (timeout >= dtime());
    vm.lower_vm_process_priority();
    vm.poll(true);
    if (timeout <= dtime()) {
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

    return vmcorral_supervise(vm, aid, elapsed_time, checkpoint_cpu_time, checkpoint_offset,
                              trickle_period);
}
