// How a job ends: a temporary exit (keeping the VM for the restart where
// there is one), a final ending that records itself in the slot before it
// removes the VM, so that a restart after a kill finishes that ending
// instead of running the job again, and the table of the ways a start
// fails, each with the ending it leads to.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "error_numbers.h"
#include "filesys.h"

#include "norla_api.h"
#include "util.h"
#include "vbox.h"
#include "vmcorral.h"
#include "vmcorral_driver.h"
#include "vmcorral_state.h"
#include "vmcorral_terminal.h"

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

void log_ending(const std::string& cause, const std::string& outcome, int status) {
    std::string words = cause;
    if (!words.empty() && words.back() == '.') words.pop_back();
    words += "; " + outcome;
    char prefix[256];
    fprintf(stderr, "%s Job ending: %s (exit status %d).\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), words.c_str(), status);
    terminal_note_ending(words.c_str());
}

void temporary_exit(const char* reason, bool notice, const char* cause) {
    // Known before the job's identity is: no client restarts a run by hand.
    log_ending(cause ? cause : reason,
               norla_is_standalone() ? "no client restarts a run by hand: start it again once "
                                       "the cause is mended"
                                     : OUTCOME_RETRIED,
               0);
    norla_temporary_exit(TEMPORARY_EXIT_DELAY, reason, notice);
}

void temporary_exit_keeping_vm(const char* reason, const char* cause) {
    log_ending(cause, OUTCOME_VM_KEPT, 0);
    int retval = norla_temporary_exit(TEMPORARY_EXIT_DELAY, reason, false);
    log_ending("the client's restart file norla_temporary_exit could not be written",
               "its VM is kept powered off", retval);
    norla_finish(retval);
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
    if (job_run_by_hand) {
        // The image as the VM process left it, which is what a restart
        // after a kill in the removal finds: only that file goes with the
        // VM (the removal's own power-off then finds the VM off).
        vm.poll(false);
        vm.poweroff();
        record_job_completed(status, identity_of(vm));
    }
    remove_recorded_vm(vm, status);
}

void finish_removing_vm(VBOX_VM& vm, int status, LOG_DUMP dump, const char* cause,
                        const char* note) {
    record_and_remove_vm(vm, status);
    if (note) {
        char prefix[256];
        fprintf(stderr, "%s %s\n", vmcorral_msg_prefix(prefix, sizeof(prefix)), note);
    }
    if (dump != LOG_DUMP::none) vm.dumphypervisorlogs(dump == LOG_DUMP::full);
    log_ending(cause, OUTCOME_VM_REMOVED, status);
    norla_finish(status);
}

// The disk image's name while the ended job's VM is removed without it.
static std::string set_aside_name(const VBOX_VM& vm) {
    return vm.image_filename + ".vbox_kept";
}

// An image set aside by a run killed during that removal goes back first.
static void restore_set_aside_image(const VBOX_VM& vm) {
    const std::string aside = set_aside_name(vm);
    if (!norla_file_exists(aside.c_str()) || norla_file_exists(vm.image_filename.c_str())) return;
    if (rename(aside.c_str(), vm.image_filename.c_str()) == 0) {
        char prefix[256];
        fprintf(stderr, "%s Put the disk image '%s' back from '%s'.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), vm.image_filename.c_str(),
                aside.c_str());
    }
}

// The record is this job's VM's, beside a disk image that is not shown to
// be the one the job ended with: a fresh copy put into the directory (over
// the old file, or into the inode it freed). The ended job's VM is removed
// with the image set aside, so that nothing of the removal (a snapshot's
// merge, a deletion) touches it; then the image is a new job's, which
// starts from the beginning.
static void finish_ending_without_image(VBOX_VM& vm, int status) {
    char prefix[256];
    fprintf(stderr,
            "%s The job ended earlier with status %d, and the disk image '%s' is not the one it "
            "ended with; removing the ended job's VM without it, then starting a new job with "
            "that image.\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), status, vm.image_filename.c_str());
    const std::string aside = set_aside_name(vm);
    if (rename(vm.image_filename.c_str(), aside.c_str()) != 0) {
        // Not to be had safely: the VM is left for the admin, and nothing
        // of it is started on a disk that is not its own.
        fprintf(stderr, "%s Could not set the disk image aside (%s); nothing is removed.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), strerror(errno));
        log_ending("the directory holds the VM of a job that ended, beside another disk image",
                   "the VM and the image are left as they are", ERR_RENAME);
        norla_finish(ERR_RENAME);
    }
    vm.vm_name = vm.vm_base_name;
    vm.cleanup();
    restore_set_aside_image(vm);
    forget_vm_created();
    // The ended job's checkpoint would have the new job restore a snapshot
    // that went with the VM.
    unlink(CHECKPOINT_FILENAME);
    forget_job_completed();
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
        case COMPLETION_RECORD::other_image:
            finish_ending_without_image(vm, status);
            return false;
        case COMPLETION_RECORD::status_only:
            // An older wrapper's record does not name the image: a run by
            // hand with an image cannot tell whether it is the one the job
            // ended with.
            if (is_vm_creation_recorded(job.vm_name)) {
                if (!job_run_by_hand || job.disk_image.empty()) return true;
                finish_ending_without_image(vm, status);
                return false;
            }
            fprintf(stderr,
                    "%s The slot holds a completion record that names no job, and no VM of this "
                    "job was made here; removing the record.\n",
                    vmcorral_msg_prefix(prefix, sizeof(prefix)));
            break;
        case COMPLETION_RECORD::other_job:
            fprintf(stderr,
                    "%s The slot holds the completion record of another job; removing it.\n",
                    vmcorral_msg_prefix(prefix, sizeof(prefix)));
            // The ended job's checkpoint is no start for a new job by hand.
            if (job_run_by_hand) unlink(CHECKPOINT_FILENAME);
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
    char cause[128];
    snprintf(cause, sizeof(cause), "the job's duration (%.0f seconds) is reached", vm.job_duration);
    finish_removing_vm(vm, 0, LOG_DUMP::none, cause);
}

void finish_recorded_ending(VBOX_VM& vm) {
    char prefix[256];
    int status = 0;
    if (job_run_by_hand) restore_set_aside_image(vm);
    if (!is_this_jobs_ending(vm, status)) return;
    fprintf(stderr, "%s The job ended earlier with status %d; finishing the removal of its VM.\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), status);
    vm.vm_name = vm.vm_base_name;
    remove_recorded_vm(vm, status);
    char cause[128];
    snprintf(cause, sizeof(cause),
             "the job had ended with status %d in an earlier run, which was cut short during the "
             "removal of its VM",
             status);
    log_ending(cause, OUTCOME_VM_REMOVED, status);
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
    const char* message;  // "" for none
    int status;           // the job's status; 0: the start's result
    bool temporary;
    bool notice;         // the temporary exit tells the volunteer
    const char* reason;  // of the temporary exit
    bool cleanup;        // the VM is removed and the ending recorded
    bool dump;           // the hypervisor's logs go into the log
    void (*before)(VBOX_VM& vm);
    const char* cause;  // in words, for the ending's line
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
     -148, false, false, "", false, false, nullptr,
     "VirtualBox's service crashed while the VM's snapshot was restored"},
    {[](START_FAILURE& f) { return f.retval == -1000; },
     "    NORLA will be notified that it needs to clean up the environment.\n"
     "    This is a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     0, true, false, CLEAN_UP_REASON, false, false, nullptr,
     "what VirtualBox holds of the VM could not be made sure of (a query that failed or timed "
     "out, a snapshot or ports that could not be restored, a record that could not be "
     "written; the lines above say which)"},
    {[](START_FAILURE& f) { return f.retval == -149; },
     "   NOTE: VM was already running.\n"
     "    NORLA will be notified that it needs to clean up the environment.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     0, true, false, CLEAN_UP_REASON, false, false, nullptr,
     "the VM was found running and could not be powered off"},
    {[](START_FAILURE& f) { return f.retval == -178; },
     "   NOTE: This job's VM type needs hardware acceleration, which this host cannot give\n"
     "    (its processor shows no VT-x/AMD-V, or it runs inside another hypervisor).\n",
     0, true, false, "Please upgrade NORLA to the latest version.", false, false,
     deregister_half_built_vm,
     // The client shows the reason above, which is not the cause.
     "the job's VM type needs hardware acceleration (VT-x/AMD-V), which this host cannot give "
     "(the client is shown 'Please upgrade NORLA to the latest version.', but no upgrade "
     "helps)"},
    {[](START_FAILURE& f) { return f.refreshed_vm().is_logged_failure_vm_extensions_disabled(); },
     HWACCEL_DISABLED_TEXT, -148, false, false, "", true, false, nullptr,
     "hardware acceleration (VT-x/AMD-V) is disabled in the computer's BIOS"},
    // Before the test for missing VT-x: held by another hypervisor
    // (Hyper-V), VT-x is also reported as not available.
    {[](START_FAILURE& f) { return f.refreshed_vm().is_logged_failure_vm_extensions_in_use(); },
     "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
     "hardware acceleration\n    for virtual machines feature in exclusive mode.\n",
     0, true, false, "Forign VM Hypervisor locked hardware acceleration features.", false, false,
     nullptr, "another hypervisor holds the hardware acceleration (VT-x/AMD-V)"},
    {[](START_FAILURE& f) {
         return f.refreshed_vm().is_logged_failure_vm_extensions_not_supported();
     },
     "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
     "configured to require\n    hardware acceleration for virtual machines, but your "
     "processor does not support the required feature.\n    Please report this issue to "
     "the project so that it can be addresssed.\n",
     0, false, false, "", true, false, nullptr,
     "the VM needs hardware acceleration (VT-x/AMD-V), which the processor lacks"},
    {[](START_FAILURE& f) { return f.refreshed_vm().is_logged_failure_host_out_of_memory(); },
     "   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
     "virtual machine.\n    This might be a temporary problem and so this job will be "
     "rescheduled for another time.\n",
     0, true, false, "VM Hypervisor was unable to allocate enough memory to start VM.", false,
     false, nullptr, "VirtualBox could not allocate the VM's memory on this host"},
    {[](START_FAILURE& f) { return f.refreshed_vm().is_virtualbox_error_recoverable(f.retval); },
     "   NOTE: VM session lock error encountered.\n"
     "    NORLA will be notified that it needs to clean up the environment.\n"
     "    This might be a temporary problem and so this job will be rescheduled for "
     "another "
     "time.\n",
     0, true, false, CLEAN_UP_REASON, false, false, nullptr,
     "the VM's session was locked (VirtualBox error 0x80BB0007)"},
    // The VM process could not even come up (an unusable kernel driver, a
    // broken installation): every job on this host fails alike, so the job
    // and its disk are kept for a later try.
    {[](START_FAILURE& f) { return f.refreshed_vm().start_process_died; }, VM_PROCESS_DIED_TEXT, 0,
     true, true, VM_PROCESS_DIED_REASON, false, false, nullptr,
     "the VM process ended during its start-up"},
    // Anything else: the VM is removed and its logs shown.
    {[](START_FAILURE& f) {
         f.refreshed_vm();
         return true;
     },
     "", 0, false, false, "", true, true, nullptr, nullptr},
};

static const START_FAILURE_ROW& start_failure_row(START_FAILURE& f) {
    for (const START_FAILURE_ROW& row : START_FAILURE_ROWS) {
        if (row.matches(f)) return row;
    }
    return START_FAILURE_ROWS[sizeof(START_FAILURE_ROWS) / sizeof(START_FAILURE_ROWS[0]) - 1];
}

// What a start that failed for another reason tells the ending's line.
static std::string start_failure_cause(const START_FAILURE_ROW& row, int retval) {
    if (row.cause) return row.cause;
    return "the VM could not be created or started (error " + std::to_string(retval) + ")";
}

// Ends a start that failed, as the first matching row says.
void handle_start_failure(VBOX_VM& vm, int retval, double elapsed, double cpu) {
    char prefix[256];
    START_FAILURE f{vm, retval};
    const START_FAILURE_ROW& row = start_failure_row(f);
    if (row.before) row.before(vm);
    const std::string message = row.message;
    const int status = row.status ? row.status : retval;
    const std::string cause = start_failure_cause(row, retval);

    if (row.temporary) {
        if (vm.vm_pid) norla_report_app_status_aux(cpu, cpu, 0, vm.vm_pid, 0, 0);
        norla_sleep(5.0);
        if (!message.empty()) {
            fprintf(stderr, "%s\n%s", vmcorral_msg_prefix(prefix, sizeof(prefix)), message.c_str());
        }
        temporary_exit(row.reason, row.notice, cause.c_str());
        // The exit file could not be written: nothing else to do but end.
        log_ending("the client's restart file norla_temporary_exit could not be written",
                   "the job ends here", retval);
        norla_finish(retval);
    }
    if (row.cleanup) {
        // A register-only run is no job that ended: a later start in this
        // slot is a fresh one. What it was asked to register is the
        // admin's, and keeps its disk image.
        if (vm.register_only) {
            vm.deregister_vm(false);
        } else {
            record_and_remove_vm(vm, status);
        }
    }
    write_checkpoint(elapsed, cpu, vm);
    if (!message.empty()) {
        fprintf(stderr, "%s\n%s", vmcorral_msg_prefix(prefix, sizeof(prefix)), message.c_str());
    }
    if (row.dump) vm.dumphypervisorlogs(true);
    log_ending(cause,
               !row.cleanup       ? "its VM is left as it is"
               : vm.register_only ? "the VM is removed again, its disk image kept"
                                  : OUTCOME_VM_REMOVED,
               status);
    norla_finish(status);
}

void finish_register_only(VBOX_VM& vm) {
    char prefix[256];
    fprintf(stderr,
            "%s The VM '%s' is registered with its disk image '%s' and not started; a run in "
            "this directory without --register_only starts it.\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), vm.vm_name.c_str(),
            vm.image_filename.c_str());
    log_ending("a register-only run (--register_only)",
               "its VM is registered, not started, and kept with its disk image", 0);
    norla_finish(0);
}
