// Host description: reader and writer of "host_info", and the benchmark block.

#include "hostinfo.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "record_reader.h"
#include "util.h"

// clear_host_info() resets only the count of OpenCL entries, so the entries themselves are cleared
// here, once, at construction.
HOST_INFO::HOST_INFO() {
    for (int i = 0; i < MAX_OPENCL_CPU_PLATFORMS; i++) opencl_cpu_prop[i].clear();
    clear_host_info();
}

// A string is emptied by its first byte alone; the bytes behind it stay. parse() does not call
// this, so an object that is read into twice needs it in between: otherwise elements absent from
// the second input keep their old values, and OpenCL entries are added behind those of the first.
void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = p_iops = p_membw = p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = m_cache = m_swap = 0;
    d_total = d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    product_name[0] = 0;
    mac_address[0] = 0;
    virtualbox_version[0] = 0;
    opencl_cpu_prop_count = 0;
}

// Takes one tag per turn and offers it to each field in order; the first reader that accepts it
// ends the turn. Elements may therefore come in any order, and a repeated plain field keeps the
// later value. Fields are stored as they are met, so a failed parse leaves those read before the
// failure changed.
int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    // The names accepted above the benchmarks_only test, ended by a null pointer; all_fields adds
    // those accepted below it. Both lists go to pass_over_item() with whatever no branch has
    // taken.
    static const char* const benchmark_fields[] = {
        "p_fpops",   "p_iops", "p_membw", "p_calculated", "p_vm_extensions_disabled",
        "host_cpid", nullptr};
    static const char* const all_fields[] = {"p_fpops",
                                             "p_iops",
                                             "p_membw",
                                             "p_calculated",
                                             "p_vm_extensions_disabled",
                                             "host_cpid",
                                             "timezone",
                                             "domain_name",
                                             "ip_addr",
                                             "p_ncpus",
                                             "p_vendor",
                                             "p_model",
                                             "p_features",
                                             "m_nbytes",
                                             "m_cache",
                                             "m_swap",
                                             "d_total",
                                             "d_free",
                                             "os_name",
                                             "os_version",
                                             "virtualbox_version",
                                             "coprocs",
                                             "opencl_cpu_prop",
                                             nullptr};
    while (!xp.fetch_tag()) {
        bool is_tag = xp.item_is_tag;
        // Text between elements is skipped, so the indentation and newlines that write() puts out
        // do no harm.
        if (!is_tag) continue;
        if (xp.tag_is("/host_info")) return 0;
        if (xp.parse_double("p_fpops", p_fpops)) {
            // The sign is dropped from the three speed figures: -2.5e9 in the input is held as
            // 2.5e9. p_calculated is stored as read.
            p_fpops = fabs(p_fpops);
            continue;
        }
        if (xp.parse_double("p_iops", p_iops)) {
            p_iops = fabs(p_iops);
            continue;
        }
        if (xp.parse_double("p_membw", p_membw)) {
            p_membw = fabs(p_membw);
            continue;
        }
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (xp.parse_str("host_cpid", host_cpid, sizeof(host_cpid))) continue;
        // Readers above this line serve both modes, those below only a full parse. Moving a field
        // across it changes what a benchmarks-only read overwrites in an object that is already
        // filled.
        if (benchmarks_only) {
            pass_over_item(xp, is_tag, benchmark_fields, false, "HOST_INFO::parse");
            continue;
        }
        if (xp.parse_int("timezone", timezone)) continue;
        if (xp.parse_str("domain_name", domain_name, sizeof(domain_name))) continue;
        if (xp.parse_str("ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (xp.parse_str("p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (xp.parse_str("p_model", p_model, sizeof(p_model))) continue;
        if (xp.parse_str("p_features", p_features, sizeof(p_features))) {
            // the VM set-up searches the flags in lower case
            for (char* p = p_features; *p; p++) *p = (char)tolower((unsigned char)*p);
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (xp.parse_str("os_name", os_name, sizeof(os_name))) continue;
        if (xp.parse_str("os_version", os_version, sizeof(os_version))) continue;
        if (xp.parse_str("virtualbox_version", virtualbox_version, sizeof(virtualbox_version)))
            continue;
        if (xp.tag_is("coprocs")) {
            // The result is not looked at: a failure inside the coprocessor element does not by
            // itself end the parse of the host.
            coprocs.parse(xp);
            continue;
        }
        if (xp.tag_is("opencl_cpu_prop")) {
            if (opencl_cpu_prop_count < MAX_OPENCL_CPU_PLATFORMS) {
                // The entry is read straight into the first free slot and counted only when its
                // parse returns 0. After a failure the count stands still, so the next element
                // reuses that slot.
                if (!opencl_cpu_prop[opencl_cpu_prop_count].parse(xp)) opencl_cpu_prop_count++;
            } else {
                // With all slots taken the element is still parsed, into a throwaway, so that the
                // reader moves through its contents and this loop does not meet the inner tags as
                // if they were fields of the host.
                OPENCL_CPU_PROP scratch;
                scratch.parse(xp);
            }
            continue;
        }
        pass_over_item(xp, is_tag, all_fields, false, "HOST_INFO::parse");
    }
    // Reached only when fetch_tag() reports an end or error before the closing tag was seen.
    return ERR_XML_PARSE;
}

// Free text such as the vendor, model and OS names is escaped into local copies, so the members
// keep their raw form. Results of the print calls are not collected; the returned 0 says nothing
// about whether the output took the text.
int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) {
    char pv[256], pm[256], pf[1024], osn[256], osv[256];
    xml_escape(p_vendor, pv, sizeof(pv));
    xml_escape(p_model, pm, sizeof(pm));
    xml_escape(p_features, pf, sizeof(pf));
    xml_escape(os_name, osn, sizeof(osn));
    xml_escape(os_version, osv, sizeof(osv));
    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        out.printf(
            "    <domain_name>%s</domain_name>\n"
            "    <ip_addr>%s</ip_addr>\n",
            domain_name, ip_addr);
    }
    // %f gives six decimals, so 2.5e9 is written as 2500000000.000000 and anything finer than a
    // millionth is lost on the way back through parse().
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, pv, pm, pf, p_fpops, p_iops, p_membw, p_calculated,
        p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free, osn, osv);
    // This element and the next two are left out altogether when their string is empty, instead of
    // being written as empty elements.
    if (product_name[0]) {
        char pn[256];
        xml_escape(product_name, pn, sizeof(pn));
        out.printf("    <product_name>%s</product_name>\n", pn);
    }
    if (mac_address[0]) out.printf("    <mac_address>%s</mac_address>\n", mac_address);
    if (virtualbox_version[0]) {
        char vv[256];
        xml_escape(virtualbox_version, vv, sizeof(vv));
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n", vv);
    }
    if (include_coprocs) coprocs.write_xml(out, false);
    int n = opencl_cpu_prop_count;
    // The count is a public member, so it is capped before it is used as an index; a negative
    // count writes no entry.
    if (n > MAX_OPENCL_CPU_PLATFORMS) n = MAX_OPENCL_CPU_PLATFORMS;
    for (int i = 0; i < n; i++) opencl_cpu_prop[i].write_xml(out);
    out.printf("</host_info>\n");
    return 0;
}

// Puts each element on a line of its own, which parse_cpu_benchmarks() relies on since it takes at
// most one figure from a line. m_cache is included here although parse() does not count it among
// the benchmark fields.
int HOST_INFO::write_cpu_benchmarks(FILE* f) {
    fprintf(f,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}

// The number right after tag in line, if there is one and it is finite.
static void take_benchmark(const char* line, const char* tag, double& field) {
    const char* p = strstr(line, tag);
    if (!p) return;
    // strtod() sets errno on a range error but does not reset it on success, so an old value must
    // be cleared first. Conversion stops at the "<" of the closing tag. For 1e999 errno is set and
    // the field keeps its value; "inf" sets no errno and is stopped by the finite test instead.
    errno = 0;
    double x = strtod(p + strlen(tag), nullptr);
    if (errno == 0 && norla_is_finite(x)) field = x;
}

// Works on lines, not on parsed XML: a tag and its number must stand on the same line and within
// one read of 255 characters. Figures that are missing keep their present values, and an empty
// file also gives 0, so the result does not tell whether anything was read.
int HOST_INFO::parse_cpu_benchmarks(FILE* f) {
    char buf[256];
    // In the block as write_cpu_benchmarks() prints it this line is the opening tag, so no figure
    // is lost.
    if (!fgets(buf, sizeof(buf), f)) return 0;  // the first line is not looked at
    while (fgets(buf, sizeof(buf), f)) {
        if (strstr(buf, "<cpu_benchmarks>")) continue;
        // Stopping here leaves the stream just behind the block, and later lines cannot change the
        // figures.
        if (strstr(buf, "</cpu_benchmarks>")) break;
        if (strstr(buf, "<p_fpops>")) {
            take_benchmark(buf, "<p_fpops>", p_fpops);
        } else if (strstr(buf, "<p_iops>")) {
            take_benchmark(buf, "<p_iops>", p_iops);
        } else if (strstr(buf, "<p_membw>")) {
            take_benchmark(buf, "<p_membw>", p_membw);
        } else if (strstr(buf, "<p_calculated>")) {
            take_benchmark(buf, "<p_calculated>", p_calculated);
        } else if (strstr(buf, "<m_cache>")) {
            take_benchmark(buf, "<m_cache>", m_cache);
        }
    }
    return 0;
}
