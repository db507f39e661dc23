// The VM's lifecycle: bringing it from whatever VirtualBox and the slot hold
// to a running VM, following its state, pausing, powering off and removing
// it, and the snapshots that are the job's checkpoints.

#include <climits>
#include <csignal>
#include <cstdio>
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
    if (power_off_found_vm()) return ERR_NOT_EXITED;
    deregister_vm(false);
    return 0;
}

int VBOX_VM::power_off_found_vm() {
    poll(false);
    if (!online && !stuck) {
        end_orphaned_vm_process();
        return 0;
    }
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
        int made = 0;
        // Before the settings file is judged: one that a full disk left
        // empty is the VM's previous settings again.
        repair_settings_file();
        bool kept = false;
        bool complete_config = is_vm_machine_configuration_available();
        if (complete_config && !is_vm_creation_recorded(vm_base_name)) {
            // Without its record the settings file is kept only for a VM
            // with a snapshot; VirtualBox removes a half-built VM's file
            // with the VM once it is registered again.
            if (register_vm() == 0) {
                int settled = settle_unrecorded_vm(kept);
                if (settled) return settled;
            }
            complete_config = false;
        }
        if (kept) {
            // Registered again, as it was.
        } else if (complete_config) {
            made = register_vm();
        } else {
            if (is_hdd_registered()) {
                int stale = deregister_stale_vm();
                if (stale) return stale;
            }
            heal_leaked_media();
            forget_vm_created();
            made = create_vm();
            created_by_run = true;
            // Unrecorded, the next start would take the VM for half-built
            // and remove it with the checkpoints it will hold by then.
            if (made == 0 && !record_vm_created(vm_base_name)) {
                fprintf(stderr,
                        "%s Could not write the creation record '%s'; the job will be tried "
                        "again later.\n",
                        vmcorral_msg_prefix(buf, sizeof(buf)), VM_CREATED_FILENAME);
                vm_name = vm_base_name;
                return ERR_REGISTRATION_TIMEOUT;
            }
        }
        if (made) return made;
    }

    // Named before the register-only return: main removes the VM of a
    // register-only run again, and a VM that was registered already has not
    // been named by creation or registration.
    vm_name = vm_base_name;

    if (register_only) return ERR_FOPEN;

    // A VM left running by an earlier run of this job (or by someone else)
    // would not take the restore or the start.
    if (power_off_found_vm()) return ERR_NOT_EXITED;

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

    if (restore_snapshot) {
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
            return 0;
        }
    }
    fprintf(stderr, "%s VM failed to start.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    return ERR_TIMEOUT;
}

void VBOX_VM::watch_vm_process() {
    if (vm_process.pid() != vm_pid) vm_process.watch(vm_pid);
}

bool VBOX_VM::report_vm_process_gone() {
    char buf[256];
    if (!vm_pid) return false;
    watch_vm_process();
    if (vm_process.running()) return false;
    fprintf(stderr, "%s Status Report: virtualbox/vboxheadless is no longer running.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    return true;
}

void VBOX_VM::query_state(bool log_changes) {
    // The last state reported in the log, for the life of the process.
    static std::string vmstate_old = "poweroff";
    char buf[256];

    next_state_reconcile = monotonic_time() + state_reconcile_seconds;

    // State queries are frequent: they leave no trace records.
    std::string output;
    VBOX_COMMAND cmd;
    cmd << "showvminfo \"" << vm_name << "\" --machinereadable ";
    int rc = vbm_popen(cmd, output, "VM state", false, false, false);
    state_query_timed_out = rc == ERR_TIMEOUT;

    size_t pos = rc ? std::string::npos : output.find("VMState=\"");
    if (pos == std::string::npos) return;
    pos += 9;
    size_t end = output.find('"', pos);
    std::string vmstate =
        output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);

    bool known = true;
    online = saving = restoring = suspended = crashed = stuck = false;
    if (vmstate == "running" || vmstate == "starting" || vmstate == "stopping" ||
        vmstate == "livesnapshotting" || vmstate == "deletingsnapshotlive" ||
        vmstate == "deletingsnapshotlivepaused") {
        online = true;
    } else if (vmstate == "paused") {
        online = true;
        suspended = true;
    } else if (vmstate == "saving") {
        online = true;
        saving = true;
    } else if (vmstate == "restoring") {
        online = true;
        restoring = true;
    } else if (vmstate == "aborted") {
        crashed = true;
    } else if (vmstate == "gurumeditation") {
        crashed = true;
        stuck = true;
    } else {
        known = false;
    }

    if (log_changes) {
        if (!known) {
            fprintf(stderr, "%s VM is no longer is a running state. It is in '%s'.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)), vmstate.c_str());
        }
        if (vmstate != vmstate_old) {
            fprintf(stderr, "%s VM state change detected. (old = '%s', new = '%s')\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)), vmstate_old.c_str(), vmstate.c_str());
            vmstate_old = vmstate;
        }
    }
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
    due =
        due || client_request || state_query_passes > 0 || monotonic_time() >= next_state_reconcile;
    if (!due) return;
    if (state_query_passes > 0) state_query_passes--;
    query_state(true);
    // What the log says must be at least as fresh as the state, as after
    // poll: the failure tests read it when the VM is found stopped.
    follow_vm_log();
}

int VBOX_VM::pause() {
    // Back to normal priority while paused: a paused VM costs nothing.
    reset_vm_process_priority();
    std::string output;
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

int VBOX_VM::createsnapshot(double elapsed_time) {
    char buf[256];
    fprintf(stderr, "%s Creating new snapshot for VM.\n", vmcorral_msg_prefix(buf, sizeof(buf)));

    pause();

    std::string output;
    VBOX_COMMAND cmd;
    // Named after the whole seconds, kept within int's range.
    cmd << "snapshot \"" << vm_name << "\" take norla_"
        << norla_clamp_int(elapsed_time, 0, INT_MAX);
    int rc = vbm_popen(cmd, output, "create new snapshot", true, true, true);
    expect_state_change();
    if (rc) return rc;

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
