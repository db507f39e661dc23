// The application runtime: everything an application does to talk to the
// client that started it in its slot directory. Call norla_init_options()
// (or norla_init()) once, first; then report status, checkpoint when
// norla_time_to_checkpoint() says so, and poll norla_status for what the
// client asked. Every way out goes through norla_finish() or
// norla_temporary_exit(), which never return.
//
// After start-up a timer thread reads the client's messages ten times a
// second, and the calling (worker) thread receives SIGALRM every 0.1 s: the
// worker's system calls must tolerate EINTR (the handler is SA_RESTART).
#ifndef NORLA_API_H
#define NORLA_API_H

#include <atomic>
#include <string>

struct APP_INIT_DATA;  // app_ipc.h

// What the application asks of the runtime. Ten int flags, 0 = off.
struct NORLA_OPTIONS {
    int spare_flag;            // never read
    int owns_slot;             // slot lock; finish marker on success
    int watch_heartbeat;       // give up when the client goes silent or dies
    int trickle_up_enabled;    // trickle-ups and upload requests
    int trickle_down_enabled;  // trickle-down files and upload results
    int control_msgs_enabled;  // read suspend/resume/quit/abort/...
    int status_msgs_enabled;   // the timer thread reports status once a second
    int act_on_control;        // the runtime itself suspends, quits, aborts
    int fork_worker;           // fork a worker; this process relays control
    int manage_descendants;    // signal all descendants along with the job
};

// A word written by one thread and read by another: loads and stores are
// relaxed atomics, so each read sees a whole value at most a tick old.
// Converts to and from T, so it reads like a plain field; pass it to printf
// through an explicit conversion, e.g. (int)norla_status.suspended.
template <class T>
class norla_shared_word {
  public:
    norla_shared_word(T v = T()) : v_(v) {}
    norla_shared_word(const norla_shared_word& o) : v_(o.load()) {}
    norla_shared_word& operator=(const norla_shared_word& o) {
        store(o.load());
        return *this;
    }
    norla_shared_word& operator=(T v) {
        store(v);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return v_.load(std::memory_order_relaxed); }
    void store(T v) { v_.store(v, std::memory_order_relaxed); }

  private:
    std::atomic<T> v_;
};

// What the client asked of the application, written by the runtime. Read
// the global norla_status directly or copy it with norla_get_status(). The
// application clears reread_requested itself once it has re-read the init
// data.
struct NORLA_STATUS {
    norla_shared_word<int> client_lost;  // client dead or silent (act_on_control off)
    norla_shared_word<int> suspended;
    norla_shared_word<int> quit_requested;
    norla_shared_word<int> reread_requested;
    norla_shared_word<int> abort_requested;
    norla_shared_word<double> wss;      // last finite <wss> of a heartbeat
    norla_shared_word<double> max_wss;  // last finite <max_wss>
    norla_shared_word<int> network_suspended;
};

extern NORLA_STATUS norla_status;

// The runtime's interface version; kept in the executable as a marker.
extern const char* api_version;

// Start-up. 0, or: the diagnostics' error, the thread-creation error number,
// or -1 when the alarm cannot be set up. A slot lock held elsewhere for more
// than 35 s ends the process through a temporary exit of 600 s. Without a
// readable init data file or shared memory the process runs standalone and
// start-up still returns 0.
int norla_init();                                    // diagnostics + the defaults
int norla_init_parallel();                           // the defaults plus fork mode
int norla_init_options(NORLA_OPTIONS* opt);          // the caller's options
int norla_init_options_general(NORLA_OPTIONS& opt);  // options, lock, init data, shm

// Re-reads "init_data.xml" into the runtime's record (neither the lock nor
// the shared memory is touched). 0, -108 when it cannot be opened, or the
// parse error.
int norla_parse_init_data_file();
// Deep copies of the runtime's init data record; 0.
int norla_get_init_data(APP_INIT_DATA& app_init_data);
int norla_get_init_data_p(APP_INIT_DATA* app_init_data);

int norla_get_status(NORLA_STATUS* s);
int norla_is_standalone();

// "HH:MM:SS (pid):" in buf, cut to len and always NUL-terminated; returns buf.
char* norla_msg_prefix(char* buf, int len);

// Ends the job with `status` after giving the timer thread 2 s for a last
// status message; leaves "norla_finish_called" when the slot is ours and the
// status is 0.
[[noreturn]] void norla_finish(int status);
// Asks the client to start the job again after `delay` seconds: writes
// "norla_temporary_exit" and exits with 0. Returns -108 only when the file
// cannot be created. `notice` is written only with a reason.
int norla_temporary_exit(int delay, const char* reason = nullptr, bool notice = false);
// The last step of every exit: releases the lock, ends diagnostics and the
// process (no static destructors). Safe inside the worker's alarm handler.
[[noreturn]] void norla_exit(int status);
// A function norla_exit calls with the exit status just before the process
// ends, on every way out (also inside the worker's alarm handler: it may
// only make async-signal-safe calls, such as write). nullptr for none.
void norla_set_exit_hook(void (*hook)(int status));

// Status. norla_report_app_status_aux: 0 when the message was placed, -103
// when status_out still holds an unread one (not kept); 0 and nothing sent
// when standalone.
int norla_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int norla_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);
int norla_fraction_done(double fraction);
double norla_get_fraction_done();
void norla_network_usage(double sent, double received);
void norla_need_network();
int norla_network_poll();  // 0 when the network is available, else 1
void norla_network_done();
void norla_web_graphics_url(const char* url);
void norla_remote_desktop_addr(const char* addr);
// Called once a second on the timer thread.
void norla_register_timer_callback(void (*callback)());

// Checkpoints. norla_time_to_checkpoint() returning 1 enters a critical
// section, which norla_checkpoint_completed() ends. Ending the outermost
// critical section carries out a quit (exit 0) or abort (exit 194) that
// arrived meanwhile, whatever act_on_control says, and with act_on_control on
// takes a pending suspend there (blocking until resumed).
int norla_time_to_checkpoint();
int norla_checkpoint_completed();
// norla_checkpoint_completed() for an application that must act on a quit
// or abort itself before the process ends: with a quit or abort pending it
// returns 1 and leaves the section open (nothing is ended); otherwise it
// completes the checkpoint, ends the section without exiting and returns 0.
// A request that arrives during the call is either handed back or left
// for the application's next look at norla_status.
int norla_try_checkpoint_completed();
void norla_begin_critical_section();
void norla_end_critical_section();
int norla_set_min_checkpoint_period(int seconds);

double norla_elapsed_time();  // unsuspended seconds since start-up
int norla_wu_cpu_time(double& cpu_time);
double norla_worker_thread_cpu_time();  // the whole process's CPU time

// Trickles and uploads, through files in the slot and notices to the client.
// norla_send_trickle_up: 0, -191 when trickle-ups are off, -108 when
// "trickle_up.xml" cannot be opened, -103 when the text was not written
// whole (an empty text counts as that).
int norla_send_trickle_up(const char* variety, const char* text);
// True with the name of a trickle-down file in buf (cut to len); the file is
// handed out again until the application removes it.
bool norla_receive_trickle_down(char* buf, int len);
// 0, or -108 when the request file cannot be created.
int norla_upload_file(std::string& name);
// The first result the client reported for `name`, or -161.
int norla_upload_status(std::string& name);

// The runtime's own pieces, exposed for the fork-mode master and for tests.
// norla_update_app_progress sends the runtime's status message; false when
// the channel still held an unread one (the message is then dropped), true
// when it was placed or there is no client to send it to.
bool norla_update_app_progress(double cpu_t, double cp_cpu_t);
double norla_process_cpu_time();

#endif
