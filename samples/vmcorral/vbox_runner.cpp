// The VBoxManage runner: one process per command, started and reaped here,
// and the controller's runs of it with their retries and trace records.
#include "vbox_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "close_fds.h"
#include "error_numbers.h"
#include "filesys.h"
#include "norla_api.h"
#include "util.h"
#include "vbox.h"
#include "vmcorral.h"

extern char** environ;

void (*vbox_retry_sleep)(double seconds) = norla_sleep;
double vbox_command_deadline = VBOX_COMMAND_DEADLINE;
bool vbox_spawn_close_range = true;

// ---------------------------------------------------------- process runner

// A pipe whose two ends are close-on-exec from the start, so that no
// command started meanwhile inherits them; pipe2 where the system has it.
static int cloexec_pipe(int fds[2]) {
#if defined(VMC_HAVE_PIPE2)
    return pipe2(fds, O_CLOEXEC);
#else
    if (pipe(fds) != 0) return -1;
    fcntl(fds[0], F_SETFD, fcntl(fds[0], F_GETFD) | FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, fcntl(fds[1], F_GETFD) | FD_CLOEXEC);
    return 0;
#endif
}

// Moves a pipe end off 0..2: the child's dup2 onto its own number would be a
// no-op that leaves close-on-exec set.
static int above_stdio(int fd) {
    if (fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// The environment of every VBoxManage run: ours with LC_ALL=C, so that the
// texts the controller matches are the English ones.
static std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; e++) {
        if (strncmp(*e, "LC_ALL=", 7) != 0) env.push_back(*e);
    }
    env.push_back("LC_ALL=C");
    return env;
}

static void waitpid_retrying(pid_t pid, int* status, int options) {
    while (waitpid(pid, status, options) < 0 && errno == EINTR) {
    }
}

int vbox_run_captured(const std::vector<std::string>& args, std::string& output,
                      double deadline_seconds, int* start_errno) {
    *start_errno = 0;
    int fds[2];
    if (cloexec_pipe(fds) != 0) {
        *start_errno = errno;
        return ERR_FOPEN;
    }
    fds[0] = above_stdio(fds[0]);
    fds[1] = above_stdio(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        *start_errno = errno;
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        return ERR_FOPEN;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    // Nothing but the descriptors set up above reaches the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The child closes the rest itself where the kernel can do it in one
    // call; elsewhere (an older kernel under a newer, static C library)
    // that action could fail the start, so the descriptors are marked.
    if (vbox_spawn_close_range && kernel_has_close_range()) {
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    } else {
        mark_descriptors_close_on_exec(3);
    }
#else
    mark_descriptors_close_on_exec(3);
#endif
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Dispositions the wrapper may ignore must not be inherited as ignored.
    sigemptyset(&defaults);
    for (int sig :
         {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment();
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = args.empty() ? EINVAL
                          : posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        *start_errno = rc;
        return ERR_FOPEN;
    }

    int rfd = fds[0];
    double end = monotonic_time() + deadline_seconds;
    bool reaped = false, timed_out = false, pipe_open = true;
    int status = 0;
    char buf[16384];
    // The deadline covers the whole run: a tool that closed its output (or
    // never wrote any) and goes on running is waited for only until then.
    for (;;) {
        double left = end - monotonic_time();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        // Wake now and then even when the pipe is quiet: a program the tool
        // left behind may hold the pipe open after the tool itself is gone,
        // and a closed pipe says nothing about the tool's end.
        int wait_ms = left < 0.1 ? (int)(left * 1000) + 1 : 100;
        if (!pipe_open) {
            pid_t w;
            while ((w = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
            }
            if (w == pid || w < 0) {
                reaped = w == pid;
                break;
            }
            struct timespec pause = {0, (long)wait_ms * 1000000L};
            if (wait_ms > 20) pause.tv_nsec = 20 * 1000000L;
            nanosleep(&pause, nullptr);
            continue;
        }
        struct pollfd p = {rfd, POLLIN, 0};
        int n = poll(&p, 1, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            pipe_open = false;
            continue;
        }
        if (n == 0) {
            pid_t w;
            while ((w = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
            }
            if (w == pid) {
                reaped = true;
                fcntl(rfd, F_SETFL, fcntl(rfd, F_GETFL) | O_NONBLOCK);
                ssize_t r;
                while ((r = read(rfd, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR)) {
                    if (r > 0) output.append(buf, (size_t)r);
                }
                break;
            }
            continue;
        }
        ssize_t r = read(rfd, buf, sizeof buf);
        if (r > 0) {
            output.append(buf, (size_t)r);
        } else if (r == 0) {
            pipe_open = false;
        } else if (errno != EINTR && errno != EAGAIN) {
            pipe_open = false;
        }
    }
    close(rfd);
    if (timed_out) kill(pid, SIGKILL);
    if (!reaped) waitpid_retrying(pid, &status, 0);
    return timed_out ? ERR_TIMEOUT : 0;
}

// ------------------------------------------------------ VBoxManage runs

int VBOX_VM::vbm_popen_raw(const VBOX_COMMAND& command, std::string& output) {
    char buf[256];
    output.clear();
    int start_errno = 0;
    int retval = vbox_run_captured(command.args(), output, vbox_command_deadline, &start_errno);
    if (retval == ERR_FOPEN) {
        // A missing tool is said once, plainly; the retries would repeat it.
        static bool told_not_found = false;
        if (start_errno == ENOENT) {
            if (!told_not_found) {
                fprintf(stderr, "%s VBoxManage not found on PATH\n",
                        vmcorral_msg_prefix(buf, sizeof(buf)));
            }
            told_not_found = true;
            return retval;
        }
        fprintf(stderr, "%s vbm_popen popen failed! errno = %d\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), start_errno);
        return retval;
    }
    if (retval == ERR_TIMEOUT) return retval;
    return vbox_result_code(output);
}

int VBOX_VM::vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item, bool log_error,
                       bool retry_failures, bool log_trace) {
    char buf[256];
    std::string notes;
    double retry_delay = 1.0;
    int retry_count = 0;
    int retval;

    command.prepend("VBoxManage -q ");
    if (give_up_on_unresponsive_service && service_unresponsive && !service_probed) {
        // One command of the ending hung: whether the service still answers
        // at all is asked once, shortly, before the ending goes on.
        service_probed = true;
        service_unresponsive = !service_answers_shortly();
    }
    if (give_up_on_unresponsive_service && service_unresponsive) {
        // An ending that met a hung service: every next command would wait
        // out its deadline as well, with the wrapper deaf to the client.
        if (!service_steps_skipped) {
            fprintf(stderr,
                    "%s VirtualBox does not answer: the steps of this ending that need it are "
                    "given up (first: %s); what is left is removed at the next start.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)), item);
        }
        service_steps_skipped = true;
        output.clear();
        return ERR_TIMEOUT;
    }
    for (;;) {
        retval = vbm_popen_raw(command, output);
        service_unresponsive = retval == ERR_TIMEOUT;
        if (log_trace) vbm_trace(command.text(), output, retval);
        if (retval == 0) return 0;

        bool always_retry = false;
        if (retval == VBOX_E_SESSION_LOCKED) {
            invalid_state_not_lock = !vbox_output_tells_session_lock(output);
        }
        if (retval == VBOX_E_SESSION_LOCKED && !invalid_state_not_lock) {
            always_retry = true;
            if (notes.find("Another VirtualBox management") == std::string::npos) {
                notes += "Another VirtualBox management application has locked the session for\n";
                notes += "this VM. NORLA cannot properly monitor this VM\n";
                notes += "and so this job will be aborted.\n\n";
            }
            if (retry_count > 0) retry_delay *= 2;
        }
        if (retval == VBOX_E_CANNOT_CONNECT) {
            always_retry = true;
            if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
                notes += "Unable to communicate with VirtualBox.  VirtualBox may need to\n";
                notes += "be reinstalled.\n\n";
            }
            if (retry_count > 0) retry_delay *= 2;
        }

        // A run killed at its deadline is not tried again: five more hung
        // runs would keep the wrapper deaf to the client for half an hour.
        bool again = (always_retry || retry_failures) && retval != ERR_TIMEOUT;
        if (!again || retry_count > 4) break;
        vbox_retry_sleep(retry_delay);
        retry_count++;
    }

    if (log_error) {
        if (!notes.empty()) {
            output += "\nNotes:\n\n";
            output += notes;
        }
        fprintf(stderr, "%s Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), item, retval, command.c_str(),
                output.c_str());
    }
    return retval;
}

// The deadline of the question whether a service that let a command hang
// answers at all.
static const double SERVICE_PROBE_DEADLINE = 10.0;

bool VBOX_VM::service_answers_shortly() {
    double deadline = vbox_command_deadline;
    if (vbox_command_deadline > SERVICE_PROBE_DEADLINE) {
        vbox_command_deadline = SERVICE_PROBE_DEADLINE;
    }
    VBOX_COMMAND probe("VBoxManage -q list vms ");
    std::string output;
    int retval = vbm_popen_raw(probe, output);
    vbm_trace(probe.text(), output, retval);
    vbox_command_deadline = deadline;
    return retval != ERR_TIMEOUT;
}

void VBOX_VM::vbm_replay(const std::string& command) {
    FILE* f = norla_fopen("vbox_replay.txt", "a");
    if (!f) return;
    fprintf(f, "%s\n", command.c_str());
    fclose(f);
}

void VBOX_VM::vbm_trace(const std::string& command, const std::string& output, int retval) {
    char buf[256];
    vbm_replay(command);
    FILE* f = norla_fopen("vbox_trace.txt", "a");
    if (!f) return;
    fprintf(f, "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n",
            vmcorral_msg_prefix(buf, sizeof(buf)), command.c_str(), retval, output.c_str());
    fclose(f);
}
