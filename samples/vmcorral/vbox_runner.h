// The VBoxManage runner: every command of the controller is one process
// started here, with stdin from /dev/null and stdout and stderr on one pipe,
// read until it ends or its deadline passes, and reaped. The controller calls
// it through VBOX_VM::vbm_popen (retries, the error report, the trace
// records; vbox_runner.cpp), never directly; a run blocks until the process
// has exited or been killed. Not thread-safe.
#ifndef VMCORRAL_VBOX_RUNNER_H
#define VMCORRAL_VBOX_RUNNER_H

#include <string>
#include <vector>

// Every VBoxManage run is killed when it has taken this long (seconds): the
// tool is known to hang on a stuck service or locked media, and a wrapper
// blocked on it is deaf to the client. The run then yields -182 (timeout).
constexpr double VBOX_COMMAND_DEADLINE = 300.0;

// Starts args (args[0] through PATH, no shell, the environment with
// LC_ALL=C) with stdin from /dev/null and stdout and stderr on one pipe,
// reads the pipe into output and reaps the child. Returns 0 when the child
// ended, -108 with *start_errno when it could not be started, -182 when it
// was killed at the deadline (output holds what it printed until then).
int vbox_run_captured(const std::vector<std::string>& args, std::string& output,
                      double deadline_seconds, int* start_errno);

// The sleep between retries of a failed command; norla_sleep unless a test
// replaces it.
extern void (*vbox_retry_sleep)(double seconds);

// Deadline of every VBoxManage run in seconds: VBOX_COMMAND_DEADLINE unless
// the operator's VMCORRAL_COMMAND_DEADLINE (read at start-up) or a test
// shortens it.
extern double vbox_command_deadline;

// Whether a started tool's descriptors may be closed by the C library's
// close-from spawn action when the kernel has close_range (true); false
// always marks them close-on-exec in the wrapper first, as on kernels
// without it.
extern bool vbox_spawn_close_range;

#endif
