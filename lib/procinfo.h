// The process table: a snapshot of every process with its parent, sizes and
// CPU time, used to total the CPU time of a process tree and to signal all the
// processes a job started. Take a snapshot with procinfo_setup() (or let the
// helpers below take one); each snapshot reads the whole system table, so take
// one only when it is needed.
#ifndef NORLA_PROCINFO_H
#define NORLA_PROCINFO_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct PROCINFO {
    int pid;
    int ppid;
    double vsz_bytes;
    double rss_bytes;
    unsigned long pageins;
    double cpu_seconds;      // user + system time of the process itself
    double sys_seconds;      // always 0 in a snapshot; summed like cpu_seconds
    bool is_client_process;  // this process, the client, or counted in a tree
    bool low_priority;
    char command[256];
    bool visited;               // set while totals are gathered
    std::vector<int> children;  // ascending ids, filled by find_children()

    PROCINFO() { clear(); }
    void clear();
};

typedef std::map<int, PROCINFO> PROC_MAP;

// Fills `pm` (expected empty) with the current process table and links the
// children. 0, -108 when the table cannot be read at all, -139 when the
// listing is empty.
int procinfo_setup(PROC_MAP& pm);

// The same for `root` and its descendants only (where the platform can list
// a process's children cheaply; otherwise the whole table). Same results.
int procinfo_setup_tree(int root, PROC_MAP& pm);

// Parses the output of "ps -axcopid,ppid,rss,vsz,pagein,pri,time,command"
// into `pm` and links the children. A row with fewer than seven numbers or
// without a command ends the table. `brand_id` 1 to 3 selects a client brand
// name; 0 for none. 0, or -139 when there is no complete header line.
int procinfo_parse_ps(FILE* f, PROC_MAP& pm, int brand_id);

// The client-process rule shared by every source: this process, a command
// naming the client, or a command naming the client's brand.
void procinfo_mark_client(PROCINFO& p, int brand_id);

// Appends every entry's id to its parent's `children`, in ascending order.
void find_children(PROC_MAP& pm);

// Adds the figures of process `pi.pid`, of the processes in `other_pids` and
// of all their descendants into `pi`. Entries whose command equals
// `graphics_exec_file` are marked as client processes.
void procinfo_app(PROCINFO& pi, std::vector<int>* other_pids, PROC_MAP& pm,
                  char* graphics_exec_file);

// Adds the CPU times of the descendants of `pi_entry` into `pi`; sizes are
// raised to the largest descendant's.
void add_child_totals(PROCINFO& pi, PROC_MAP& pm, PROC_MAP::iterator pi_entry);

// CPU seconds of `pid` and all its descendants; 0 when no snapshot can be had.
double process_tree_cpu_time(int pid);

// Totals of every process that is neither the client's, nor low-priority, nor
// a VirtualBox service process.
void procinfo_non_norla(PROCINFO& pi, PROC_MAP& pm);

// Empties `pids`, then lists every descendant of `pid` in depth-first
// pre-order. Empty when `pid` is not in the table.
void get_descendants(int pid, std::vector<int>& pids);

// SIGTERM to every descendant of this process. With `child_pid` not 0, the
// child gets SIGTERM first and up to 10 seconds to take its descendants with
// it; what is left then gets SIGTERM too. Blocks for that grace period.
void kill_descendants(int child_pid = 0);

// SIGTERM to each listed process.
void kill_all(std::vector<int>& pids);

// True when a listed process is still our child and not yet reaped;
// descendants that are not our children count as gone.
bool any_process_exists(std::vector<int>& pids);

// The process exists and has not ended: unlike process_exists, a process
// that has ended but is not yet reaped by its parent (a zombie) counts as
// gone where the platform shows that cheaply (Linux: /proc).
bool process_is_running(int pid);

// One process looked at again and again, through descriptors kept open on
// it where the platform has them (Linux: its /proc/<pid>/stat, and a pidfd
// where the kernel has those): each look is one poll or read, without a
// path lookup, and a later process that gets the same id is never taken for
// it, because the descriptors stay with the process they were opened on
// (its stat line cannot be read once it has been reaped). Without them each
// look is process_is_running (a signal probe). Not thread-safe.
class WATCHED_PROCESS {
  public:
    WATCHED_PROCESS() = default;
    ~WATCHED_PROCESS();
    WATCHED_PROCESS(const WATCHED_PROCESS&) = delete;
    WATCHED_PROCESS& operator=(const WATCHED_PROCESS&) = delete;

    // From now on the process `pid` (0 or less: none) is the one watched;
    // the descriptor is opened here, on whatever process has the id now.
    void watch(int pid);
    int pid() const { return pid_; }
    // The watched process has not ended (a zombie has); false without one.
    bool running();
    // A descriptor that becomes readable when the watched process ends
    // (Linux: its pidfd), for a wait to wake on; -1 where there is none.
    // It stays open until the next watch or the end of this one.
    int end_descriptor() const { return pidfd_; }
    // Its own CPU seconds, user and system (as a snapshot counts them);
    // false when it is gone or the platform does not show it through the
    // descriptor.
    bool cpu_seconds(double& seconds);

  private:
    // The stat line into buf; false when the process is gone.
    bool read_stat(char* buf, size_t size);
    void close_descriptor();

    int pid_ = 0;
    int fd_ = -1;     // its stat line
    int pidfd_ = -1;  // the process itself, where the platform has that
};

// What tells one process from a later one that got the same id: its start
// time in the kernel's clock ticks since boot (Linux: /proc/<pid>/stat),
// and its command line with its arguments joined by blanks. False where the
// platform does not show it cheaply, or the process is gone.
bool process_start_mark(int pid, unsigned long long& mark);
bool process_command_line(int pid, std::string& command_line);

// When the process started, in seconds since the epoch on the wall clock,
// good to about a second (Linux: its start mark over the boot time of
// /proc/stat). False where the platform does not show it cheaply, or the
// process is gone.
bool process_start_time(int pid, double& when);

// SIGCONT (resume) or SIGSTOP to every descendant of this process.
void suspend_or_resume_descendants(bool resume);

// The same signal to one process; the kill() result.
int suspend_or_resume_process(int pid, bool resume);

#endif
