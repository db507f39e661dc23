// The timer thread: ten ticks a second it reads the client's heartbeat,
// control and trickle-down messages; once a second it counts down to the next
// checkpoint, checks that the client is alive, reports status, sends notices
// and graphics addresses. The worker's side is its SIGALRM handler, through
// which the timer thread holds it while suspended and makes it exit.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crash_report.h"
#include "diagnostics.h"
#include "filesys.h"
#include "norla_api.h"
#include "norla_api_internal.h"
#include "parse.h"
#include "procinfo.h"
#include "util.h"

using namespace norla_rt;

namespace {

const int TIMER_THREAD_STACK = 32768;

// Sends the graphics text of one kind when graphics_out is free.
void send_pending_graphics(norla_flag& pending, const char* fmt, const char* text) {
    if (!pending) return;
    MSG_CHANNEL& ch = app_client_shm->shm->graphics_out;
    if (ch.has_msg()) return;
    char msg[MSG_CHANNEL_SIZE];
    pthread_mutex_lock(&data_mutex);
    snprintf(msg, sizeof(msg), fmt, text);
    pthread_mutex_unlock(&data_mutex);
    if (ch.send_msg(msg)) pending = false;
}

void send_trickle_notice() {
    char msg[MSG_CHANNEL_SIZE];
    msg[0] = 0;
    if (have_new_trickle_up) strcat(msg, "<have_new_trickle_up/>\n");
    if (have_new_upload_file) strcat(msg, "<have_new_upload_file/>\n");
    if (!msg[0]) return;
    if (app_client_shm->shm->trickle_out.send_msg(msg)) {
        have_new_trickle_up = false;
        have_new_upload_file = false;
    }
}

// A number right after `tag` in `msg`, when it is there, well formed and
// finite.
bool parse_finite_after(const char* msg, const char* tag, double& out) {
    const char* p = strstr(msg, tag);
    if (!p) return false;
    p += strlen(tag);
    errno = 0;
    char* end;
    double x = strtod(p, &end);
    if (errno || end == p || !norla_is_finite(x)) return false;
    out = x;
    return true;
}

// One control message, with `mutex` held on entry; released on every path.
void handle_control_msg(const char* msg) {
    if (strstr(msg, "<suspend/>")) {
        if (!options.act_on_control) {
            norla_status.suspended = 1;
        } else if (in_critical_section > 0) {
            suspend_request = true;
        } else {
            norla_status.suspended = 1;
            suspend_request = false;
            if (options.manage_descendants) suspend_or_resume_descendants(false);
        }
    }
    if (strstr(msg, "<resume/>")) {
        if (options.act_on_control) {
            if (norla_status.suspended) {
                if (options.manage_descendants) suspend_or_resume_descendants(true);
            } else if (suspend_request) {
                suspend_request = false;
            }
        }
        norla_status.suspended = 0;
    }
    if (norla_status.quit_requested || strstr(msg, "<quit/>")) {
        norla_status.quit_requested = 1;
        if (in_critical_section == 0 && options.act_on_control) {
            pthread_mutex_unlock(&mutex);
            exit_from_timer_thread(0);
        }
    }
    if (norla_status.abort_requested || strstr(msg, "<abort/>")) {
        norla_status.abort_requested = 1;
        if (in_critical_section == 0 && options.act_on_control) {
            diagnostics_set_aborted_via_gui();
            norla_print_backtrace();
            pthread_mutex_unlock(&mutex);
            exit_from_timer_thread(ABORT_EXIT_STATUS);
        }
    }
    if (strstr(msg, "<reread_app_info/>")) norla_status.reread_requested = 1;
    if (strstr(msg, "<network_available/>")) have_network = true;
    pthread_mutex_unlock(&mutex);
}

void timer_tick() {
    char buf[MSG_CHANNEL_SIZE];
    char prefix[512];

    if (norla_disable_timer_thread) return;
    if (finishing) {
        // The last message carries the whole fraction done. A channel that
        // still holds the previous message (the client has not read it yet,
        // as under load) keeps it pending: it is tried again on every tick
        // until it is placed or norla_finish ends its wait.
        if (!options.status_msgs_enabled ||
            norla_update_app_progress(norla_process_cpu_time(), last_checkpoint_cpu_time)) {
            norla_disable_timer_thread = true;
        }
        return;
    }

    int count = interrupt_count + 1;
    interrupt_count = count;
    if (!norla_status.suspended) running_interrupt_count = running_interrupt_count + 1;

    if (app_client_shm) {
        if (options.watch_heartbeat) handle_heartbeat_msg();
        if (options.trickle_down_enabled && app_client_shm->shm->trickle_in.get_msg(buf)) {
            if (strstr(buf, "<have_trickle_down/>")) have_trickle_down = true;
            if (strstr(buf, "<upload_file_status/>")) handle_upload_file_status();
        }
        if (options.control_msgs_enabled && app_client_shm->shm->control_in.get_msg(buf)) {
            pthread_mutex_lock(&mutex);
            handle_control_msg(buf);
        }
    }

    if (count % 10) return;

    if (!ready_to_checkpoint) {
        int left = time_until_checkpoint - 1;
        time_until_checkpoint = left;
        if (left <= 0) ready_to_checkpoint = true;
    }

    if (in_critical_section == 0 && options.watch_heartbeat && client_dead()) {
        fprintf(stderr, "%s timer handler: client dead, exiting\n",
                norla_msg_prefix(prefix, sizeof(prefix)));
        if (options.act_on_control) exit_from_timer_thread(0);
        norla_status.client_lost = 1;
    }

    if (options.status_msgs_enabled && !norla_status.suspended) {
        norla_update_app_progress(norla_process_cpu_time(), last_checkpoint_cpu_time);
    }

    if (options.trickle_up_enabled && !standalone) send_trickle_notice();

    if (void (*cb)() = timer_callback.load()) cb();

    if (app_client_shm) {
        send_pending_graphics(send_web_graphics_url, "<web_graphics_url>%s</web_graphics_url>",
                              web_graphics_url);
        send_pending_graphics(send_remote_desktop_addr,
                              "<remote_desktop_addr>%s</remote_desktop_addr>", remote_desktop_addr);
    }
}

}  // namespace

namespace norla_rt {

bool handle_heartbeat_msg() {
    char buf[MSG_CHANNEL_SIZE];
    if (!app_client_shm->shm->heartbeat_in.get_msg(buf)) return false;
    if (strstr(buf, "<heartbeat/>")) heartbeat_giveup_count = interrupt_count + 300;
    double x;
    if (parse_finite_after(buf, "<wss>", x)) norla_status.wss = x;
    if (parse_finite_after(buf, "<max_wss>", x)) norla_status.max_wss = x;
    // Every heartbeat resets the network flag and may set it again; the
    // application reads it without a lock, so it is stored once, never
    // passing through 0 while the network stays suspended.
    bool b = false;
    int suspended = parse_bool(buf, "suspend_network", b) && b ? 1 : 0;
    norla_status.network_suspended = suspended;
    return true;
}

bool client_dead() {
    char buf[512];
    int pid = client_pid;
    if (pid) {
        if (interrupt_count % 100 == 0) {
            if (kill(pid, 0) == -1 && errno == ESRCH) {
                fprintf(stderr, "%s NORLA client no longer exists - exiting\n",
                        norla_msg_prefix(buf, sizeof(buf)));
                return true;
            }
        }
        return false;
    }
    if (interrupt_count > heartbeat_giveup_count) {
        fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n",
                norla_msg_prefix(buf, sizeof(buf)));
        return true;
    }
    return false;
}

void handle_upload_file_status() {
    char path[1024];
    char prefix[512];
    relative_to_absolute("", path);
    DirScanner dirscan(path);
    std::string name;
    while (dirscan.scan(name)) {
        if (strncmp(name.c_str(), "norla_ufs_", 10)) continue;
        std::string logical_name = name.substr(10, 255);
        FILE* f = norla_fopen(name.c_str(), "r");
        if (!f) {
            fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
                    norla_msg_prefix(prefix, sizeof(prefix)), name.c_str());
            continue;
        }
        char line[256];
        char* got = fgets(line, sizeof(line), f);
        fclose(f);
        if (got) {
            const char* p = strstr(line, "<status>");
            if (p) {
                p += strlen("<status>");
                errno = 0;
                char* end;
                long status = strtol(p, &end, 0);
                if (!errno && end != p && status >= INT_MIN && status <= INT_MAX) {
                    pthread_mutex_lock(&data_mutex);
                    upload_file_status.push_back({logical_name, (int)status});
                    pthread_mutex_unlock(&data_mutex);
                    continue;
                }
            }
        }
        fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
                norla_msg_prefix(prefix, sizeof(prefix)), got ? line : name.c_str());
    }
}

std::atomic<bool> all_streams_flushed;

void* flush_all_streams(void*) {
    fflush(nullptr);
    all_streams_flushed = true;
    return nullptr;
}

void prepare_exit_from_timer_thread() {
    if (options.manage_descendants) kill_descendants();
    // Every open stream is flushed, the application's result files among
    // them. fflush(nullptr) takes each stream's lock in turn, and the worker
    // may hold one for good (held in its alarm handler while suspended):
    // the flush runs on a helper thread and is waited for a short while
    // only. The helper inherits this thread's mask, so the alarm never
    // lands on it.
    all_streams_flushed = false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 65536);
    pthread_t helper;
    if (pthread_create(&helper, &attr, flush_all_streams, nullptr) == 0) {
        for (int i = 0; i < 200 && !all_streams_flushed; i++) norla_sleep(0.01);
    }
    pthread_attr_destroy(&attr);
    if (all_streams_flushed) return;
    // Flush what the worker is not writing right now; a stream it holds
    // stays as it is rather than deadlocking the exit.
    FILE* streams[] = {stdout, stderr};
    for (FILE* f : streams) {
        if (ftrylockfile(f) == 0) {
            fflush(f);
            funlockfile(f);
        }
    }
}

void exit_from_timer_thread(int status) {
    prepare_exit_from_timer_thread();
    worker_thread_exit_status = status;
    worker_thread_exit_flag = true;
    pthread_exit(nullptr);
}

void* timer_thread(void*) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    for (;;) {
        norla_sleep(0.1);
        timer_tick();
    }
    return nullptr;
}

void worker_signal_handler(int) {
    if (worker_thread_exit_flag) exit_in_signal_handler(worker_thread_exit_status);
    if (options.act_on_control) {
        while (norla_status.suspended && in_critical_section == 0) {
            // A quit or abort while suspended must not wait for a resume.
            if (worker_thread_exit_flag) exit_in_signal_handler(worker_thread_exit_status);
            sleep(1);
        }
    }
}

int start_timer_thread() {
    char buf[256];
    worker_thread_handle = pthread_self();
    size_t stack = TIMER_THREAD_STACK;
#if defined(__SANITIZE_ADDRESS__)
    stack *= 32;  // instrumented frames are several times larger
#endif
    if (stack < (size_t)PTHREAD_STACK_MIN) stack = PTHREAD_STACK_MIN;
    int retval = EINVAL;
    // The C library carves the thread's static TLS out of its stack too; where
    // that leaves too little of 32 KiB, creation fails with EINVAL and a
    // larger stack is asked for.
    for (int attempt = 0; attempt < 4 && retval == EINVAL; attempt++, stack *= 4) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (pthread_attr_setstacksize(&attr, stack) == 0) {
            retval = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
        }
        pthread_attr_destroy(&attr);
    }
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                norla_msg_prefix(buf, sizeof(buf)), retval);
        return retval;
    }
    return 0;
}

int start_worker_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    int retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("norla start_timer_thread() sigaction");
        return retval;
    }
    // The handler acts only for a runtime that carries out the client's
    // control itself; otherwise an alarm would just wake the worker ten times
    // a second for nothing.
    if (!options.act_on_control) return 0;
    itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = 100000;
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) {
        perror("norla start_timer_thread() setitimer");
        return retval;
    }
    return 0;
}

void append_status_piece(char* msg, const char* fmt, ...) {
    // "%f" of the largest double is 317 characters: with its tags every
    // element fits here.
    char piece[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(piece, sizeof(piece), fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= sizeof(piece)) return;
    size_t len = strlen(msg);
    if (len + (size_t)n > MSG_CHANNEL_MAX_TEXT) return;
    memcpy(msg + len, piece, (size_t)n + 1);
}

}  // namespace norla_rt

double norla_process_cpu_time() {
    rusage ru;
    if (getrusage(RUSAGE_SELF, &ru)) return 0;
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1000000.0 +
           (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1000000.0;
}

bool norla_update_app_progress(double cpu_t, double cp_cpu_t) {
    if (standalone || !app_client_shm) return true;
    char msg[MSG_CHANNEL_SIZE];
    msg[0] = 0;
    last_wu_cpu_time = cpu_t + initial_wu_cpu_time;
    append_status_piece(msg,
                        "<current_cpu_time>%e</current_cpu_time>\n"
                        "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
                        (double)last_wu_cpu_time, cp_cpu_t);
    if (want_network) append_status_piece(msg, "<want_network>1</want_network>\n");
    double fd = fraction_done;
    if (fd >= 0) {
        double start = fraction_done_start, end = fraction_done_end;
        append_status_piece(msg, "<fraction_done>%e</fraction_done>\n", fd * (end - start) + start);
    }
    double sent = bytes_sent, received = bytes_received;
    if (sent != 0) append_status_piece(msg, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) append_status_piece(msg, "<bytes_received>%f</bytes_received>\n", received);
    return app_client_shm->shm->status_out.send_msg(msg);
}
