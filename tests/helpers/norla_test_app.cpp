// A small application linked with the runtime, run by the tests under the
// client stand-in. It starts the runtime with the options given, works in
// steps of 0.1 s for a while and prints what it sees ("app: ..." lines on
// stdout) so that the tests can tell what the runtime did and what the
// application was left to do.
//
// Usage: norla_test_app [option...]
//   --act-on-control 0|1 --status-msgs 0|1 --trickle-up-enabled 0|1
//   --trickle-down-enabled 0|1
//   --watch-heartbeat 0|1 --owns-slot 0|1 --manage-descendants 0|1 --fork 0|1
//                          runtime options (defaults: those of norla_init)
//   --run S                work for S seconds of elapsed (unsuspended) time
//   --report-status        report CPU time and fraction itself once a second
//   --report-twice         two reports back to back at start, before the
//                          client can have read the first
//   --fraction             set the fraction done from the elapsed time
//   --critical A:B         stay in a critical section from A to B elapsed s
//   --checkpoint           checkpoint whenever norla_time_to_checkpoint says so
//   --min-checkpoint S     norla_set_min_checkpoint_period(S) at start
//   --try-checkpoint S     checkpoint when due, taking S seconds inside the
//                          critical section, and end it with
//                          norla_try_checkpoint_completed, obeying a pending
//                          quit or abort itself ("app: request at checkpoint")
//   --trickle-up T:VARIETY:TEXT   send a trickle-up at T elapsed seconds
//   --upload NAME          request an upload at start; print its result
//   --trickle-down-files   print trickle-down files as they are handed out
//   --graphics URL         norla_web_graphics_url(URL) at start
//   --remote-desktop ADDR  norla_remote_desktop_addr(ADDR) at start
//   --network-usage S:R    norla_network_usage(S, R) at start
//   --result-file NAME     write a line to NAME with fprintf at start and
//                          leave it in the stream's buffer
//   --hold-result-file     and keep that stream locked (flockfile) for good
//   --child                start a child process that sleeps
//   --show-alarm           print whether the worker's interval alarm is armed
//   --finish N             norla_finish(N) at the end (default 0)
//   --temporary-exit D:REASON:NOTICE   end with norla_temporary_exit instead
//
// With act_on_control off it acts on norla_status itself: it holds while
// suspended, ends (outside its critical section) with norla_finish(0) on quit (after printing "app:
// saw quit"), with 194 on abort, and with a temporary exit of 300 s when the client is lost.
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filesys.h"
#include "norla_api.h"
#include "util.h"

namespace {

struct Args {
    NORLA_OPTIONS opt;
    double run = 5;
    bool report_status = false;
    bool report_twice = false;
    bool fraction = false;
    double critical_from = -1, critical_to = -1;
    bool checkpoint = false;
    int min_checkpoint = 0;
    double try_checkpoint = -1;
    double trickle_at = -1;
    std::string trickle_variety, trickle_text;
    std::string upload;
    bool trickle_down = false;
    std::string graphics, remote_desktop;
    double sent = 0, received = 0;
    std::string result_file;
    bool hold_result_file = false;
    bool child = false;
    bool show_alarm = false;
    int finish = 0;
    int temp_delay = -1;
    std::string temp_reason;
    bool temp_notice = false;
};

bool flag_option(const std::string& name, const char* value, NORLA_OPTIONS& o) {
    struct {
        const char* name;
        int* field;
    } table[] = {
        {"--act-on-control", &o.act_on_control},
        {"--status-msgs", &o.status_msgs_enabled},
        {"--trickle-up-enabled", &o.trickle_up_enabled},
        {"--trickle-down-enabled", &o.trickle_down_enabled},
        {"--watch-heartbeat", &o.watch_heartbeat},
        {"--owns-slot", &o.owns_slot},
        {"--manage-descendants", &o.manage_descendants},
        {"--fork", &o.fork_worker},
    };
    for (auto& t : table) {
        if (name == t.name) {
            *t.field = atoi(value);
            return true;
        }
    }
    return false;
}

void parse(int argc, char** argv, Args& a) {
    memset(&a.opt, 0, sizeof(a.opt));
    a.opt.owns_slot = a.opt.watch_heartbeat = a.opt.trickle_up_enabled = 1;
    a.opt.trickle_down_enabled = a.opt.control_msgs_enabled = 1;
    a.opt.status_msgs_enabled = a.opt.act_on_control = 1;
    for (int i = 1; i < argc; i++) {
        std::string s = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (s == "--report-status") {
            a.report_status = true;
        } else if (s == "--report-twice") {
            a.report_twice = true;
        } else if (s == "--fraction") {
            a.fraction = true;
        } else if (s == "--checkpoint") {
            a.checkpoint = true;
        } else if (s == "--trickle-down-files") {
            a.trickle_down = true;
        } else if (s == "--hold-result-file") {
            a.hold_result_file = true;
        } else if (s == "--child") {
            a.child = true;
        } else if (s == "--show-alarm") {
            a.show_alarm = true;
        } else if (flag_option(s, v, a.opt)) {
            i++;
        } else if (s == "--run") {
            a.run = atof(v), i++;
        } else if (s == "--critical") {
            sscanf(v, "%lf:%lf", &a.critical_from, &a.critical_to), i++;
        } else if (s == "--try-checkpoint") {
            a.try_checkpoint = atof(v), i++;
        } else if (s == "--min-checkpoint") {
            a.min_checkpoint = atoi(v), i++;
        } else if (s == "--trickle-up") {
            std::string t = v;
            size_t c1 = t.find(':'), c2 = t.find(':', c1 + 1);
            a.trickle_at = atof(t.substr(0, c1).c_str());
            a.trickle_variety = t.substr(c1 + 1, c2 - c1 - 1);
            a.trickle_text = t.substr(c2 + 1);
            i++;
        } else if (s == "--upload") {
            a.upload = v, i++;
        } else if (s == "--graphics") {
            a.graphics = v, i++;
        } else if (s == "--remote-desktop") {
            a.remote_desktop = v, i++;
        } else if (s == "--network-usage") {
            sscanf(v, "%lf:%lf", &a.sent, &a.received), i++;
        } else if (s == "--result-file") {
            a.result_file = v, i++;
        } else if (s == "--finish") {
            a.finish = atoi(v), i++;
        } else if (s == "--temporary-exit") {
            std::string t = v;
            size_t c1 = t.find(':'), c2 = t.find(':', c1 + 1);
            a.temp_delay = atoi(t.substr(0, c1).c_str());
            if (c1 != std::string::npos) a.temp_reason = t.substr(c1 + 1, c2 - c1 - 1);
            a.temp_notice = c2 != std::string::npos && t.substr(c2 + 1) == "1";
            i++;
        } else {
            fprintf(stderr, "norla_test_app: unknown option %s\n", s.c_str());
            exit(2);
        }
    }
}

// With act_on_control off: ends the job on a quit or abort the status
// holds, as the application's own decision.
void obey_quit_or_abort(const NORLA_STATUS& status) {
    if (status.quit_requested) {
        printf("app: saw quit\n");
        norla_finish(0);
    }
    if (status.abort_requested) {
        printf("app: saw abort\n");
        norla_finish(194);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Args a;
    parse(argc, argv, a);
    if (a.child) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sleep", "sleep", "60", (char*)nullptr);
            _exit(127);
        }
        printf("app: child %d\n", (int)pid);
    }
    int retval = norla_init_options(&a.opt);
    printf("app: init %d standalone %d\n", retval, norla_is_standalone());
    if (retval) return 3;
    if (a.show_alarm) {
        itimerval it;
        getitimer(ITIMER_REAL, &it);
        bool armed = it.it_interval.tv_sec || it.it_interval.tv_usec;
        printf("app: alarm %s\n", armed ? "armed" : "off");
    }
    if (a.min_checkpoint) norla_set_min_checkpoint_period(a.min_checkpoint);
    if (!a.graphics.empty()) norla_web_graphics_url(a.graphics.c_str());
    if (!a.remote_desktop.empty()) norla_remote_desktop_addr(a.remote_desktop.c_str());
    if (a.sent != 0 || a.received != 0) norla_network_usage(a.sent, a.received);
    if (!a.result_file.empty()) {
        // Left open and unflushed: only the runtime's exit can write it.
        FILE* result = norla_fopen(a.result_file.c_str(), "w");
        if (result) fprintf(result, "result line\n");
        if (result && a.hold_result_file) flockfile(result);
    }
    if (!a.upload.empty()) printf("app: upload request %d\n", norla_upload_file(a.upload));

    if (a.report_twice) {
        int first = norla_report_app_status(1.5, 1.0, 0.25);
        int second = norla_report_app_status(2.5, 1.0, 0.5);
        printf("app: two reports %d %d\n", first, second);
    }

    double wall_start = dtime();
    bool in_critical = false, trickled = false;
    int last_upload = 1;  // no result code is positive
    NORLA_STATUS seen;
    norla_get_status(&seen);
    int last_second = -1;
    int loops_while_suspended = 0;
    for (;;) {
        double elapsed = norla_elapsed_time();
        if (elapsed >= a.run) break;

        NORLA_STATUS now;
        norla_get_status(&now);
        if ((int)now.suspended != (int)seen.suspended)
            printf("app: suspended %d\n", (int)now.suspended);
        if ((int)now.reread_requested) {
            printf("app: reread requested\n");
            norla_status.reread_requested = 0;
            now.reread_requested = 0;
        }
        if ((int)now.network_suspended != (int)seen.network_suspended) {
            printf("app: network suspended %d\n", (int)now.network_suspended);
        }
        if ((double)now.wss != (double)seen.wss) printf("app: wss %g\n", (double)now.wss);
        seen = now;
        if (now.suspended) loops_while_suspended++;
        // Like a careful application, it leaves only outside its critical
        // section.
        if (!a.opt.act_on_control && !in_critical) {
            obey_quit_or_abort(now);
            if (now.client_lost) {
                printf("app: saw client lost\n");
                norla_temporary_exit(300, "client lost", false);
            }
        }

        if (a.critical_from >= 0) {
            if (!in_critical && elapsed >= a.critical_from && elapsed < a.critical_to) {
                norla_begin_critical_section();
                in_critical = true;
                printf("app: critical section begins\n");
            } else if (in_critical && elapsed >= a.critical_to) {
                printf("app: critical section ends\n");
                in_critical = false;
                norla_end_critical_section();
                printf("app: after critical section\n");
            }
        }
        if (a.fraction) norla_fraction_done(elapsed / a.run);
        if (a.try_checkpoint >= 0 && norla_time_to_checkpoint()) {
            printf("app: checkpoint at %.1f\n", elapsed);
            fflush(stdout);
            norla_sleep(a.try_checkpoint);
            while (norla_try_checkpoint_completed()) {
                printf("app: request at checkpoint\n");
                NORLA_STATUS pending;
                norla_get_status(&pending);
                obey_quit_or_abort(pending);
            }
            printf("app: checkpoint completed\n");
        }
        if (a.checkpoint && norla_time_to_checkpoint()) {
            printf("app: checkpoint at %.1f\n", elapsed);
            norla_checkpoint_completed();
        }
        if (a.trickle_at >= 0 && !trickled && elapsed >= a.trickle_at) {
            trickled = true;
            printf("app: trickle up %d\n",
                   norla_send_trickle_up(a.trickle_variety.c_str(), a.trickle_text.c_str()));
        }
        if (!a.upload.empty()) {
            int s = norla_upload_status(a.upload);
            if (s != last_upload) printf("app: upload status %d\n", s);
            last_upload = s;
        }
        if (a.trickle_down) {
            char name[256];
            if (norla_receive_trickle_down(name, sizeof(name))) {
                printf("app: trickle down %s\n", name);
                unlink(name);
            }
        }
        int second = (int)elapsed;
        if (a.report_status && second != last_second) {
            double cpu = norla_worker_thread_cpu_time();
            int r = norla_report_app_status_aux(cpu, 0, elapsed / a.run, 4242, 1000, 2000);
            printf("app: report %d\n", r);
        }
        last_second = second;
        norla_sleep(0.1);
    }
    printf("app: loops while suspended %d\n", loops_while_suspended);
    printf("app: done elapsed %.1f wall %.1f\n", norla_elapsed_time(), dtime() - wall_start);
    if (a.temp_delay >= 0) {
        int r = norla_temporary_exit(
            a.temp_delay, a.temp_reason.empty() ? nullptr : a.temp_reason.c_str(), a.temp_notice);
        printf("app: temporary exit failed %d\n", r);
        return 4;
    }
    norla_finish(a.finish);
}
