// The VM's health as VirtualBox, the VM's log and its process show it: what
// each of VirtualBox's machine states means for a running job, how the VM
// process ended (its own power-off, or its exit because it lost its
// service), and whether the service that ran the VM was lost under it (it
// died, was restarted, or a second one answers in its place).
//
// VBOX_VM owns one VM_HEALTH (`health`). It feeds it the VM log's new text
// on every refresh (note_vm_log_text; a new log starts over with
// forget_vm_log), the state of every query (vm_state_kind, wait_on_state)
// and the service it started the VM on (learn_service). The supervision
// loop asks vm_service_lost once a pass, and the checkpoint asks it before
// a snapshot is taken; a lost service ends the job with
// exit_for_lost_service (vmcorral_driver.h). Nothing here runs VBoxManage.
#ifndef VMCORRAL_VBOX_HEALTH_H
#define VMCORRAL_VBOX_HEALTH_H

#include <string>
#include <sys/stat.h>

class CHANGE_NOTICE;
class VBOX_VM;

// What a machine state that VirtualBox reports (showvminfo's VMState, the
// names of 4.x to 7.2) means for the job.
enum class VM_STATE_KIND {
    running,    // running, starting, stopping, a snapshot of the running VM
    paused,     // paused
    saving,     // saving its state
    restoring,  // restoring a saved state
    // passing through (a snapshot of a paused or powered-off VM, setting
    // up, a teleport): online, the paused flag kept; its end tells
    transient,
    crashed,  // aborted: its process ended without a power-off
    stuck,    // a guru meditation: down for the guest, its process holds the session
    down,     // powered off (or teleported away)
    saved,    // its state saved ("saved", "aborted-saved"): down, its process leaving
    unknown,  // a name this wrapper has not seen
};
VM_STATE_KIND vm_state_kind(const std::string& state);

// What a piece of the VM log tells, line by line in its order.
struct VM_LOG_SIGNS {
    bool state_change = false;  // a machine state change (the watch queries the state)
    bool own_end = false;       // the VM process is ending (powering off, aborted, saved)
    // The VM process found its service gone and leaves ("VBoxSVC became
    // unavailable, exiting."), or found it unresponsive and not working
    // again by the end of the text.
    bool service_gone = false;
};
VM_LOG_SIGNS vm_log_signs(const std::string& text);

// VirtualBox's IPC directory, through which every client of the user's
// service reaches it: "/tmp/.vbox-" + VBOX_IPC_SOCKETID (else the user's
// name) + "-ipc". Another one in its place means a second service.
std::string vbox_ipc_directory();

// Asked during the health's waits; true cuts them short (the supervision
// loop sets it: a quit or an abort came in). Never by default.
extern bool (*vbox_wait_interrupted)();

class VM_HEALTH {
  public:
    // How long (seconds) a VM process may take to exit on its own once
    // VirtualBox counts the VM as down, before it is ended: with its own end
    // in its log (it is tearing down), and without (VirtualBox says "off"
    // while the process runs on as before: the service that knew it is gone;
    // the VM process itself finds that out about 15 s after its start and
    // every 30 s after that).
    double own_end_exit_grace = 60;
    double silent_exit_grace = 15;
    // How long a state this wrapper does not know is waited out as online
    // while the VM process runs.
    double unknown_state_wait = 60;

    // The VM log's text since the last call (cut anywhere between lines:
    // the service's signs span calls); returns what the text tells.
    VM_LOG_SIGNS note_vm_log_text(const std::string& text);
    // The VM log started over (a new VM process): what the last one said
    // is forgotten.
    void forget_vm_log();
    // The VM process logged that it leaves for its lost service, or that
    // the service does not answer (and not that it works again).
    bool service_exit_logged() const;
    bool own_end_logged() const { return own_end_; }

    // After a state query: whether to count an unknown state as online
    // (true while it lasts less than unknown_state_wait and the VM process
    // runs); logs the first sight of it and the end of the wait. A known
    // state ends the wait.
    bool wait_on_state(VM_STATE_KIND kind, const std::string& state, bool process_alive);
    // The last state queried is a saved one: its process is leaving.
    bool last_state_saved() const { return last_kind_ == VM_STATE_KIND::saved; }
    // The last state queried is one the VM passes through (or one not
    // known, waited out): neither a pause, a resume nor a snapshot of ours
    // would be taken meanwhile.
    bool state_passing() const {
        return last_kind_ == VM_STATE_KIND::transient ||
               (last_kind_ == VM_STATE_KIND::unknown && !unknown_wait_over_);
    }

    // Learns the service that runs the VM (its socket in the IPC directory)
    // once the VM is started; a host without one leaves the check off.
    // With `changes`, its watch `watch_id` is placed on the IPC directory
    // first, and the directory is looked at again only when the kernel
    // reports a change of it.
    void learn_service(CHANGE_NOTICE* changes = nullptr, int watch_id = -1);
    // The service's socket (or IPC directory) learned is gone, or another
    // one stands in its place: the next command would start (or has
    // started) a second service, which does not run the VM. One stat, when
    // the directory may have changed; once replaced, always.
    bool service_replaced();

  private:
    bool service_gone_ = false;
    bool unresponsive_ = false;
    bool own_end_ = false;
    VM_STATE_KIND last_kind_ = VM_STATE_KIND::down;
    std::string unknown_state_;
    double unknown_since_ = 0;
    bool unknown_wait_over_ = false;
    bool ipc_known_ = false;
    std::string ipc_path_;  // what identifies the service there
    struct stat ipc_stat_ = {};
    CHANGE_NOTICE* ipc_changes_ = nullptr;
    int ipc_watch_ = -1;
    bool replaced_ = false;
};

// Whether the service that ran the VM was lost under the running job: the
// VM process logged that it left for it, the IPC directory was replaced,
// or VirtualBox counts the VM as down (not online, not stuck) while the VM
// process runs on without its own end in its log, still after
// silent_exit_grace. A process that exits within the grace is lost to its
// service only when its log says so; one that logged its own end is waited
// for up to own_end_exit_grace and not lost. The waits look at the VM
// process and its log only (no VBoxManage), and end early when
// vbox_wait_interrupted says so (false then).
bool vm_service_lost(VBOX_VM& vm);

#endif
