// The volunteer's computing preferences (when and how much to compute, use
// the network, disk and memory), carried in the init data as
// "global_preferences". parse() is called right after fetch_tag() delivered
// "global_preferences" and reads through "/global_preferences" (or through
// the "/venue" of the chosen venue); write() prints the same element.
#ifndef NORLA_PREFS_H
#define NORLA_PREFS_H

#include "miofile.h"
#include "parse.h"

enum {
    SPAN_MODE_ALWAYS = 7000,
    SPAN_MODE_NEVER = 7001,
    SPAN_MODE_WINDOW = 7002,
};

// A daily window of allowed hours, 0 to 24. start = end means no restriction;
// start > end runs over midnight.
struct TIME_SPAN {
    bool present;  // the entry is in force (weekday entries)
    double start_hour;
    double end_hour;

    TIME_SPAN() : present(false), start_hour(0), end_hour(0) {}
    // True when hour (0 to 24) lies outside the window; the end hour itself
    // is still inside.
    bool suspended(double hour) const;
    int mode() const;
};

// Weekday overrides, index 0 = Sunday to 6 = Saturday (tm_wday). A day outside
// 0..6 is ignored.
struct WEEK_PREFS {
    TIME_SPAN days[7];

    void clear();
    void set(int day, double start, double end);
    void set(int day, TIME_SPAN* span);
    void unset(int day);
};

// The everyday window (the inherited hours) and the weekday overrides.
struct TIME_PREFS : public TIME_SPAN {
    WEEK_PREFS week;

    void clear();
    // now is seconds since the epoch, judged in local time; a present
    // weekday entry wins over the everyday window.
    bool suspended(double now) const;
};

// Which preferences the input carried, flag by flag, in index order.
// clang-format off
#define GLOBAL_PREFS_MASK_FLAGS(X) \
    X(battery_charge_min_pct) \
    X(battery_max_temperature) \
    X(confirm_before_connecting) \
    X(cpu_scheduling_period_minutes) \
    X(cpu_usage_limit) \
    X(daily_xfer_limit_mb) \
    X(daily_xfer_period_days) \
    X(disk_interval) \
    X(disk_max_used_gb) \
    X(disk_max_used_pct) \
    X(disk_min_free_gb) \
    X(dont_verify_images) \
    X(end_hour) \
    X(hangup_if_dialed) \
    X(idle_time_to_run) \
    X(leave_apps_in_memory) \
    X(max_bytes_sec_down) \
    X(max_bytes_sec_up) \
    X(max_cpus) \
    X(max_ncpus_pct) \
    X(net_end_hour) \
    X(net_start_hour) \
    X(network_wifi_only) \
    X(ram_max_used_busy_frac) \
    X(ram_max_used_idle_frac) \
    X(run_if_user_active) \
    X(run_gpu_if_user_active) \
    X(run_on_batteries) \
    X(start_hour) \
    X(suspend_cpu_usage) \
    X(suspend_if_no_recent_input) \
    X(vm_max_used_frac) \
    X(work_buf_additional_days) \
    X(work_buf_min_days)
// clang-format on

struct GLOBAL_PREFS_MASK {
#define GLOBAL_PREFS_MASK_MEMBER(name) bool name;
    GLOBAL_PREFS_MASK_FLAGS(GLOBAL_PREFS_MASK_MEMBER)
#undef GLOBAL_PREFS_MASK_MEMBER

    GLOBAL_PREFS_MASK() {
        clear();
    }
    void clear();    // all false
    void set_all();  // all true except suspend_cpu_usage
    bool are_prefs_set() const;
    // Any of the preferences a simple settings page shows.
    bool are_simple_prefs_set() const;
};

struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_times;
    double cpu_usage_limit;  // percent of processor time
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;  // 0: no limit
    double max_bytes_sec_up;    // 0: no limit
    double max_ncpus_pct;
    int max_cpus;
    TIME_PREFS net_times;
    bool network_wifi_only;
    double ram_max_used_busy_frac;  // element ram_max_used_busy_pct / 100
    double ram_max_used_idle_frac;  // element ram_max_used_idle_pct / 100
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_frac;  // element vm_max_used_pct / 100
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;  // written, never read

    GLOBAL_PREFS();
    // Every preference to its default; mod_time, the two sources and
    // host_specific are left alone.
    void defaults();
    // defaults(), then the sources empty, mod_time 0, host_specific false.
    void init();
    // The booleans a missing element must leave false (network_wifi_only
    // true); run_gpu_if_user_active is not touched.
    void clear_bools();
    // Reads the element after defaults: top-level settings, or those of the
    // venue named host_venue (found_venue then true). mask records what the
    // input carried. 0, or -112 if the input ends or an item overflows.
    int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // Like parse() but on top of the current values.
    int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // One "day_prefs" element; -112 without a day_of_week of 0..6.
    int parse_day(XML_PARSER& xp);
    // A whole preferences file; -108 if it cannot be opened.
    int parse_file(const char* path, const char* host_venue, bool& found_venue);
    int write(MIOFILE& out);  // returns 0
    // Only the preferences whose mask flag is set; nothing at all for an
    // empty mask. Returns 0.
    int write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask);
    void write_day_prefs(MIOFILE& out);
};

#endif
