// Computing preferences: defaults, the reader with venues and weekday
// windows, the writers, and the time-window tests.

#include "prefs.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "error_numbers.h"
#include "filesys.h"
#include "record_reader.h"
#include "util.h"

// ---- time windows

bool TIME_SPAN::suspended(double hour) const {
    double s = start_hour, e = end_hour;
    if (s == e) return false;
    if (s == 0 && e == 24) return false;
    if (s == 24 && e == 0) return true;
    if (s < e) return hour < s || hour > e;
    return hour >= e && hour < s;
}

int TIME_SPAN::mode() const {
    double s = start_hour, e = end_hour;
    if (s == e || (s == 0 && e == 24)) return SPAN_MODE_ALWAYS;
    if (s == 24 && e == 0) return SPAN_MODE_NEVER;
    return SPAN_MODE_WINDOW;
}

void WEEK_PREFS::clear() {
    for (int i = 0; i < 7; i++) days[i] = TIME_SPAN();
}

void WEEK_PREFS::set(int day, double start, double end) {
    if (day < 0 || day > 6) return;
    days[day].present = true;
    days[day].start_hour = start;
    days[day].end_hour = end;
}

void WEEK_PREFS::set(int day, TIME_SPAN* span) {
    if (!span) return;
    set(day, span->start_hour, span->end_hour);
}

void WEEK_PREFS::unset(int day) {
    if (day < 0 || day > 6) return;
    days[day].present = false;
}

void TIME_PREFS::clear() {
    present = false;
    start_hour = 0;
    end_hour = 0;
    week.clear();
}

bool TIME_PREFS::suspended(double now) const {
    time_t t = (time_t)now;
    struct tm tm;
    localtime_r(&t, &tm);
    double hour = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 3600.;
    if (tm.tm_wday >= 0 && tm.tm_wday < 7 && week.days[tm.tm_wday].present) {
        return week.days[tm.tm_wday].suspended(hour);
    }
    return TIME_SPAN::suspended(hour);
}

// ---- mask

void GLOBAL_PREFS_MASK::clear() {
#define MASK_CLEAR(name) name = false;
    GLOBAL_PREFS_MASK_FLAGS(MASK_CLEAR)
#undef MASK_CLEAR
}

void GLOBAL_PREFS_MASK::set_all() {
#define MASK_SET(name) name = true;
    GLOBAL_PREFS_MASK_FLAGS(MASK_SET)
#undef MASK_SET
    suspend_cpu_usage = false;
}

bool GLOBAL_PREFS_MASK::are_prefs_set() const {
#define MASK_TEST(name) \
    if (name) return true;
    GLOBAL_PREFS_MASK_FLAGS(MASK_TEST)
#undef MASK_TEST
    return false;
}

bool GLOBAL_PREFS_MASK::are_simple_prefs_set() const {
    return cpu_usage_limit || disk_max_used_gb || end_hour || idle_time_to_run || net_end_hour ||
           net_start_hour || run_if_user_active || run_on_batteries || start_hour;
}

// ---- preferences

GLOBAL_PREFS::GLOBAL_PREFS() {
    cpu_times.clear();
    net_times.clear();
    override_file_present = false;
    init();
}

void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_times.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_ncpus_pct = 0;
    max_cpus = 0;
    net_times.clear();
    network_wifi_only = false;
    ram_max_used_busy_frac = 0.5;
    ram_max_used_idle_frac = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_frac = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

void GLOBAL_PREFS::clear_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
    clear_bools();
    return parse_override(xp, host_venue, found_venue, mask);
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    static const char* const known[] = {"day_of_week",    "start_hour",   "end_hour",
                                        "net_start_hour", "net_end_hour", nullptr};
    int day_of_week = -1;
    bool has_cpu = false, has_net = false;
    double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;
    while (!xp.fetch_tag()) {
        bool is_tag = xp.item_is_tag;
        if (!is_tag) continue;
        if (xp.tag_is("/day_prefs")) {
            if (day_of_week < 0 || day_of_week > 6) return ERR_XML_PARSE;
            if (has_cpu) cpu_times.week.set(day_of_week, start_hour, end_hour);
            if (has_net) net_times.week.set(day_of_week, net_start_hour, net_end_hour);
            return 0;
        }
        if (xp.parse_int("day_of_week", day_of_week)) continue;
        if (xp.parse_double("start_hour", start_hour)) {
            has_cpu = true;
            continue;
        }
        if (xp.parse_double("end_hour", end_hour)) {
            has_cpu = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_start_hour)) {
            has_net = true;
            continue;
        }
        if (xp.parse_double("net_end_hour", net_end_hour)) {
            has_net = true;
            continue;
        }
        pass_over_item(xp, is_tag, known, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_PARSE;
}

int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    static const char* const known[] = {"source_project",
                                        "source_scheduler",
                                        "mod_time",
                                        "battery_charge_min_pct",
                                        "battery_max_temperature",
                                        "run_on_batteries",
                                        "run_if_user_active",
                                        "run_gpu_if_user_active",
                                        "idle_time_to_run",
                                        "suspend_if_no_recent_input",
                                        "suspend_cpu_usage",
                                        "start_hour",
                                        "end_hour",
                                        "net_start_hour",
                                        "net_end_hour",
                                        "day_prefs",
                                        "leave_apps_in_memory",
                                        "confirm_before_connecting",
                                        "hangup_if_dialed",
                                        "dont_verify_images",
                                        "work_buf_min_days",
                                        "work_buf_additional_days",
                                        "max_ncpus_pct",
                                        "max_cpus",
                                        "disk_interval",
                                        "cpu_scheduling_period_minutes",
                                        "disk_max_used_gb",
                                        "disk_max_used_pct",
                                        "disk_min_free_gb",
                                        "vm_max_used_pct",
                                        "ram_max_used_busy_pct",
                                        "ram_max_used_idle_pct",
                                        "max_bytes_sec_up",
                                        "max_bytes_sec_down",
                                        "cpu_usage_limit",
                                        "daily_xfer_limit_mb",
                                        "daily_xfer_period_days",
                                        "network_wifi_only",
                                        "host_specific",
                                        nullptr};
    char attrs[256], venue_name[256];
    bool in_venue = false, in_correct_venue = false;
    double dtemp;
    int itemp;

    found_venue = false;
    mask.clear();
    while (!xp.fetch_tag(attrs, sizeof(attrs))) {
        bool is_tag = xp.item_is_tag;
        if (!is_tag) continue;
        if (xp.tag_is("global_preferences")) continue;
        if (xp.tag_is("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.tag_is("/venue")) {
                // the chosen venue's settings are complete: the rest of the
                // file is another venue's or the top level's
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            if (!in_correct_venue) continue;
        } else if (xp.current_tag[0] != '/' && strstr(xp.current_tag, "venue")) {
            in_venue = true;
            parse_attr(attrs, "name", venue_name, sizeof(venue_name));
            if (!strcmp(venue_name, host_venue)) {
                // a venue replaces whatever top-level settings came before it
                defaults();
                clear_bools();
                mask.clear();
                in_correct_venue = true;
                found_venue = true;
            } else {
                in_correct_venue = false;
            }
            continue;
        }

        if (xp.parse_str("source_project", source_project, sizeof(source_project))) continue;
        if (xp.parse_str("source_scheduler", source_scheduler, sizeof(source_scheduler))) continue;
        if (xp.parse_double("mod_time", dtemp)) {
            double now = dtime();
            mod_time = dtemp > now ? now : dtemp;
            continue;
        }
        if (xp.parse_double("battery_charge_min_pct", battery_charge_min_pct)) {
            mask.battery_charge_min_pct = true;
            continue;
        }
        if (xp.parse_double("battery_max_temperature", battery_max_temperature)) {
            mask.battery_max_temperature = true;
            continue;
        }
        if (xp.parse_bool("run_on_batteries", run_on_batteries)) {
            mask.run_on_batteries = true;
            continue;
        }
        if (xp.parse_bool("run_if_user_active", run_if_user_active)) {
            mask.run_if_user_active = true;
            continue;
        }
        if (xp.parse_bool("run_gpu_if_user_active", run_gpu_if_user_active)) {
            mask.run_gpu_if_user_active = true;
            continue;
        }
        if (xp.parse_double("idle_time_to_run", idle_time_to_run)) {
            mask.idle_time_to_run = true;
            continue;
        }
        if (xp.parse_double("suspend_if_no_recent_input", suspend_if_no_recent_input)) {
            mask.suspend_if_no_recent_input = true;
            continue;
        }
        if (xp.parse_double("suspend_cpu_usage", suspend_cpu_usage)) {
            mask.suspend_cpu_usage = true;
            continue;
        }
        if (xp.parse_double("start_hour", cpu_times.start_hour)) {
            mask.start_hour = true;
            continue;
        }
        if (xp.parse_double("end_hour", cpu_times.end_hour)) {
            mask.end_hour = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_times.start_hour)) {
            mask.net_start_hour = true;
            continue;
        }
        if (xp.parse_double("net_end_hour", net_times.end_hour)) {
            mask.net_end_hour = true;
            continue;
        }
        if (xp.tag_is("day_prefs")) {
            parse_day(xp);
            continue;
        }
        if (xp.parse_bool("leave_apps_in_memory", leave_apps_in_memory)) {
            mask.leave_apps_in_memory = true;
            continue;
        }
        if (xp.parse_bool("confirm_before_connecting", confirm_before_connecting)) {
            mask.confirm_before_connecting = true;
            continue;
        }
        if (xp.parse_bool("hangup_if_dialed", hangup_if_dialed)) {
            mask.hangup_if_dialed = true;
            continue;
        }
        if (xp.parse_bool("dont_verify_images", dont_verify_images)) {
            mask.dont_verify_images = true;
            continue;
        }
        if (xp.parse_double("work_buf_min_days", work_buf_min_days)) {
            if (work_buf_min_days < 0) work_buf_min_days = 0;
            mask.work_buf_min_days = true;
            continue;
        }
        if (xp.parse_double("work_buf_additional_days", work_buf_additional_days)) {
            if (work_buf_additional_days < 0) work_buf_additional_days = 0;
            mask.work_buf_additional_days = true;
            continue;
        }
        if (xp.parse_double("max_ncpus_pct", max_ncpus_pct)) {
            if (max_ncpus_pct < 0) max_ncpus_pct = 0;
            if (max_ncpus_pct > 100) max_ncpus_pct = 100;
            mask.max_ncpus_pct = true;
            continue;
        }
        if (xp.parse_int("max_cpus", max_cpus)) {
            if (max_cpus < 0) max_cpus = 0;
            mask.max_cpus = true;
            continue;
        }
        if (xp.parse_double("disk_interval", disk_interval)) {
            if (disk_interval < 0) disk_interval = 0;
            mask.disk_interval = true;
            continue;
        }
        if (xp.parse_double("cpu_scheduling_period_minutes", cpu_scheduling_period_minutes)) {
            if (cpu_scheduling_period_minutes < 0.0001) cpu_scheduling_period_minutes = 60;
            mask.cpu_scheduling_period_minutes = true;
            continue;
        }
        if (xp.parse_double("disk_max_used_gb", disk_max_used_gb)) {
            mask.disk_max_used_gb = true;
            continue;
        }
        if (xp.parse_double("disk_max_used_pct", disk_max_used_pct)) {
            mask.disk_max_used_pct = true;
            continue;
        }
        if (xp.parse_double("disk_min_free_gb", disk_min_free_gb)) {
            mask.disk_min_free_gb = true;
            continue;
        }
        if (xp.parse_double("vm_max_used_pct", dtemp)) {
            vm_max_used_frac = dtemp / 100;
            mask.vm_max_used_frac = true;
            continue;
        }
        if (xp.parse_double("ram_max_used_busy_pct", dtemp)) {
            if (!dtemp) dtemp = 100;
            ram_max_used_busy_frac = dtemp / 100;
            mask.ram_max_used_busy_frac = true;
            continue;
        }
        if (xp.parse_double("ram_max_used_idle_pct", dtemp)) {
            if (!dtemp) dtemp = 100;
            ram_max_used_idle_frac = dtemp / 100;
            mask.ram_max_used_idle_frac = true;
            continue;
        }
        if (xp.parse_double("max_bytes_sec_up", max_bytes_sec_up)) {
            if (max_bytes_sec_up < 0) max_bytes_sec_up = 0;
            mask.max_bytes_sec_up = true;
            continue;
        }
        if (xp.parse_double("max_bytes_sec_down", max_bytes_sec_down)) {
            if (max_bytes_sec_down < 0) max_bytes_sec_down = 0;
            mask.max_bytes_sec_down = true;
            continue;
        }
        if (xp.parse_double("cpu_usage_limit", dtemp)) {
            if (dtemp > 0 && dtemp <= 100) {
                cpu_usage_limit = dtemp;
                mask.cpu_usage_limit = true;
            }
            continue;
        }
        if (xp.parse_double("daily_xfer_limit_mb", dtemp)) {
            if (dtemp >= 0) {
                daily_xfer_limit_mb = dtemp;
                mask.daily_xfer_limit_mb = true;
            }
            continue;
        }
        if (xp.parse_int("daily_xfer_period_days", itemp)) {
            if (itemp >= 0) {
                daily_xfer_period_days = itemp;
                mask.daily_xfer_period_days = true;
            }
            continue;
        }
        if (xp.parse_bool("network_wifi_only", network_wifi_only)) continue;
        if (xp.parse_bool("host_specific", host_specific)) continue;
        pass_over_item(xp, is_tag, known, false, "GLOBAL_PREFS::parse_override");
    }
    return ERR_XML_PARSE;
}

int GLOBAL_PREFS::parse_file(const char* path, const char* host_venue, bool& found_venue) {
    FILE* f = norla_fopen(path, "r");
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    GLOBAL_PREFS_MASK mask;
    int retval = parse(xp, host_venue, found_venue, mask);
    fclose(f);
    return retval;
}

int GLOBAL_PREFS::write(MIOFILE& out) {
    out.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        source_project, mod_time, battery_charge_min_pct, battery_max_temperature,
        run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
        suspend_if_no_recent_input, suspend_cpu_usage, cpu_times.start_hour, cpu_times.end_hour,
        net_times.start_hour, net_times.end_hour, leave_apps_in_memory ? 1 : 0,
        confirm_before_connecting ? 1 : 0, hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0,
        work_buf_min_days, work_buf_additional_days, max_ncpus_pct, cpu_scheduling_period_minutes,
        disk_interval, disk_max_used_gb, disk_max_used_pct, disk_min_free_gb,
        vm_max_used_frac * 100, ram_max_used_busy_frac * 100, ram_max_used_idle_frac * 100,
        idle_time_to_run, max_bytes_sec_up, max_bytes_sec_down, cpu_usage_limit,
        daily_xfer_limit_mb, daily_xfer_period_days, override_file_present ? 1 : 0,
        network_wifi_only ? 1 : 0);
    if (max_cpus) out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

void GLOBAL_PREFS::write_day_prefs(MIOFILE& out) {
    for (int i = 0; i < 7; i++) {
        const TIME_SPAN& cpu = cpu_times.week.days[i];
        const TIME_SPAN& net = net_times.week.days[i];
        if (!cpu.present && !net.present) continue;
        out.printf(
            "   <day_prefs>\n"
            "      <day_of_week>%d</day_of_week>\n",
            i);
        if (cpu.present) {
            out.printf(
                "      <start_hour>%.02f</start_hour>\n"
                "      <end_hour>%.02f</end_hour>\n",
                cpu.start_hour, cpu.end_hour);
        }
        if (net.present) {
            out.printf(
                "      <net_start_hour>%.02f</net_start_hour>\n"
                "      <net_end_hour>%.02f</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
}

static void write_double(MIOFILE& out, const char* tag, double x) {
    out.printf("   <%s>%f</%s>\n", tag, x, tag);
}

static void write_int(MIOFILE& out, const char* tag, int x) {
    out.printf("   <%s>%d</%s>\n", tag, x, tag);
}

int GLOBAL_PREFS::write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask) {
    if (!mask.are_prefs_set()) return 0;
    out.printf("<global_preferences>\n");
    if (mask.run_on_batteries) write_int(out, "run_on_batteries", run_on_batteries);
    if (mask.run_if_user_active) write_int(out, "run_if_user_active", run_if_user_active);
    if (mask.run_gpu_if_user_active)
        write_int(out, "run_gpu_if_user_active", run_gpu_if_user_active);
    if (mask.idle_time_to_run) write_double(out, "idle_time_to_run", idle_time_to_run);
    if (mask.suspend_if_no_recent_input)
        write_double(out, "suspend_if_no_recent_input", suspend_if_no_recent_input);
    if (mask.suspend_cpu_usage) write_double(out, "suspend_cpu_usage", suspend_cpu_usage);
    if (mask.start_hour) write_double(out, "start_hour", cpu_times.start_hour);
    if (mask.end_hour) write_double(out, "end_hour", cpu_times.end_hour);
    if (mask.net_start_hour) write_double(out, "net_start_hour", net_times.start_hour);
    if (mask.net_end_hour) write_double(out, "net_end_hour", net_times.end_hour);
    if (mask.leave_apps_in_memory) write_int(out, "leave_apps_in_memory", leave_apps_in_memory);
    if (mask.battery_charge_min_pct)
        write_double(out, "battery_charge_min_pct", battery_charge_min_pct);
    if (mask.battery_max_temperature)
        write_double(out, "battery_max_temperature", battery_max_temperature);
    if (mask.confirm_before_connecting)
        write_int(out, "confirm_before_connecting", confirm_before_connecting);
    if (mask.hangup_if_dialed) write_int(out, "hangup_if_dialed", hangup_if_dialed);
    if (mask.dont_verify_images) write_int(out, "dont_verify_images", dont_verify_images);
    if (mask.work_buf_min_days) write_double(out, "work_buf_min_days", work_buf_min_days);
    if (mask.work_buf_additional_days)
        write_double(out, "work_buf_additional_days", work_buf_additional_days);
    if (mask.max_ncpus_pct) write_double(out, "max_ncpus_pct", max_ncpus_pct);
    if (mask.max_cpus) write_int(out, "max_cpus", max_cpus);
    if (mask.cpu_scheduling_period_minutes)
        write_double(out, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes);
    if (mask.disk_interval) write_double(out, "disk_interval", disk_interval);
    if (mask.disk_max_used_gb) write_double(out, "disk_max_used_gb", disk_max_used_gb);
    if (mask.disk_max_used_pct) write_double(out, "disk_max_used_pct", disk_max_used_pct);
    if (mask.disk_min_free_gb) write_double(out, "disk_min_free_gb", disk_min_free_gb);
    if (mask.vm_max_used_frac) write_double(out, "vm_max_used_pct", vm_max_used_frac * 100);
    if (mask.ram_max_used_busy_frac)
        write_double(out, "ram_max_used_busy_pct", ram_max_used_busy_frac * 100);
    if (mask.ram_max_used_idle_frac)
        write_double(out, "ram_max_used_idle_pct", ram_max_used_idle_frac * 100);
    if (mask.max_bytes_sec_up) write_double(out, "max_bytes_sec_up", max_bytes_sec_up);
    if (mask.max_bytes_sec_down) write_double(out, "max_bytes_sec_down", max_bytes_sec_down);
    if (mask.cpu_usage_limit) write_double(out, "cpu_usage_limit", cpu_usage_limit);
    if (mask.daily_xfer_limit_mb) write_double(out, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    if (mask.daily_xfer_period_days)
        write_int(out, "daily_xfer_period_days", daily_xfer_period_days);
    if (mask.network_wifi_only) write_int(out, "network_wifi_only", network_wifi_only);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}
