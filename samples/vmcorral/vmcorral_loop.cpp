// The supervision loop: once a second from the moment the VM is online until
// the job ends. Every ending goes through the runtime (norla_finish or
// norla_temporary_exit) and leaves the VM either removed with its media or
// powered off and registered, so that a restart restores its snapshot.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_ipc.h"
#include "norla_api.h"
#include "util.h"
#include "vbox.h"
#include "vmcorral.h"
#include "vmcorral_driver.h"
#include "vmcorral_state.h"

// One pass a second; a pass that took longer than this is a clock jump.
static const double PASS_CLOCK_JUMP = 60;

// Passes in a row on which the pause may fail (each after the runner's own
// retries) before the job is given up for now: a VM that will not pause
// would otherwise run on for ever while the client has the job suspended.
static const int PAUSE_PASSES = 3;

// The operator's switch back to a state query on every pass (for comparison,
// and for hosts whose VM log is not to be trusted): any value but "" or "0".
static const char* const POLL_EVERY_PASS_VARIABLE = "VMCORRAL_POLL_EVERY_PASS";

static bool poll_every_pass_requested() {
    const char* v = getenv(POLL_EVERY_PASS_VARIABLE);
    return v && *v && strcmp(v, "0") != 0;
}

// The client asked for an ending: a wait of the VM's health gives way to it.
static bool quit_or_abort_pending() {
    return norla_status.client_lost || norla_status.quit_requested || norla_status.abort_requested;
}

// The operator's period of the state query that reconciles the watch with
// VirtualBox (seconds, a positive number; the tests use a few seconds).
static const char* const RECONCILE_VARIABLE = "VMCORRAL_STATE_RECONCILE_SECONDS";

static double state_reconcile_seconds() {
    const char* v = getenv(RECONCILE_VARIABLE);
    if (!v || !*v) return STATE_RECONCILE_SECONDS;
    char* end = nullptr;
    double seconds = strtod(v, &end);
    if (end != v && *end == 0 && seconds > 0 && seconds < 1e9) return seconds;
    char prefix[256];
    fprintf(stderr, "%s Ignoring %s '%s': not a positive number.\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)), RECONCILE_VARIABLE, v);
    return STATE_RECONCILE_SECONDS;
}

// The loop is about to act on one of the client's requests: it acts on the
// VM's current state.
static bool client_request_pending(const VBOX_VM& vm) {
    return quit_or_abort_pending() || (bool)norla_status.suspended != vm.suspended;
}

// Ends a pass: it lasts a second from its start, counted from a clock that
// the wall clock's steps do not move, in a sleep that no signal cuts short.
// Returns the time the pass adds to the job's elapsed time: what it really
// took, except that a pass over PASS_CLOCK_JUMP is taken for a clock jump
// and counts (and then sleeps) one second.
static double pace_pass(VBOX_VM& vm, double pass_start) {
    double d = monotonic_time() - pass_start;
    if (d > PASS_CLOCK_JUMP) {
        vm.sleep_between_passes(monotonic_time() + 1.0);
        return 1.0;
    }
    if (d < 1.0) {
        vm.sleep_between_passes(pass_start + 1.0);
        d = monotonic_time() - pass_start;
    }
    return d;
}

void TRAFFIC_METER::tick(VBOX_VM& vm) {
    countdown -= 1;
    if (countdown > 0) return;
    double sent = 0, received = 0;
    if (vm.get_vm_network_bytes_sent(sent) == 0 && sent != bytes_sent) {
        bytes_sent = sent;
        changed = true;
    }
    if (vm.get_vm_network_bytes_received(received) == 0 && received != bytes_received) {
        bytes_received = received;
        changed = true;
    }
    countdown = TRAFFIC_QUERY_PASSES;
}

void TRAFFIC_METER::report(double elapsed_time, double checkpoint_mark, double fraction_done,
                           int vm_pid) {
    if (!changed) return;
    // The client may refuse a report (its channel still full): keep it
    // pending and offer it again on the next pass.
    if (norla_report_app_status_aux(elapsed_time, checkpoint_mark, fraction_done, vm_pid,
                                    bytes_sent, bytes_received) == 0) {
        changed = false;
    }
}

// The client went away or asked us to quit (the VM is powered off and kept
// for a restart), or asked us to abort (the VM is removed). Returns only when
// none of these is pending.
static void obey_quit_and_abort(VBOX_VM& vm) {
    if (norla_status.client_lost || norla_status.quit_requested) {
        // Read before the power-off, which may take a while.
        const char* cause = norla_status.quit_requested
                                ? "the client asked the job to quit"
                                : "the client is gone (its process ended or its heartbeat "
                                  "stopped)";
        vm.reset_vm_process_priority();
        vm.poweroff();
        temporary_exit_keeping_vm(nullptr, cause);
    }
    if (norla_status.abort_requested) {
        vm.reset_vm_process_priority();
        finish_removing_vm(vm, 194, LOG_DUMP::full, "the client asked to abort the job");
    }
}

// The loop's state across passes; each step below owns its part of it.
struct SUPERVISION {
    VBOX_VM& vm;
    APP_INIT_DATA& aid;
    double elapsed_time;
    double checkpoint_cpu_time;
    double trickle_period;
    double current_cpu_time;
    // The checkpoint schedule runs on the job's elapsed time; what the
    // client is told is the CPU time the last checkpoint holds. The two
    // part on a restart (and with every busy virtual CPU beyond the first).
    double last_checkpoint_elapsed_time;
    double last_checkpoint_cpu_time;
    double checkpoint_offset;
    double fraction_done = 0;
    double file_fraction = 0;
    int loop_iteration = 1;
    double last_status_report_time = 0;
    double last_trickle_report_time = 0;
    TRAFFIC_METER traffic;
    int failed_pauses = 0;
    // The count of VM log reads at which the guest's out-of-memory report
    // was last looked for: the tail is searched again only once it was
    // read again, not on every pass.
    unsigned long guest_oom_tested_at = ~0UL;

    SUPERVISION(VBOX_VM& vm_, APP_INIT_DATA& aid_, double elapsed_time_,
                double checkpoint_cpu_time_, int checkpoint_offset_seconds, double trickle_period_)
        : vm(vm_),
          aid(aid_),
          elapsed_time(elapsed_time_),
          checkpoint_cpu_time(checkpoint_cpu_time_),
          trickle_period(trickle_period_),
          current_cpu_time(checkpoint_cpu_time_),
          last_checkpoint_elapsed_time(elapsed_time_),
          last_checkpoint_cpu_time(checkpoint_cpu_time_),
          checkpoint_offset(checkpoint_offset_seconds) {}
};

// The service that ran the VM was lost under it (it died or was restarted,
// or a second one answers): the guest was well and the job is not lost
// (exit_for_lost_service). A quit or abort that cut the health's wait short
// is obeyed here.
static void end_job_if_service_lost(SUPERVISION& s) {
    if (vm_service_lost(s.vm)) exit_for_lost_service(s.vm);
    obey_quit_and_abort(s.vm);
}

// The guest reported that it ran out of memory: its line is looked for in
// the VM log's tail only when the tail was read again since the last look.
static bool guest_reported_out_of_memory(SUPERVISION& s) {
    if (s.guest_oom_tested_at == s.vm.vm_log_tail_reads) return false;
    s.guest_oom_tested_at = s.vm.vm_log_tail_reads;
    return s.vm.is_logged_failure_guest_job_out_of_memory();
}

// The VM left its running state (its service was not lost): out of host
// memory (kept for another time), crashed or ended before its duration
// (removed, a failure), or done (removed, success). A guest that reports it
// is out of memory ends the job (removed, 205). Returns only when the VM
// runs on.
static void end_job_if_vm_ended(SUPERVISION& s) {
    VBOX_VM& vm = s.vm;
    char prefix[256];
    if (!vm.online) {
        if (vm.is_logged_failure_host_out_of_memory()) {
            vmcorral_msg_prefix(prefix, sizeof(prefix));
            fprintf(stderr,
                    "%s NOTE: VirtualBox has failed to allocate enough memory to continue.\n"
                    "%s   This might be a temporary problem and so this job will be "
                    "rescheduled for another time.\n",
                    prefix, prefix);
            vm.reset_vm_process_priority();
            vm.poweroff();
            temporary_exit_keeping_vm("VM Hypervisor was unable to allocate enough memory.",
                                      "VirtualBox could not allocate enough host memory for "
                                      "the running VM");
        } else if (vm.crashed || vm.job_duration > s.elapsed_time) {
            // The ending is known before the removal, which records it.
            unsigned long exit_code = 0;
            vm.get_vm_exit_code(exit_code);
            finish_removing_vm(vm, exit_code ? (int)exit_code : 194, LOG_DUMP::full,
                               vm.crashed ? "the VM crashed before the job was done"
                                          : "the VM stopped before the job's duration was reached",
                               "VM Premature Shutdown Detected.");
        } else {
            finish_removing_vm(vm, 0, LOG_DUMP::exit_code,
                               "the guest shut the VM down: the job is done",
                               "Virtual machine exited.");
        }
    } else if (guest_reported_out_of_memory(s)) {
        fprintf(stderr, "%s ERROR: VM reports there is not enough memory to finish the task.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)));
        vm.reset_vm_process_priority();
        // A final ending like the others: recorded, the VM removed.
        finish_removing_vm(vm, 205, LOG_DUMP::full,
                           "the guest reported that it has not enough memory for the job");
    }
}

// The client has the job suspended: the VM is paused. A pause that fails
// recoverably, or PAUSE_PASSES times in a row, gives the job up for now.
static void keep_vm_paused(SUPERVISION& s) {
    VBOX_VM& vm = s.vm;
    // A state the VM passes through (a volunteer's snapshot) is waited out.
    if (vm.suspended || vm.health.state_passing()) return;
    int retval = vm.pause();
    if (retval == 0) {
        s.failed_pauses = 0;
    } else if (vm.is_virtualbox_error_recoverable(retval) || ++s.failed_pauses >= PAUSE_PASSES) {
        char prefix[256];
        fprintf(stderr,
                "%s ERROR: VM task failed to pause, rescheduling task for a later "
                "time.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)));
        vm.poweroff();
        temporary_exit_keeping_vm("VM job unmanageable, restarting later.",
                                  "the VM could not be paused while the client has the job "
                                  "suspended");
    }
}

// The client has the job running: a paused VM is resumed.
static void keep_vm_running(SUPERVISION& s) {
    VBOX_VM& vm = s.vm;
    s.failed_pauses = 0;
    if (!vm.suspended || vm.health.state_passing()) return;
    // The runner has retried the resume already: a VM that still will not
    // run is given up, or it would stay paused for ever.
    int retval = vm.resume();
    if (retval) {
        char prefix[256];
        fprintf(stderr,
                "%s ERROR: VM task failed to resume, rescheduling task for a later "
                "time.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)));
        vm.poweroff();
        temporary_exit_keeping_vm("VM job unmanageable, restarting later.",
                                  "the paused VM could not be resumed");
    }
}

// The process-table scan behind the CPU time is the costly query: every
// tenth pass is often enough.
static void sample_cpu_time(SUPERVISION& s) {
    if ((s.loop_iteration % CPU_SAMPLE_PASSES) != 0) return;
    double cpu_time = s.checkpoint_cpu_time + s.vm.get_vm_cpu_time();
    // A running VM that used no CPU between two samples may have stopped.
    if (cpu_time == s.current_cpu_time) s.vm.expect_state_change();
    s.current_cpu_time = cpu_time;
}

// The fraction done, from the duration or from the guest's file, reported
// to the client with the CPU time.
static void report_progress(SUPERVISION& s) {
    VBOX_VM& vm = s.vm;
    if (vm.job_duration) {
        s.file_fraction = s.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        double before = s.file_fraction;
        read_fraction_done(s.file_fraction, vm);
        // A guest that is done shuts down next.
        if (s.file_fraction >= 1.0 && before < 1.0) vm.expect_state_change();
    }
    s.fraction_done = s.file_fraction;
    if (s.fraction_done > 1.0) s.fraction_done = s.file_fraction = 1.0;
    norla_report_app_status(s.current_cpu_time, s.last_checkpoint_cpu_time, s.fraction_done);
}

// The status block in the log, every 6000 s of the job's time.
static void log_status_report(SUPERVISION& s) {
    if (!((s.elapsed_time - s.last_status_report_time) >= 6000.0)) return;
    char prefix[256];
    vmcorral_msg_prefix(prefix, sizeof(prefix));
    if (s.vm.job_duration) {
        fprintf(stderr, "%s Status Report: Job Duration: '%f'\n", prefix, s.vm.job_duration);
    }
    if (s.elapsed_time) {
        fprintf(stderr, "%s Status Report: Elapsed Time: '%f'\n", prefix, s.elapsed_time);
    }
    fprintf(stderr, "%s Status Report: CPU Time: '%f'\n", prefix, s.current_cpu_time);
    if (s.aid.global_preferences.daily_xfer_limit_mb) {
        fprintf(stderr, "%s Status Report: Network Bytes Sent (Total): '%f'\n", prefix,
                s.traffic.bytes_sent);
        fprintf(stderr, "%s Status Report: Network Bytes Received (Total): '%f'\n", prefix,
                s.traffic.bytes_received);
    }
    s.vm.dumphypervisorstatusreports();
    s.last_status_report_time = s.elapsed_time;
}

// A snapshot needs both our own schedule and the client's checkpoint
// period; the runtime is asked only once ours is due, because each yes
// opens a critical section the snapshot closes.
static void checkpoint_if_due(SUPERVISION& s) {
    VBOX_VM& vm = s.vm;
    if (!(s.elapsed_time >=
          vm.minimum_checkpoint_interval + s.last_checkpoint_elapsed_time + s.checkpoint_offset)) {
        return;
    }
    // Taken once the state it passes through is over.
    if (vm.health.state_passing()) return;
    if (!norla_time_to_checkpoint()) return;
    // A snapshot on a service that does not run the VM would be no
    // checkpoint, and would replace the one the job has.
    end_job_if_service_lost(s);
    int retval = vm.createsnapshot(s.elapsed_time);
    s.checkpoint_offset = 0;
    // No snapshot was made; the last checkpoint stands. A VM that ended
    // under the checkpoint ends the job as it would on the next pass.
    if (retval == CHECKPOINT_SERVICE_LOST) exit_for_lost_service(vm);
    if (retval == CHECKPOINT_VM_ENDED) {
        end_job_if_service_lost(s);
        end_job_if_vm_ended(s);
    }
    if (retval) {
        char prefix[256];
        fprintf(stderr,
                "%s ERROR: Checkpoint maintenance failed, rescheduling task for a "
                "later time. (%d)\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), retval);
        vm.poweroff();
        std::string cause =
            "the checkpoint's snapshot failed (error " + std::to_string(retval) + ")";
        temporary_exit_keeping_vm("VM job unmanageable, restarting later.", cause.c_str());
    } else {
        write_checkpoint(s.elapsed_time, s.current_cpu_time, vm);
        // A quit or abort that came in while the snapshot was taken would
        // end the process as the critical section closes, with the VM
        // running: the section closes only when none is pending, and a
        // pending one is obeyed first.
        while (norla_try_checkpoint_completed()) obey_quit_and_abort(vm);
        s.last_checkpoint_elapsed_time = s.elapsed_time;
        s.last_checkpoint_cpu_time = s.current_cpu_time;
    }
}

// The trickle-up message of the job's time, every trickle period.
static void send_trickle_if_due(SUPERVISION& s) {
    if (!(s.trickle_period && (s.elapsed_time - s.last_trickle_report_time) >= s.trickle_period)) {
        return;
    }
    char prefix[256];
    fprintf(stderr, "%s Status Report: Trickle-Up Event.\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)));
    char variety[] = "cpu_time";
    char text[256];
    snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", s.elapsed_time);
    s.last_trickle_report_time = s.elapsed_time;
    int retval = norla_send_trickle_up(variety, text);
    if (retval) {
        fprintf(stderr, "%s Sending Trickle-Up Event failed (%d).\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), retval);
    }
}

// The client's preferences changed: they are read again and the throttles
// set from them.
static void apply_preference_change(SUPERVISION& s) {
    if (!norla_status.reread_requested) return;
    norla_status.reread_requested = 0;
    char prefix[256];
    fprintf(stderr, "%s Preference change detected\n", vmcorral_msg_prefix(prefix, sizeof(prefix)));
    norla_parse_init_data_file();
    norla_get_init_data_p(&s.aid);
    set_throttles(s.aid, s.vm);
    fprintf(stderr, "%s Checkpoint Interval is now %d seconds.\n",
            vmcorral_msg_prefix(prefix, sizeof(prefix)),
            norla_clamp_int(s.aid.checkpoint_period, INT_MIN, INT_MAX));
}

// The steps of a pass while the client has the job running. The pass that
// reaches the job's duration ends the job, without a checkpoint: it would
// only hold a time past the duration, for a restart after a kill to find.
static void run_running_steps(SUPERVISION& s) {
    keep_vm_running(s);
    sample_cpu_time(s);
    report_progress(s);
    log_status_report(s);
    const bool duration_reached = s.vm.job_duration && s.elapsed_time > s.vm.job_duration;
    if (!duration_reached) checkpoint_if_due(s);
    send_trickle_if_due(s);
    apply_preference_change(s);
    if (duration_reached) finish_duration_reached(s.vm);
}

// The VM's network follows the client's network suspension.
static void follow_network_suspension(SUPERVISION& s) {
    VBOX_VM& vm = s.vm;
    if (!vm.enable_network) return;
    if (norla_status.network_suspended && !vm.network_suspended) {
        vm.set_network_access(false);
    } else if (!norla_status.network_suspended && vm.network_suspended) {
        vm.set_network_access(true);
    }
}

// The VM's network traffic, counted while the client limits the daily
// transfer, and reported when it changed.
static void meter_traffic(SUPERVISION& s) {
    VBOX_VM& vm = s.vm;
    if (s.aid.global_preferences.daily_xfer_limit_mb && vm.enable_network && !vm.suspended) {
        s.traffic.tick(vm);
    }
    s.traffic.report(s.elapsed_time, s.last_checkpoint_cpu_time, s.fraction_done, vm.vm_pid);
}

// Ends the pass on the second; the time counts only while the job runs.
static void end_pass(SUPERVISION& s, double pass_start) {
    double pass_time = pace_pass(s.vm, pass_start);
    if (!norla_status.suspended && !s.vm.suspended) s.elapsed_time += pass_time;
    s.loop_iteration++;
}

int vmcorral_supervise(VBOX_VM& vm, APP_INIT_DATA& aid, double elapsed_time,
                       double checkpoint_cpu_time, int checkpoint_offset_seconds,
                       double trickle_period) {
    SUPERVISION s(vm, aid, elapsed_time, checkpoint_cpu_time, checkpoint_offset_seconds,
                  trickle_period);
    vm.query_every_pass = poll_every_pass_requested();
    vbox_wait_interrupted = quit_or_abort_pending;
    vm.state_reconcile_seconds = state_reconcile_seconds();

    while (true) {
        double pass_start = monotonic_time();
        vm.watch(client_request_pending(vm));
        obey_quit_and_abort(vm);
        end_job_if_service_lost(s);
        end_job_if_vm_ended(s);
        if (norla_status.suspended) {
            keep_vm_paused(s);
        } else {
            run_running_steps(s);
        }
        follow_network_suspension(s);
        meter_traffic(s);
        end_pass(s, pass_start);
    }
}
