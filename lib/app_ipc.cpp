// The init data record: copy semantics, reader and writer of init_data.xml.

#include "app_ipc.h"

#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "record_reader.h"

// Moves an APP_INIT_DATA record between memory and an XML stream, and gives each copy of the
// record its own preferences text. The reader replaces the record's contents, then matches
// elements by name in any order until the closing tag, and the writer emits the same element
// names. The raw preferences element bypasses the XML parser in both directions, so its text
// survives a read and a write unchanged. That text is the one heap buffer managed here: the
// destructor, assignment and the reader free it, while clear() merely forgets it.
static const char PP_START[] = "<project_preferences>";
static const char PP_END[] = "</project_preferences>";

// Works on raw memory because clear() assigns the pointer without reading or freeing the old
// value.
APP_INIT_DATA::APP_INIT_DATA() {
    project_preferences = nullptr;
    clear();
}

// The pointer is nulled first because copy_fields() assigns it only when the source has text;
// otherwise the destructor would free an indeterminate pointer. clear() is not needed, since
// copy_fields() sets the remaining members.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) {
    project_preferences = nullptr;
    copy_fields(other);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    // Without this test, self-assignment would free the text and then try to copy it from the same
    // record.
    if (this == &other) return *this;
    free(project_preferences);
    // Restores the null that copy_fields() relies on. If the source has no preferences, this null
    // is the final value and no freed pointer is left behind.
    project_preferences = nullptr;
    copy_fields(other);
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
}

// Expects project_preferences to be null already.
void APP_INIT_DATA::copy_fields(const APP_INIT_DATA& o) {
    // The copy is spelled out member by member, so a new field has to be added here as well as in
    // clear(), the reader and the writer. One left out here would be indeterminate in a
    // copy-constructed record and keep its old value after an assignment.
    major_version = o.major_version;
    minor_version = o.minor_version;
    release = o.release;
    app_version = o.app_version;
    copy_text(app_name, o.app_name, sizeof(app_name));
    copy_text(symstore, o.symstore, sizeof(symstore));
    copy_text(acct_mgr_url, o.acct_mgr_url, sizeof(acct_mgr_url));
    // A deep copy: both records free their own buffer in the destructor, so sharing the pointer
    // would lead to a double free.
    if (o.project_preferences) project_preferences = strdup(o.project_preferences);
    userid = o.userid;
    teamid = o.teamid;
    hostid = o.hostid;
    copy_text(user_name, o.user_name, sizeof(user_name));
    copy_text(team_name, o.team_name, sizeof(team_name));
    copy_text(project_dir, o.project_dir, sizeof(project_dir));
    copy_text(norla_dir, o.norla_dir, sizeof(norla_dir));
    copy_text(wu_name, o.wu_name, sizeof(wu_name));
    copy_text(result_name, o.result_name, sizeof(result_name));
    copy_text(authenticator, o.authenticator, sizeof(authenticator));
    slot = o.slot;
    client_pid = o.client_pid;
    user_total_credit = o.user_total_credit;
    user_expavg_credit = o.user_expavg_credit;
    host_total_credit = o.host_total_credit;
    host_expavg_credit = o.host_expavg_credit;
    resource_share_fraction = o.resource_share_fraction;
    host_info = o.host_info;
    proxy_info = o.proxy_info;
    global_preferences = o.global_preferences;
    starting_elapsed_time = o.starting_elapsed_time;
    using_sandbox = o.using_sandbox;
    vm_extensions_disabled = o.vm_extensions_disabled;
    rsc_fpops_est = o.rsc_fpops_est;
    rsc_fpops_bound = o.rsc_fpops_bound;
    rsc_memory_bound = o.rsc_memory_bound;
    rsc_disk_bound = o.rsc_disk_bound;
    computation_deadline = o.computation_deadline;
    fraction_done_start = o.fraction_done_start;
    fraction_done_end = o.fraction_done_end;
    copy_text(gpu_type, o.gpu_type, sizeof(gpu_type));
    gpu_device_num = o.gpu_device_num;
    gpu_opencl_dev_index = o.gpu_opencl_dev_index;
    gpu_usage = o.gpu_usage;
    ncpus = o.ncpus;
    vbox_window = o.vbox_window;
    checkpoint_period = o.checkpoint_period;
    shm_key = o.shm_key;
    wu_cpu_time = o.wu_cpu_time;
}

// Resets the fields to their starting values, overwriting the preferences pointer without freeing
// it. That lets the constructor call it on uninitialised memory, but a caller whose record may own
// text must free that text first, as parse_init_data_file() does.
void APP_INIT_DATA::clear() {
    major_version = minor_version = release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    project_preferences = nullptr;
    userid = teamid = hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    norla_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = user_expavg_credit = 0;
    host_total_credit = host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    proxy_info.clear();
    global_preferences.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = rsc_fpops_bound = 0;
    rsc_memory_bound = rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = fraction_done_end = 0;
    gpu_type[0] = 0;
    // The two GPU numbers start at -1 rather than 0, so an unset one can be told from index 0.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// The element copy below starts its text with the start tag and a line end
// of its own; the line end that closes the start tag's line in the file
// would otherwise be kept as an empty line, growing the text on every
// write and read.
static void drop_line_end(FILE* f) {
    // Takes at most one character. With "<project_preferences>" alone on its line the newline is
    // consumed; with content directly after the tag, its first character is pushed back, so
    // nothing is lost. At end of file there is nothing to push back.
    int c = getc(f);
    if (c != '\n' && c != EOF) ungetc(c, f);
}

// Fills ai from the stream and returns 0 only on reaching the closing tag. If the opening tag is
// missing, ai is left untouched; after a later error it holds defaults plus whatever was read so
// far, so callers should check the result before using it.
int parse_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    // Names handled by the loop below, ending in nullptr because the list is passed on without a
    // count. An element added to the loop belongs here too.
    static const char* const known[] = {"project_preferences",
                                        "global_preferences",
                                        "host_info",
                                        "proxy_info",
                                        "major_version",
                                        "minor_version",
                                        "release",
                                        "app_version",
                                        "app_name",
                                        "symstore",
                                        "acct_mgr_url",
                                        "userid",
                                        "teamid",
                                        "hostid",
                                        "user_name",
                                        "team_name",
                                        "project_dir",
                                        "norla_dir",
                                        "wu_name",
                                        "result_name",
                                        "authenticator",
                                        "slot",
                                        "client_pid",
                                        "shm_key",
                                        "wu_cpu_time",
                                        "starting_elapsed_time",
                                        "using_sandbox",
                                        "vm_extensions_disabled",
                                        "user_total_credit",
                                        "user_expavg_credit",
                                        "host_total_credit",
                                        "host_expavg_credit",
                                        "resource_share_fraction",
                                        "rsc_fpops_est",
                                        "rsc_fpops_bound",
                                        "rsc_memory_bound",
                                        "rsc_disk_bound",
                                        "computation_deadline",
                                        "vbox_window",
                                        "checkpoint_period",
                                        "fraction_done_start",
                                        "fraction_done_end",
                                        "gpu_type",
                                        "gpu_device_num",
                                        "gpu_opencl_dev_index",
                                        "gpu_usage",
                                        "ncpus",
                                        nullptr};
    MIOFILE mf;
    // The parser reads through mf from the same FILE that the preferences branch reads directly,
    // so the two share one stream position.
    mf.init_file(f);
    XML_PARSER xp(&mf);

    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_PARSE;
    }
    // The order matters: clear() overwrites the pointer, so freeing the old text after it would be
    // impossible and the buffer would leak.
    free(ai.project_preferences);
    ai.project_preferences = nullptr;
    ai.clear();
    // The reader's defaults differ from those of clear(), which sets both to 0. A file with
    // neither element yields the full range 0 to 1; one with only a start of 0.5 yields 0.5 to 1.
    // Values present in the file replace these.
    ai.fraction_done_start = 0.0;
    ai.fraction_done_end = 1.0;

    while (!xp.fetch_tag()) {
        // Stray text between elements is logged and skipped, so it does not fail the read.
        if (!xp.item_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.current_tag);
            continue;
        }
        if (xp.tag_is("/app_init_data")) return 0;
        // The element is taken raw from the stream, so its inner tags never reach the tests below.
        // This must happen while the stream stands just after the start tag, before the parser
        // fetches anything more.
        if (xp.tag_is("project_preferences")) {
            drop_line_end(f);
            char* pp = nullptr;
            int retval = dup_element(f, "project_preferences", &pp);
            if (retval) return retval;
            // ai takes ownership of the new buffer. Freeing the earlier one covers a file that
            // repeats the element: the last occurrence wins without a leak.
            free(ai.project_preferences);
            ai.project_preferences = pp;
            continue;
        }
        if (xp.tag_is("global_preferences")) {
            // The mask and the venue flag are there for the call and are not used afterwards.
            // clear() has already put the preferences at their defaults, and an error from this
            // parse ends the whole read.
            GLOBAL_PREFS_MASK mask;
            bool found_venue;
            int retval = ai.global_preferences.parse(xp, "", found_venue, mask);
            if (retval) return retval;
            continue;
        }
        if (xp.tag_is("host_info")) {
            ai.host_info.parse(xp, false);
            continue;
        }
        if (xp.tag_is("proxy_info")) {
            ai.proxy_info.parse(xp);
            continue;
        }
        if (xp.parse_int("major_version", ai.major_version)) continue;
        if (xp.parse_int("minor_version", ai.minor_version)) continue;
        if (xp.parse_int("release", ai.release)) continue;
        if (xp.parse_int("app_version", ai.app_version)) continue;
        if (xp.parse_str("app_name", ai.app_name, sizeof(ai.app_name))) continue;
        if (xp.parse_str("symstore", ai.symstore, sizeof(ai.symstore))) continue;
        if (xp.parse_str("acct_mgr_url", ai.acct_mgr_url, sizeof(ai.acct_mgr_url))) continue;
        if (xp.parse_int("userid", ai.userid)) continue;
        if (xp.parse_int("teamid", ai.teamid)) continue;
        if (xp.parse_int("hostid", ai.hostid)) continue;
        // The two name fields are escaped by the writer, so they are unescaped here, in place. A
        // team called "A&B" is stored as "A&amp;B" and comes back as "A&B".
        if (xp.parse_str("user_name", ai.user_name, sizeof(ai.user_name))) {
            xml_unescape(ai.user_name);
            continue;
        }
        if (xp.parse_str("team_name", ai.team_name, sizeof(ai.team_name))) {
            xml_unescape(ai.team_name);
            continue;
        }
        if (xp.parse_str("project_dir", ai.project_dir, sizeof(ai.project_dir))) continue;
        if (xp.parse_str("norla_dir", ai.norla_dir, sizeof(ai.norla_dir))) continue;
        if (xp.parse_str("wu_name", ai.wu_name, sizeof(ai.wu_name))) continue;
        if (xp.parse_str("result_name", ai.result_name, sizeof(ai.result_name))) continue;
        if (xp.parse_str("authenticator", ai.authenticator, sizeof(ai.authenticator))) continue;
        if (xp.parse_int("slot", ai.slot)) continue;
        if (xp.parse_int("client_pid", ai.client_pid)) continue;
        if (xp.parse_int("shm_key", ai.shm_key)) continue;
        if (xp.parse_double("wu_cpu_time", ai.wu_cpu_time)) continue;
        if (xp.parse_double("starting_elapsed_time", ai.starting_elapsed_time)) continue;
        if (xp.parse_bool("using_sandbox", ai.using_sandbox)) continue;
        if (xp.parse_bool("vm_extensions_disabled", ai.vm_extensions_disabled)) continue;
        if (xp.parse_double("user_total_credit", ai.user_total_credit)) continue;
        if (xp.parse_double("user_expavg_credit", ai.user_expavg_credit)) continue;
        if (xp.parse_double("host_total_credit", ai.host_total_credit)) continue;
        if (xp.parse_double("host_expavg_credit", ai.host_expavg_credit)) continue;
        if (xp.parse_double("resource_share_fraction", ai.resource_share_fraction)) continue;
        if (xp.parse_double("rsc_fpops_est", ai.rsc_fpops_est)) continue;
        if (xp.parse_double("rsc_fpops_bound", ai.rsc_fpops_bound)) continue;
        if (xp.parse_double("rsc_memory_bound", ai.rsc_memory_bound)) continue;
        if (xp.parse_double("rsc_disk_bound", ai.rsc_disk_bound)) continue;
        if (xp.parse_double("computation_deadline", ai.computation_deadline)) continue;
        if (xp.parse_bool("vbox_window", ai.vbox_window)) continue;
        if (xp.parse_double("checkpoint_period", ai.checkpoint_period)) continue;
        if (xp.parse_double("fraction_done_start", ai.fraction_done_start)) continue;
        if (xp.parse_double("fraction_done_end", ai.fraction_done_end)) continue;
        if (xp.parse_str("gpu_type", ai.gpu_type, sizeof(ai.gpu_type))) continue;
        if (xp.parse_int("gpu_device_num", ai.gpu_device_num)) continue;
        if (xp.parse_int("gpu_opencl_dev_index", ai.gpu_opencl_dev_index)) continue;
        if (xp.parse_double("gpu_usage", ai.gpu_usage)) continue;
        if (xp.parse_double("ncpus", ai.ncpus)) continue;
        // Reached by a tag that none of the tests above accepted. The loop then carries on, so
        // such an element does not by itself make the read fail.
        pass_over_item(xp, true, known, false, "parse_init_data_file");
    }
    // The input ran out before the closing tag. A truncated file is reported as an error even if
    // the elements before the cut were read.
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_XML_PARSE;
}

// The length is passed in so the caller can leave a trailing newline out of the comparison. The
// check n >= k comes first because a shorter text would put the start of the comparison before the
// buffer: "<a/>" has 4 characters against 22 for the end tag.
static bool ends_with(const char* s, size_t n, const char* suffix) {
    size_t k = strlen(suffix);
    return n >= k && !memcmp(s + n - k, suffix, k);
}

// The record holds the whole element as read, so it is written as it stands
// and the file carries the element once. Text a caller set by hand without
// the element's tags is wrapped in them. The end tag must end its line: the
// reader copies the element line by line up to the line holding the end tag.
static void write_project_preferences(FILE* f, const char* pp) {
    // Besides omitting an absent element, this guarantees n is at least 1, which the pp[n - 1]
    // accesses below need.
    if (!pp || !*pp) return;
    size_t n = strlen(pp);
    const char* nl = pp[n - 1] == '\n' ? "" : "\n";
    // Length without one final newline. For a start tag line, a "<a/>" line and an end tag line, n
    // is 21+1+4+1+22+1 = 50 and body is 49, so the end tag is compared at offset 27 and matches.
    size_t body = pp[n - 1] == '\n' ? n - 1 : n;
    // Both tags must be present, the start tag at the very first character. Text with leading
    // blanks counts as bare and gets wrapped.
    bool whole = !strncmp(pp, PP_START, strlen(PP_START)) && ends_with(pp, body, PP_END);
    if (whole) {
        fprintf(f, "%s%s", pp, nl);
    } else {
        // Bare "<a/>" becomes three lines: start tag, content, end tag. Reading that back stores
        // the tags with the text, so the next write takes the other branch and does not wrap it
        // again.
        fprintf(f, "%s\n%s%s%s\n", PP_START, pp, nl, PP_END);
    }
}

int write_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    fprintf(f,
            "<app_init_data>\n"
            "<major_version>%d</major_version>\n"
            "<minor_version>%d</minor_version>\n"
            "<release>%d</release>\n"
            "<app_version>%d</app_version>\n"
            "<userid>%d</userid>\n"
            "<teamid>%d</teamid>\n"
            "<hostid>%d</hostid>\n",
            ai.major_version, ai.minor_version, ai.release, ai.app_version, ai.userid, ai.teamid,
            ai.hostid);
    // Empty strings in this group are left out, and the reader's clear() makes a missing element
    // come back as an empty string.
    if (ai.app_name[0]) fprintf(f, "<app_name>%s</app_name>\n", ai.app_name);
    if (ai.symstore[0]) fprintf(f, "<symstore>%s</symstore>\n", ai.symstore);
    if (ai.acct_mgr_url[0]) fprintf(f, "<acct_mgr_url>%s</acct_mgr_url>\n", ai.acct_mgr_url);
    // The preceding elements each end their line, so the preferences start tag begins a fresh one.
    write_project_preferences(f, ai.project_preferences);
    // One scratch buffer serves both names in turn, so each is printed before the next is escaped.
    char buf[2048];
    if (ai.team_name[0]) {
        xml_escape(ai.team_name, buf, sizeof(buf));
        fprintf(f, "<team_name>%s</team_name>\n", buf);
    }
    if (ai.user_name[0]) {
        xml_escape(ai.user_name, buf, sizeof(buf));
        fprintf(f, "<user_name>%s</user_name>\n", buf);
    }
    if (ai.project_dir[0]) fprintf(f, "<project_dir>%s</project_dir>\n", ai.project_dir);
    if (ai.norla_dir[0]) fprintf(f, "<norla_dir>%s</norla_dir>\n", ai.norla_dir);
    if (ai.authenticator[0]) fprintf(f, "<authenticator>%s</authenticator>\n", ai.authenticator);
    if (ai.wu_name[0]) fprintf(f, "<wu_name>%s</wu_name>\n", ai.wu_name);
    if (ai.result_name[0]) fprintf(f, "<result_name>%s</result_name>\n", ai.result_name);
    fprintf(f, "<shm_key>%d</shm_key>\n", ai.shm_key);
    // These are written unconditionally, even when zero or empty, so a fraction_done_end of 0 in
    // the record overrides the reader's default of 1. Doubles use %f and keep six decimals:
    // 1.23456789 is stored as 1.234568. The arguments must stay in the same order as the format
    // lines.
    fprintf(f,
            "<slot>%d</slot>\n"
            "<client_pid>%d</client_pid>\n"
            "<wu_cpu_time>%f</wu_cpu_time>\n"
            "<starting_elapsed_time>%f</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<vm_extensions_disabled>%d</vm_extensions_disabled>"
            "<user_total_credit>%f</user_total_credit>\n"
            "<user_expavg_credit>%f</user_expavg_credit>\n"
            "<host_total_credit>%f</host_total_credit>\n"
            "<host_expavg_credit>%f</host_expavg_credit>\n"
            "<resource_share_fraction>%f</resource_share_fraction>\n"
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>%f</fraction_done_start>\n"
            "<fraction_done_end>%f</fraction_done_end>\n"
            "<gpu_type>%s</gpu_type>\n"
            "<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
            "<gpu_usage>%f</gpu_usage>\n"
            "<ncpus>%f</ncpus>\n"
            "<rsc_fpops_est>%f</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
            "<rsc_memory_bound>%f</rsc_memory_bound>\n"
            "<rsc_disk_bound>%f</rsc_disk_bound>\n"
            "<computation_deadline>%f</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            ai.slot, ai.client_pid, ai.wu_cpu_time, ai.starting_elapsed_time,
            ai.using_sandbox ? 1 : 0, ai.vm_extensions_disabled ? 1 : 0, ai.user_total_credit,
            ai.user_expavg_credit, ai.host_total_credit, ai.host_expavg_credit,
            ai.resource_share_fraction, ai.checkpoint_period, ai.fraction_done_start,
            ai.fraction_done_end, ai.gpu_type, ai.gpu_device_num, ai.gpu_opencl_dev_index,
            ai.gpu_usage, ai.ncpus, ai.rsc_fpops_est, ai.rsc_fpops_bound, ai.rsc_memory_bound,
            ai.rsc_disk_bound, ai.computation_deadline, ai.vbox_window ? 1 : 0);
    // The nested records write themselves through a wrapper around the same stream, which places
    // them inside the root element.
    MIOFILE mf;
    mf.init_file(f);
    ai.host_info.write(mf, true, true);
    ai.proxy_info.write(mf);
    ai.global_preferences.write(mf);
    // Must come last, because the reader returns as soon as it meets this tag and would ignore
    // elements after it.
    fprintf(f, "</app_init_data>\n");
    return 0;
}
