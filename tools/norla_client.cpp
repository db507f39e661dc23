// norla_client: a stand-in for the volunteer-computing client, for tests and
// demonstrations. It lays out a slot directory, starts one program in it (the
// wrapper, or any application linked with the runtime), plays the client's
// side of the shared-memory channels while it runs, and says how it ended.
//
// Usage: norla_client [options] [--] PROGRAM [ARG...]
//
// Slot:
//   --slot DIR               slot directory, created if missing (default: a
//                            fresh /tmp/norla_slot_XXXXXX, kept afterwards)
//   --init-data FILE         copy FILE into the slot as init_data.xml instead
//                            of writing one from the options below
//   --no-init-data           write no init_data.xml (the program then runs
//                            standalone)
//   --checkpoint-period S    init data checkpoint_period (default 300)
//   --wu-cpu-time S          init data wu_cpu_time (default 0)
//   --fraction-range A:B     init data fraction_done_start and _end (0:1)
//   --client-pid self|dead|N init data client_pid: this process, a process
//                            that has already ended, or N (default 0: none)
//   --result-name NAME       init data result_name (also wu_name)
//   --ncpus N                init data ncpus (default 1)
//   --shm-key K              use a System V segment with key K instead of the
//                            file norla_mmap_file
//   --no-shmem               create no shared memory at all
//   --copy FILE              copy FILE into the slot under its base name
//                            (repeatable)
//   --soft-link NAME=PATH    write the soft-link file NAME into the slot,
//                            holding "<soft_link>PATH</soft_link>" (PATH made
//                            absolute; repeatable)
//
// Client behaviour:
//   --no-heartbeat           never send "<heartbeat/>"
//   --wss X / --max-wss X    add "<wss>X</wss>" / "<max_wss>X</max_wss>" to
//                            every heartbeat
//   --at T:EVENT             at T seconds (decimal) after the start: EVENT is
//                            suspend, resume, quit, abort, reread,
//                            network_available (sent on control_in),
//                            heartbeat_off, heartbeat_on, network_off,
//                            network_on (heartbeats carry
//                            "<suspend_network>1</suspend_network>" while the
//                            network is off), trickle_down (sends
//                            "<have_trickle_down/>" on trickle_in),
//                            upload_status (sends "<upload_file_status/>"),
//                            or control:TEXT (TEXT sent as is on control_in).
//                            Repeatable; events fire in time order.
//                            T written as @T counts from the first status
//                            message instead of the start (the job is then
//                            past its start-up); EVENT kill SIGKILLs the
//                            program.
//   --mark TEXT              @T counts from the moment the program's log
//                            (stderr.txt in the slot) first holds TEXT
//   --hold-status TEXT       a slow client: the status channel is left unread
//                            until half a second after stderr.txt holds TEXT
//                            (and read once more when the program has ended)
//   --upload-status N        answer every upload request "norla_ufr_NAME" by
//                            writing "norla_ufs_NAME" with
//                            "<status>N</status>" and sending
//                            "<upload_file_status/>"
//   --keys                   read keys from the terminal: s suspend, r resume,
//                            q quit, a abort, p re-read preferences,
//                            n network available, h heartbeats on/off,
//                            N network suspension on/off
//   --timeout S              SIGKILL the program after S seconds
//                            (Ctrl-C or SIGTERM sends "<quit/>" as a client
//                            that shuts down does; a second one SIGKILLs)
//   --status-log FILE        append every status message as read, each
//                            followed by a line "----"
//   --lines                  show status as one line per message instead of
//                            one live line (the default when stdout is not a
//                            terminal)
//   --help                   this text
//
// Output (stdout), every line beginning "norla_client: ":
//   "slot DIR", "started PROGRAM pid N", "sent EVENT" for each scheduled or
//   keyed event, "status fraction F% cpu C s elapsed E s" per status message,
//   "web graphics url URL", "remote desktop addr ADDR",
//   "trickle notice: TEXT" (the notice's items, space-separated), "trickle up:
//   CONTENT" (trickle_up.xml, line ends shown as \n), "upload request NAME",
//   and at the end "exit status N" or "killed by signal N", then
//   "finish marker present" or "no finish marker", then
//   "temporary exit delay D reason \"R\"[ notice]" or "no temporary exit".
// The client's own exit status is the program's exit status, 128 + the
// signal number when it was killed, or 2 for a usage error.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "filesys.h"
#include "shmem.h"
#include "util.h"

extern char** environ;

namespace {

struct Event {
    double at;
    std::string what;
    // Counted from the first status message instead of the start: the job
    // is then past its start-up, however long that took.
    bool from_status = false;
};

struct Config {
    std::string slot;
    std::string init_data_file;
    bool write_init_data = true;
    double checkpoint_period = 300;
    double wu_cpu_time = 0;
    double fraction_start = 0, fraction_end = 1;
    std::string client_pid = "0";
    std::string result_name = "norla_job_0";
    double ncpus = 1;
    int shm_key = -1;
    bool shmem = true;
    std::vector<std::string> copies;
    std::vector<std::pair<std::string, std::string>> soft_links;
    bool heartbeat = true;
    std::string wss, max_wss;
    std::vector<Event> events;
    bool answer_uploads = false;
    int upload_status = 0;
    bool keys = false;
    double timeout = 0;
    std::string status_log;
    std::string mark;
    std::string hold_status;
    bool lines = false;
    std::vector<std::string> program;
};

const char* const kControlEvents[][2] = {
    {"suspend", "<suspend/>"},
    {"resume", "<resume/>"},
    {"quit", "<quit/>"},
    {"abort", "<abort/>"},
    {"reread", "<reread_app_info/>"},
    {"network_available", "<network_available/>"},
};

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

bool live_line_open = false;

// Ctrl-C and SIGTERM seen so far.
volatile sig_atomic_t interrupts = 0;

void on_interrupt(int) {
    interrupts = interrupts + 1;
}

void say(const char* fmt, ...) {
    if (live_line_open) {
        fputc('\n', stdout);
        live_line_open = false;
    }
    fputs("norla_client: ", stdout);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

const char* const kHelp =
    "Usage: norla_client [options] [--] PROGRAM [ARG...]\n"
    "\n"
    "Slot:\n"
    "  --slot DIR               slot directory, created if missing (default: a\n"
    "                           fresh /tmp/norla_slot_XXXXXX, kept afterwards)\n"
    "  --init-data FILE         copy FILE into the slot as init_data.xml instead\n"
    "                           of writing one from the options below\n"
    "  --no-init-data           write no init_data.xml (the program then runs\n"
    "                           standalone)\n"
    "  --checkpoint-period S    init data checkpoint_period (default 300)\n"
    "  --wu-cpu-time S          init data wu_cpu_time (default 0)\n"
    "  --fraction-range A:B     init data fraction_done_start and _end (0:1)\n"
    "  --client-pid self|dead|N init data client_pid: this process, a process\n"
    "                           that has already ended, or N (default 0: none)\n"
    "  --result-name NAME       init data result_name (also wu_name)\n"
    "  --ncpus N                init data ncpus (default 1)\n"
    "  --shm-key K              use a System V segment with key K instead of the\n"
    "                           file norla_mmap_file\n"
    "  --no-shmem               create no shared memory at all\n"
    "  --copy FILE              copy FILE into the slot under its base name\n"
    "                           (repeatable)\n"
    "  --soft-link NAME=PATH    write the soft-link file NAME into the slot,\n"
    "                           holding \"<soft_link>PATH</soft_link>\" (PATH made\n"
    "                           absolute; repeatable)\n"
    "\n"
    "Client behaviour:\n"
    "  --no-heartbeat           never send \"<heartbeat/>\"\n"
    "  --wss X / --max-wss X    add \"<wss>X</wss>\" / \"<max_wss>X</max_wss>\" to\n"
    "                           every heartbeat\n"
    "  --at T:EVENT             at T seconds (decimal) after the start: EVENT is\n"
    "                           suspend, resume, quit, abort, reread,\n"
    "                           network_available (sent on control_in),\n"
    "                           heartbeat_off, heartbeat_on, network_off,\n"
    "                           network_on (heartbeats carry\n"
    "                           \"<suspend_network>1</suspend_network>\" while the\n"
    "                           network is off), trickle_down (sends\n"
    "                           \"<have_trickle_down/>\" on trickle_in),\n"
    "                           upload_status (sends \"<upload_file_status/>\"),\n"
    "                           or control:TEXT (TEXT sent as is on control_in).\n"
    "                           Repeatable; events fire in time order.\n"
    "                           T written as @T counts from the first status\n"
    "                           message; EVENT kill SIGKILLs the program.\n"
    "  --mark TEXT              @T counts from when stderr.txt first holds TEXT\n"
    "  --hold-status TEXT       leave the status channel unread until half a\n"
    "                           second after stderr.txt holds TEXT (a slow client)\n"
    "  --upload-status N        answer every upload request \"norla_ufr_NAME\" by\n"
    "                           writing \"norla_ufs_NAME\" with\n"
    "                           \"<status>N</status>\" and sending\n"
    "                           \"<upload_file_status/>\"\n"
    "  --keys                   read keys from the terminal: s suspend, r resume,\n"
    "                           q quit, a abort, p re-read preferences,\n"
    "                           n network available, h heartbeats on/off,\n"
    "                           N network suspension on/off\n"
    "  --timeout S              SIGKILL the program after S seconds\n"
    "                           (Ctrl-C or SIGTERM sends \"<quit/>\" as a client\n"
    "                           that shuts down does; a second one SIGKILLs)\n"
    "  --status-log FILE        append every status message as read, each\n"
    "                           followed by a line \"----\"\n"
    "  --lines                  show status as one line per message instead of\n"
    "                           one live line (the default when stdout is not a\n"
    "                           terminal)\n"
    "  --help                   this text\n"
    "\n"
    "Output (stdout), every line beginning \"norla_client: \":\n"
    "  \"slot DIR\", \"started PROGRAM pid N\", \"sent EVENT\" for each scheduled or\n"
    "  keyed event, \"status fraction F% cpu C s elapsed E s\" per status message,\n"
    "  \"web graphics url URL\", \"remote desktop addr ADDR\",\n"
    "  \"trickle notice: TEXT\" (the notice's items, space-separated), \"trickle up:\n"
    "  CONTENT\" (trickle_up.xml, line ends shown as \\n), \"upload request NAME\",\n"
    "  and at the end \"exit status N\" or \"killed by signal N\", then\n"
    "  \"finish marker present\" or \"no finish marker\", then\n"
    "  \"temporary exit delay D reason \\\"R\\\"[ notice]\" or \"no temporary exit\".\n"
    "The client's own exit status is the program's exit status, 128 + the\n"
    "signal number when it was killed, or 2 for a usage error.\n";

void usage(FILE* f) {
    fputs(kHelp, f);
}

bool known_event(const std::string& what) {
    for (auto& e : kControlEvents) {
        if (what == e[0]) return true;
    }
    static const char* const others[] = {"heartbeat_off", "heartbeat_on", "network_off",
                                         "network_on",    "trickle_down", "upload_status",
                                         "kill"};
    for (const char* o : others) {
        if (what == o) return true;
    }
    return what.compare(0, 8, "control:") == 0;
}

bool parse_number(const char* text, double& out) {
    char* end;
    errno = 0;
    out = strtod(text, &end);
    return !errno && end != text && !*end;
}

// 0 when the command line is usable, 1 after --help, 2 on error.
int parse_args(int argc, char** argv, Config& c) {
    int i = 1;
    auto value = [&](const char* opt) -> const char* {
        if (i + 1 >= argc) {
            fprintf(stderr, "norla_client: %s needs a value\n", opt);
            return nullptr;
        }
        return argv[++i];
    };
    for (; i < argc; i++) {
        std::string a = argv[i];
        const char* v = nullptr;
        double d;
        if (a == "--") {
            i++;
            break;
        } else if (a.compare(0, 2, "--") != 0) {
            break;
        } else if (a == "--help") {
            usage(stdout);
            return 1;
        } else if (a == "--no-init-data") {
            c.write_init_data = false;
        } else if (a == "--no-shmem") {
            c.shmem = false;
        } else if (a == "--no-heartbeat") {
            c.heartbeat = false;
        } else if (a == "--keys") {
            c.keys = true;
        } else if (a == "--lines") {
            c.lines = true;
        } else if (!(v = value(a.c_str()))) {
            return 2;
        } else if (a == "--slot") {
            c.slot = v;
        } else if (a == "--init-data") {
            c.init_data_file = v;
        } else if (a == "--client-pid") {
            c.client_pid = v;
        } else if (a == "--result-name") {
            c.result_name = v;
        } else if (a == "--copy") {
            c.copies.push_back(v);
        } else if (a == "--soft-link") {
            const char* eq = strchr(v, '=');
            if (!eq || eq == v || strchr(std::string(v, eq - v).c_str(), '/')) {
                fprintf(stderr, "norla_client: bad soft link '%s'\n", v);
                return 2;
            }
            c.soft_links.push_back({std::string(v, eq - v), eq + 1});
        } else if (a == "--wss") {
            c.wss = v;
        } else if (a == "--max-wss") {
            c.max_wss = v;
        } else if (a == "--status-log") {
            c.status_log = v;
        } else if (a == "--mark") {
            c.mark = v;
        } else if (a == "--hold-status") {
            c.hold_status = v;
        } else if (a == "--at") {
            const char* colon = strchr(v, ':');
            bool from_status = *v == '@';
            const char* t = from_status ? v + 1 : v;
            std::string when(t, colon && colon > t ? colon - t : 0);
            if (!colon || !parse_number(when.c_str(), d) || !known_event(colon + 1)) {
                fprintf(stderr, "norla_client: bad event '%s'\n", v);
                return 2;
            }
            c.events.push_back({d, colon + 1, from_status});
        } else if (a == "--fraction-range") {
            if (sscanf(v, "%lf:%lf", &c.fraction_start, &c.fraction_end) != 2) {
                fprintf(stderr, "norla_client: bad range '%s'\n", v);
                return 2;
            }
        } else if (parse_number(v, d)) {
            if (a == "--checkpoint-period") {
                c.checkpoint_period = d;
            } else if (a == "--wu-cpu-time") {
                c.wu_cpu_time = d;
            } else if (a == "--ncpus") {
                c.ncpus = d;
            } else if (a == "--shm-key") {
                c.shm_key = (int)d;
            } else if (a == "--upload-status") {
                c.answer_uploads = true;
                c.upload_status = (int)d;
            } else if (a == "--timeout") {
                c.timeout = d;
            } else {
                fprintf(stderr, "norla_client: unknown option %s\n", a.c_str());
                return 2;
            }
        } else {
            fprintf(stderr, "norla_client: bad value for %s: '%s'\n", a.c_str(), v);
            return 2;
        }
    }
    for (; i < argc; i++) c.program.push_back(argv[i]);
    if (c.program.empty()) {
        usage(stderr);
        return 2;
    }
    std::stable_sort(c.events.begin(), c.events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    return 0;
}

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return path;
    return std::string(cwd) + "/" + path;
}

bool copy_file(const std::string& src, const std::string& dst) {
    FILE* in = fopen(src.c_str(), "rb");
    if (!in) return false;
    FILE* out = fopen(dst.c_str(), "wb");
    if (!out) {
        fclose(in);
        return false;
    }
    char buf[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0) {
        if (fwrite(buf, 1, n, out) != n) ok = false;
    }
    fclose(in);
    if (fclose(out)) ok = false;
    struct stat st;
    if (stat(src.c_str(), &st) == 0) chmod(dst.c_str(), st.st_mode & 07777);
    return ok;
}

// A process id that no process has any more.
int dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return (int)pid;
}

int write_init_data(const Config& c) {
    APP_INIT_DATA aid;
    aid.clear();
    aid.major_version = 7;
    aid.minor_version = 3;
    aid.release = 19;
    snprintf(aid.app_name, sizeof(aid.app_name), "%s", "vmcorral");
    snprintf(aid.result_name, sizeof(aid.result_name), "%s", c.result_name.c_str());
    snprintf(aid.wu_name, sizeof(aid.wu_name), "%s", c.result_name.c_str());
    snprintf(aid.user_name, sizeof(aid.user_name), "%s", "stand-in user");
    aid.checkpoint_period = c.checkpoint_period;
    aid.wu_cpu_time = c.wu_cpu_time;
    aid.fraction_done_start = c.fraction_start;
    aid.fraction_done_end = c.fraction_end;
    aid.ncpus = c.ncpus;
    aid.shm_key = c.shm_key;
    if (c.client_pid == "self") {
        aid.client_pid = getpid();
    } else if (c.client_pid == "dead") {
        aid.client_pid = dead_pid();
    } else {
        aid.client_pid = atoi(c.client_pid.c_str());
    }
    FILE* f = fopen("init_data.xml", "w");
    if (!f) return -1;
    write_init_data_file(f, aid);
    return fclose(f) ? -1 : 0;
}

// Reads the text of the value after `tag` in msg as a double; 0 when absent.
double field(const char* msg, const char* tag, bool* present = nullptr) {
    const char* p = strstr(msg, tag);
    if (present) *present = p != nullptr;
    return p ? atof(p + strlen(tag)) : 0;
}

std::string between(const char* msg, const char* open, const char* close) {
    const char* p = strstr(msg, open);
    if (!p) return "";
    p += strlen(open);
    const char* q = strstr(p, close);
    return q ? std::string(p, q - p) : std::string(p);
}

std::string read_whole(const char* path) {
    std::string text;
    FILE* f = fopen(path, "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

std::string show_line_ends(const std::string& s) {
    std::string out;
    for (char ch : s) {
        if (ch == '\n') {
            out += "\\n";
        } else {
            out += ch;
        }
    }
    return out;
}

struct Client {
    Config& c;
    SHARED_BLOCK* shm = nullptr;
    pid_t child = -1;
    double start = 0;
    double first_status = 0;  // when @T events start counting
    bool heartbeat_on = true;
    bool network_suspended = false;
    std::vector<std::string> pending_control;  // waiting for a free channel
    std::vector<std::string> pending_trickle_in;
    std::vector<std::string> uploads_seen;
    bool tty_raw = false;
    termios saved_tty;
    FILE* status_log = nullptr;
    // Time the job spent suspended, for the elapsed time shown.
    bool suspended = false;
    double suspended_since = 0, suspended_total = 0;

    explicit Client(Config& config) : c(config) { heartbeat_on = c.heartbeat; }

    void fire(const std::string& what) {
        say("sent %s", what.c_str());
        for (auto& e : kControlEvents) {
            if (what == e[0]) {
                pending_control.push_back(e[1]);
                if (what == "suspend" && !suspended) {
                    suspended = true;
                    suspended_since = dtime();
                } else if (what == "resume" && suspended) {
                    suspended = false;
                    suspended_total += dtime() - suspended_since;
                }
                return;
            }
        }
        if (what == "heartbeat_off") {
            heartbeat_on = false;
        } else if (what == "heartbeat_on") {
            heartbeat_on = true;
        } else if (what == "network_off") {
            network_suspended = true;
        } else if (what == "network_on") {
            network_suspended = false;
        } else if (what == "trickle_down") {
            pending_trickle_in.push_back("<have_trickle_down/>");
        } else if (what == "upload_status") {
            pending_trickle_in.push_back("<upload_file_status/>");
        } else if (what.compare(0, 8, "control:") == 0) {
            pending_control.push_back(what.substr(8));
        }
    }

    void send_pending() {
        if (!shm) {
            pending_control.clear();
            pending_trickle_in.clear();
            return;
        }
        if (!pending_control.empty() && shm->control_in.send_msg(pending_control.front().c_str())) {
            pending_control.erase(pending_control.begin());
        }
        if (!pending_trickle_in.empty() &&
            shm->trickle_in.send_msg(pending_trickle_in.front().c_str())) {
            pending_trickle_in.erase(pending_trickle_in.begin());
        }
    }

    void send_heartbeat() {
        if (!shm || !heartbeat_on) return;
        std::string msg = "<heartbeat/>";
        if (!c.wss.empty()) msg += "<wss>" + c.wss + "</wss>";
        if (!c.max_wss.empty()) msg += "<max_wss>" + c.max_wss + "</max_wss>";
        if (network_suspended) msg += "<suspend_network>1</suspend_network>";
        // An unread heartbeat is as good as a new one.
        shm->heartbeat_in.send_msg(msg.c_str());
    }

    void show_status(const char* msg) {
        if (status_log) {
            fprintf(status_log, "%s----\n", msg);
            fflush(status_log);
        }
        bool has_fraction;
        double fraction = field(msg, "<fraction_done>", &has_fraction);
        double cpu = field(msg, "<current_cpu_time>");
        double now = dtime();
        double elapsed = now - start - suspended_total - (suspended ? now - suspended_since : 0);
        char line[256];
        if (has_fraction) {
            snprintf(line, sizeof(line), "status fraction %.2f%% cpu %.1f s elapsed %.1f s",
                     fraction * 100, cpu, elapsed);
        } else {
            snprintf(line, sizeof(line), "status fraction - cpu %.1f s elapsed %.1f s", cpu,
                     elapsed);
        }
        if (c.lines) {
            say("%s", line);
        } else {
            printf("\rnorla_client: %s   ", line);
            fflush(stdout);
            live_line_open = true;
        }
    }

    void answer_uploads() {
        DirScanner scan(".");
        std::string name;
        std::vector<std::string> fresh;
        while (scan.scan(name)) {
            if (name.compare(0, 10, "norla_ufr_") != 0) continue;
            if (std::find(uploads_seen.begin(), uploads_seen.end(), name) != uploads_seen.end()) {
                continue;
            }
            uploads_seen.push_back(name);
            fresh.push_back(name.substr(10));
        }
        for (const std::string& logical : fresh) {
            say("upload request %s", logical.c_str());
            if (!c.answer_uploads) continue;
            std::string path = "norla_ufs_" + logical;
            FILE* f = fopen(path.c_str(), "w");
            if (f) {
                fprintf(f, "<status>%d</status>\n", c.upload_status);
                fclose(f);
            }
            unlink(("norla_ufr_" + logical).c_str());
            pending_trickle_in.push_back("<upload_file_status/>");
        }
    }

    void read_channels(bool status_held = false) {
        if (!shm) return;
        char buf[MSG_CHANNEL_SIZE];
        if (!status_held && shm->status_out.get_msg(buf)) {
            if (first_status == 0 && c.mark.empty()) first_status = dtime();
            show_status(buf);
        }
        if (shm->graphics_out.get_msg(buf)) {
            if (strstr(buf, "<web_graphics_url>")) {
                say("web graphics url %s",
                    between(buf, "<web_graphics_url>", "</web_graphics_url>").c_str());
            }
            if (strstr(buf, "<remote_desktop_addr>")) {
                say("remote desktop addr %s",
                    between(buf, "<remote_desktop_addr>", "</remote_desktop_addr>").c_str());
            }
        }
        if (shm->trickle_out.get_msg(buf)) {
            std::string items;
            if (strstr(buf, "<have_new_trickle_up/>")) items += " have_new_trickle_up";
            if (strstr(buf, "<have_new_upload_file/>")) items += " have_new_upload_file";
            say("trickle notice:%s", items.c_str());
            if (strstr(buf, "<have_new_trickle_up/>")) {
                say("trickle up: %s", show_line_ends(read_whole("trickle_up.xml")).c_str());
            }
            if (strstr(buf, "<have_new_upload_file/>")) answer_uploads();
        }
    }

    void setup_keys() {
        if (!c.keys || !isatty(STDIN_FILENO)) return;
        if (tcgetattr(STDIN_FILENO, &saved_tty)) return;
        termios raw = saved_tty;
        raw.c_lflag &= ~(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) tty_raw = true;
    }

    void restore_keys() {
        if (tty_raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved_tty);
        tty_raw = false;
    }

    void read_keys() {
        if (!tty_raw) return;
        char k;
        while (read(STDIN_FILENO, &k, 1) == 1) {
            switch (k) {
                case 's':
                    fire("suspend");
                    break;
                case 'r':
                    fire("resume");
                    break;
                case 'q':
                    fire("quit");
                    break;
                case 'a':
                    fire("abort");
                    break;
                case 'p':
                    fire("reread");
                    break;
                case 'n':
                    fire("network_available");
                    break;
                case 'h':
                    fire(heartbeat_on ? "heartbeat_off" : "heartbeat_on");
                    break;
                case 'N':
                    fire(network_suspended ? "network_on" : "network_off");
                    break;
                default:
                    break;
            }
        }
    }

    int spawn() {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv;
        for (std::string& s : c.program) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        // Its own process group: Ctrl-C reaches the client, which asks the
        // job to quit, instead of killing the job outright.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        // A bare name is looked up on PATH.
        int err = posix_spawnp(&child, argv[0], &fa, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (err) {
            fprintf(stderr, "norla_client: can't start %s: %s\n", argv[0], strerror(err));
            return -1;
        }
        say("started %s pid %d", argv[0], (int)child);
        return 0;
    }

    // Runs until the program ends; its wait status.
    int supervise() {
        start = dtime();
        double next_heartbeat = start;
        bool killed = false;
        int interrupts_handled = 0;
        bool status_held = !c.hold_status.empty();
        double status_release = 0;  // when the held channel is read again
        for (;;) {
            int wstatus;
            pid_t r = waitpid(child, &wstatus, WNOHANG);
            if (r == child) {
                read_channels();  // what it said last
                return wstatus;
            }
            double now = dtime();
            if (status_held && status_release == 0 &&
                read_whole("stderr.txt").find(c.hold_status) != std::string::npos) {
                status_release = now + 0.5;
            }
            if (status_held && status_release != 0 && now >= status_release) status_held = false;
            if (first_status == 0 && !c.mark.empty() &&
                read_whole("stderr.txt").find(c.mark) != std::string::npos) {
                say("mark seen");
                first_status = now;
            }
            for (Event& e : c.events) {
                if (e.what.empty()) continue;  // fired
                double base = e.from_status ? first_status : start;
                if (base == 0 || now - base < e.at) continue;
                if (e.what == "kill") {
                    if (!killed) {
                        say("killing pid %d", (int)child);
                        kill(child, SIGKILL);
                        killed = true;
                    }
                } else {
                    fire(e.what);
                }
                e.what.clear();
            }
            read_keys();
            if (interrupts > interrupts_handled) {
                if (interrupts_handled++ == 0) {
                    fire("quit");
                } else if (!killed) {
                    say("interrupted again, killing pid %d", (int)child);
                    kill(child, SIGKILL);
                    killed = true;
                }
            }
            if (now >= next_heartbeat) {
                send_heartbeat();
                next_heartbeat += 1.0;
            }
            send_pending();
            read_channels(status_held);
            if (c.timeout > 0 && !killed && now - start >= c.timeout) {
                say("timeout after %g s, killing pid %d", c.timeout, (int)child);
                kill(child, SIGKILL);
                killed = true;
            }
            norla_sleep(0.1);
        }
    }
};

int report_end(int wstatus) {
    int code;
    if (WIFEXITED(wstatus)) {
        code = WEXITSTATUS(wstatus);
        say("exit status %d", code);
    } else {
        code = 128 + WTERMSIG(wstatus);
        say("killed by signal %d", WTERMSIG(wstatus));
    }
    say(norla_file_exists("norla_finish_called") ? "finish marker present" : "no finish marker");
    FILE* f = fopen("norla_temporary_exit", "r");
    if (!f) {
        say("no temporary exit");
        return code;
    }
    char line1[256] = "", line2[1024] = "", line3[64] = "";
    if (!fgets(line1, sizeof(line1), f)) line1[0] = 0;
    bool has_reason = fgets(line2, sizeof(line2), f) != nullptr;
    bool has_notice = fgets(line3, sizeof(line3), f) != nullptr && !strncmp(line3, "notice", 6);
    fclose(f);
    line2[strcspn(line2, "\n")] = 0;
    if (has_reason) {
        say("temporary exit delay %d reason \"%s\"%s", atoi(line1), line2,
            has_notice ? " notice" : "");
    } else {
        say("temporary exit delay %d", atoi(line1));
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Config c;
    int r = parse_args(argc, argv, c);
    if (r) return r == 1 ? 0 : 2;
    if (!isatty(STDOUT_FILENO)) c.lines = true;

    // Paths given relative to where we were started.
    c.program[0] =
        c.program[0].find('/') == std::string::npos ? c.program[0] : absolute(c.program[0]);
    if (!c.init_data_file.empty()) c.init_data_file = absolute(c.init_data_file);
    if (!c.status_log.empty()) c.status_log = absolute(c.status_log);
    for (std::string& s : c.copies) s = absolute(s);
    for (auto& l : c.soft_links) l.second = absolute(l.second);

    if (c.slot.empty()) {
        char tmpl[] = "/tmp/norla_slot_XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("norla_client: mkdtemp");
            return 2;
        }
        c.slot = tmpl;
    } else if (mkdir(c.slot.c_str(), 0771) && errno != EEXIST) {
        fprintf(stderr, "norla_client: can't create slot %s: %s\n", c.slot.c_str(),
                strerror(errno));
        return 2;
    }
    c.slot = absolute(c.slot);
    if (chdir(c.slot.c_str())) {
        fprintf(stderr, "norla_client: can't enter slot %s\n", c.slot.c_str());
        return 2;
    }
    say("slot %s", c.slot.c_str());

    for (const std::string& src : c.copies) {
        std::string base = src.substr(src.rfind('/') + 1);
        if (!copy_file(src, base)) {
            fprintf(stderr, "norla_client: can't copy %s\n", src.c_str());
            return 2;
        }
    }

    for (const auto& l : c.soft_links) {
        FILE* f = fopen(l.first.c_str(), "w");
        if (!f || fprintf(f, "<soft_link>%s</soft_link>\n", l.second.c_str()) < 0 || fclose(f)) {
            fprintf(stderr, "norla_client: can't write soft link %s\n", l.first.c_str());
            return 2;
        }
    }

    // Leftovers of an earlier run in the same slot would fake an ending.
    unlink("norla_finish_called");
    unlink("norla_temporary_exit");

    Client client(c);
    void* p = nullptr;
    if (c.shmem) {
        int retval = c.shm_key == -1
                         ? create_shmem_mmap("norla_mmap_file", sizeof(SHARED_BLOCK), &p)
                         : create_shmem(c.shm_key, sizeof(SHARED_BLOCK), 0, &p);
        if (retval) {
            fprintf(stderr, "norla_client: can't create shared memory: %d\n", retval);
            return 2;
        }
        APP_CLIENT_SHM acs;
        acs.shm = (SHARED_BLOCK*)p;
        acs.reset_msgs();
        client.shm = acs.shm;
    }

    if (!c.init_data_file.empty()) {
        if (!copy_file(c.init_data_file, "init_data.xml")) {
            fprintf(stderr, "norla_client: can't copy %s\n", c.init_data_file.c_str());
            return 2;
        }
    } else if (c.write_init_data) {
        if (write_init_data(c)) {
            fprintf(stderr, "norla_client: can't write init_data.xml\n");
            return 2;
        }
    }

    if (!c.status_log.empty()) client.status_log = fopen(c.status_log.c_str(), "a");

    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (client.spawn()) return 2;
    client.setup_keys();
    int wstatus = client.supervise();
    client.restore_keys();
    if (client.status_log) fclose(client.status_log);
    int code = report_end(wstatus);
    if (c.shmem && c.shm_key != -1) {
        detach_shmem(p);
        destroy_shmem(c.shm_key);
    }
    return code;
}
