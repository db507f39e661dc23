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

// The loop is about to act on one of the client's requests: it acts on the
// VM's current state.
static bool client_request_pending(const VBOX_VM& vm) {
    return norla_status.client_lost || norla_status.quit_requested ||
           norla_status.abort_requested || (bool)norla_status.suspended != vm.suspended;
}

// Ends a pass: it lasts a second from its start, counted from a clock that
// the wall clock's steps do not move, in a sleep that no signal cuts short.
// Returns the time the pass adds to the job's elapsed time: what it really
// took, except that a pass over PASS_CLOCK_JUMP is taken for a clock jump
// and counts (and then sleeps) one second.
static double pace_pass(double pass_start) {
    double d = monotonic_time() - pass_start;
    if (d > PASS_CLOCK_JUMP) {
        sleep_until(monotonic_time() + 1.0);
        return 1.0;
    }
    if (d < 1.0) {
        sleep_until(pass_start + 1.0);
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
        vm.reset_vm_process_priority();
        vm.poweroff();
        temporary_exit_keeping_vm(nullptr);
    }
    if (norla_status.abort_requested) {
        vm.reset_vm_process_priority();
        finish_removing_vm(vm, 194, LOG_DUMP::full);
    }
}

int vmcorral_supervise(VBOX_VM& vm, APP_INIT_DATA& aid, double elapsed_time,
                       double checkpoint_cpu_time, int checkpoint_offset_seconds,
                       double trickle_period) {
    char prefix[256];
    double current_cpu_time = checkpoint_cpu_time;
    double last_checkpoint_elapsed_time = checkpoint_cpu_time;
    double checkpoint_offset = checkpoint_offset_seconds;
    double fraction_done = 0;
    double file_fraction = 0;
    int loop_iteration = 1;
    double last_status_report_time = 0;
    double last_trickle_report_time = 0;
    TRAFFIC_METER traffic;
    int failed_pauses = 0;
    vm.query_every_pass = poll_every_pass_requested();

    while (true) {
        double pass_start = monotonic_time();
        vm.watch(client_request_pending(vm));

        obey_quit_and_abort(vm);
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
                temporary_exit_keeping_vm("VM Hypervisor was unable to allocate enough memory.");
            } else if (vm.crashed || vm.job_duration > elapsed_time) {
                // The ending is known before the removal, which records it.
                unsigned long exit_code = 0;
                vm.get_vm_exit_code(exit_code);
                finish_removing_vm(vm, exit_code ? (int)exit_code : 194, LOG_DUMP::full,
                                   "VM Premature Shutdown Detected.");
            } else {
                finish_removing_vm(vm, 0, LOG_DUMP::exit_code, "Virtual machine exited.");
            }
        } else if (vm.is_logged_failure_guest_job_out_of_memory()) {
            fprintf(stderr, "%s ERROR: VM reports there is not enough memory to finish the task.\n",
                    vmcorral_msg_prefix(prefix, sizeof(prefix)));
            vm.reset_vm_process_priority();
            vm.dumphypervisorlogs(true);
            vm.poweroff();
            norla_finish(205);
        }

        if (norla_status.suspended) {
            if (!vm.suspended) {
                int retval = vm.pause();
                if (retval == 0) {
                    failed_pauses = 0;
                } else if (vm.is_virtualbox_error_recoverable(retval) ||
                           ++failed_pauses >= PAUSE_PASSES) {
                    fprintf(stderr,
                            "%s ERROR: VM task failed to pause, rescheduling task for a later "
                            "time.\n",
                            vmcorral_msg_prefix(prefix, sizeof(prefix)));
                    vm.poweroff();
                    temporary_exit_keeping_vm("VM job unmanageable, restarting later.");
                }
            }
        } else {
            failed_pauses = 0;
            if (vm.suspended) {
                // The runner has retried the resume already: a VM that still
                // will not run is given up, or it would stay paused for ever.
                int retval = vm.resume();
                if (retval) {
                    fprintf(stderr,
                            "%s ERROR: VM task failed to resume, rescheduling task for a later "
                            "time.\n",
                            vmcorral_msg_prefix(prefix, sizeof(prefix)));
                    vm.poweroff();
                    temporary_exit_keeping_vm("VM job unmanageable, restarting later.");
                }
            }

            // The process-table scan behind the CPU time is the costly query:
            // every tenth pass is often enough.
            if ((loop_iteration % 10) == 0) {
                double cpu_time = checkpoint_cpu_time + vm.get_vm_cpu_time();
                // A running VM that used no CPU in ten passes may have stopped.
                if (cpu_time == current_cpu_time) vm.expect_state_change();
                current_cpu_time = cpu_time;
            }

            if (vm.job_duration) {
                file_fraction = elapsed_time / vm.job_duration;
            } else if (!vm.fraction_done_filename.empty()) {
                double before = file_fraction;
                read_fraction_done(file_fraction, vm);
                // A guest that is done shuts down next.
                if (file_fraction >= 1.0 && before < 1.0) vm.expect_state_change();
            }
            fraction_done = file_fraction;
            if (fraction_done > 1.0) fraction_done = file_fraction = 1.0;
            norla_report_app_status(current_cpu_time, last_checkpoint_elapsed_time, fraction_done);

            if ((elapsed_time - last_status_report_time) >= 6000.0) {
                vmcorral_msg_prefix(prefix, sizeof(prefix));
                if (vm.job_duration) {
                    fprintf(stderr, "%s Status Report: Job Duration: '%f'\n", prefix,
                            vm.job_duration);
                }
                if (elapsed_time) {
                    fprintf(stderr, "%s Status Report: Elapsed Time: '%f'\n", prefix, elapsed_time);
                }
                fprintf(stderr, "%s Status Report: CPU Time: '%f'\n", prefix, current_cpu_time);
                if (aid.global_preferences.daily_xfer_limit_mb) {
                    fprintf(stderr, "%s Status Report: Network Bytes Sent (Total): '%f'\n", prefix,
                            traffic.bytes_sent);
                    fprintf(stderr, "%s Status Report: Network Bytes Received (Total): '%f'\n",
                            prefix, traffic.bytes_received);
                }
                vm.dumphypervisorstatusreports();
                last_status_report_time = elapsed_time;
            }

            // This pass ends the job: a checkpoint now would only hold a
            // time past the duration, for a restart after a kill to find.
            const bool duration_reached = vm.job_duration && elapsed_time > vm.job_duration;

            // A snapshot needs both our own schedule and the client's
            // checkpoint period; the runtime is asked only once ours is due,
            // because each yes opens a critical section the snapshot closes.
            if (!duration_reached && elapsed_time >= vm.minimum_checkpoint_interval +
                                                         last_checkpoint_elapsed_time +
                                                         checkpoint_offset) {
                if (norla_time_to_checkpoint()) {
                    int retval = vm.createsnapshot(elapsed_time);
                    checkpoint_offset = 0;
                    if (retval) {
                        fprintf(stderr,
                                "%s ERROR: Checkpoint maintenance failed, rescheduling task for a "
                                "later time. (%d)\n",
                                vmcorral_msg_prefix(prefix, sizeof(prefix)), retval);
                        vm.poweroff();
                        temporary_exit_keeping_vm("VM job unmanageable, restarting later.");
                    } else {
                        write_checkpoint(elapsed_time, current_cpu_time, vm);
                        // A quit or abort that came in while the snapshot
                        // was taken would end the process as the critical
                        // section closes, with the VM running: the section
                        // closes only when none is pending, and a pending
                        // one is obeyed first.
                        while (norla_try_checkpoint_completed()) obey_quit_and_abort(vm);
                        last_checkpoint_elapsed_time = elapsed_time;
                    }
                }
            }

            if (trickle_period && (elapsed_time - last_trickle_report_time) >= trickle_period) {
                fprintf(stderr, "%s Status Report: Trickle-Up Event.\n",
                        vmcorral_msg_prefix(prefix, sizeof(prefix)));
                char variety[] = "cpu_time";
                char text[256];
                snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", elapsed_time);
                last_trickle_report_time = elapsed_time;
                int retval = norla_send_trickle_up(variety, text);
                if (retval) {
                    fprintf(stderr, "%s Sending Trickle-Up Event failed (%d).\n",
                            vmcorral_msg_prefix(prefix, sizeof(prefix)), retval);
                }
            }

            if (norla_status.reread_requested) {
                norla_status.reread_requested = 0;
                fprintf(stderr, "%s Preference change detected\n",
                        vmcorral_msg_prefix(prefix, sizeof(prefix)));
                norla_parse_init_data_file();
                norla_get_init_data_p(&aid);
                set_throttles(aid, vm);
                fprintf(stderr, "%s Checkpoint Interval is now %d seconds.\n",
                        vmcorral_msg_prefix(prefix, sizeof(prefix)),
                        norla_clamp_int(aid.checkpoint_period, INT_MIN, INT_MAX));
            }

            if (duration_reached) finish_duration_reached(vm);
        }

        if (vm.enable_network) {
            if (norla_status.network_suspended && !vm.network_suspended) {
                vm.set_network_access(false);
            } else if (!norla_status.network_suspended && vm.network_suspended) {
                vm.set_network_access(true);
            }
        }

        if (aid.global_preferences.daily_xfer_limit_mb && vm.enable_network && !vm.suspended) {
            traffic.tick(vm);
        }
        traffic.report(elapsed_time, last_checkpoint_elapsed_time, fraction_done, vm.vm_pid);

        double pass_time = pace_pass(pass_start);
        if (!norla_status.suspended && !vm.suspended) elapsed_time += pass_time;
        loop_iteration++;
    }
}
