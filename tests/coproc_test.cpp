// Coprocessor descriptions: derived speeds and memory, the resource table,
// what the writers print and the readers take back, and the log texts.

#include "coproc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "error_numbers.h"
#include "record_test_util.h"

namespace {

// Reads text into c and returns the error number, 0 on success. After a failed parse c still holds
// what the parser left in it, and the cut-short row looks at exactly that.
int parse_coprocs(const std::string& text, COPROCS& c) {
    return parse_record(text, [&](XML_PARSER& xp) { return c.parse(xp); });
}

struct CoprocsCase {
    const char* name;
    // A null text stands for the long PCI list that ParseCases builds in a loop.
    const char* text;
    int result;
    // Runs after the parse whatever its result was. It may be empty when the error number is all
    // there is to check.
    std::function<void(const COPROCS&)> check;
};

// Each row parses into a fresh COPROCS, so no value carries over from the row before. An ASSERT
// inside a check returns from that lambda alone, so the remaining rows still run.
TEST(Coprocs, ParseCases) {
    const CoprocsCase cases[] = {
        {"NVIDIA speed from clock, processors and compute capability",
         "<coprocs><coproc_cuda><count>2</count><clockRate>1500000</clockRate>"
         "<multiProcessorCount>16</multiProcessorCount><major>2</major><minor>1</minor>"
         "<totalGlobalMem>1073741824</totalGlobalMem></coproc_cuda></coprocs>",
         0,
         [](const COPROCS& c) {
             // Entry 0 is the CPU, so one GPU element makes two entries. The ASSERT ends the check
             // before coprocs[1] is read if that entry is missing.
             ASSERT_EQ(2, c.rsc_count);
             EXPECT_STREQ("CPU", c.coprocs[0].type);
             EXPECT_STREQ("NVIDIA", c.coprocs[1].type);
             EXPECT_EQ(2, c.coprocs[1].count);
             // 1500000 * 1000 clocks a second * 16 processors * 96 operations per clock gives
             // 2.304e12; 96 is the factor for compute capability 2.1. The derived speed has to
             // reach the table entry as well as the vendor record.
             EXPECT_DOUBLE_EQ(2.304e12, c.nvidia.peak_flops);
             EXPECT_DOUBLE_EQ(2.304e12, c.coprocs[1].peak_flops);
             // no available_ram: the whole memory is taken as available
             EXPECT_DOUBLE_EQ(1073741824.0, c.nvidia.available_ram);
             // The input gives no delay, and -1 can't be mistaken for a delay of zero.
             EXPECT_EQ(-1, c.nvidia.estimated_delay);
         }},
        {"NVIDIA without clock falls back to its OpenCL figures",
         "<coprocs><coproc_cuda><count>1</count><coproc_opencl><max_compute_units>10"
         "</max_compute_units><max_clock_frequency>1000</max_clock_frequency></coproc_opencl>"
         "</coproc_cuda></coprocs>",
         0, [](const COPROCS& c) { EXPECT_DOUBLE_EQ(1.6e11, c.nvidia.peak_flops); }},
        {"NVIDIA with nothing to go by",
         "<coprocs><coproc_cuda><count>1</count></coproc_cuda>"
         "</coprocs>",
         0, [](const COPROCS& c) { EXPECT_DOUBLE_EQ(5e10, c.nvidia.peak_flops); }},
        {"triples take what is given",
         "<coprocs><coproc_cuda><maxThreadsDim>512 512</maxThreadsDim>"
         "<maxGridSize>7</maxGridSize></coproc_cuda></coprocs>",
         0,
         [](const COPROCS& c) {
             // Numbers fill the triple from the front, and places the text doesn't reach read as
             // 0. A single number is accepted too, as maxGridSize shows.
             EXPECT_EQ(512, c.nvidia.maxThreadsDim[0]);
             EXPECT_EQ(512, c.nvidia.maxThreadsDim[1]);
             EXPECT_EQ(0, c.nvidia.maxThreadsDim[2]);
             EXPECT_EQ(7, c.nvidia.maxGridSize[0]);
             EXPECT_EQ(0, c.nvidia.maxGridSize[1]);
         }},
        {"ATI version number and memory",
         "<coprocs><coproc_ati><count>1</count><CALVersion>1.4.1332</CALVersion>"
         "<localRAM>512</localRAM><numberOfSIMD>20</numberOfSIMD>"
         "<wavefrontSize>64</wavefrontSize><engineClock>850</engineClock>"
         "<doublePrecision>7</doublePrecision><atirt_detected/></coproc_ati></coprocs>",
         0,
         [](const COPROCS& c) {
             ASSERT_EQ(2, c.rsc_count);
             EXPECT_STREQ("ATI", c.coprocs[1].type);
             // The three parts are packed into one comparable integer: 1 * 10000000 + 4 * 10000 +
             // 1332 = 10041332.
             EXPECT_EQ(10041332, c.ati.cal_version_num);
             // localRAM counts megabytes but available_ram counts bytes: 512 * 1048576 =
             // 536870912.
             EXPECT_DOUBLE_EQ(536870912.0, c.ati.available_ram);
             EXPECT_DOUBLE_EQ(20.0 * 64 * 850 * 5 * 1e6, c.ati.peak_flops);
             // The 7 in the input is stored as 1, so the field works as a flag.
             EXPECT_EQ(1, c.ati.doublePrecision);
             EXPECT_TRUE(c.ati.atirt_detected);
         }},
        {"ATI version that is not three numbers",
         "<coprocs><coproc_ati><CALVersion>1.4</CALVersion></coproc_ati></coprocs>", 0,
         [](const COPROCS& c) { EXPECT_EQ(0, c.ati.cal_version_num); }},
        {"Intel without OpenCL data",
         "<coprocs><coproc_intel_gpu><count>1</count><name>HD</name></coproc_intel_gpu>"
         "</coprocs>",
         0,
         [](const COPROCS& c) {
             // With no compute units or clock to multiply, the speed falls back to a fixed 4.5e10.
             EXPECT_DOUBLE_EQ(4.5e10, c.intel_gpu.peak_flops);
             EXPECT_STREQ("intel_gpu", c.coprocs[1].type);
         }},
        {"Intel memory from its OpenCL description",
         "<coprocs><coproc_intel_gpu><coproc_opencl><global_mem_size>2147483648"
         "</global_mem_size><max_compute_units>20</max_compute_units><max_clock_frequency>1100"
         "</max_clock_frequency></coproc_opencl></coproc_intel_gpu></coprocs>",
         0,
         [](const COPROCS& c) {
             // The element has no memory figure of its own, so global_mem_size supplies it. The
             // value is 2^31, one more than a signed 32-bit integer can hold.
             EXPECT_DOUBLE_EQ(2147483648.0, c.intel_gpu.available_ram);
             EXPECT_DOUBLE_EQ(20.0 * 1100 * 8 * 1e6, c.intel_gpu.peak_flops);
         }},
        {"given speed and memory are kept",
         "<coprocs><coproc_cuda><peak_flops>123</peak_flops><available_ram>5</available_ram>"
         "<totalGlobalMem>9</totalGlobalMem></coproc_cuda></coprocs>",
         0,
         [](const COPROCS& c) {
             // Derivation only fills gaps: the given 5 stays available although the total memory
             // says 9.
             EXPECT_DOUBLE_EQ(123, c.nvidia.peak_flops);
             EXPECT_DOUBLE_EQ(5, c.nvidia.available_ram);
         }},
        {"OpenCL versions are derived",
         "<coprocs><coproc_ati><coproc_opencl><opencl_device_version>OpenCL 2.0 AMD-APP "
         "(1800.11)</opencl_device_version><vendor_id>18446744073709551615</vendor_id>"
         "</coproc_opencl></coproc_ati></coprocs>",
         0,
         [](const COPROCS& c) {
             // Major and minor version become one integer, so 2.0 gives 200 and 1.2 would give
             // 120.
             EXPECT_EQ(200, c.ati.opencl_prop.opencl_device_version_int);
             // The bracketed number is taken as a decimal and multiplied by 100: 1800.11 gives
             // 180011.
             EXPECT_EQ(180011, c.ati.opencl_prop.opencl_driver_revision);
             // The text holds 2^64 - 1, which is wider than the 32-bit value expected here.
             EXPECT_EQ(0xffffffffu, c.ati.opencl_prop.vendor_id);
         }},
        {"unknown elements are skipped whole",
         "<coprocs><coproc_apple_gpu><count>4</count></coproc_apple_gpu><coproc_cuda>"
         "<future><count>9</count></future><count>1</count></coproc_cuda></coprocs>",
         0,
         [](const COPROCS& c) {
             // The Apple element gets no table entry, leaving the CPU and the NVIDIA one.
             ASSERT_EQ(2, c.rsc_count);
             // The count of 9 sits inside the unknown element. If only the unknown tag were
             // skipped and not its contents, that 9 could be taken for a count of the record
             // itself.
             EXPECT_EQ(1, c.nvidia.count);
         }},
        {"every PCI description beyond the table is dropped", nullptr, 0,
         [](const COPROCS& c) {
             // The input numbers its 70 descriptions from 0, so slot n must hold bus n. A 65th
             // description written over an earlier slot would show up in one of these two.
             EXPECT_EQ(63, c.nvidia.pci_infos[63].bus_id);
             EXPECT_EQ(3, c.nvidia.pci_infos[3].bus_id);
         }},
        {"missing end tag", "<coprocs><coproc_cuda><count>1</count></coproc_cuda>", ERR_XML_PARSE,
         nullptr},
        {"a vendor record cut short is left out",
         "<coprocs><coproc_ati><count>1</count><coproc_opencl><name>x</name>", ERR_XML_PARSE,
         [](const COPROCS& c) {
             // The count of 1 was complete before the text broke off, yet neither the table nor
             // the vendor record may show it.
             EXPECT_EQ(1, c.rsc_count);
             EXPECT_EQ(0, c.ati.count);
         }},
    };
    std::string many_pci = "<coprocs><coproc_cuda>";
    for (int i = 0; i < 70; i++) {
        many_pci += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
    }
    many_pci += "</coproc_cuda></coprocs>";
    for (const CoprocsCase& c : cases) {
        SCOPED_TRACE(c.name);
        COPROCS coprocs;
        EXPECT_EQ(c.result, parse_coprocs(c.text ? c.text : many_pci, coprocs));
        if (c.check) c.check(coprocs);
    }
}

TEST(Coprocs, MoreVendorElementsThanTableEntries) {
    std::string text = "<coprocs>";
    // Counts run from 1 to 9, so a count tells which element an entry came from. After the CPU
    // there is room for seven, which puts count 7 in slot 7. Repeated elements get entries of
    // their own here, whereas add refuses a type it already has.
    for (int i = 0; i < 9; i++)
        text += "<coproc_cuda><count>" + std::to_string(i + 1) + "</count></coproc_cuda>";
    text += "</coprocs>";
    COPROCS c;
    ASSERT_EQ(0, parse_coprocs(text, c));
    EXPECT_EQ(MAX_RSC, c.rsc_count);
    EXPECT_EQ(7, c.coprocs[7].count);
    EXPECT_EQ(9, c.nvidia.count);  // parsed, but not in the table
}

TEST(Coprocs, AddRefusesDuplicatesAndAFullTable) {
    COPROCS c;
    // A new COPROCS already holds the CPU entry, so a caller adds GPUs only.
    EXPECT_EQ(1, c.rsc_count);
    COPROC gpu;
    strcpy(gpu.type, "NVIDIA");
    EXPECT_EQ(0, c.add(gpu));
    EXPECT_EQ(ERR_COPROC_DUP_TYPE, c.add(gpu));
    // CPU, NVIDIA and these six different types fill all eight entries.
    for (int i = 0; i < 6; i++) {
        snprintf(gpu.type, sizeof(gpu.type), "type%d", i);
        EXPECT_EQ(0, c.add(gpu));
    }
    EXPECT_EQ(MAX_RSC, c.rsc_count);
    // The name has to be new, or the duplicate check could answer before the full table does.
    strcpy(gpu.type, "one more");
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, c.add(gpu));
    // Clearing puts the CPU entry back at once and blanks the type of the freed slot, so a stale
    // name can't be taken for a live entry.
    c.clear();
    EXPECT_EQ(1, c.rsc_count);
    EXPECT_STREQ("CPU", c.coprocs[0].type);
    EXPECT_STREQ("", c.coprocs[1].type);
}

TEST(Coprocs, WrittenAndReadBack) {
    COPROCS c;
    // The fakes fill the vendor members directly and nothing is passed to add, so the writer must
    // take its data from those members and not from the table.
    c.nvidia.fake(0x1800a, 4e9, 3e9, 2);
    c.nvidia.pci_infos[1].bus_id = 5;
    c.ati.fake(2147483648.0, 1e9, 1);
    c.ati.amdrt_detected = true;
    c.ati.have_opencl = true;
    strcpy(c.ati.opencl_prop.name, "Hawaii");
    strcpy(c.ati.opencl_prop.opencl_device_version, "OpenCL 1.2 AMD-APP (1912.5)");
    c.intel_gpu.fake(1e9, 5e8, 1);
    std::string text = write_record([&](MIOFILE& out) { c.write_xml(out, false); });
    // A result of 0 means the text begins with these lines, which fixes the indentation and the
    // order as well as the content.
    EXPECT_EQ(0u, text.find("    <coprocs>\n<coproc_cuda>\n   <count>2</count>\n"));
    EXPECT_TRUE(contains(text, "<pci_info>\n   <bus_id>5</bus_id>\n"));
    EXPECT_TRUE(contains(text, "    <amdrt_detected/>\n   <coproc_opencl>\n"));
    EXPECT_TRUE(contains(text, "   <engineClock>50</engineClock>\n"));
    EXPECT_FALSE(contains(text, "<req_secs>"));

    COPROCS back;
    ASSERT_EQ(0, parse_coprocs(text, back));
    // Parsing builds the table that the source object never had: the CPU plus three vendors.
    ASSERT_EQ(4, back.rsc_count);
    EXPECT_EQ(2, back.nvidia.count);
    EXPECT_EQ(0x1800a, back.nvidia.drvVersion);
    EXPECT_EQ(5, back.nvidia.pci_infos[1].bus_id);
    EXPECT_EQ(317, back.nvidia.opencl_prop.opencl_device_version_int);
    EXPECT_DOUBLE_EQ(4.2e11, back.nvidia.peak_flops);
    // The fake was given bytes, and 2147483648 / 1048576 = 2048 megabytes.
    EXPECT_EQ(2048, back.ati.localRAM);
    EXPECT_EQ(10040003, back.ati.cal_version_num);
    EXPECT_TRUE(back.ati.amdrt_detected);
    // 1912.5 * 100 = 191250. Joining the digits after the point as a separate number would give
    // 191205 instead.
    EXPECT_EQ(191250, back.ati.opencl_prop.opencl_driver_revision);
    EXPECT_STREQ("1.4.3", back.intel_gpu.version);
    // the writer of a request adds the request block, and no PCI list
    std::string req = write_record([&](MIOFILE& out) { c.nvidia.write_xml(out, true); });
    EXPECT_TRUE(contains(req, "   <req_secs>0.000000</req_secs>\n"));
    EXPECT_FALSE(contains(req, "<pci_info>"));
}

TEST(Coprocs, WriterListsNoMoreInstancesThanItHolds) {
    COPROC_NVIDIA n;
    // The count is far beyond the instance table, so a writer that trusted it would read past the
    // end of its array.
    n.count = 100000;
    std::string text = write_record([&](MIOFILE& out) { n.write_xml(out, false); });
    size_t listed = 0;
    // Each search starts one character after the last match, so the same tag isn't found twice.
    for (size_t p = text.find("<pci_info>"); p != std::string::npos;
         p = text.find("<pci_info>", p + 1))
        listed++;
    EXPECT_EQ((size_t)MAX_COPROC_INSTANCES, listed);
}

TEST(Coprocs, FakesGiveTheirSpeeds) {
    COPROC_NVIDIA n;
    n.fake(0, 1e9, 1e9, 3);
    EXPECT_DOUBLE_EQ(4.2e11, n.peak_flops);
    // Instances are numbered from 0, so the third of three is device 2.
    EXPECT_EQ(2, n.device_nums[2]);
    COPROC_ATI a;
    a.fake(1e9, 1e9, 1);
    EXPECT_DOUBLE_EQ(2.56e11, a.peak_flops);
    COPROC_INTEL i;
    i.fake(3e9, 1e9, 1);
    EXPECT_DOUBLE_EQ(4.5e10, i.peak_flops);
    // The fake takes its memory as a double. Three billion doesn't fit a signed 32-bit integer, so
    // a narrow conversion on the way would show here.
    EXPECT_EQ(3000000000ull, i.opencl_prop.global_mem_size);
}

TEST(Coprocs, Descriptions) {
    COPROC_NVIDIA n;
    // The driver version packs three parts into one integer: 0x1500a holds 1 above bit 16, 0x50 =
    // 80 in the next byte and 0x0a = 10 in the lowest, printed as 1.80.10.
    n.fake(0x1500a, 2147483648.0, 1073741824.0, 1);
    char buf[512];
    n.description(buf, sizeof(buf));
    EXPECT_STREQ(
        "Fake NVIDIA GPU (driver version 1.80.10, CUDA version 5.0, compute capability 1.2, "
        "2048MB, 1024MB available, 420 GFLOPS peak)",
        buf);
    // Zero means the version isn't known, and the text must say so rather than print 0.0.
    n.drvVersion = 0;
    n.cudaVersion = 0;
    n.description(buf, sizeof(buf));
    EXPECT_NE(nullptr, strstr(buf, "(driver version unknown, CUDA version unknown,"));

    COPROC_ATI a;
    a.fake(536870912.0, 268435456.0, 1);
    a.description(buf, sizeof(buf));
    EXPECT_STREQ("foobar (CAL version 1.4.3, 512MB, 256MB available, 256 GFLOPS peak)", buf);

    OPENCL_DEVICE_PROP p;
    p.clear();
    strcpy(p.name, "Tahiti");
    strcpy(p.opencl_driver_version, "1.2");
    // The trailing space is deliberate input: the description has to drop it before the comma.
    strcpy(p.opencl_device_version, "OpenCL 1.2 ");
    p.global_mem_size = 3221225472ull;
    p.opencl_available_ram = 2147483648.0;
    p.peak_flops = 4e12;
    p.device_num = 1;
    // 2 prints no remark and 0 prints that the configuration ignores the device. The row with 5
    // shows that a value outside the known ones reads like 1, as not used.
    const struct {
        int is_used;
        const char* prefix;
    } uses[] = {{2, "OpenCL: AMD/ATI GPU 1: "},
                {1, "OpenCL: AMD/ATI GPU 1 (not used): "},
                {5, "OpenCL: AMD/ATI GPU 1 (not used): "},
                {0, "OpenCL: AMD/ATI GPU 1 (ignored by config): "}};
    for (const auto& u : uses) {
        p.is_used = u.is_used;
        p.description(buf, sizeof(buf), "AMD/ATI GPU");
        EXPECT_EQ(std::string(u.prefix) +
                      "Tahiti (driver version 1.2, device version OpenCL 1.2, 3072MB, 2048MB "
                      "available, 4000 GFLOPS peak)",
                  buf);
    }
    // The full text is far longer than the buffer, so it is cut to 19 characters plus the
    // terminating null.
    p.description(buf, 20, "AMD/ATI GPU");
    EXPECT_EQ(19u, strlen(buf));

    OPENCL_CPU_PROP cpu;
    cpu.clear();
    strcpy(cpu.platform_vendor, "Apple");
    strcpy(cpu.opencl_prop.name, "i7");
    strcpy(cpu.opencl_prop.opencl_driver_version, "1.1");
    strcpy(cpu.opencl_prop.opencl_device_version, "OpenCL 1.2 ");
    cpu.description(buf, sizeof(buf));
    EXPECT_STREQ(
        "OpenCL CPU: i7 (OpenCL driver vendor: Apple, driver version 1.1, device version "
        "OpenCL 1.2)",
        buf);
}

TEST(Coprocs, SummaryString) {
    COPROCS c;
    char buf[256];
    // No vendor record has been filled, and the CPU entry alone adds nothing to the summary.
    c.summary_string(buf, sizeof(buf));
    EXPECT_STREQ("", buf);
    // This text shows the driver version as the plain number 331, not split into parts as in the
    // description. The vendor members are filled without add, so the summary doesn't depend on the
    // table.
    c.nvidia.fake(331, 2147483648.0, 1e9, 2);
    c.ati.fake(1073741824.0, 1e9, 1);
    c.intel_gpu.fake(536870912.0, 1e9, 1);
    c.summary_string(buf, sizeof(buf));
    EXPECT_STREQ(
        "[CUDA|Fake NVIDIA GPU|2|2048MB|331|317][CAL|foobar|1|1024MB|1.4.3|0]"
        "[INTEL|foobar|1|512MB|1.4.3|0]",
        buf);
    // A short buffer cuts the text in mid-word: nine characters and the null fill all ten bytes.
    c.summary_string(buf, 10);
    EXPECT_STREQ("[CUDA|Fak", buf);
}

TEST(Coprocs, TypeNames) {
    const struct {
        int type;
        const char* xml;
        const char* name;
    } cases[] = {{0, "CPU", "CPU"},         {1, "NVIDIA", "NVIDIA GPU"},
                 {2, "ATI", "AMD/ATI GPU"}, {3, "intel_gpu", "Intel GPU"},
                 {4, "unknown", "unknown"}, {-1, "unknown", "unknown"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(c.xml, proc_type_name_xml(c.type));
        EXPECT_STREQ(c.name, proc_type_name(c.type));
    }
    // Two names lead to type 1, so turning a number back into a name gives NVIDIA even if CUDA was
    // read.
    EXPECT_EQ(1, coproc_type_name_to_num("CUDA"));
    EXPECT_EQ(1, coproc_type_name_to_num("NVIDIA"));
    EXPECT_EQ(2, coproc_type_name_to_num("ATI"));
    EXPECT_EQ(3, coproc_type_name_to_num("intel_gpu"));
    EXPECT_EQ(0, coproc_type_name_to_num("CPU"));
}

TEST(Coprocs, GenericRecordsNeedAType) {
    COPROC c;
    // The double space counts as one separator. All three device numbers are stored although the
    // count says 2, so the reader doesn't limit the list by the count.
    EXPECT_EQ(0, parse_record("<coproc><type>NVIDIA</type><count>2</count><device_nums>3 1  4"
                              "</device_nums></coproc>",
                              [&](XML_PARSER& xp) { return c.parse(xp); }));
    EXPECT_STREQ("NVIDIA", c.type);
    EXPECT_EQ(3, c.device_nums[0]);
    EXPECT_EQ(1, c.device_nums[1]);
    EXPECT_EQ(4, c.device_nums[2]);
    // A record without a type is an error even though its count is valid.
    EXPECT_EQ(ERR_XML_PARSE, parse_record("<coproc><count>2</count></coproc>",
                                          [&](XML_PARSER& xp) { return c.parse(xp); }));
    COPROC_REQ r;
    EXPECT_EQ(0, parse_record("<coproc><type>ATI</type><count>0.5</count></coproc>",
                              [&](XML_PARSER& xp) { return r.parse(xp); }));
    // The count of a request may be a fraction, here half a GPU.
    EXPECT_DOUBLE_EQ(0.5, r.count);
    EXPECT_EQ(ERR_XML_PARSE, parse_record("<coproc><count>1</count></coproc>",
                                          [&](XML_PARSER& xp) { return r.parse(xp); }));
    // The last parse into c failed, so the fields to be written are set again first. The whole
    // output is compared, so an extra or reordered line would fail the test.
    strcpy(c.type, "ATI");
    c.count = 1;
    EXPECT_EQ("<coproc>\n   <type>ATI</type>\n   <count>1</count>\n</coproc>\n",
              write_record([&](MIOFILE& out) { c.write_xml(out); }));
}

}  // namespace
