// The parts of the process table that do not depend on where the snapshot
// comes from: the ps-output parser, tree totals, descendant lists and the
// signals that control them.
#include "procinfo.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "util.h"

namespace {

// Distributors of the client that ship it under their own name; the brand id
// in the client's branding file indexes this table.
const char* const brand_names[] = {"", "NorlaPlus", "CareGrid", "SkyCompute"};

// Searches lower-cased copies, so the arguments stay untouched. The casts to unsigned char matter
// because tolower() is undefined for negative values, which bytes above 127 have where char is
// signed.
bool contains_nocase(const char* haystack, const char* needle) {
    std::string h(haystack), n(needle);
    for (auto& c : h) c = (char)tolower((unsigned char)c);
    for (auto& c : n) c = (char)tolower((unsigned char)c);
    return h.find(n) != std::string::npos;
}

// Reads one line of any length into `line` without its line end; false at
// the end of the input.
bool read_line(FILE* f, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line.push_back((char)c);
    }
    // A last line without a newline still counts as a line; an empty line returns true from inside
    // the loop with `line` empty.
    return any;
}

// Lists a child before its own children: if 10 has children 11 and 12, and 11 has child 13, the
// result is 11, 13, 12. The visited flag ends the recursion should parent links form a loop, so
// the map must arrive with its flags unset.
void add_descendants_dfs(int pid, PROC_MAP& pm, std::vector<int>& pids) {
    auto it = pm.find(pid);
    if (it == pm.end() || it->second.visited) return;
    it->second.visited = true;
    // Copy: the recursion does not change the map's shape, but keep the
    // iteration independent of it anyway.
    std::vector<int> children = it->second.children;
    for (int child : children) {
        pids.push_back(child);
        add_descendants_dfs(child, pm, pids);
    }
}

}  // namespace

void PROCINFO::clear() {
    pid = 0;
    ppid = 0;
    vsz_bytes = 0;
    rss_bytes = 0;
    pageins = 0;
    cpu_seconds = 0;
    sys_seconds = 0;
    is_client_process = false;
    low_priority = false;
    command[0] = 0;
    visited = false;
    children.clear();
}

// Only ever sets the flag, never clears it. pid and command must be filled in beforehand.
void procinfo_mark_client(PROCINFO& p, int brand_id) {
    if (p.pid == getpid() || contains_nocase(p.command, "norla")) {
        p.is_client_process = true;
    }
    // A branded client runs under its distributor's name: processes carrying
    // that name are the client's.
    if (brand_id >= 1 && brand_id <= 3 && contains_nocase(p.command, brand_names[brand_id])) {
        p.is_client_process = true;
    }
}

int procinfo_parse_ps(FILE* f, PROC_MAP& pm, int brand_id) {
    std::string line;
    int c;
    // The header line must be complete.
    for (;;) {
        c = fgetc(f);
        if (c == EOF) return ERR_GETS;
        if (c == '\n') break;
    }
    while (read_line(f, line)) {
        int pid, ppid, rss, vsz, pri, minutes;
        unsigned long pageins;
        double seconds;
        int used = 0;
        // %n stores how many characters were consumed and is not counted in n, so `used` is
        // meaningful only when all eight values were read.
        int n = sscanf(line.c_str(), "%d%d%d%d%lu%d%d:%lf%n", &pid, &ppid, &rss, &vsz, &pageins,
                       &pri, &minutes, &seconds, &used);
        if (n < 7) break;
        if (n < 8) {
            // No seconds part: no complete row.
            break;
        }
        // The command is the rest of the line rather than a %s field, because it may contain
        // blanks.
        const char* cmd = line.c_str() + used;
        while (*cmd == ' ' || *cmd == '\t') cmd++;
        if (!*cmd) break;

        PROCINFO p;
        p.pid = pid;
        p.ppid = ppid;
        p.rss_bytes = (double)rss * 1024;
        p.vsz_bytes = (double)vsz * 1024;
        p.pageins = pageins;
        // A time of "2:03.50" gives 2 * 60 + 3.5 = 123.5 seconds.
        p.cpu_seconds = (float)minutes * 60.0 + seconds;
        p.sys_seconds = 0;
        p.low_priority = pri < 13;
        snprintf(p.command, sizeof(p.command), "%s", cmd);
        // read_line removes only the newline, so a CR LF line end leaves a CR that would defeat
        // the exact command comparison in procinfo_app.
        size_t len = strlen(p.command);
        if (len && p.command[len - 1] == '\r') p.command[len - 1] = 0;
        procinfo_mark_client(p, brand_id);
        pm.insert(std::make_pair(p.pid, p));  // a repeated id is dropped
    }
    // Linking waits until the whole table is read, since a child's row may come before its
    // parent's.
    find_children(pm);
    return 0;
}

// Walking the map in key order is what makes each children list ascending. It appends without
// emptying the lists, so call it once per snapshot. An entry that is its own parent is not linked.
void find_children(PROC_MAP& pm) {
    for (auto& e : pm) {
        auto parent = pm.find(e.second.ppid);
        if (parent == pm.end() || parent->first == e.first) continue;
        parent->second.children.push_back(e.first);
    }
}

// `pi` stays the same through all levels while `pi_entry` moves down. With 10 CPU seconds and 100
// MB in `pi`, two children of 2 s / 30 MB and 3 s / 120 MB give 15 s and 120 MB.
void add_child_totals(PROCINFO& pi, PROC_MAP& pm, PROC_MAP::iterator pi_entry) {
    // Copy: pi_entry stays valid (std::map), but the recursion may revisit it.
    std::vector<int> children = pi_entry->second.children;
    for (int child_pid : children) {
        auto it = pm.find(child_pid);
        if (it == pm.end()) continue;
        PROCINFO& child = it->second;
        if (child.visited) break;
        pi.sys_seconds += child.sys_seconds;
        pi.cpu_seconds += child.cpu_seconds;
        child.visited = true;
        if (child.vsz_bytes > pi.vsz_bytes) pi.vsz_bytes = child.vsz_bytes;
        if (child.rss_bytes > pi.rss_bytes) pi.rss_bytes = child.rss_bytes;
        child.is_client_process = true;
        add_child_totals(pi, pm, it);
    }
}

// Adds to what `pi` already holds, so the caller sets pi.pid and starts from zeroed figures. The
// marks it leaves in `pm` are what procinfo_non_norla later skips, so run it first on the same
// snapshot.
void procinfo_app(PROCINFO& pi, std::vector<int>* other_pids, PROC_MAP& pm,
                  char* graphics_exec_file) {
    for (auto it = pm.begin(); it != pm.end(); ++it) {
        PROCINFO& p = it->second;
        bool ours = p.pid == pi.pid;
        if (!ours && other_pids) {
            for (int op : *other_pids) {
                if (op == p.pid) {
                    ours = true;
                    break;
                }
            }
        }
        if (ours) {
            pi.sys_seconds += p.sys_seconds;
            pi.cpu_seconds += p.cpu_seconds;
            pi.vsz_bytes += p.vsz_bytes;
            pi.rss_bytes += p.rss_bytes;
            p.is_client_process = true;
            p.visited = true;
            add_child_totals(pi, pm, it);
        }
        if (graphics_exec_file && !strcmp(p.command, graphics_exec_file)) {
            p.is_client_process = true;
        }
    }
}

// The private snapshot brings fresh visited flags, and the PROCINFO constructor zeroes the totals.
double process_tree_cpu_time(int pid) {
    PROC_MAP pm;
    if (procinfo_setup_tree(pid, pm)) return 0;
    PROCINFO pi;
    pi.pid = pid;
    procinfo_app(pi, nullptr, pm, nullptr);
    return pi.cpu_seconds + pi.sys_seconds;
}

// Unlike procinfo_app, this resets `pi` first.
void procinfo_non_norla(PROCINFO& pi, PROC_MAP& pm) {
    pi.clear();
    for (auto& e : pm) {
        const PROCINFO& p = e.second;
        if (p.is_client_process || p.low_priority) continue;
        if (strstr(p.command, "VBoxSVC") || strstr(p.command, "VBoxXPCOMIPCD")) {
            continue;
        }
        pi.sys_seconds += p.sys_seconds;
        pi.cpu_seconds += p.cpu_seconds;
        pi.vsz_bytes += p.vsz_bytes;
        pi.rss_bytes += p.rss_bytes;
    }
}

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROC_MAP pm;
    if (procinfo_setup(pm)) return;
    add_descendants_dfs(pid, pm, pids);
}

void kill_all(std::vector<int>& pids) {
    for (int pid : pids) kill(pid, SIGTERM);
}

// waitpid() with WNOHANG gives 0 for a running child, its id for one that has just ended, and -1
// for a process that is not our child. An ended child is reaped here, so its exit status is no
// longer available to a later wait; it counts as existing this once and as gone on the next call.
bool any_process_exists(std::vector<int>& pids) {
    for (int pid : pids) {
        int status;
        if (waitpid(pid, &status, WNOHANG) >= 0) return true;
    }
    return false;
}

void kill_descendants(int child_pid) {
    std::vector<int> descendants;
    // Listed before any signal is sent: once the child dies, its own children get another parent
    // and may no longer be found below this process.
    get_descendants(getpid(), descendants);
    if (!child_pid) {
        kill_all(descendants);
        return;
    }
    kill(child_pid, SIGTERM);
    for (int i = 0; i < 10; i++) {
        if (!any_process_exists(descendants)) return;
        norla_sleep(1);
    }
    kill_all(descendants);
    // A second snapshot catches processes started since the first one.
    get_descendants(getpid(), descendants);
    kill_all(descendants);
}

// Takes a new snapshot on each call, so a resume works from the tree as it is then, not from the
// list that was suspended.
void suspend_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    for (int pid : descendants) kill(pid, resume ? SIGCONT : SIGSTOP);
}

// `pid` must be positive, as kill() takes 0 and negative values to mean groups of processes.
int suspend_or_resume_process(int pid, bool resume) {
    return kill(pid, resume ? SIGCONT : SIGSTOP);
}
