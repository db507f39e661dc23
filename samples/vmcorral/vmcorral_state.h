// The wrapper's small state files in the slot and the services built on
// them: the checkpoint file a restarted wrapper continues from, the job's
// progress file, the host-port files of port forwarding and remote desktop,
// the translation of the user's CPU and network preferences into VM limits,
// and the one-off hand-off of job data to the guest through the floppy.
// All names are relative to the slot (the working directory).
#ifndef VMCORRAL_STATE_H
#define VMCORRAL_STATE_H

#include <string>
#include <utility>

struct APP_INIT_DATA;
class VBOX_VM;

#define CHECKPOINT_FILENAME "vbox_checkpoint.txt"
#define PORT_FORWARD_FILENAME "vbox_port_forward.xml"
#define REMOTE_DESKTOP_FILENAME "vbox_remote_desktop.xml"
// The VM's creation finished: the VM's name on one line.
#define VM_CREATED_FILENAME "vbox_vm_created.txt"
// The job ended and its VM is being removed: the job and its exit status.
#define JOB_COMPLETED_FILENAME "vbox_job_completed.txt"

// Replaces the slot file `name` with `text` through a temporary file that is
// flushed to disk and renamed over it, so that a crash leaves either the old
// file or the new one, never a part. False when it could not be written.
bool write_state_file(const char* name, const std::string& text);

// Creation record. Written after the last creation step: a registered VM
// without it (and without a snapshot) was left half-built by an interrupted
// creation and must not be started. forget_vm_created removes it before a
// VM is (re)created. False when it could not be written.
bool record_vm_created(const std::string& vm_name);
bool is_vm_creation_recorded(const std::string& vm_name);
void forget_vm_created();

// What tells one job in a slot from another: the client's result name
// (empty without init data) and the name of the job's VM. A run by hand
// has no result name, and each copy of a disk image put into its directory
// is a job of its own: it names its disk image too, as
// disk_image_identity() gives it ("" once the image is gone).
struct JOB_IDENTITY {
    JOB_IDENTITY() = default;
    JOB_IDENTITY(std::string result, std::string vm)
        : result_name(std::move(result)), vm_name(std::move(vm)) {}
    std::string result_name;
    std::string vm_name;
    bool names_disk_image = false;
    std::string disk_image;
};

// The identity of the file at path, "<device>:<inode>:<size>:<change
// time>" (the change time with nanoseconds), "" when there is no such file.
// A copy written over the file, or into the inode it freed, has a later
// change time.
std::string disk_image_identity(const std::string& path);

// Completion record. Written before a finished job's VM is removed, so
// that a wrapper killed during the removal or before its finish is known,
// on its next start, to have ended with `status`. It names its job, so
// that a later job in the same slot (a slot the client reuses, a second
// standalone job) is not taken for the finished one:
//   "vm_name=<vm>\nresult_name=<result>\nstatus=<status>\n",
// and for a job that names its disk image
//   "vm_name=<vm>\ndisk_image=<identity>\nresult_name=<result>\nstatus=<status>\n",
// written again once the VM process has ended, and after the removal with
// what is left of the image. Such a record is the reader's when the
// reader's image is the recorded one or gone. An image present where the
// record says that none is left is a new job's (other_job); any other image
// that is not shown to be the recorded one (another file, one written
// since, or a record of an older wrapper, which named device and inode
// only) is other_image: the ended job's VM may still be there, but that
// image must not go with it.
// Older wrappers wrote the status alone ("<status>\n").
enum class COMPLETION_RECORD {
    none,         // no record
    this_job,     // the record of `job`; status read
    status_only,  // an older record naming no job; status read
    other_job,    // the record of another job
    other_image,  // the record of `job`'s VM, beside an image not its own; status read
    unreadable,   // cut short or damaged
};
void record_job_completed(int status, const JOB_IDENTITY& job);
COMPLETION_RECORD read_job_completed(const JOB_IDENTITY& job, int& status);
void forget_job_completed();

// A TCP port number, or 0 for none.
inline bool is_port_number(long port) {
    return port >= 0 && port <= 65535;
}

// Rewrites the checkpoint file ("%f %f %d %d": elapsed, cpu, pf_host_port,
// rd_host_port) through a temporary file that is flushed to disk and renamed
// over the old one, so a crash mid-write never leaves a truncated file.
// A failure to write is silent; the next checkpoint tries again.
void write_checkpoint(double elapsed, double cpu, VBOX_VM& vm);

// Reads the checkpoint file. Elapsed, cpu and rd_host_port start at 0; only a
// line holding all four values replaces them (and pf_host_port). Without a
// complete checkpoint a pf_host_port from the job description is kept.
// A value read as NaN, an infinity, a negative time or a port outside
// 0..65535 makes the checkpoint incomplete, and that is logged.
void read_checkpoint(double& elapsed, double& cpu, VBOX_VM& vm);

// The checkpoint's times are finite and not negative, its ports 0..65535.
bool checkpoint_values_in_range(double elapsed, double cpu, long pf_host_port, long rd_host_port);

// Reads the last number from the last 32 bytes of the job's progress file,
// clamped to 0..1 ("nan" is no number). A missing file leaves `fraction`
// unchanged.
void read_fraction_done(double& fraction, VBOX_VM& vm);

// Publishes the port-forwarding host port (file and web graphics address)
// when a rule exists: network on and both ports set; returns 0.
int set_port_forwarding_info(APP_INIT_DATA& aid, VBOX_VM& vm);

// Publishes the remote desktop port (file and address) when there is one.
void set_remote_desktop_info(APP_INIT_DATA& aid, VBOX_VM& vm);

// Applies the preferences' CPU limit (1..100 percent) and network bandwidth
// limit (at least 1 KB/s) to the VM.
void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm);

// Sends the guest its job data through the floppy (assignment form with
// enable_tabo_dataformat, else the init data file as is).
void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm);

// The assignment form of the hand-off: six NAME=value lines.
std::string floppy_assignments(const APP_INIT_DATA& aid);

#endif
