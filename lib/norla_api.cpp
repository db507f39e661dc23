// Runtime start-up, standalone mode, fork mode and the ways out.
#include "norla_api.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app_ipc.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "norla_api_internal.h"
#include "procinfo.h"
#include "shmem.h"
#include "util.h"

using namespace norla_rt;

NORLA_STATUS norla_status;
const char* api_version = "API_VERSION_7.3.19";

namespace norla_rt {

NORLA_OPTIONS options;
APP_INIT_DATA aid;
FILE_LOCK file_lock;
// Null in standalone mode and until start-up attaches the segment, so users test it before they
// follow it.
APP_CLIENT_SHM* app_client_shm = nullptr;
bool standalone = false;

norla_word client_pid;
norla_real fraction_done_start(0.0);
norla_real fraction_done_end(1.0);

norla_real initial_wu_cpu_time;
norla_real last_wu_cpu_time;
norla_real last_checkpoint_cpu_time;
// Stays at -1 until the application reports a fraction; norla_get_fraction_done() returns -1 until
// then.
norla_real fraction_done(-1.0);

norla_word time_until_checkpoint;
norla_word app_min_checkpoint_period;
norla_flag ready_to_checkpoint;

norla_word interrupt_count;
norla_word running_interrupt_count;
norla_word heartbeat_giveup_count;

norla_word in_critical_section;
norla_flag suspend_request;

norla_flag finishing;
norla_flag norla_disable_timer_thread;
norla_flag worker_thread_exit_flag;
norla_word worker_thread_exit_status;
pthread_t worker_thread_handle;
pthread_t timer_thread_handle;
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t data_mutex = PTHREAD_MUTEX_INITIALIZER;

// Starts true so that the first norla_receive_trickle_down() scans the slot and finds files that
// were there before this process started.
norla_flag have_trickle_down(true);
norla_flag have_network(true);
norla_flag want_network;
norla_real bytes_sent;
norla_real bytes_received;
std::atomic<void (*)()> timer_callback(nullptr);
char web_graphics_url[256];
char remote_desktop_addr[256];
norla_flag send_web_graphics_url;
norla_flag send_remote_desktop_addr;
norla_flag have_new_trickle_up;
norla_flag have_new_upload_file;
std::vector<UPLOAD_FILE_STATUS> upload_file_status;

// With a minimum of 0 and a period of 60.7 the result is 60; with a minimum of 600 it is 600. It
// never returns 0, so a countdown set from it does not start out expired.
int checkpoint_interval() {
    // Truncated within int's range: a huge period from the init data must
    // not overflow the conversion.
    int period = norla_clamp_int(aid.checkpoint_period, INT_MIN, INT_MAX);
    int min = app_min_checkpoint_period;
    int n = min > period ? min : period;
    return n ? n : 300;
}

// Must run after every change of aid, on failure too, or the timer thread goes on with values of
// the previous record.
void publish_init_data() {
    client_pid = aid.client_pid;
    fraction_done_start = aid.fraction_done_start;
    fraction_done_end = aid.fraction_done_end;
}

}  // namespace norla_rt

namespace {

// Set by the alarm handler just before it ends the process: norla_exit must
// then keep to async-signal-safe calls.
volatile sig_atomic_t exiting_in_signal_handler = 0;

// Called by norla_exit before anything else (norla_set_exit_hook).
void (*exit_hook)(int status) = nullptr;

const char* const LOCKFILE = "norla_lockfile";
const int LOCK_RETRY_SECONDS = 35;

NORLA_OPTIONS default_options() {
    NORLA_OPTIONS o;
    // Flags not named below stay 0, among them fork_worker and manage_descendants: by default
    // there is one process, and it leaves descendants alone.
    memset(&o, 0, sizeof(o));
    o.owns_slot = 1;
    o.watch_heartbeat = 1;
    o.trickle_up_enabled = 1;
    o.trickle_down_enabled = 1;
    o.control_msgs_enabled = 1;
    o.status_msgs_enabled = 1;
    o.act_on_control = 1;
    return o;
}

// Needs standalone and aid settled first. A failed attach is no error to the caller: it switches
// the process to standalone mode and still returns 0.
int setup_shared_mem() {
    char buf[256];
    if (standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
                norla_msg_prefix(buf, sizeof(buf)));
        return 0;
    }
    app_client_shm = new APP_CLIENT_SHM;
    int retval;
    // A key of -1 selects the memory-mapped file in the slot; any other value is the key of a
    // shared memory segment.
    if (aid.shm_key == -1) {
        retval = attach_shmem_mmap("norla_mmap_file", (void**)&app_client_shm->shm);
    } else {
        retval = attach_shmem(aid.shm_key, (void**)&app_client_shm->shm);
    }
    if (retval) {
        // The pointer must go back to null here, since parallel_master() takes a non-null pointer
        // to mean that the channels can be read.
        delete app_client_shm;
        app_client_shm = nullptr;
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                norla_msg_prefix(buf, sizeof(buf)), -1);
        standalone = true;
    }
    return 0;
}

// Ends the master: the child goes with it.
[[noreturn]] void master_exit(pid_t child, int status) {
    // SIGKILL also ends a child that an earlier suspend message has stopped, which a signal the
    // child must handle itself would not do before it is continued.
    kill(child, SIGKILL);
    norla_exit(status);
}

// The fork-mode master: relays the client's control messages to the worker
// child by signals and outlives it only to report how it ended.
[[noreturn]] void parallel_master(pid_t child) {
    char buf[MSG_CHANNEL_SIZE];
    for (;;) {
        // One turn is one tick of 0.1 s. This process starts no timer thread, so the loop advances
        // interrupt_count itself; the heartbeat limit is counted in these ticks.
        norla_sleep(0.1);
        int count = interrupt_count + 1;
        interrupt_count = count;
        if (app_client_shm) {
            handle_heartbeat_msg();
            // At most one control message is taken per tick, and the first match in this chain
            // decides. A message with none of the four tags is dropped.
            if (app_client_shm->shm->control_in.get_msg(buf)) {
                if (strstr(buf, "<suspend/>")) {
                    kill(child, SIGSTOP);
                } else if (strstr(buf, "<resume/>")) {
                    kill(child, SIGCONT);
                } else if (strstr(buf, "<quit/>")) {
                    master_exit(child, 0);
                } else if (strstr(buf, "<abort/>")) {
                    master_exit(child, ABORT_EXIT_STATUS);
                }
            }
            if (client_dead()) master_exit(child, 0);
        }
        // The child is looked at every tenth tick, about once a second. WNOHANG returns 0 while it
        // lives, and without WUNTRACED a stopped child is not reported, so a suspended worker is
        // not mistaken for a finished one. A worker that exits with 3 finishes the job with 3; one
        // killed by a signal finishes it with 193.
        if (count % 10 == 0) {
            int wstatus;
            if (waitpid(child, &wstatus, WNOHANG) == child) {
                // The client reads an exit code, not a wait status: a child
                // that exited 1 must not look like success.
                int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 193;
                norla_finish(status);
            }
        }
    }
}

}  // namespace

int norla_init() {
    if (!diagnostics_is_initialized()) {
        int retval = norla_init_diagnostics(0x227);
        if (retval) return retval;
    }
    NORLA_OPTIONS o = default_options();
    return norla_init_options(&o);
}

// Diagnostics are not started here: norla_init_options_general() does it after the fork, once in
// each process. On success only the worker child returns from this call.
int norla_init_parallel() {
    NORLA_OPTIONS o = default_options();
    o.fork_worker = 1;
    return norla_init_options(&o);
}

// The order matters: the lock comes before any slot file is read, the init data before the shared
// memory whose key it holds, and the counters last, because they are computed from the init data.
int norla_init_options_general(NORLA_OPTIONS& opt) {
    char buf[256];
    // The runtime keeps its own copy, so later changes to the caller's structure have no effect.
    options = opt;

    if (!diagnostics_is_initialized()) {
        int retval = norla_init_diagnostics(0x227);
        if (retval) return retval;
    }

    norla_status.client_lost = 0;
    norla_status.suspended = 0;
    norla_status.quit_requested = 0;
    norla_status.abort_requested = 0;

    if (options.owns_slot) {
        int retval = file_lock.lock(LOCKFILE);
        if (retval) {
            fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
                    norla_msg_prefix(buf, sizeof(buf)), retval, LOCK_RETRY_SECONDS);
            norla_sleep(LOCK_RETRY_SECONDS);
            retval = file_lock.lock(LOCKFILE);
        }
        if (retval) {
            fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
                    norla_msg_prefix(buf, sizeof(buf)), retval);
            // Does not return once its file is written.
            norla_temporary_exit(600, "Waiting to acquire lock", false);
            // Only when even that file cannot be written: do not go on
            // without the lock.
            return retval;
        }
    }

    // Any failure to open or parse means standalone mode, and shared memory is then not tried.
    if (norla_parse_init_data_file()) {
        standalone = true;
    } else {
        setup_shared_mem();
    }

    // The CPU times start from the total in the init data, so that work done before this start
    // stays counted.
    initial_wu_cpu_time = aid.wu_cpu_time;
    last_checkpoint_cpu_time = aid.wu_cpu_time;
    last_wu_cpu_time = aid.wu_cpu_time;
    fraction_done = -1.0;
    time_until_checkpoint = checkpoint_interval();
    // Comes after setup_shared_mem(), which may itself have turned standalone on; without a client
    // no heartbeat can arrive.
    if (standalone) options.watch_heartbeat = 0;
    // 300 ticks of 0.1 s, so the client has 30 s from here to be heard. The limit is relative to
    // interrupt_count, which need not be 0.
    heartbeat_giveup_count = interrupt_count + 300;
    return 0;
}

int norla_init_options(NORLA_OPTIONS* opt) {
    if (opt->fork_worker) {
        fflush(nullptr);  // nothing buffered may be written twice
        // The fork comes before the lock, the shared memory and the timer thread. A child inherits
        // only the thread that called fork(), so a timer thread started earlier would be missing
        // in it.
        pid_t child = fork();
        if (child < 0) return ERR_FORK;
        if (child == 0) {
            NORLA_OPTIONS o = *opt;
            // The worker leaves the slot lock, heartbeats and control messages to the master, so
            // the two do not compete for one lock or take messages from each other. It keeps
            // status messages, which the master turns off for itself below.
            o.owns_slot = 0;
            o.watch_heartbeat = 0;
            o.control_msgs_enabled = 0;
            o.fork_worker = 0;
            o.manage_descendants = 0;
            int retval = norla_init_options_general(o);
            if (retval) return retval;
            retval = start_timer_thread();
            if (retval) return retval;
            return start_worker_signals();
        }
        NORLA_OPTIONS o = *opt;
        o.status_msgs_enabled = 0;
        int retval = norla_init_options_general(o);
        if (retval) {
            // Without its master the worker would run with no lock holder and nobody to relay
            // control messages, so it is ended too.
            kill(child, SIGKILL);
            return retval;
        }
        parallel_master(child);
    }

    int retval = norla_init_options_general(*opt);
    if (retval) return retval;
    retval = start_timer_thread();
    if (retval) return retval;
    return start_worker_signals();
}

int norla_parse_init_data_file() {
    char buf[256];
    // The record owns this heap text, so a re-read must free it before the pointer is dropped. On
    // the first call the pointer is null, which free() accepts.
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    // Set after clear() and before parsing, so a file without a period leaves 300 s in place.
    aid.checkpoint_period = 300.0;
    FILE* f = norla_fopen("init_data.xml", "r");
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                norla_msg_prefix(buf, sizeof(buf)));
        publish_init_data();
        return ERR_FOPEN;
    }
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    publish_init_data();
    if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                norla_msg_prefix(buf, sizeof(buf)));
        return retval;
    }
    return 0;
}

int norla_get_init_data(APP_INIT_DATA& app_init_data) {
    app_init_data = aid;
    return 0;
}

int norla_get_init_data_p(APP_INIT_DATA* app_init_data) {
    *app_init_data = aid;
    return 0;
}

// Each field is copied whole but on its own. The timer thread may change one field between two
// copies, so the result is not a snapshot of a single moment.
int norla_get_status(NORLA_STATUS* s) {
    *s = norla_status;
    return 0;
}

int norla_is_standalone() {
    return standalone ? 1 : 0;
}

// A result looks like "14:05:09 (4321):". A null buf or a len of 0 or less is handed back
// untouched, and a failed time call puts a short text in place of the prefix.
char* norla_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    char tbuf[255];
    time_t t = time(nullptr);
    if (t == (time_t)-1) {
        snprintf(buf, len, "%s", "time() failed");
        return buf;
    }
    struct tm tm;
    // localtime_r() fills the caller's own structure, so the worker and the timer thread can build
    // prefixes at once.
    if (!localtime_r(&t, &tm)) {
        snprintf(buf, len, "%s", "localtime() failed");
        return buf;
    }
    if (!strftime(tbuf, sizeof(tbuf), "%H:%M:%S", &tm)) {
        snprintf(buf, len, "%s", "strftime() failed");
        return buf;
    }
    // Text cut to len still gives a positive result, so only a real formatting error takes this
    // branch.
    if (snprintf(buf, len, "%s (%d):", tbuf, (int)getpid()) < 0) {
        snprintf(buf, len, "%s", "sprintf() failed");
    }
    return buf;
}

void norla_finish(int status) {
    char buf[256];
    fraction_done = 1.0;
    fprintf(stderr, "%s called norla_finish(%d)\n", norla_msg_prefix(buf, sizeof(buf)), status);
    // The fraction and this flag are set before the sleep, so the timer thread can see both during
    // those 2 s. It is disabled only afterwards; disabling it first would lose the last status
    // message.
    finishing = true;
    norla_sleep(2.0);
    norla_disable_timer_thread = true;
    // In fork mode only the master owns the slot, so only it leaves the marker.
    if (options.owns_slot && status == 0) {
        FILE* f = fopen("norla_finish_called", "w");
        if (f) fclose(f);
    }
    norla_exit(status);
}

// Start-up's call writes two lines, "600" and "Waiting to acquire lock". The delay is on the first
// line whether or not a reason follows.
int norla_temporary_exit(int delay, const char* reason, bool notice) {
    FILE* f = fopen("norla_temporary_exit", "w");
    if (!f) return ERR_FOPEN;
    fprintf(f, "%d\n", delay);
    if (reason) {
        fprintf(f, "%s\n", reason);
        if (notice) fprintf(f, "notice\n");
    }
    fclose(f);
    norla_exit(0);
}

void norla_set_exit_hook(void (*hook)(int status)) {
    exit_hook = hook;
}

void norla_exit(int status) {
    if (exit_hook) exit_hook(status);
    if (exiting_in_signal_handler) {
        // Inside the worker's alarm handler the interrupted code may hold
        // any lock (malloc's, a stream's): only plain system calls here. The
        // timer thread already killed the descendants and flushed what it
        // could before it asked for this exit.
        if (options.owns_slot && file_lock.locked) {
            // Removed before it is released, as FILE_LOCK::unlock does: a
            // process that takes the lock in between keeps its file.
            unlink(LOCKFILE);
            close(file_lock.fd);
        }
        norla_finish_diag();
        _exit(status);
    }
    if (options.owns_slot && file_lock.locked) {
        int retval = file_lock.unlock(LOCKFILE);
        if (retval) {
            char buf[256];
            fprintf(stderr, "%s Can't unlock lockfile (%d)\n", norla_msg_prefix(buf, sizeof(buf)),
                    retval);
            perror("file unlock failed");
        }
    }
    if (options.manage_descendants) kill_descendants();
    norla_finish_diag();
    fflush(nullptr);
    _exit(status);
}

namespace norla_rt {

void exit_in_signal_handler(int status) {
    // Must be set before norla_exit() reads it. It is never cleared, because that call does not
    // return.
    exiting_in_signal_handler = 1;
    norla_exit(status);
}

}  // namespace norla_rt
