// The init data file ("init_data.xml") that the client writes into the slot
// before it starts the application: who and what this job is, its limits, the
// host, proxy and preference records. parse_init_data_file() fills an
// APP_INIT_DATA from it; write_init_data_file() is the client's side.
#ifndef NORLA_APP_IPC_H
#define NORLA_APP_IPC_H

#include <cstdio>

#include "hostinfo.h"
#include "prefs.h"
#include "proxy_info.h"

#define INIT_DATA_FILE "init_data.xml"

struct APP_INIT_DATA {
    int major_version;  // of the client that wrote the file
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The whole project_preferences element as read, start and end tag
    // included, one element line per line; owned, null when there is none.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];  // held unescaped
    char team_name[256];  // held unescaped
    char project_dir[256];
    char norla_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;  // 0 when unknown
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    // The part of the whole job this run covers: 0 and 1 after a parse.
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;
    int shm_key;  // System V key, or -1 for the memory-mapped file
    double wu_cpu_time;

    // Cleared on construction, project_preferences null.
    APP_INIT_DATA();
    // Deep copies: project_preferences becomes a fresh heap copy.
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    ~APP_INIT_DATA();
    // Sets the defaults (GPU numbers -1, the rest zero or empty), clears the
    // host and proxy records, resets the preferences to their defaults.
    // project_preferences becomes null WITHOUT being freed: free it first.
    void clear();

  private:
    void copy_fields(const APP_INIT_DATA& other);
};

// Reads an init data document from f into aid. Returns 0; -112 when the
// document does not open with app_init_data or ends before its end tag; or
// the error of the project-preferences copy or of the preferences reader. On
// failure aid holds what was read up to that point.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

// Writes aid as an init data document to f. Returns 0.
int write_init_data_file(FILE* f, APP_INIT_DATA& aid);

#endif
