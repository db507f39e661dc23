// The VM's process as the wrapper sees it: not its child but VirtualBox's,
// known by the id that its log names. Whether it still lives is a system
// call, never a VBoxManage run, so the supervision loop can ask on every
// pass; whether it is still the process that was learned (and not a later
// one that got the same id) decides whether it may be signalled at all.

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "procinfo.h"
#include "util.h"
#include "vbox.h"
#include "vmcorral.h"

// A VirtualBox program: the base name of the program, or of the script an
// interpreter runs, starts with "VBox" or "VirtualBox" (VBoxHeadless,
// VirtualBoxVM, a stand-in's VBoxManage).
static bool is_virtualbox_command_line(const std::string& command_line) {
    size_t start = 0;
    for (int arg = 0; arg < 2 && start < command_line.size(); arg++) {
        size_t end = command_line.find(' ', start);
        if (end == std::string::npos) end = command_line.size();
        std::string word = command_line.substr(start, end - start);
        size_t slash = word.rfind('/');
        std::string base = slash == std::string::npos ? word : word.substr(slash + 1);
        if (base.compare(0, 4, "VBox") == 0 || base.compare(0, 10, "VirtualBox") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

void VBOX_VM::learn_vm_process_identity() {
    // Opened now, the watch's descriptor stays with this process.
    watch_vm_process(true);
    vm_pid_mark_known = vm_pid > 0 && process_start_mark(vm_pid, vm_pid_mark);
}

bool VBOX_VM::vm_process_alive() {
    if (vm_pid <= 0 || !process_is_running(vm_pid)) return false;
    unsigned long long mark = 0;
    if (vm_pid_mark_known && process_start_mark(vm_pid, mark) && mark != vm_pid_mark) {
        return false;
    }
    std::string command_line;
    if (process_command_line(vm_pid, command_line) && !command_line.empty() &&
        !is_virtualbox_command_line(command_line)) {
        return false;
    }
    return true;
}

bool VBOX_VM::wait_vm_process_gone(double seconds) {
    double deadline = monotonic_time() + seconds;
    while (vm_process_alive()) {
        // A quit or an abort does not wait for a process's own end.
        if (monotonic_time() >= deadline || vbox_wait_interrupted()) return false;
        vbox_wait_sleep(0.5);
    }
    return true;
}

bool VBOX_VM::vm_end_logged() const {
    return health.own_end_logged();
}

bool VBOX_VM::end_leftover_vm_process() {
    if (!vm_process_alive()) return true;
    if (wait_vm_process_gone(vm_end_logged() ? health.own_end_exit_grace
                                             : health.silent_exit_grace)) {
        return true;
    }
    char buf[256];
    fprintf(stderr, "%s VirtualBox counts the VM as down, but its process still runs.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    // VirtualBox has been asked already: the rest is the process's own end.
    end_vm_process(false);
    return !vm_process_alive();
}

bool is_vm_process_command_line(const std::string& command_line, const std::string& vm_name) {
    // Arguments are joined by blanks, and a VM's name holds none: the word
    // after "--comment" is the whole name.
    static const std::string comment = " --comment ";
    size_t at = command_line.find(comment);
    if (at == std::string::npos) return false;
    size_t start = at + comment.size();
    size_t end = command_line.find(' ', start);
    if (end == std::string::npos) end = command_line.size();
    return !vm_name.empty() && command_line.compare(start, end - start, vm_name) == 0;
}

// A process that started after the VM log was last written cannot have
// written the process id that the log names: it got the id later, when
// the VM process had ended. Both times are good to about a second.
static bool started_before_log_ended(int pid, const std::string& log_path) {
    struct stat sb;
    double started = 0;
    if (stat(log_path.c_str(), &sb) != 0 || !process_start_time(pid, started)) return false;
    return started <= (double)sb.st_mtime + 2.0;
}

void VBOX_VM::end_orphaned_vm_process() {
    int learned = vm_pid;
    if (get_vm_process_id() != 0 || vm_pid == learned) {
        vm_pid = learned;
        return;
    }
    // Learned only now, the id may have been given to another process since
    // the log was written: the VM process carries exactly the VM's name on
    // its command line ("--comment NAME"; a neighbour's VM named with a
    // suffix does not), and it is no younger than the log that names it.
    std::string command_line;
    bool ours = vm_process_alive() && process_command_line(vm_pid, command_line) &&
                is_vm_process_command_line(command_line, vm_base_name) &&
                started_before_log_ended(vm_pid, vm_base_name + "/Logs/VBox.log");
    if (ours) {
        char buf[256];
        fprintf(stderr,
                "%s A VM process of an earlier run still runs (PID = '%d') while VirtualBox "
                "counts the VM as off (its service was restarted); ending it.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), vm_pid);
        end_vm_process(false);
    }
    // This run's VM gets a process of its own.
    vm_pid = learned;
}
