// The init data file and the job description are read through the pull
// parser at every start, and the init data again whenever the preferences
// change; MFILE collects every record the runtime writes. Times reading a
// record of typical shape, a document of many unknown elements skipped
// whole, unescaping, and building a record in an MFILE.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mfile.h"
#include "miofile.h"
#include "parse.h"

using Clock = std::chrono::steady_clock;

static double us_per(Clock::time_point start, long n) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / (double)n;
}

// Reads every field of a flat record the way the record readers do.
static int read_record(const std::string& doc) {
    MIOFILE mf;
    mf.init_buf_read(doc.c_str());
    XML_PARSER xp(&mf);
    if (!xp.parse_start("app_init_data")) return -1;
    int fields = 0;
    while (!xp.fetch_tag()) {
        if (xp.tag_is("/app_init_data")) return fields;
        int i;
        double x;
        bool b;
        std::string s;
        if (xp.parse_int("slot", i) || xp.parse_double("rsc_fpops_est", x) ||
            xp.parse_bool("using_sandbox", b) || xp.parse_string("result_name", s)) {
            fields++;
            continue;
        }
        xp.skip_unexpected(xp.current_tag, false, "bench");
    }
    return -1;
}

int main() {
    std::string record = "<?xml version=\"1.0\"?>\n<app_init_data>\n";
    for (int k = 0; k < 50; k++) {
        record +=
            "  <slot>2</slot>\n  <rsc_fpops_est>1.5e13</rsc_fpops_est>\n"
            "  <using_sandbox/>\n  <result_name>job_&amp;_1234_0</result_name>\n"
            "  <other><nested a=\"1\">text</nested><!-- note --></other>\n";
    }
    record += "</app_init_data>\n";

    const long n = 2000;
    auto t = Clock::now();
    long fields = 0;
    for (long i = 0; i < n; i++) fields += read_record(record);
    printf("read %zu-byte record:    %8.1f us (%ld fields)\n", record.size(), us_per(t, n),
           fields / n);

    std::string text;
    for (int k = 0; k < 1000; k++) text += "a &lt; b &amp; c &#233; ";
    t = Clock::now();
    size_t len = 0;
    for (long i = 0; i < n; i++) {
        std::string s = text;
        xml_unescape(s);
        len += s.size();
    }
    printf("unescape %zu bytes:     %8.1f us (%zu)\n", text.size(), us_per(t, n), len / n);

    t = Clock::now();
    long total = 0;
    for (long i = 0; i < n; i++) {
        MFILE m;
        for (int k = 0; k < 200; k++) m.printf("    <p_ncpus>%d</p_ncpus>\n", k);
        char* buf;
        int blen;
        m.get_buf(buf, blen);
        total += blen;
        free(buf);
    }
    printf("MFILE 200 printf lines:  %8.1f us (%ld bytes)\n", us_per(t, n), total / n);
    return 0;
}
