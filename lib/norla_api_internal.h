// State shared by the runtime's files (start-up and exits, the timer thread,
// status and trickles). Words that the worker and the timer thread both touch
// are relaxed atomics; `mutex` orders control handling against the end of a
// critical section; `data_mutex` guards the texts and lists handed between
// the two threads. Neither is ever taken inside the alarm handler.
#ifndef NORLA_API_INTERNAL_H
#define NORLA_API_INTERNAL_H

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "filesys.h"
#include "norla_api.h"
#include "shmem.h"

struct UPLOAD_FILE_STATUS {
    std::string logical_name;
    int status;
};

namespace norla_rt {

// Exit status of a job that the client aborted.
const int ABORT_EXIT_STATUS = 194;

using norla_word = norla_shared_word<int>;
using norla_flag = norla_shared_word<bool>;
using norla_real = norla_shared_word<double>;

extern NORLA_OPTIONS options;
extern APP_INIT_DATA aid;
extern FILE_LOCK file_lock;
extern APP_CLIENT_SHM* app_client_shm;
extern bool standalone;

// Copies of the init data that the timer thread reads: `aid` itself belongs
// to the worker, which may re-read it at any time.
extern norla_word client_pid;
extern norla_real fraction_done_start;
extern norla_real fraction_done_end;

extern norla_real initial_wu_cpu_time;
extern norla_real last_wu_cpu_time;
extern norla_real last_checkpoint_cpu_time;
extern norla_real fraction_done;

extern norla_word time_until_checkpoint;
extern norla_word app_min_checkpoint_period;
extern norla_flag ready_to_checkpoint;

extern norla_word interrupt_count;
extern norla_word running_interrupt_count;
extern norla_word heartbeat_giveup_count;

extern norla_word in_critical_section;
extern norla_flag suspend_request;

extern norla_flag finishing;
extern norla_flag norla_disable_timer_thread;
extern norla_flag worker_thread_exit_flag;
extern norla_word worker_thread_exit_status;
extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;
extern pthread_mutex_t mutex;
extern pthread_mutex_t data_mutex;

// Timer-thread state fed by the worker's calls.
extern norla_flag have_trickle_down;
extern norla_flag have_network;
extern norla_flag want_network;
extern norla_real bytes_sent;
extern norla_real bytes_received;
extern std::atomic<void (*)()> timer_callback;
extern char web_graphics_url[256];     // data_mutex
extern char remote_desktop_addr[256];  // data_mutex
extern norla_flag send_web_graphics_url;
extern norla_flag send_remote_desktop_addr;
extern norla_flag have_new_trickle_up;
extern norla_flag have_new_upload_file;
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;  // data_mutex

// Seconds until the next checkpoint: the larger of the application's minimum
// and the client's period, 300 when both are 0.
int checkpoint_interval();

// Appends one formatted element of a status message to msg (a text a
// channel carries, at most MSG_CHANNEL_MAX_TEXT characters) when the whole
// element fits; an element is left out whole, never cut.
void append_status_piece(char* msg, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Copies the fields the timer thread reads out of `aid`.
void publish_init_data();

// Timer thread pieces (norla_api_timer.cpp).
int start_timer_thread();
// Installs the worker's SIGALRM handler; the 0.1-second alarm is armed only
// with act_on_control, the one option under which the handler acts.
int start_worker_signals();
void* timer_thread(void*);
bool handle_heartbeat_msg();
bool client_dead();
void handle_upload_file_status();
void worker_signal_handler(int);
[[noreturn]] void exit_from_timer_thread(int status);
// Work that must happen before the worker ends inside its alarm handler,
// where it may only make async-signal-safe calls.
void prepare_exit_from_timer_thread();
// norla_exit from inside the worker's alarm handler.
[[noreturn]] void exit_in_signal_handler(int status);

}  // namespace norla_rt

#endif
