// main()'s start-up and supervision loop, and the small decisions they make,
// exposed for the tests.
#ifndef VMCORRAL_DRIVER_H
#define VMCORRAL_DRIVER_H

#include <string>

struct APP_INIT_DATA;
class VBOX_VM;

// The wrapper's own reasons to be restarted later come back after a day.
constexpr int TEMPORARY_EXIT_DELAY = 86400;

// Exit status of a start outside a slot (no init data, no job description).
constexpr int NOT_A_SLOT_STATUS = 2;

// The VM's disk image must be a readable regular file in the slot before
// anything is created or started: 0, or ERR_FILE_MISSING after a log line
// that names the image and the cause.
int check_disk_image(const std::string& image_filename);

// Passes between two samples of the VM process's CPU time (a scan of the
// process table).
constexpr int CPU_SAMPLE_PASSES = 10;

// Passes between two queries of the VM's traffic counters.
constexpr double TRAFFIC_QUERY_PASSES = 600;

// The loop's traffic reporting: the VM's network totals are queried every
// TRAFFIC_QUERY_PASSES passes (tick), and a change is reported to the client
// until a report is accepted (report).
struct TRAFFIC_METER {
    double countdown = TRAFFIC_QUERY_PASSES;
    double bytes_sent = 0;
    double bytes_received = 0;
    bool changed = false;

    void tick(VBOX_VM& vm);
    void report(double elapsed_time, double checkpoint_mark, double fraction_done, int vm_pid);
};

// Every ending says in one log line why the job ends and what becomes of it
// and of its VM: "Job ending: <cause>; <outcome> (exit status N).". The
// words go to the terminal of a run by hand too. A cause that ends in a
// full stop loses it.
void log_ending(const std::string& cause, const std::string& outcome, int status);

// The outcomes the endings name.
#define OUTCOME_VM_REMOVED "its VM is removed with its media"
#define OUTCOME_VM_KEPT                                                              \
    "its VM is kept powered off, and the job goes on from its last checkpoint when " \
    "it is started again"
#define OUTCOME_RETRIED "the client is asked to start the job again in a day"

// A temporary exit before the VM exists or is started: the client runs the
// job again after TEMPORARY_EXIT_DELAY; `notice` shows the reason to the
// volunteer. The log's ending line names `cause`, or the reason when there
// is none. Returns only when the exit file could not be written.
void temporary_exit(const char* reason, bool notice = false, const char* cause = nullptr);

// Ends a start that failed with retval, as the first matching row of the
// start-failure table says: a temporary exit, or a final ending (the VM
// removed where the row says so, the checkpoint written). Never returns.
void handle_start_failure(VBOX_VM& vm, int retval, double elapsed, double cpu);

// Ends a register-only run whose VM is registered: the VM stays, not
// started, with its disk image, for a later run to start; status 0. Never
// returns.
void finish_register_only(VBOX_VM& vm);

// A temporary exit that keeps the VM powered off and registered for the
// restart, after an ending line with `cause`. When the exit file cannot be
// written the job ends at once with norla_finish (that failure's code as
// status), still keeping the VM: going on would find the VM off and remove
// it with the job's disk. Never returns.
void temporary_exit_keeping_vm(const char* reason, const char* cause);

// The job's identity for its completion record: the client's result name,
// and whether it runs by hand (then the record also names its disk image).
// Set once at start-up, before any ending.
void set_job_identity(const std::string& result_name, bool run_by_hand);

// Records the job's ending with status in the slot, then removes the VM
// with its media (cleanup); the caller finishes. A run by hand records its
// image again once the VM process has ended, before the removal.
void record_and_remove_vm(VBOX_VM& vm, int status);

// Ends a finished job whose VM is removed: records the ending in the slot,
// removes the VM with its media (cleanup), logs `note` when given, dumps
// the hypervisor logs as asked (the VM's exit code only, or the logs in
// full), logs the ending line with `cause` and finishes with status. Never
// returns.
enum class LOG_DUMP { none, exit_code, full };
void finish_removing_vm(VBOX_VM& vm, int status, LOG_DUMP dump, const char* cause,
                        const char* note = nullptr);

// Ends a job whose job_duration is reached: writes "output" with
// enable_tabo_dataformat, removes the VM with its media and finishes with
// status 0. Never returns.
void finish_duration_reached(VBOX_VM& vm);

// A job whose ending an earlier run recorded but did not finish (killed
// during the removal or before the finish): finishes the removal and ends
// with the recorded status. Returns only when there is no such record, or
// when the record is of this job's VM beside a disk image that is not shown
// to be the one the job ended with: the VM is then removed without that
// image, which is a new job's, and the start goes on.
void finish_recorded_ending(VBOX_VM& vm);

// Reads the operator's VBoxManage deadline (VMCORRAL_COMMAND_DEADLINE,
// seconds) into the runner; an unset, malformed or non-positive value
// leaves the default.
void read_command_deadline();

// The supervision loop; never returns (every ending exits the process
// through the runtime).
int vmcorral_supervise(VBOX_VM& vm, APP_INIT_DATA& aid, double elapsed_time,
                       double checkpoint_cpu_time, int checkpoint_offset, double trickle_period);

// Number of virtual CPUs for the init data's ncpus and the --nthreads value,
// 1 to INT_MAX whatever the two hold.
int vm_cpu_count_for(double ncpus, double nthreads);

// VirtualBox versions the wrapper refuses to run on.
bool is_incompatible_virtualbox_version(const std::string& version);

// Seeds the C library generator from the image's modification time and the
// clock (the clock alone without an image) and draws the 0..599 s delay of
// this process's first checkpoint.
int checkpoint_offset_for(bool have_image, long image_mtime, long now);

// Names the VM and its image files for a standalone run or a client run.
// A client run's VM is "norla_" and 16 hex digits of the MD5 of the result
// name; a run by hand, which has no result name, has standalone_vm_name()
// of the working directory, or with a --vmimage number of the path of its
// image. The --vmimage number names the image in both.
void set_vm_names(VBOX_VM& vm, const APP_INIT_DATA& aid, bool standalone, int vmimage);

// The base of the VM name of a run by hand.
#define STANDALONE_VM_NAME "norla_standalone"

// The VM name of a run by hand in `directory` (its absolute path), so that
// two directories never share a VM: STANDALONE_VM_NAME, "_" and 8 hex
// digits of the MD5 of the path; STANDALONE_VM_NAME alone where the
// directory's creation record names a VM of that name whose folder is still
// there (made by an older wrapper, its job in flight).
std::string standalone_vm_name(const std::string& directory);

// A copy_to_shared entry stays inside the slot: not absolute, no "..".
bool is_safe_shared_entry(const std::string& entry);

// copy_into_shared's result when "shared/<entry>" is already a regular file.
constexpr int SHARED_TARGET_EXISTS = 1;

// A copy into "shared/" is written as "shared/<entry>" followed by this, and
// renamed to its name once complete.
#define SHARED_PART_SUFFIX ".vbox_part"

// Copies the slot file `entry` to "shared/<entry>". 0 when copied;
// SHARED_TARGET_EXISTS, copying nothing, when an earlier start did; a
// negative error when the entry is unsafe, the source is missing or not a
// regular file, any component of either path is a symbolic link, the target
// exists as anything but a regular file, or the copy fails. A failed copy
// leaves neither the target nor its temporary file; a temporary file left
// by an earlier start is replaced.
int copy_into_shared(const std::string& entry);

#endif
