// The VM's lifecycle: bringing it from whatever VirtualBox and the slot hold
// to a running VM, following its state, pausing, powering off and removing
// it, and the snapshots that are the job's checkpoints.

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "floppyio.h"
#include "procinfo.h"
#include "util.h"
#include "vbox.h"
#include "vmcorral.h"
#include "vmcorral_state.h"

// Not in the runtime's table: run() turns a registration query that timed
// out or kept failing, and a snapshot restore that kept failing on a VM
// that holds the job's progress, into it; main() makes a temporary exit of
// it.
static const int ERR_REGISTRATION_TIMEOUT = -1000;

void (*vbox_wait_sleep)(double seconds) = norla_sleep;

// A VM whose creation was cut short is registered (createvm registers at
// once) but may lack memory, controllers, disk or bandwidth group: it is
// removed as a stale VM is, keeping the disk image, and created again.
int VBOX_VM::remove_half_built_vm() {
    char buf[256];
    fprintf(stderr, "%s VM creation did not finish earlier; removing the half-built VM.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    vm_name = vm_base_name;
    // A running VM holds its session: taken apart as it runs, it would
    // keep running with half its parts gone.
    if (power_off_found_vm("before its removal")) return ERR_NOT_EXITED;
    deregister_vm(false);
    return 0;
}

int VBOX_VM::power_off_found_vm(const char* purpose) {
    poll(false);
    if (!online && !stuck) {
        end_orphaned_vm_process();
        return 0;
    }
    char buf[256];
    fprintf(stderr,
            "%s The VM is still %s from an earlier run, which ended without powering it off; "
            "powering it off %s.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)), stuck ? "stuck (guru meditation)" : "running",
            purpose);
    if (!vm_pid) get_vm_process_id();
    int rc = poweroff();
    // The process was an earlier run's: this run's VM gets its own.
    if (rc == 0) vm_pid = 0;
    return rc;
}

int VBOX_VM::list_snapshots(bool& any) {
    any = false;
    std::string output;
    VBOX_COMMAND list;
    list << "snapshot \"" << vm_name << "\" list ";
    int rc = vbm_popen(list, output, "enumerate snapshot(s)", true, true, true);
    if (output.find("does not have any snapshots") != std::string::npos) return 0;
    if (rc) return rc;
    any = output.find("(UUID: ") != std::string::npos;
    return 0;
}

int VBOX_VM::settle_unrecorded_vm(bool& kept) {
    char buf[256];
    kept = false;
    vm_name = vm_base_name;
    bool any = false;
    // Unknown: removing it could destroy the job's checkpoint.
    if (list_snapshots(any)) return ERR_REGISTRATION_TIMEOUT;
    if (!any) return remove_half_built_vm();
    kept = true;
    fprintf(stderr,
            "%s The VM has no creation record but holds a snapshot: its creation finished; "
            "recording it again.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    // The snapshot vouches for the VM on every start, with or without it.
    if (!record_vm_created(vm_base_name)) {
        fprintf(stderr, "%s Could not write the creation record.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
    }
    return 0;
}

// A registration that failed because VirtualBox's service could not be
// reached or did not answer: the VM and its files stay for a later try.
static bool is_service_failure(VBOX_VM& vm, int rc) {
    return rc == ERR_TIMEOUT || rc == VBOX_E_CANNOT_CONNECT || rc == VBOX_E_RPC_UNAVAILABLE ||
           vm.is_virtualbox_error_recoverable(rc);
}

int VBOX_VM::register_from_slot() {
    char buf[256];
    // Before the settings file is judged: one that a full disk left empty
    // is the VM's previous settings again.
    repair_settings_file();
    if (settings_file_unreadable()) {
        fprintf(stderr,
                "%s The VM's settings cannot be read: its settings file, and VirtualBox's copy "
                "of it, are empty or cut short.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        discard_unreadable_vm();
    }
    bool kept = false;
    bool registered = false;
    if (is_vm_machine_configuration_available()) {
        bool listed = drop_inaccessible_entry();
        // Once per start: a file VirtualBox refused is refused again.
        int refused = listed ? 0 : register_vm();
        if (refused && is_service_failure(*this, refused)) return ERR_REGISTRATION_TIMEOUT;
        if (refused) {
            fprintf(stderr, "%s VirtualBox refused the VM's settings file.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)));
            discard_unreadable_vm();
        } else if (!is_vm_creation_recorded(vm_base_name)) {
            // Without its record the settings file is kept only for a VM
            // with a snapshot; VirtualBox removes a half-built VM's file
            // with the VM once it is registered again.
            int settled = settle_unrecorded_vm(kept);
            if (settled) return settled;
        } else {
            registered = true;
        }
    }
    if (kept || registered) return 0;

    if (is_hdd_registered()) {
        int stale = deregister_stale_vm();
        if (stale) return stale;
    }
    heal_leaked_media();
    forget_vm_created();
    int made = create_vm();
    created_by_run = true;
    // Unrecorded, the next start would take the VM for half-built and
    // remove it with the checkpoints it will hold by then.
    if (made == 0 && !record_vm_created(vm_base_name)) {
        fprintf(stderr,
                "%s Could not write the creation record '%s'; the job will be tried again "
                "later.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), VM_CREATED_FILENAME);
        vm_name = vm_base_name;
        return ERR_REGISTRATION_TIMEOUT;
    }
    return made;
}

int VBOX_VM::run(bool restore_snapshot) {
    char buf[256];
    int rc = is_registered();
    if (rc == ERR_TIMEOUT) return ERR_REGISTRATION_TIMEOUT;
    // An answer that is neither "registered" nor "not found", even after
    // the retries: what VirtualBox holds is unknown, so nothing is started
    // and the job is tried again later.
    if (rc != 0 && rc != ERR_NOT_FOUND) return ERR_REGISTRATION_TIMEOUT;
    if (rc == 0 && !is_vm_creation_recorded(vm_base_name)) {
        bool kept = false;
        int settled = settle_unrecorded_vm(kept);
        if (settled) return settled;
        if (!kept) rc = ERR_NOT_FOUND;
    }
    created_by_run = false;
    if (rc == ERR_NOT_FOUND) {
        int made = register_from_slot();
        if (made) return made;
    }

    // Named before the register-only return: main removes the VM of a
    // register-only run again, and a VM that was registered already has not
    // been named by creation or registration.
    vm_name = vm_base_name;

    if (register_only) return ERR_FOPEN;

    // A VM left running by an earlier run of this job (or by someone else)
    // would not take the restore or the start.
    if (power_off_found_vm("before this run starts it")) return ERR_NOT_EXITED;

    // Only creation opens the floppy channel; a VM that was registered
    // already (a restarted job) has its image attached, and its guest still
    // expects the job's data there.
    if (enable_floppyio && !floppy_channel) {
        floppy_channel = new FloppyIO(floppy_image_filename.c_str(), F_NOCREATE);
        if (!floppy_channel->ready()) {
            char buf[256];
            vmcorral_msg_prefix(buf, sizeof(buf));
            fprintf(stderr,
                    "%s Creating virtual floppy image failed.\n%s Error Code '%d' Error Message "
                    "'%s'\n",
                    buf, buf, floppy_channel->error, floppy_channel->errorStr.c_str());
        }
    }

    if (restore_snapshot && created_by_run) {
        // The VM that held the checkpoint is gone (its settings could not
        // be read, or its folder was deleted): the new one has no snapshot.
        fprintf(stderr,
                "%s The VM was created anew and has no snapshot to restore; the job starts again "
                "from its beginning.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
    } else if (restore_snapshot) {
        rc = restoresnapshot();
        // The snapshot holds the job's progress: the VM is kept for a later
        // try, except when VirtualBox's service died under the restore
        // (main ends that job for good), or when the VM was only just
        // created and has no snapshot at all.
        if (rc && rc != VBOX_E_RPC_UNAVAILABLE && !created_by_run) return ERR_REGISTRATION_TIMEOUT;
        if (rc) return rc;
    }
    // After the restore, which brings back the settings of the snapshot's
    // time with their ports. A VM whose ports cannot be made its own again
    // is kept for a later try, with the progress it holds.
    if (!created_by_run && reclaim_ports() != 0) return ERR_REGISTRATION_TIMEOUT;
    return start();
}

// A VirtualBox that cannot show the VM in a window refuses a start with
// one before any VM process exists: a build without the GUI front end
// names it ("Invalid frontend name: 'GUI/Qt'"), and an installation whose
// GUI program is missing cannot launch it ("Could not launch the VM
// process for the machine 'N' (VERR_FILE_NOT_FOUND)"; older releases:
// "Could not launch a process for the machine").
static bool is_gui_frontend_missing(const std::string& output) {
    return output.find("Invalid frontend name") != std::string::npos ||
           (output.find("process for the machine") != std::string::npos &&
            output.find("VERR_FILE_NOT_FOUND") != std::string::npos);
}

int VBOX_VM::run_startvm(std::string& output) {
    VBOX_COMMAND cmd;
    cmd << "startvm \"" << vm_name << "\"";
    if (headless) cmd << " --type headless";
    return vbm_popen(cmd, output, "start VM", true, false, true);
}

std::string vbox_refused_saved_state(const std::string& startvm_output, const std::string& vm_log) {
    // The VM process names the fault in its log ("The saved state file
    // '...' is invalid (VERR_SSM_INTEGRITY_FOOTER). Delete the saved state
    // and try again"), startvm's own text only sometimes ("Failed to load
    // unit 'pgm' (VERR_SSM_INTEGRITY_DECOMPRESSION)").
    for (const std::string* text : {&startvm_output, &vm_log}) {
        size_t at = text->find("VERR_SSM_");
        if (at == std::string::npos) continue;
        size_t end = text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", at);
        return text->substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return "";
}

int VBOX_VM::discard_refused_saved_state(const std::string& startvm_output) {
    char buf[256];
    std::string log;
    get_vm_log(log, true);
    std::string fault = vbox_refused_saved_state(startvm_output, log);
    if (fault.empty()) return -1;
    fprintf(stderr,
            "%s VirtualBox refused the snapshot's saved state (%s); discarding it and starting the "
            "VM from the snapshot's disk.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)), fault.c_str());
    std::string output;
    VBOX_COMMAND cmd;
    cmd << "discardstate \"" << vm_name << "\"";
    int rc = vbm_popen(cmd, output, "discard saved state", true, false, true);
    expect_state_change();
    return rc;
}

int VBOX_VM::start() {
    char buf[256];
    std::string output;

    fprintf(stderr, "%s Starting VM.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    int rc = run_startvm(output);
    if (rc && !headless && is_gui_frontend_missing(output)) {
        // Costs nothing on a host that has it; without it the job still
        // runs, without its window.
        fprintf(stderr,
                "%s VirtualBox on this host has no GUI front end; starting the VM headless.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        headless = true;
        output.clear();
        rc = run_startvm(output);
    }
    // Once: a second refusal is the job's failure.
    if (rc && discard_refused_saved_state(output) == 0) {
        output.clear();
        rc = run_startvm(output);
    }
    expect_state_change();
    start_process_died =
        rc != 0 && output.find("has terminated unexpectedly during startup") != std::string::npos;
    if (rc) {
        fprintf(stderr, "%s VM failed to start.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
        return rc;
    }

    // The VM process is VirtualBox's, not ours: its id is only known once it
    // has written it into the VM's log.
    for (int i = 0; i < 46; i++) {
        vbox_wait_sleep(1.0);
        get_vm_process_id();
        if (vm_pid) {
            fprintf(stderr, "%s Successfully started VM. (PID = '%d')\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)), vm_pid);
            // The service that runs it, as its clients reach it.
            health.learn_service(&changes, WATCH_IPC_DIRECTORY);
            return 0;
        }
    }
    fprintf(stderr, "%s VM failed to start.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    return ERR_TIMEOUT;
}

void VBOX_VM::watch_vm_process(bool again) {
    if (!again && vm_process.pid() == vm_pid) return;
    vm_process.watch(vm_pid);
    changes.watch_descriptor(WATCH_VM_PROCESS, vm_process.end_descriptor());
}

bool VBOX_VM::report_vm_process_gone() {
    char buf[256];
    if (!vm_pid) return false;
    watch_vm_process();
    // Free after a pass's sleep that the process's end did not wake.
    if (!changes.may_have_changed(WATCH_VM_PROCESS) || vm_process.running()) return false;
    fprintf(stderr, "%s Status Report: virtualbox/vboxheadless is no longer running.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    return true;
}

bool VBOX_VM::query_state(bool log_changes) {
    char buf[256];

    next_state_reconcile = monotonic_time() + state_reconcile_seconds;

    // State queries are frequent: they leave no trace records.
    std::string output;
    VBOX_COMMAND cmd;
    cmd << "showvminfo \"" << vm_name << "\" --machinereadable ";
    int rc = vbm_popen(cmd, output, "VM state", false, false, false);
    state_query_timed_out = rc == ERR_TIMEOUT;

    size_t pos = rc ? std::string::npos : output.find("VMState=\"");
    if (pos == std::string::npos) return false;
    pos += 9;
    size_t end = output.find('"', pos);
    std::string vmstate =
        output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);

    const VM_STATE_KIND kind = vm_state_kind(vmstate);
    const bool was_suspended = suspended;
    online = saving = restoring = suspended = crashed = stuck = false;
    switch (kind) {
        case VM_STATE_KIND::running:
            online = true;
            break;
        case VM_STATE_KIND::paused:
            online = suspended = true;
            break;
        case VM_STATE_KIND::saving:
            online = saving = true;
            break;
        case VM_STATE_KIND::restoring:
            online = restoring = true;
            break;
        case VM_STATE_KIND::transient:
            // Passing (a snapshot, a set-up, a teleport): the VM is neither
            // paused nor resumed for it, and a pause or resume of ours
            // would only be refused meanwhile.
            online = true;
            suspended = was_suspended;
            break;
        case VM_STATE_KIND::stuck:
            stuck = true;
            crashed = true;
            break;
        case VM_STATE_KIND::crashed:
            crashed = true;
            break;
        case VM_STATE_KIND::down:
        case VM_STATE_KIND::saved:
        case VM_STATE_KIND::unknown:
            break;
    }
    // A state never seen before is no lost service or ended guest at once:
    // it is waited out a while as online, asked after on every pass.
    const bool waited =
        health.wait_on_state(kind, vmstate, kind == VM_STATE_KIND::unknown && vm_process_alive());
    if (waited) {
        online = true;
        suspended = was_suspended;
        expect_state_change();
    }
    const bool left_running =
        !waited && (kind == VM_STATE_KIND::down || kind == VM_STATE_KIND::saved ||
                    kind == VM_STATE_KIND::unknown);

    if (log_changes) {
        if (left_running) {
            fprintf(stderr, "%s VM is no longer is a running state. It is in '%s'.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)), vmstate.c_str());
        }
        if (vmstate != logged_vm_state) {
            fprintf(stderr, "%s VM state change detected. (old = '%s', new = '%s')\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)), logged_vm_state.c_str(),
                    vmstate.c_str());
            logged_vm_state = vmstate;
        }
    }
    return true;
}

bool VBOX_VM::listed_as_running() {
    std::string output;
    VBOX_COMMAND cmd;
    cmd << "list runningvms";
    if (vbm_popen(cmd, output, "running VMs", false, false, false) != 0) return false;
    // One line a VM: "name" {uuid}.
    const std::string line = "\"" + vm_name + "\" {";
    for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        if (at == 0 || output[at - 1] == '\n') return true;
    }
    return false;
}

void VBOX_VM::poll(bool log_changes) {
    report_vm_process_gone();
    query_state(log_changes);
    follow_vm_log();
}

void VBOX_VM::expect_state_change() {
    state_query_passes = STATE_HINT_QUERIES;
}

void VBOX_VM::watch(bool client_request) {
    if (query_every_pass) {
        poll(true);
        return;
    }
    // Without its process id the VM's end cannot be seen without asking.
    bool due = report_vm_process_gone() || !vm_pid;
    follow_vm_log();
    due = due || client_request || state_query_passes > 0;
    const bool reconcile = monotonic_time() >= next_state_reconcile;
    if (!due && !reconcile) return;
    // Nothing says the state changed: the service's word that it still runs
    // the VM confirms what the watch holds.
    if (!due && online && listed_as_running()) {
        next_state_reconcile = monotonic_time() + state_reconcile_seconds;
        return;
    }
    if (state_query_passes > 0) state_query_passes--;
    query_state(true);
    // What the log says must be at least as fresh as the state, as after
    // poll: the failure tests read it when the VM is found stopped.
    follow_vm_log();
}

int VBOX_VM::pause() {
    std::string output;
    return pause(output);
}

int VBOX_VM::pause(std::string& output) {
    // Back to normal priority while paused: a paused VM costs nothing.
    reset_vm_process_priority();
    VBOX_COMMAND cmd;
    cmd << "controlvm \"" << vm_name << "\" pause";
    int rc = vbm_popen(cmd, output, "pause VM", true, true, true);
    expect_state_change();
    if (rc == 0) suspended = true;
    return rc;
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    std::string output;
    VBOX_COMMAND cmd;
    cmd << "controlvm \"" << vm_name << "\" resume";
    int rc = vbm_popen(cmd, output, "resume VM", true, true, true);
    expect_state_change();
    if (rc == 0) suspended = false;
    return rc;
}

namespace {

// Sends a command that takes the VM down and waits up to 300 seconds (and
// one more poll) for it to leave every live state.
struct SHUTDOWN_TEXTS {
    const char* starting;
    const char* action;
    const char* item;
    const char* failed;
    const char* done;
    bool end_process;  // end the VM process when the command does not take it down
};

}  // namespace

// Waits until the VM process is gone or VirtualBox no longer counts the VM
// as live, looking at most `polls` times half a second apart; VirtualBox is
// asked only while `ask` holds and no state query has hit the deadline.
static bool wait_for_vm_process_end(VBOX_VM& vm, int polls, bool ask) {
    for (int i = 0; i < polls; i++) {
        if (!vm.vm_process_alive()) return true;
        if (ask && !vm.state_query_timed_out) {
            vm.poll(false);
            if (!vm.online && !vm.stuck) return true;
        }
        vbox_wait_sleep(0.5);
    }
    return !vm.vm_process_alive();
}

bool VBOX_VM::end_vm_process(bool ask_virtualbox) {
    char buf[256];
    if (vm_pid <= 0) return false;
    bool ask = ask_virtualbox && !state_query_timed_out;
    // Only the process that was learned is signalled: an id that another
    // process got since counts as a VM process gone.
    if (vm_process_alive()) {
        // The VM process is not our child: it belongs to VirtualBox's
        // service, so waitpid cannot reap it and its end is watched for
        // instead. It is asked to end first, and killed when it does not;
        // a process stopped by a pause is let go on to take the request.
        fprintf(stderr, "%s Ending the VM process. (PID = '%d')\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), vm_pid);
        kill(vm_pid, SIGTERM);
        kill(vm_pid, SIGCONT);
        if (!wait_for_vm_process_end(*this, 20, ask) && vm_process_alive()) {
            kill(vm_pid, SIGKILL);
            wait_for_vm_process_end(*this, 20, ask);
        }
    } else if (ask) {
        return false;
    }
    // VirtualBox notices the end of the VM's process with a short delay.
    for (int i = 0; i < 10 && ask && !state_query_timed_out; i++) {
        poll(false);
        if (!online && !stuck) break;
        vbox_wait_sleep(1.0);
    }
    if ((online || stuck) && (!ask || state_query_timed_out) && !vm_process_alive()) {
        // Nobody answers for VirtualBox: what is known is that the VM's
        // process is gone, and with it everything that ran the VM.
        fprintf(stderr, "%s VirtualBox does not answer; the VM is down with its process.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        online = saving = suspended = stuck = false;
    }
    if (online || stuck || vm_process_alive()) {
        fprintf(stderr, "%s VM process did not end.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
        return false;
    }
    fprintf(stderr, "%s VM process ended.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    return true;
}

static int shut_down(VBOX_VM& vm, const SHUTDOWN_TEXTS& t) {
    char buf[256];
    fprintf(stderr, t.starting, vmcorral_msg_prefix(buf, sizeof(buf)));
    // A VM stuck in a guru meditation is down for its guest but holds its
    // session, and its process lives on: it is powered off like a live one.
    if (!vm.online && !vm.stuck) {
        if (t.end_process) vm.end_leftover_vm_process();
        return 0;
    }

    std::string output;
    VBOX_COMMAND cmd;
    cmd << "controlvm \"" << vm.vm_name << "\"" << t.action;
    int rc = vm.vbm_popen(cmd, output, t.item, true, false, true);
    vm.expect_state_change();
    if (rc == 0) {
        double deadline = monotonic_time() + 300;
        while (true) {
            vm.poll(false);
            if (!vm.online && !vm.saving && !vm.stuck) break;
            // A query that hit the deadline: every next one would too.
            if (vm.state_query_timed_out) break;
            vbox_wait_sleep(1.0);
            if (monotonic_time() > deadline) break;
        }
    }

    if (vm.online || vm.stuck) {
        fprintf(stderr, t.failed, vmcorral_msg_prefix(buf, sizeof(buf)));
        // A VM left running would go on burning the volunteer's machine and
        // stand locked against its removal: its process is ended instead.
        // A command that hit the deadline says the service hangs: the rest
        // of the way is the process's own end.
        bool ask = rc != ERR_TIMEOUT;
        if (!t.end_process || !vm.end_vm_process(ask)) return ERR_EXEC;
    }
    fprintf(stderr, t.done, vmcorral_msg_prefix(buf, sizeof(buf)));
    // VirtualBox counting the VM as off does not end its process: no
    // ending leaves one behind.
    if (t.end_process) vm.end_leftover_vm_process();
    return 0;
}

int VBOX_VM::poweroff() {
    static const SHUTDOWN_TEXTS texts = {"%s Powering off VM.\n",
                                         " poweroff",
                                         "poweroff VM",
                                         "%s VM did not power off when requested.\n",
                                         "%s Successfully powered off VM.\n",
                                         true};
    return shut_down(*this, texts);
}

int VBOX_VM::stop() {
    static const SHUTDOWN_TEXTS texts = {"%s Stopping VM.\n",
                                         " savestate",
                                         "stop VM",
                                         "%s VM did not stop when requested.\n",
                                         "%s Successfully stopped VM.\n",
                                         false};
    return shut_down(*this, texts);
}

void VBOX_VM::cleanup() {
    // Bounded under a hung service: the ending's first command that hits
    // its deadline gives up the rest of what needs VirtualBox (vbm_popen).
    give_up_on_unresponsive_service = true;
    service_unresponsive = false;
    service_steps_skipped = false;
    service_probed = false;
    remove_powered_off_vm();
    give_up_on_unresponsive_service = false;
    // Give VirtualBox time to let go of the VM's files.
    vbox_wait_sleep(5.0);
}

void VBOX_VM::remove_powered_off_vm() {
    char buf[256];
    // The flags may predate the VM's start (a start that never saw the VM's
    // process id ends here): a VM taken for powered off would stay running,
    // locked against its removal, and be left behind.
    poll(false);
    poweroff();
    if (vm_process_alive()) {
        // Its disk image may be open in that process: deleting it would
        // destroy what the process still writes, and VirtualBox refuses to
        // remove a VM whose session is held. The next start removes both.
        fprintf(stderr,
                "%s The VM process (PID = '%d') did not end: the VM and its disk image are "
                "left for the next start to remove.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), vm_pid);
        return;
    }
    deregister_vm(true);
    if (service_steps_skipped) {
        fprintf(stderr, "%s The VM's removal is left for the next start.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        return;
    }
    // Failed steps of the removal are not reported by the removal itself:
    // VirtualBox's registry says what is left.
    std::string left = removal_leftovers();
    if (!left.empty()) {
        fprintf(stderr, "%s Removal left %s registered; removing again.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), left.c_str());
        deregister_vm(true);
        // An entry the service keeps after its file was deleted is no
        // longer found by its path; its UUID still names it.
        heal_leaked_media(true);
        left = removal_leftovers();
        if (!left.empty()) {
            fprintf(stderr, "%s Removal failed: %s still registered.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)), left.c_str());
        }
    }
    if (left.empty()) remove_vm_folder_leftovers();
    release_port_leases();
}

// Takes of one checkpoint's snapshot, 1 s apart, while the VM's process
// runs: on a VM whose process is gone a take would only make an offline
// snapshot (the disk without the guest's memory).
static const int SNAPSHOT_TAKE_ATTEMPTS = 6;

// Polls, a second apart, in which VirtualBox notices that the VM's process
// has ended.
static const int VM_END_NOTICE_POLLS = 10;

// What the real tool prints after a snapshot is taken, before its UUID.
static const char* const SNAPSHOT_TAKEN = "Snapshot taken. UUID: ";

// The VM's process ended under the checkpoint: once VirtualBox counts the VM
// as down, the job ends as for any VM that ended under it.
static int vm_gone_under_checkpoint(VBOX_VM& vm) {
    char buf[256];
    fprintf(stderr, "%s The VM process ended during the checkpoint; no snapshot was made.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    for (int i = 0; i < VM_END_NOTICE_POLLS; i++) {
        vm.poll(false);
        if (!vm.online) break;
        vbox_wait_sleep(1.0);
    }
    return CHECKPOINT_VM_ENDED;
}

// Pauses the VM for its snapshot: 0 once the service that answers runs the
// VM, paused as asked (or running on, when the pause failed: VirtualBox then
// pauses it for the snapshot itself). A service started after the one that
// ran the VM knows it only from its settings: it answers the pause with "is
// not currently running" (and no result code) and counts the VM as off,
// though its process runs on. A state that cannot be read counts as such a
// service's: a snapshot is taken only of a VM known to run.
static int pause_for_snapshot(VBOX_VM& vm) {
    char buf[256];
    std::string answer;
    vm.pause(answer);
    bool not_running = answer.find("is not currently running") != std::string::npos;
    // The one query of a checkpoint.
    bool known = !not_running && vm.query_state(false);
    if (known && vm.online) return 0;
    if (!vm.vm_process_alive()) return vm_gone_under_checkpoint(vm);
    // Stuck in a guru meditation: ended for its guest.
    if (known && vm.crashed) return CHECKPOINT_VM_ENDED;
    fprintf(stderr,
            "%s VirtualBox does not run the VM as its own (%s) while the VM process runs; no "
            "snapshot is taken and the last checkpoint is kept.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)),
            not_running ? "the pause found it not running"
            : known     ? "it counts the VM as off"
                        : "its state cannot be read");
    return CHECKPOINT_SERVICE_LOST;
}

// Runs the take, again after a failure only while the VM's process runs.
static int take_snapshot(VBOX_VM& vm, double elapsed_time, std::string& output) {
    int rc = 0;
    for (int attempt = 1; attempt <= SNAPSHOT_TAKE_ATTEMPTS; attempt++) {
        if (attempt > 1) vbox_wait_sleep(1.0);
        VBOX_COMMAND cmd;
        // Named after the whole seconds, kept within int's range.
        cmd << "snapshot \"" << vm.vm_name << "\" take norla_"
            << norla_clamp_int(elapsed_time, 0, INT_MAX);
        output.clear();
        rc = vm.vbm_popen(cmd, output, "create new snapshot", true, false, true);
        vm.expect_state_change();
        if (rc == 0 || !vm.vm_process_alive()) break;
    }
    return rc;
}

// The UUID that a take printed, empty when it printed none.
static std::string taken_snapshot_uuid(const std::string& output) {
    size_t at = output.find(SNAPSHOT_TAKEN);
    if (at == std::string::npos) return "";
    at += strlen(SNAPSHOT_TAKEN);
    size_t end = output.find_first_of(" \r\n", at);
    return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A snapshot without a saved state would be restored as a VM that boots
// anew: it is deleted again, so that the last checkpoint stays the current
// snapshot. The VM process that the lost service left running is ended
// first: it still writes to the disk image that the deletion merges.
static int drop_offline_snapshot(VBOX_VM& vm, const std::string& uuid) {
    char buf[256];
    fprintf(stderr,
            "%s The new snapshot holds no saved state of the VM; deleting it, the last "
            "checkpoint is kept.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    bool alive = vm.vm_process_alive();
    if (alive) vm.end_vm_process(false);
    if (!uuid.empty()) {
        VBOX_COMMAND del;
        del << "snapshot \"" << vm.vm_name << "\" delete \"" << uuid << "\" ";
        std::string ignored;
        vm.vbm_popen(del, ignored, "delete the snapshot without saved state", true, false, true);
    }
    return alive ? CHECKPOINT_SERVICE_LOST : vm_gone_under_checkpoint(vm);
}

int VBOX_VM::createsnapshot(double elapsed_time) {
    char buf[256];
    fprintf(stderr, "%s Creating new snapshot for VM.\n", vmcorral_msg_prefix(buf, sizeof(buf)));

    int rc = pause_for_snapshot(*this);
    if (rc) return rc;

    std::string output;
    rc = take_snapshot(*this, elapsed_time, output);
    if (rc) return vm_process_alive() ? rc : vm_gone_under_checkpoint(*this);

    // The older snapshots go only once the new one holds the guest's memory.
    std::string uuid = taken_snapshot_uuid(output);
    if (!snapshot_has_saved_state(uuid)) return drop_offline_snapshot(*this, uuid);

    resume();
    poll(false);

    rc = cleanupsnapshots(false);
    if (rc == 0) {
        fprintf(stderr, "%s Checkpoint completed.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    }
    return rc;
}

int VBOX_VM::cleanupsnapshots(bool delete_all) {
    char buf[256];
    std::string output;
    VBOX_COMMAND list;
    list << "snapshot \"" << vm_name << "\" list ";
    int rc = vbm_popen(list, output, "enumerate snapshot(s)", !delete_all, false, true);
    if (rc) return rc;

    // Walk the list bottom up, so that children go before their parents.
    // Each line runs from its leading line feed to the next one; the text
    // after the last line feed is not a whole line and is left out.
    std::string text = " \n" + output;
    size_t end = text.rfind('\n');
    while (end != std::string::npos && end > 0) {
        size_t begin = text.rfind('\n', end - 1);
        if (begin == std::string::npos) break;
        std::string line = text.substr(begin, end - begin);
        end = begin;

        if (line.find("does not have any snapshots") != std::string::npos) return 0;
        if (!delete_all && line.find('*') != std::string::npos) continue;

        size_t uuid = line.find("(UUID: ");
        if (uuid == std::string::npos) continue;
        uuid += 7;
        size_t close = line.find(')', uuid);
        std::string id =
            line.substr(uuid, close == std::string::npos ? std::string::npos : close - uuid);

        fprintf(stderr, "%s Deleting stale snapshot.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
        VBOX_COMMAND del;
        del << "snapshot \"" << vm_name << "\" delete \"" << id << "\" ";
        std::string ignored;
        rc = vbm_popen(del, ignored, "delete stale snapshot", !delete_all, false, true);
        if (rc) return rc;
    }
    return 0;
}

int VBOX_VM::restoresnapshot() {
    char buf[256];
    fprintf(stderr, "%s Restore from previously saved snapshot.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    std::string output;
    VBOX_COMMAND cmd;
    cmd << "snapshot \"" << vm_name << "\" restorecurrent ";
    int rc = vbm_popen(cmd, output, "restore current snapshot", true, true, true);
    expect_state_change();
    if (rc == 0) {
        fprintf(stderr, "%s Restore completed.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    }
    return rc;
}
