// How a job ends: a temporary exit (keeping the VM for the restart where
// there is one), a final ending that records itself in the slot before it
// removes the VM, so that a restart after a kill finishes that ending
// instead of running the job again, and the table of the ways a start
// fails, each with the ending it leads to.
#include <cstdio>
#include <string>

#include "norla_api.h"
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

static const char* const VM_PROCESS_DIED_TEXT =
    "   NOTE: VirtualBox could not start the VM: its process ended during the start-up.\n"
    "    This points at the VirtualBox installation of this computer (such as its kernel "
    "driver),\n"
    "    not at the job. The job will be rescheduled for another time.\n";
static const char* const VM_PROCESS_DIED_REASON =
    "VirtualBox could not start the VM; please check the VirtualBox installation of this "
    "computer.";

void temporary_exit(const char* reason, bool notice) {
    norla_temporary_exit(TEMPORARY_EXIT_DELAY, reason, notice);
}

void temporary_exit_keeping_vm(const char* reason) {
    norla_finish(norla_temporary_exit(TEMPORARY_EXIT_DELAY, reason, false));
}

// The temporary exit's reason when VirtualBox's service was lost under the
// running VM.
static const char* const SERVICE_LOST_REASON =
    "VirtualBox's service stopped under the running VM; the job resumes from its last checkpoint.";

void exit_for_lost_service(VBOX_VM& vm) {
    char prefix[256];
    fprintf(stderr,
            "%s VirtualBox's service stopped while the VM was running; the VM is kept and this "
            "job will resume from its last checkpoint later.\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)));
    vm.reset_vm_process_priority();
    // No service runs the VM to power it off: its process (which holds the
    // disk image, and would keep a new start from it) is ended by its id.
    vm.end_vm_process(false);
    temporary_exit_keeping_vm(SERVICE_LOST_REASON);
}

// The client's name of the job this process runs, and whether it runs by
// hand; set once at start-up.
static std::string job_result_name;
static bool job_run_by_hand = false;

void set_job_identity(const std::string& result_name, bool run_by_hand) {
    job_result_name = result_name;
    job_run_by_hand = run_by_hand;
}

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

void record_and_remove_vm(VBOX_VM& vm, int status) {
    // Recorded before anything is destroyed: a restart after a kill during
    // the removal must not rebuild the VM and take the job for failed.
    record_job_completed(status, identity_of(vm));
    remove_recorded_vm(vm, status);
}

void finish_removing_vm(VBOX_VM& vm, int status, LOG_DUMP dump, const char* note) {
    record_and_remove_vm(vm, status);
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
void handle_start_failure(VBOX_VM& vm, int retval, double elapsed, double cpu) {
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
            record_and_remove_vm(vm, status);
        }
    }
    write_checkpoint(elapsed, cpu, vm);
    if (!message.empty()) {
        fprintf(stderr, "%s\n%s", vmcorral_msg_prefix(prefix, sizeof(prefix)), message.c_str());
    }
    if (row.dump) vm.dumphypervisorlogs(true);
    norla_finish(status);
}
