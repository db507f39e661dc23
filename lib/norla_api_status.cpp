// What the application tells the client: status reports, network use,
// graphics addresses; checkpoint timing and critical sections; trickle
// messages and upload requests.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"
#include "norla_api.h"
#include "norla_api_internal.h"
#include "procinfo.h"
#include "util.h"

using namespace norla_rt;

int norla_fraction_done(double x) {
    // Only stores the value; nothing is sent to the client from here.
    fraction_done = x;
    return 0;
}

double norla_get_fraction_done() {
    return fraction_done;
}

int norla_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction) {
    return norla_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction, 0, 0, 0);
}

namespace {

// One element of the application's status message, formatted again only
// when its value is another than last time: the application reports every
// second, with values that mostly stay the same (the CPU time moves every
// ten seconds, the checkpoint's CPU time at checkpoints). The values that
// move every second (a duration job's elapsed time and fraction done) are
// "%e" numbers, written without printf.
struct STATUS_ELEMENT {
    const char* tag;
    bool scientific;  // "%e", else "%f"
    double value;
    bool formatted;
    char text[512];  // "%f" of the largest double is 317 characters

    const char* of(double v) {
        // Bit for bit: -0 and 0, or two NaNs, need not print alike.
        if (!formatted || memcmp(&v, &value, sizeof v) != 0) {
            format(v);
            value = v;
            formatted = true;
        }
        return text;
    }

  private:
    // "<tag>number</tag>\n"
    void format(double v) {
        char number[400];
        int n = scientific ? format_scientific(v, number, sizeof(number))
                           : snprintf(number, sizeof(number), "%f", v);
        size_t tag_len = strlen(tag);
        if (n < 0 || (size_t)n >= sizeof(number) || 2 * tag_len + (size_t)n + 6 >= sizeof(text)) {
            text[0] = 0;
            return;
        }
        char* p = text;
        *p++ = '<';
        p = (char*)memcpy(p, tag, tag_len) + tag_len;
        *p++ = '>';
        p = (char*)memcpy(p, number, (size_t)n) + n;
        *p++ = '<';
        *p++ = '/';
        p = (char*)memcpy(p, tag, tag_len) + tag_len;
        *p++ = '>';
        *p++ = '\n';
        *p = 0;
    }
};

pthread_mutex_t status_elements_mutex = PTHREAD_MUTEX_INITIALIZER;
STATUS_ELEMENT current_cpu_time_element = {"current_cpu_time", true, 0, false, ""};
STATUS_ELEMENT checkpoint_cpu_time_element = {"checkpoint_cpu_time", true, 0, false, ""};
STATUS_ELEMENT fraction_done_element = {"fraction_done", true, 0, false, ""};
STATUS_ELEMENT bytes_sent_element = {"bytes_sent", false, 0, false, ""};
STATUS_ELEMENT bytes_received_element = {"bytes_received", false, 0, false, ""};

// Appends text when the message still has room for all of it.
void append_status_text(char* msg, size_t& len, const char* text) {
    size_t n = strlen(text);
    if (len + n > MSG_CHANNEL_MAX_TEXT) return;
    memcpy(msg + len, text, n + 1);
    len += n;
}

}  // namespace

int norla_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction,
                                int other_pid, double sent, double received) {
    if (standalone || !app_client_shm) return 0;
    char msg[MSG_CHANNEL_SIZE];
    msg[0] = 0;
    size_t len = 0;
    pthread_mutex_lock(&status_elements_mutex);
    append_status_text(msg, len, current_cpu_time_element.of(cpu_time));
    append_status_text(msg, len, checkpoint_cpu_time_element.of(checkpoint_cpu_time));
    append_status_text(msg, len, fraction_done_element.of(fraction));
    if (other_pid) {
        static int pid_shown = 0;
        static char pid_text[64];
        if (other_pid != pid_shown) {
            snprintf(pid_text, sizeof(pid_text), "<other_pid>%d</other_pid>\n", other_pid);
            pid_shown = other_pid;
        }
        append_status_text(msg, len, pid_text);
    }
    if (sent != 0) append_status_text(msg, len, bytes_sent_element.of(sent));
    if (received != 0) append_status_text(msg, len, bytes_received_element.of(received));
    pthread_mutex_unlock(&status_elements_mutex);
    return app_client_shm->shm->status_out.send_msg(msg) ? 0 : ERR_WRITE;
}

void norla_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}

// Clearing have_network makes norla_network_poll() return 1 until the flag is set again, even if
// the network was available a moment ago.
void norla_need_network() {
    want_network = true;
    have_network = false;
}

int norla_network_poll() {
    return have_network ? 0 : 1;
}

void norla_network_done() {
    want_network = false;
}

void norla_web_graphics_url(const char* url) {
    if (standalone) return;
    pthread_mutex_lock(&data_mutex);
    snprintf(web_graphics_url, sizeof(web_graphics_url), "%s", url);
    pthread_mutex_unlock(&data_mutex);
    // Raised only after the text is complete, so a reader that sees the flag and then takes
    // data_mutex finds the whole new address, cut to 255 characters.
    send_web_graphics_url = true;
}

void norla_remote_desktop_addr(const char* addr) {
    if (standalone) return;
    pthread_mutex_lock(&data_mutex);
    snprintf(remote_desktop_addr, sizeof(remote_desktop_addr), "%s", addr);
    pthread_mutex_unlock(&data_mutex);
    send_remote_desktop_addr = true;
}

void norla_register_timer_callback(void (*callback)()) {
    timer_callback = callback;
}

int norla_time_to_checkpoint() {
    if (ready_to_checkpoint) {
        // Every return of 1 adds one level, so each needs its own completion call; a second call
        // before that nests one deeper.
        in_critical_section = in_critical_section + 1;
        return 1;
    }
    return 0;
}

// A checkpoint was taken now: its CPU time, and the countdown to the next.
static void note_checkpoint_taken() {
    // Process time covers this run only, so the total from the init data is added: 20 s now on top
    // of 100 s earlier gives 120.
    double cpu = norla_process_cpu_time() + aid.wu_cpu_time;
    last_wu_cpu_time = cpu;
    last_checkpoint_cpu_time = cpu;
    time_until_checkpoint = checkpoint_interval();
}

// Leaves one level of critical section; returns the depth left (0: out).
static int leave_critical_section_level() {
    int depth = in_critical_section - 1;
    // An end without a matching begin would give -1. It is held at 0 and so acts like the end of
    // an outermost section.
    if (depth < 0) depth = 0;
    in_critical_section = depth;
    return depth;
}

int norla_checkpoint_completed() {
    // Recorded first, because ending the section may end the process or block in a suspend.
    note_checkpoint_taken();
    norla_end_critical_section();
    ready_to_checkpoint = false;
    return 0;
}

static void take_pending_suspend();

int norla_try_checkpoint_completed() {
    // The timer thread sets quit and abort with `mutex` held: a request
    // either came before this point and is handed back while the section
    // stays open, or it comes after the section ended and is the
    // application's to obey; it never ends the process in between.
    pthread_mutex_lock(&mutex);
    if (norla_status.quit_requested || norla_status.abort_requested) {
        pthread_mutex_unlock(&mutex);
        // Nothing has been recorded: the countdown is not restarted and ready_to_checkpoint stays
        // set.
        return 1;
    }
    note_checkpoint_taken();
    int depth = leave_critical_section_level();
    ready_to_checkpoint = false;
    // Released before take_pending_suspend(), which locks the same non-recursive mutex and would
    // otherwise deadlock.
    pthread_mutex_unlock(&mutex);
    if (depth == 0 && options.act_on_control) take_pending_suspend();
    return 0;
}

void norla_begin_critical_section() {
    in_critical_section = in_critical_section + 1;
}

void norla_end_critical_section() {
    // Only the outermost end acts on requests: going from depth 2 to 1 returns here.
    if (leave_critical_section_level() > 0) return;

    // Quit is tested first, so with both pending the exit status is 0.
    if (norla_status.quit_requested) norla_exit(0);
    if (norla_status.abort_requested) norla_exit(ABORT_EXIT_STATUS);
    if (!options.act_on_control) return;
    take_pending_suspend();
}

// A suspend that came during a critical section is taken at its end; blocks
// until resumed.
static void take_pending_suspend() {
    pthread_mutex_lock(&mutex);
    if (suspend_request) {
        // The request is turned into the suspended state under the mutex, so control handling sees
        // it as either pending or taken. The mutex is released before the wait, because the timer
        // thread needs it to handle further messages.
        suspend_request = false;
        norla_status.suspended = 1;
        pthread_mutex_unlock(&mutex);
        if (options.manage_descendants) suspend_or_resume_descendants(false);
        while (norla_status.suspended) norla_sleep(1.0);
    } else {
        pthread_mutex_unlock(&mutex);
    }
}

int norla_set_min_checkpoint_period(int seconds) {
    app_min_checkpoint_period = seconds;
    // Only lengthens the running countdown: with a minimum of 300, 120 s left becomes 300 and 400
    // s left stays. Later countdowns get the minimum through checkpoint_interval().
    if (time_until_checkpoint < seconds) time_until_checkpoint = seconds;
    return 0;
}

double norla_elapsed_time() {
    // Ticks are 0.1 s long, so 25 of them give 2.5.
    return running_interrupt_count * 0.1;
}

int norla_wu_cpu_time(double& cpu_t) {
    cpu_t = last_wu_cpu_time;
    return 0;
}

double norla_worker_thread_cpu_time() {
    return norla_process_cpu_time();
}

int norla_send_trickle_up(const char* variety, const char* text) {
    if (!options.trickle_up_enabled) return ERR_NO_OPTION;
    FILE* f = norla_fopen("trickle_up.xml", "wb");
    if (!f) return ERR_FOPEN;
    fprintf(f, "<variety>%s</variety>\n", variety);
    // The text is written as a single item, so the result is 1 or 0 and never a byte count.
    size_t n = fwrite(text, strlen(text), 1, f);
    fclose(f);
    if (n != 1) return ERR_WRITE;
    // Set after the file is closed, so the notice cannot go out before the text is complete.
    have_new_trickle_up = true;
    return 0;
}

bool norla_receive_trickle_down(char* buf, int len) {
    if (!options.trickle_down_enabled || !have_trickle_down) return false;
    char path[1024];
    relative_to_absolute("", path);
    DirScanner dirscan(path);
    std::string name;
    while (dirscan.scan(name)) {
        // The name may contain this text at any position; which of several files comes first
        // depends on the directory scan.
        if (name.find("trickle_down") != std::string::npos) {
            strncpy(buf, name.c_str(), len);
            return true;
        }
    }
    // With no file found, later calls return at once without a scan until this flag is set again.
    have_trickle_down = false;
    return false;
}

int norla_upload_file(std::string& name) {
    // The request is an empty file whose name carries the logical name: "out.zip" gives
    // "norla_ufr_out.zip".
    std::string path = "norla_ufr_" + name;
    FILE* f = norla_fopen(path.c_str(), "w");
    if (!f) return ERR_FOPEN;
    have_new_upload_file = true;
    fclose(f);
    return 0;
}

int norla_upload_status(std::string& name) {
    int status = ERR_NOT_FOUND;
    pthread_mutex_lock(&data_mutex);
    for (const UPLOAD_FILE_STATUS& u : upload_file_status) {
        if (u.logical_name == name) {
            // Copied out under the lock, since the list may change as soon as it is released.
            status = u.status;
            break;
        }
    }
    pthread_mutex_unlock(&data_mutex);
    return status;
}
