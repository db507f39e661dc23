// The VM controller: one VBOX_VM record through which the wrapper does
// everything to its virtual machine, each action a run of VBoxManage. main
// owns exactly one, fills the job settings, calls initialize() first, then
// run(), and polls once a second from its own thread; nothing here is
// thread-safe and every command blocks until VBoxManage has exited.
//
// Results: 0 for success, a negative runtime code (error_numbers.h), or a
// VirtualBox result code such as 0x80BB0007 carried in the same int.
//
// The members are defined in the file their section names: the runner's in
// vbox_runner.cpp (behind vbox_runner.h), the host checks' in vbox_host.cpp
// (vbox_host.h), the record's own in vbox.cpp.
#ifndef VMCORRAL_VBOX_H
#define VMCORRAL_VBOX_H

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "change_notice.h"
#include "procinfo.h"
#include "vbox_health.h"
#include "vbox_host.h"
#include "vbox_ports.h"
#include "vbox_runner.h"

class FloppyIO;
struct APP_INIT_DATA;

// VirtualBox result codes that the controller gives a meaning of its own.
#define VBOX_E_SESSION_LOCKED ((int)0x80BB0007)   // another client holds the VM's session
#define VBOX_E_CANNOT_CONNECT ((int)0x80080005)   // the tool cannot reach the service
#define VBOX_E_RPC_UNAVAILABLE ((int)0x800706BA)  // "RPC_S_SERVER_UNAVAILABLE" in the output

// createsnapshot's own results: no checkpoint was made, the last one is kept.
// The service that answers does not run the VM while its process runs on
// (the service that ran it was lost)...
constexpr int CHECKPOINT_SERVICE_LOST = -1001;
// ...or the VM ended under the checkpoint (its process gone, or stuck in a
// guru meditation).
constexpr int CHECKPOINT_VM_ENDED = -1002;

// A VBoxManage command, kept both as the text that trace files and error
// reports show and as the argument vector that is run. Pieces are appended
// with <<: a C string is literal command text, in which blanks outside
// double quotes separate arguments and the double quotes enclose a value
// without being part of it ("--setuuid \"\" " gives an empty argument); a
// std::string or a number is data and always stays inside its argument,
// whatever characters it holds. So
//     VBOX_COMMAND c; c << "modifyvm \"" << vm_name << "\" " << "--usb off ";
// reads modifyvm "VM" --usb off  and runs {"modifyvm", VM, "--usb", "off"}.
class VBOX_COMMAND {
  public:
    VBOX_COMMAND() = default;
    VBOX_COMMAND(const char* literal) { *this << literal; }

    VBOX_COMMAND& operator<<(const char* literal);
    VBOX_COMMAND& operator<<(const std::string& value);
    VBOX_COMMAND& operator<<(int value);

    // Puts a literal command in front ("VBoxManage -q " in vbm_popen).
    void prepend(const char* literal);

    const std::string& text() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    // The arguments, the trailing one closed off.
    std::vector<std::string> args() const;

  private:
    void literal_char(char c);

    std::string text_;
    std::vector<std::string> args_;
    std::string current_;
    bool have_current_ = false;
    bool in_quotes_ = false;
};

// Whether a VBoxManage output that carries 0x80BB0007 tells of a session
// lock ("is already locked for a session", "... by a session", "while it is
// locked"): the same code also says that a medium is not accessible, and
// other object states that no retry mends.
bool vbox_output_tells_session_lock(const std::string& output);

// One line of a VBoxManage listing, without its line end (LF or CRLF); in
// a "Label:   value" line, the text before its first colon and the value
// after it without its leading blanks (labelled is false without a colon).
struct VBOX_LISTING_LINE {
    std::string text;
    std::string label;
    std::string value;
    bool labelled = false;
};
std::vector<VBOX_LISTING_LINE> vbox_listing_lines(const std::string& output);

// One entry of "list hdds" or "list floppies".
struct VBOX_MEDIUM_ENTRY {
    std::string uuid;
    std::string parent;    // the parent's UUID for a differencing image, "base" or empty else
    std::string state;     // "created", "inaccessible", ...
    std::string location;  // the image file's path
};

// The VirtualBox status ("VERR_SSM_...") with which the VM process refused
// the VM's saved state, from startvm's output or else the VM's log; empty
// when neither names one.
std::string vbox_refused_saved_state(const std::string& startvm_output, const std::string& vm_log);

// VirtualBox refused to close a medium because it has differencing
// children ("Cannot close medium '...' because it has 1 child media").
bool vbox_output_tells_child_media(const std::string& output);

// The UUIDs of the differencing images that descend from the entries at
// `path` (children, their children, ...), every child before its parent:
// the order in which VirtualBox lets them be closed.
std::vector<std::string> vbox_medium_descendants(const std::vector<VBOX_MEDIUM_ENTRY>& media,
                                                 const std::string& path);
std::vector<VBOX_MEDIUM_ENTRY> vbox_media_listing(const std::string& output);

// Result code of one VBoxManage output: the hexadecimal number in "(0x...)"
// (read up to the next ")" or the end) on the first "Details: code NAME"
// line, else after the first "(0x"; 0 when there is none or it does not
// parse; "RPC_S_SERVER_UNAVAILABLE" anywhere makes it 0x800706BA.
int vbox_result_code(const std::string& output);

// What a dump shows of a VM log, in at most 8 KB: its end with the
// statistics block of a VM process's end left out, and first the guest's
// own lines ("Guest Log:") that fell before that end.
std::string vm_log_for_dump(const std::string& log);

// The waits of the lifecycle operations (start's one-second polls for the
// VM process, the power-off and stop waits, cleanup's pause); norla_sleep
// unless a test replaces it.
extern void (*vbox_wait_sleep)(double seconds);

// The supervision loop's state query (watch) runs at least this often
// (seconds), even when nothing says that the state has changed: it finds
// what neither the VM process nor the VM log shows (a service that answers
// otherwise than its VM process logs). Each query costs the host tens of
// milliseconds of CPU (VBoxManage and the service), more than minutes of the
// watch's other work.
constexpr double STATE_RECONCILE_SECONDS = 120.0;

// Watches that run the state query after a hint: VirtualBox may log a change
// (or a command of ours may return) a moment before its state query shows it.
constexpr int STATE_HINT_QUERIES = 2;

// True when the client version in the init data is strictly newer than
// major.minor.release (major compared first, then minor, then release).
bool is_norla_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release);

// The host's CPU feature flags as the client would report them, read from
// the "flags" line of a Linux cpuinfo file (lower case, blank separated);
// empty where there is no such file. For a run without the client.
std::string host_cpu_features(const char* cpuinfo_path = "/proc/cpuinfo");

class VBOX_VM {
  public:
    VBOX_VM();
    ~VBOX_VM();
    VBOX_VM(const VBOX_VM&) = delete;
    VBOX_VM& operator=(const VBOX_VM&) = delete;

    // VirtualBox's per-user directory (VBOX_USER_HOME in force); initialize.
    std::string vbox_home_directory;
    // `VBoxManage --version` without its line ends; initialize.
    std::string vbox_version;
    // Host side of the floppy data channel; created by create_vm when
    // enable_floppyio is set, owned and deleted by this record.
    FloppyIO* floppy_channel;
    // The last 8 KB of the VM's VBox.log, refreshed by every poll.
    std::string vm_log_tail;
    // Times vm_log_tail was read again from the log (the watch reads it
    // only when the log changed): a test of its text that gave an answer
    // at one count gives the same until the count moves.
    unsigned long vm_log_tail_reads = 0;
    // Time stamp of the newest guest-log line already echoed.
    int guest_log_hours;
    int guest_log_minutes;
    int guest_log_seconds;
    int guest_log_fraction;

    // Name under which the VM is created and registered, and its folder in
    // the slot; set by main.
    std::string vm_base_name;
    std::string vm_description;
    // What every command addresses: a copy of vm_base_name, or a stale VM's
    // UUID while deregister_stale_vm removes it.
    std::string vm_name;
    std::string vm_cpu_count;

    // Job settings (vbox_job.xml), with their defaults.
    std::string vm_disk_controller_type;   // "ide"
    std::string vm_disk_controller_model;  // "PIIX4"
    std::string os_name;
    std::string memory_size_mb;
    // The last memory_size_mb text the job description held that is no
    // memory size; empty when none.
    std::string refused_memory_size_mb;
    std::string image_filename;
    std::string floppy_image_filename;
    double job_duration;
    // Largest CPU time ever measured for the VM's process tree (seconds).
    double current_cpu_time;
    double minimum_checkpoint_interval;  // 600
    std::string fraction_done_filename;

    // VM state as the last poll (or pause/resume) saw it.
    bool suspended;
    bool network_suspended;
    bool online;
    bool saving;
    bool restoring;
    bool crashed;
    // Stuck in a guru meditation: crashed, with its process still there and
    // holding the VM's session until it is powered off.
    bool stuck = false;

    bool enable_tabo_dataformat;
    bool enable_shared_directory;
    bool enable_floppyio;
    bool enable_remotedesktop;
    bool enable_network;
    // run() stops after registration and returns -108.
    bool register_only;
    int pf_host_port;
    int pf_guest_port;
    int rd_host_port;
    bool headless;
    // The VM's process, learned from VBox.log; not a child of the wrapper.
    int vm_pid;
    // Its start time where the platform shows it (vbox_process.cpp): a
    // process with the same id but another start time is not the VM's.
    unsigned long long vm_pid_mark = 0;
    bool vm_pid_mark_known = false;
    // What the kernel reports of what the watch looks at (the VM log, its
    // folder, VirtualBox's IPC directory, the VM process's end), taken in
    // while the supervision loop sleeps between passes
    // (sleep_between_passes): a quiet pass looks at none of them.
    enum CHANGE_WATCH { WATCH_VM_LOG, WATCH_VM_LOG_FOLDER, WATCH_IPC_DIRECTORY, WATCH_VM_PROCESS };
    static_assert(WATCH_VM_PROCESS < CHANGE_NOTICE::WATCHES, "a watch without its place");
    CHANGE_NOTICE changes;
    void sleep_between_passes(double deadline) { changes.sleep_until(deadline); }
    // What VirtualBox, the VM's log and its process tell of the VM's health
    // (vbox_health.h).
    VM_HEALTH health;
    // watch() queries the state on every call, as poll(true) does.
    bool query_every_pass = false;
    // watch() queries the state at least this often (seconds).
    double state_reconcile_seconds = STATE_RECONCILE_SECONDS;
    // run() created the VM; false when it came from an earlier run.
    bool created_by_run;
    // The last startvm failed because the VM process ended during its
    // start-up ("has terminated unexpectedly during startup").
    bool start_process_died = false;
    // The last state query was killed at the command deadline: VirtualBox's
    // service does not answer, and asking again would only wait as long.
    bool state_query_timed_out = false;
    // The last command run was killed at its deadline (any command, cleared
    // by the next one that ends by itself).
    bool service_unresponsive = false;
    // Set by an ending: once a command has hit its deadline, the commands
    // after it are not run (see vbm_popen); what they would have removed is
    // left for the next start.
    bool give_up_on_unresponsive_service = false;
    // Some command was not run for that.
    bool service_steps_skipped = false;
    // The ending asked once already whether the service answers at all.
    bool service_probed = false;

    // --- command runner (vbox_runner.cpp) ---

    // Runs "VBoxManage -q " + command (command holds that full line
    // afterwards). With give_up_on_unresponsive_service set and the last
    // run killed at its deadline, the service is asked once whether it
    // answers at all (service_answers_shortly); when it does not, or a
    // command hangs again, nothing more is run: -182 at once, and the first
    // skipped command is logged. The session-lock and no-service codes are always
    // retried, other errors only with retry_failures: at most 6 runs, 1 s
    // apart, doubling from the second sleep after those two codes. With
    // log_error the give-up is reported ("Error in <item> for VM") and the
    // notes are appended to output; with log_trace every run leaves a
    // record in vbox_trace.txt and vbox_replay.txt.
    int vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item, bool log_error,
                  bool retry_failures, bool log_trace);
    // Runs one command line once (args()[0] is the program, found through
    // PATH, no shell), stdout and stderr into output in the order written.
    // -108 when it cannot be started, -182 when it was killed at the
    // deadline (output holds what it printed until then), otherwise the
    // result code of the output.
    int vbm_popen_raw(const VBOX_COMMAND& command, std::string& output);
    void vbm_trace(const std::string& command, const std::string& output, int retval);
    // "list vms" under a deadline of at most 10 s: false when it hit it.
    bool service_answers_shortly();
    void vbm_replay(const std::string& command);

    // --- host checks (vbox_host.cpp) ---
    // Finds VirtualBox's home directory, exports it when it had to be
    // chosen, reads the version; returns the version query's result.
    int initialize();
    // The installed version is strictly newer than major.minor.release;
    // false when vbox_version does not start with three numbers.
    bool is_virtualbox_version_newer(int major, int minor, int release);
    // The installed version is major.minor.release or later; false as above.
    bool is_virtualbox_version_at_least(int major, int minor, int release);
    // The hypervisor answers "list hostinfo" sensibly; otherwise false with
    // the reason in message.
    bool is_system_ready(std::string& message);
    // Oracle's extension pack with its RDP server ("VBoxVRDP") is listed,
    // under its name before 7.1 or after.
    bool is_extpack_installed();
    // Whether the VM can serve remote desktop over RDP, and the value of
    // --vrdeextpack that selects the RDP server: Oracle's pack, or from
    // 7.2.6 on the base package's own server. A distribution's VNC pack is
    // not an RDP server; where it is installed "default" would select it,
    // so the base package's server is then named.
    bool get_remote_desktop_server(std::string& extpack);

    // --- the record (vbox.cpp) ---
    // True for the session-lock code 0x80BB0007, unless the last run that
    // gave that code said in its text that it is not a lock (a medium that
    // is not accessible, for one).
    bool is_virtualbox_error_recoverable(int retval);
    // Does nothing on this platform.
    void dumphypervisorstatusreports();
    // The current working directory; true when it could be read.
    bool get_slot_directory(std::string& dir);

    // --- creation (vbox_create.cpp) ---
    int create_vm();

    // --- registration and removal (vbox_register.cpp) ---
    // 0 registered, -161 not registered, -182 the query timed out,
    // otherwise the query's error.
    int is_registered();
    bool is_vm_machine_configuration_available();
    int register_vm();
    bool is_hdd_registered();
    int deregister_stale_vm();
    // Always 0; best effort throughout.
    int deregister_vm(bool delete_media);
    // closemedium of the slot's disk image (with its file when
    // delete_file). VirtualBox refuses to close an image that still has
    // differencing children (a snapshot cut short leaves its image behind,
    // registered as the disk's child): those are then closed first, by
    // their UUIDs, children before their parents, and the disk once more.
    // The last closemedium's result.
    int close_disk_image(bool delete_file);
    // Closes the differencing images that descend from the slot's disk
    // image (with their files when delete_files), children first; how many
    // there were.
    int close_disk_children(bool delete_files);
    // After a removal with its media: what VirtualBox's registries still
    // hold of it ("the VM", "the disk image", both), or empty when nothing
    // is left. A listing that keeps failing counts as something left.
    std::string removal_leftovers();
    // Closes, by their UUIDs, the registry entries of `kind` ("disk" or
    // "floppy") whose location is `path`, accessible or not: a service
    // shared by many jobs may keep one after its file was deleted. With
    // delete_present_file the file is deleted too where it is still there
    // (a removal); never at start-up, where it is the job's new image. Logs
    // each entry and what was done; returns how many are left, -1 when the
    // registry could not be listed.
    int close_registry_entries(const char* kind, const std::string& path, bool delete_present_file);
    // Closes whatever entry the registry still holds for the slot's disk
    // (and floppy) image: before the VM is created, so that a reused slot
    // path starts cleanly, and after a removal (`after_removal`, whose
    // files may be deleted with their entries, see close_registry_entries).
    void heal_leaked_media(bool after_removal = false);
    // The VM's settings file in the slot.
    std::string vm_settings_file();

    // --- the VM's files in the slot (vbox_vm_files.cpp) ---
    // A settings file left incomplete (empty, or cut short) while its
    // "-prev" copy is whole: the copy is put back (through a rename) and
    // VirtualBox's unreadable entry of that machine dropped by its UUID, so
    // that the file registers again. True when it was repaired.
    bool repair_settings_file();
    // The VM's settings file names a saved state of the snapshot with this
    // UUID (the current snapshot's when it is empty), and that file is
    // there: a snapshot taken while the VM ran holds the guest's memory
    // beside its disk; an offline one has none.
    bool snapshot_has_saved_state(const std::string& uuid);
    // After a removal that left nothing registered: the VM's folder in the
    // slot, when it is still there (files VirtualBox did not know, such as
    // a cut-short snapshot's saved state), is removed with what it holds.
    void remove_vm_folder_leftovers();
    // The settings file is there but VirtualBox cannot read it (empty or
    // cut short), and repair_settings_file had no whole copy to put back.
    bool settings_file_unreadable();
    // Drops, by its UUID, the entry VirtualBox keeps of the VM as
    // "<inaccessible>" (found by its settings file): a service that could
    // not read the file when it started lists it so, and would refuse to
    // register the file again under the same UUID. One listing of the VMs,
    // which makes VirtualBox try the file again: true when the VM is then
    // listed under its name, registered again by VirtualBox itself.
    bool drop_inaccessible_entry();
    // Gives up a VM whose settings cannot be read: its inaccessible entry
    // is dropped and its folder removed, so that it can be created anew.
    // The slot's disk image is kept; what the folder held (snapshots, logs)
    // is of no use without the settings.
    void discard_unreadable_vm();

    // --- lifecycle and snapshots (vbox_control.cpp) ---
    // Registers or creates the VM (removing one whose creation never
    // finished, see vmcorral_state.h), restores its snapshot when asked and
    // starts it. -1000 when what VirtualBox holds cannot be learned, a
    // restore kept failing, a VM from an earlier run could not have its
    // ports again, or the creation could not be recorded: the job is to be
    // tried again later, its VM kept. -149 when a VM found running would
    // not go down.
    int run(bool restore_snapshot);
    // run()'s steps for a VM that VirtualBox does not know: registers the
    // settings file in the slot (once; a file that cannot be read, or that
    // VirtualBox refuses, has its VM given up, see discard_unreadable_vm),
    // or creates the VM. 0, -1000 when the service failed the
    // registration, or the creation's result.
    int register_from_slot();
    // The registered VM has no creation record. One that holds a snapshot
    // finished its creation and ran (only the running job takes snapshots):
    // it is kept (`kept`) and the record written again. Any other is
    // half-built and removed, powered off first. 0, -1000 when its
    // snapshots cannot be listed, or -149 when it will not go down.
    int settle_unrecorded_vm(bool& kept);
    // Powers off, keeping it registered, a VM found live before this run
    // used it; its process id, not known to this run, is read from the
    // VM's log, so that a VM that will not power off has its process ended.
    // 0, or -148 when it stays live. The log says why, with `purpose` ("before
    // this run starts it").
    int power_off_found_vm(const char* purpose);
    // Removes a half-built VM, keeping the disk image: 0, or -149 when it
    // runs and will not go down.
    int remove_half_built_vm();
    // Whether the VM holds any snapshot (`any`); the list command's result.
    int list_snapshots(bool& any);
    // Starts the VM (headless unless a window was asked for). A VirtualBox
    // without a GUI front end, which refuses the window, gets the start
    // again headless, with a log line; `headless` is set from then on. A
    // saved state that VirtualBox refuses is discarded and the start made
    // once more (discard_refused_saved_state).
    int start();
    // One "startvm", as `headless` says.
    int run_startvm(std::string& output);
    // After a failed startvm: when VirtualBox refused the VM's saved state
    // (a snapshot's ".sav" cut short or damaged), it is discarded, as
    // VirtualBox itself says to do, so that the VM starts from the
    // snapshot's disk; logged. The discardstate result, -1 when the start
    // failed for another reason.
    int discard_refused_saved_state(const std::string& startvm_output);
    void poll(bool log_changes);
    // The state query of poll (its steps 2 to 5) alone: the flags; false
    // when no state could be read (the flags are then as they were).
    bool query_state(bool log_changes);
    int stop();
    int poweroff();
    int pause();
    // pause, with what VirtualBox answered in output.
    int pause(std::string& output);
    int resume();
    // Powers the VM off (ending its process when it will not go down),
    // removes it with its media, checks the registry and removes once more
    // what was left, logging what is still there.
    // A VM process that will not end keeps the VM and its disk for the next
    // start; once a command of it hits its deadline, the steps that need
    // VirtualBox are given up (logged, left for the next start).
    void cleanup();
    // cleanup's steps, between its bounds.
    void remove_powered_off_vm();
    // The supervision loop's poll, once a pass. The cheap checks run every
    // time: the VM process still running (/proc, or a signal probe), the VM
    // log's new lines (VirtualBox logs every machine state change there). The
    // state query of poll(true) runs only when one of them, the caller
    // (client_request: the loop is about to act on the client's request) or a
    // hint (expect_state_change) says that the state may have changed, and at
    // least every STATE_RECONCILE_SECONDS; on every call with query_every_pass,
    // or while the VM process is not known. The reconcile that nothing else
    // asked for, of a VM the watch holds online, first asks only whether the
    // service lists it among its running VMs (listed_as_running); the state
    // is queried when it does not.
    void watch(bool client_request);
    // Whether VirtualBox's service lists the VM as running ("list
    // runningvms": running or paused, or passing through a state of a
    // running VM), at about a quarter of a state query's cost to the host;
    // false when it does not, or the listing failed.
    bool listed_as_running();
    // The state may be changing: the next STATE_HINT_QUERIES watches query
    // it. Every lifecycle command calls it.
    void expect_state_change();
    // Ends the VM's process (vm_pid) when VirtualBox cannot power it off,
    // and waits for it; true when VirtualBox then no longer counts the VM
    // as live. With ask_virtualbox clear (its service hung), or once a state
    // query hits the deadline, VirtualBox is not asked at all: the VM counts
    // as down when its process is gone, and the wait is the process's own.
    bool end_vm_process(bool ask_virtualbox = true);
    // A checkpoint: pauses the VM, takes a snapshot named after the whole
    // seconds of elapsed_time, resumes the VM and, once the new snapshot is
    // known to hold the VM's saved state, deletes the older ones. Only a VM
    // that this service runs (paused, or running on when the pause failed)
    // is taken: the pause's answer and one state query say so.
    // CHECKPOINT_SERVICE_LOST or CHECKPOINT_VM_ENDED (above) when the
    // service does not run it or it ended, or when the snapshot came out
    // without a saved state (it is deleted again, so that the last
    // checkpoint stays the current snapshot); a take that fails is tried
    // again only while the VM's process runs, and a failure once it is gone
    // is CHECKPOINT_VM_ENDED.
    // Otherwise 0, or the first failing command's result (the VM left
    // paused when the take failed).
    int createsnapshot(double elapsed_time);
    int cleanupsnapshots(bool delete_all);
    int restoresnapshot();

    // --- the VM process (vbox_process.cpp) ---
    // Records what tells the process vm_pid names from a later one with the
    // same id; get_vm_process_id calls it.
    void learn_vm_process_identity();
    // vm_pid is running and is still the VM process that was learned: its
    // start time the same where known, its program VirtualBox's where the
    // platform shows it. A system call or two, no VBoxManage.
    bool vm_process_alive();
    // Waits up to `seconds` (half-second looks) for the VM process to be
    // gone, not at all once vbox_wait_interrupted says so; true when it is.
    bool wait_vm_process_gone(double seconds);
    // The VM log tells of the VM process's own end (powering off, aborted,
    // saved).
    bool vm_end_logged() const;
    // After VirtualBox counts the VM as down: a VM process still running
    // after a grace is ended (end_vm_process without asking VirtualBox).
    // True when no VM process is left.
    bool end_leftover_vm_process();
    // At start-up, with VirtualBox counting the VM as off: the process that
    // the VM's log names, when it still runs and carries the VM's name on
    // its command line, was left running by a service that died with the
    // run before (it would hold the disk against a new start); it is ended.
    // vm_pid is left as it was. The process must carry exactly the VM's name
    // and be no younger than the log that names it: the id may have been
    // given since to another job's VM process.
    void end_orphaned_vm_process();

    // --- throttles, statistics, process information (vbox_stats.cpp) ---
    int set_network_access(bool enabled);
    // 0 selects the default limit of 1024 GB.
    int set_network_usage(int kilobytes_per_second);
    int set_cpu_usage(int percent);
    void lower_vm_process_priority();
    void reset_vm_process_priority();
    // Sum over the VM's network devices; bytes is left alone on failure.
    int get_vm_network_bytes_received(double& bytes);
    int get_vm_network_bytes_sent(double& bytes);
    // Never decreases, even when the process tree loses members.
    double get_vm_cpu_time();
    // Raw wait status without waiting; 0 when nothing was collected (also
    // when the VM process is not our child). Always returns 0.
    int get_vm_exit_code(unsigned long& status);
    // vm_pid from VBox.log's "Process ID: " line; -161 when not there yet.
    int get_vm_process_id();
    // Free ports on 127.0.0.1 that no other VM holds, leased host-wide in
    // VirtualBox's home (vbox_ports.h) once it is known; without it free
    // only at the moment of the lookup.
    int get_remote_desktop_port();
    int get_port_forwarding_port();
    // The one picker behind both: `wanted` (0: any) where it is free.
    int pick_host_port(const char* kind, int wanted, int& port);
    // A VM that was registered already (a restarted job) keeps its ports
    // where they are still its own: each is leased again, and one that
    // another VM holds or another program has bound is replaced by a fresh
    // one. A port the checkpoint lacks (the last run ended before it
    // published) is the one the VM's settings hold. The VM's settings are
    // then made what is leased (a restored snapshot brings back the ports
    // of its own time), and pf_host_port and rd_host_port say it. 0, or the
    // first failing command's result.
    int reclaim_ports();
    // The host ports the VM's settings hold (showvminfo); 0, or the query's
    // result.
    int read_port_settings(VM_PORT_SETTINGS& ports);
    // Drops the VM's port leases (after its removal).
    void release_port_leases();

    // --- logs and failure classification (vbox_logs.cpp) ---
    // Copy the log into the slot and read it (the last 8 KB from a whole
    // line on when tail is set). -161 when the log does not exist; text is
    // then left alone.
    int get_vm_log(std::string& log, bool tail);
    int get_system_log(std::string& log, bool tail);
    int get_trace_log(std::string& log, bool tail);
    void dumphypervisorlogs(bool include_logs);
    // Echoes each guest-log line of vm_log_tail once, in time order.
    void dumpvmguestlogentries();
    // Step 6 of poll: refreshes vm_log_tail unless the log is unchanged,
    // echoes the new guest lines, hands the new text to `health`, and asks
    // for the state query when the new lines tell of a state change. No
    // VBoxManage: a stat, and a read when the log grew.
    void follow_vm_log();
    // Substring tests over vm_log_tail as the last poll left it.
    bool is_logged_failure_vm_extensions_disabled();
    bool is_logged_failure_vm_extensions_in_use();
    bool is_logged_failure_vm_extensions_not_supported();
    bool is_logged_failure_host_out_of_memory();
    bool is_logged_failure_guest_job_out_of_memory();
    // 0 done, 1 when there is no floppy channel.
    int write_floppy(const std::string& data);
    int read_floppy(std::string& data);

  private:
    // A log file as stat shows it: while all of it stays the same, the log
    // has not been written to.
    struct LOG_VERSION {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;  // -1: not seen yet
        long mtime_sec = 0;
        long mtime_nsec = 0;

        static LOG_VERSION of(const struct stat& st);
        bool operator==(const LOG_VERSION& o) const;
    };
    // What the slot's copy of a VirtualBox log holds, so that a refresh
    // appends only what the log grew by (vbox_logs.cpp).
    struct LOG_COPY {
        // The log when it was last copied; its size is the bytes copied, -1
        // when the copy is unknown.
        LOG_VERSION copied;
        std::string last_bytes;   // the copied end, to recognise the same file
        std::string first_bytes;  // and its start, for a rewrite in place
        LOG_VERSION copy;         // the copy as that left it
        // Copies made from the log's start: one more than before a refresh
        // says the log was not the one last read (new, shorter, or rewritten
        // in place before the bytes already copied).
        unsigned long whole_copies = 0;
    };
    int refresh_log_copy(const std::string& src, const std::string& dst, LOG_COPY& state);
    int read_log(const std::string& src, const std::string& copy, LOG_COPY* state, std::string& log,
                 bool tail);

    // Step 1 of poll: true, with its report, when the VM process is gone.
    bool report_vm_process_gone();
    // vm_process watches vm_pid (opened again when vm_pid changed, or
    // always with `again`), and `changes` its end.
    void watch_vm_process(bool again = false);
    // Whether vm_log_tail's lines from vm_log_scanned on tell of a machine
    // state change (lines that fell out of the tail count as one); moves
    // vm_log_scanned past its last whole line.
    bool tail_tells_state_change();
    // Echoes each guest-log line of text that is newer than the last one
    // echoed.
    void echo_guest_lines(const std::string& text);

    // The last run that gave 0x80BB0007 said it was something else than a
    // session lock.
    bool invalid_state_not_lock = false;

    // Descriptors kept open on the VM log and on its folder, so that a pass
    // learns whether either changed from two fstat calls and no path: the
    // log's size or time moves when VirtualBox writes to it, the folder's
    // when a file in it is created, renamed or removed (VirtualBox renames
    // VBox.log to VBox.log.1 for each new VM process and starts a new one).
    // Where the kernel watches both (`changes`), the fstat calls are made
    // only once it reported a change of either.
    struct LOG_WATCH {
        int file_fd = -1;
        int dir_fd = -1;
        LOG_VERSION file;
        LOG_VERSION dir;

        LOG_WATCH() = default;
        LOG_WATCH(const LOG_WATCH&) = delete;
        LOG_WATCH& operator=(const LOG_WATCH&) = delete;
        ~LOG_WATCH();
        // Neither changed since arm.
        bool unchanged(CHANGE_NOTICE& changes) const;
        // Opens again what is not open or no longer at its path, and
        // records both as they are now (the kernel's watches placed on
        // them first); returns the log at its path as stat shows it (size
        // -1 when there is none).
        LOG_VERSION arm(CHANGE_NOTICE& changes, const std::string& dir_path,
                        const std::string& file_path);
    };

    LOG_COPY vm_log_copy;
    LOG_WATCH vm_log_watch;
    // The VM process as the watch looks at it on every pass, and the CPU
    // time of its tree as last walked (get_vm_cpu_time).
    WATCHED_PROCESS vm_process;
    double tree_cpu_at_walk = 0;
    double own_cpu_at_walk = 0;
    int cpu_samples_since_walk = 0;
    LOG_COPY system_log_copy;
    // The VM log as vm_log_tail was last read from it.
    LOG_VERSION vm_log_tail_version;
    // Offset in the VM log up to which its lines were looked at.
    off_t vm_log_scanned = 0;
    // The last state query_state reported in the log.
    std::string logged_vm_state = "poweroff";
    // Watches left that query the state whatever the cheap checks say.
    int state_query_passes = 0;
    // Monotonic time by which watch queries the state at the latest.
    double next_state_reconcile = 0;
};

// The command line (arguments joined by blanks) is that of a process of the
// VM named vm_name: VirtualBox passes the name as the argument after
// "--comment", and it must be the whole argument.
bool is_vm_process_command_line(const std::string& command_line, const std::string& vm_name);

#endif
