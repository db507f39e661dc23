// Host description: what the reader takes (and cuts), the benchmark-only
// mode, the OpenCL processor entries, the writer's switches, and the
// benchmark block.

#include "hostinfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "error_numbers.h"
#include "record_test_util.h"

namespace {

// Each test builds its own HOST_INFO, so nothing carries over between them. The parse test runs a
// table of record texts through parse_record and looks at the fields left behind. The writer test
// fills a record by hand, writes it with both switches off and then on, and parses the fuller text
// back. The last test takes the benchmark block through a FILE stream in both directions.
const char OPENCL_CPU[] =
    "<opencl_cpu_prop><platform_vendor>Apple</platform_vendor><opencl_cpu_info><name>cpu"
    "</name></opencl_cpu_info></opencl_cpu_prop>";

// One parse run: the text, the mode handed to parse, the return value expected and the checks on
// the record afterwards. The check may be null when only the return value matters.
struct HostCase {
    const char* name;
    std::string text;
    bool benchmarks_only;
    int result;
    std::function<void(const HOST_INFO&)> check;
};

TEST(HostInfo, ParseCases) {
    // One character more than the 63 that are kept, so the cut falls at the nearest possible
    // length. Both strings are declared before the table because some checks capture them by
    // reference.
    const std::string cpid64(64, 'c');
    const std::string long_model(300, 'm');
    const HostCase cases[] = {
        {"negative benchmarks are stored as their size",
         "<host_info><p_fpops>-3e9</p_fpops><p_iops>-2</p_iops><p_membw>7</p_membw></host_info>",
         false, 0,
         [](const HOST_INFO& h) {
             // The sign is dropped and not the value: -3e9 becomes 3e9 and -2 becomes 2, while the
             // positive 7 stays as it is.
             EXPECT_DOUBLE_EQ(3e9, h.p_fpops);
             EXPECT_DOUBLE_EQ(2, h.p_iops);
             EXPECT_DOUBLE_EQ(7, h.p_membw);
         }},
        {"features are held in lower case",
         "<host_info><p_features>FPU VMX SSE2</p_features></host_info>", false, 0,
         [](const HOST_INFO& h) { EXPECT_STREQ("fpu vmx sse2", h.p_features); }},
        {"an over-long host_cpid keeps 63 characters",
         "<host_info><host_cpid>" + cpid64 + "</host_cpid><p_ncpus>4</p_ncpus></host_info>", false,
         0,
         [&](const HOST_INFO& h) {
             EXPECT_EQ(cpid64.substr(0, 63), h.host_cpid);
             // The element after the over-long one must still be read, so the cut may not throw
             // the parser off its place.
             EXPECT_EQ(4, h.p_ncpus);
         }},
        {"an over-long model keeps 255 characters",
         "<host_info><p_model>" + long_model + "</p_model><os_name>Darwin</os_name></host_info>",
         false, 0,
         [&](const HOST_INFO& h) {
             EXPECT_EQ(long_model.substr(0, 255), h.p_model);
             EXPECT_STREQ("Darwin", h.os_name);
         }},
        {"benchmarks only leaves the rest alone",
         "<host_info><p_ncpus>8</p_ncpus><p_fpops>5</p_fpops><host_cpid>ab</host_cpid>"
         "<os_name>x</os_name></host_info>",
         true, 0,
         [](const HOST_INFO& h) {
             // The text says 8, but this mode passes over it and the field keeps its initial 0.
             // The host_cpid is taken even in this mode.
             EXPECT_EQ(0, h.p_ncpus);
             EXPECT_STREQ("", h.os_name);
             EXPECT_DOUBLE_EQ(5, h.p_fpops);
             EXPECT_STREQ("ab", h.host_cpid);
         }},
        {"product name and network address are not read",
         "<host_info><product_name>iMac</product_name><mac_address>00:11</mac_address>"
         "<virtualbox_version>6.1.50</virtualbox_version></host_info>",
         false, 0,
         [](const HOST_INFO& h) {
             EXPECT_STREQ("", h.product_name);
             EXPECT_STREQ("", h.mac_address);
             EXPECT_STREQ("6.1.50", h.virtualbox_version);
         }},
        {"unknown elements are skipped whole",
         "<host_info><wsl><distro><os_name>Ubuntu</os_name></distro></wsl><os_name>Darwin"
         "</os_name><n/></host_info>",
         false, 0, [](const HOST_INFO& h) { EXPECT_STREQ("Darwin", h.os_name); }},
        {"coprocessors are read",
         "<host_info><coprocs><coproc_cuda><count>1</count></coproc_cuda></coprocs>"
         "<p_ncpus>2</p_ncpus></host_info>",
         false, 0,
         [](const HOST_INFO& h) {
             // A single coproc_cuda element gives 2 here, so rsc_count is not simply the number of
             // elements in the text.
             EXPECT_EQ(2, h.coprocs.rsc_count);
             EXPECT_EQ(2, h.p_ncpus);
         }},
        {"an OpenCL processor entry without its vendor is not counted",
         "<host_info><opencl_cpu_prop><opencl_cpu_info><name>x</name></opencl_cpu_info>"
         "</opencl_cpu_prop>" +
             std::string(OPENCL_CPU) + "</host_info>",
         false, 0,
         [](const HOST_INFO& h) {
             // The entry without a vendor comes first in the text, yet the complete one is at
             // index 0: a dropped entry leaves no gap.
             EXPECT_EQ(1, h.opencl_cpu_prop_count);
             EXPECT_STREQ("Apple", h.opencl_cpu_prop[0].platform_vendor);
         }},
        {"at most four OpenCL processor entries",
         "<host_info>" + std::string(OPENCL_CPU) + OPENCL_CPU + OPENCL_CPU + OPENCL_CPU +
             OPENCL_CPU + "<p_ncpus>3</p_ncpus></host_info>",
         false, 0,
         [](const HOST_INFO& h) {
             // Five entries are given. The fifth is dropped without an error, and the p_ncpus
             // behind it is still read.
             EXPECT_EQ(4, h.opencl_cpu_prop_count);
             EXPECT_EQ(3, h.p_ncpus);
         }},
        {"missing end tag", "<host_info><p_ncpus>3</p_ncpus>", false, ERR_XML_PARSE,
         [](const HOST_INFO& h) { EXPECT_EQ(3, h.p_ncpus); }},
        {"an item too long for the parser", "<host_info>" + std::string(5000, 't') + "<a/>", false,
         ERR_XML_PARSE, nullptr},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, as several checks expect fields that were not read to be 0
        // or empty.
        HOST_INFO h;
        EXPECT_EQ(c.result, parse_record(c.text, [&](XML_PARSER& xp) {
                      return h.parse(xp, c.benchmarks_only);
                  }));
        // Runs after a failed parse too: with the end tag missing, parse returns ERR_XML_PARSE but
        // the p_ncpus read before that stays 3.
        if (c.check) c.check(h);
    }
}

TEST(HostInfo, WriterSwitchesAndEscapes) {
    HOST_INFO h;
    // Set before the first write, so that its absence there comes from the switches and not from
    // an empty field. The same holds for the coprocessor below.
    strcpy(h.domain_name, "lab-ws-07");
    strcpy(h.p_vendor, "Vendor & Co <x>");
    strcpy(h.virtualbox_version, "7.0.14");
    h.coprocs.nvidia.fake(0, 1e9, 1e9, 1);
    h.opencl_cpu_prop_count = 1;
    strcpy(h.opencl_cpu_prop[0].platform_vendor, "Apple");

    std::string bare = write_record([&](MIOFILE& out) { h.write(out, false, false); });
    // Position 0 means the text begins with this. With the switches on, the domain name and
    // address come between these two lines.
    EXPECT_EQ(0u,
              bare.find("<host_info>\n    <timezone>0</timezone>\n    <host_cpid></host_cpid>\n"));
    EXPECT_FALSE(contains(bare, "domain_name"));
    EXPECT_FALSE(contains(bare, "coprocs"));
    EXPECT_FALSE(contains(bare, "mac_address"));
    EXPECT_FALSE(contains(bare, "product_name"));
    // The ampersand and the opening bracket are escaped, while the closing bracket is written as
    // it is.
    EXPECT_TRUE(contains(bare, "    <p_vendor>Vendor &amp; Co &lt;x></p_vendor>\n"));
    EXPECT_TRUE(contains(bare, "    <virtualbox_version>7.0.14</virtualbox_version>\n"));
    EXPECT_TRUE(contains(bare, "<opencl_cpu_prop>\n   <platform_vendor>Apple</platform_vendor>\n"));
    // The last closing tag must end exactly where the text ends, so nothing may follow it.
    EXPECT_EQ(bare.size() - strlen("</host_info>\n"), bare.rfind("</host_info>\n"));

    strcpy(h.mac_address, "00:11:22:33:44:55");
    strcpy(h.product_name, "iMac14,2");
    std::string full = write_record([&](MIOFILE& out) { h.write(out, true, true); });
    // The address was never set, yet its element is written, empty.
    EXPECT_TRUE(contains(full,
                         "    <timezone>0</timezone>\n    <domain_name>lab-ws-07</domain_name>\n"
                         "    <ip_addr></ip_addr>\n"));
    EXPECT_TRUE(contains(full,
                         "    <product_name>iMac14,2</product_name>\n"
                         "    <mac_address>00:11:22:33:44:55</mac_address>\n"));
    EXPECT_TRUE(contains(full, "    <coprocs>\n<coproc_cuda>\n"));

    HOST_INFO back;
    // Fatal on failure, since the checks below mean nothing on a half-read record. They show that
    // the escapes are undone and the coprocessor and OpenCL entry survive.
    ASSERT_EQ(0, parse_record(full, [&](XML_PARSER& xp) { return back.parse(xp, false); }));
    EXPECT_STREQ("Vendor & Co <x>", back.p_vendor);
    EXPECT_EQ(1, back.coprocs.nvidia.count);
    EXPECT_EQ(1, back.opencl_cpu_prop_count);
}

TEST(HostInfo, BenchmarkBlock) {
    HOST_INFO h;
    h.p_fpops = 1.5e9;
    h.p_iops = 2.5e9;
    h.p_membw = 1e9;
    h.p_calculated = 1766000000;
    h.m_cache = 8388608;
    FILE* f = tmpfile();
    ASSERT_NE(nullptr, f);
    h.write_cpu_benchmarks(f);
    // Compares the whole block, so the order of the elements and the six decimals are fixed too:
    // 1.5e9 must appear as 1500000000.000000.
    EXPECT_EQ(
        "<cpu_benchmarks>\n    <p_fpops>1500000000.000000</p_fpops>\n    <p_iops>2500000000.000000"
        "</p_iops>\n    <p_membw>1000000000.000000</p_membw>\n    <p_calculated>1766000000.000000"
        "</p_calculated>\n    <m_cache>8388608.000000</m_cache>\n</cpu_benchmarks>\n",
        file_text(f));
    // The same stream is read next, so it has to go back to its start first.
    rewind(f);
    HOST_INFO back;
    EXPECT_EQ(0, back.parse_cpu_benchmarks(f));
    fclose(f);
    EXPECT_DOUBLE_EQ(1.5e9, back.p_fpops);
    EXPECT_DOUBLE_EQ(2.5e9, back.p_iops);
    EXPECT_DOUBLE_EQ(1e9, back.p_membw);
    EXPECT_DOUBLE_EQ(1766000000, back.p_calculated);
    EXPECT_DOUBLE_EQ(8388608, back.m_cache);

    // non-finite numbers are refused, and nothing after the end is read
    HOST_INFO odd;
    // A value other than 0 beforehand tells a refused number, which leaves 7, from one stored as
    // 0.
    odd.p_iops = 7;
    FILE* g = file_with(
        "<cpu_benchmarks>\n<p_fpops>5</p_fpops>\n<p_iops>inf</p_iops>\n<p_membw>nan</p_membw>\n"
        "</cpu_benchmarks>\n<m_cache>9</m_cache>\n");
    ASSERT_NE(nullptr, g);
    // Refused numbers do not make the parse fail: it still returns 0.
    EXPECT_EQ(0, odd.parse_cpu_benchmarks(g));
    fclose(g);
    EXPECT_DOUBLE_EQ(5, odd.p_fpops);
    EXPECT_DOUBLE_EQ(7, odd.p_iops);
    EXPECT_DOUBLE_EQ(0, odd.p_membw);
    // The 9 stands behind the closing tag, so it must not reach the record.
    EXPECT_DOUBLE_EQ(0, odd.m_cache);
}

}  // namespace
