// Coprocessor descriptions: readers, writers, derived speeds and log texts.

#include "coproc.h"

#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "record_reader.h"

// The code reads GPU and OpenCL device descriptions from XML into structs, fills in values the XML
// left out, and writes them back as XML or as log text. COPROCS::parse takes the outer element and
// hands each vendor element to that vendor's reader, which passes nested elements on to PCI_INFO
// or OPENCL_DEVICE_PROP. A reader is entered once its start tag has been fetched and returns 0 at
// the matching end tag, or ERR_XML_PARSE when the input stops first. Fields may come in any order,
// so derived values are worked out at the end tag. COPROCS keeps the full vendor records plus a
// table of their common parts, with the CPU as entry 0.
static const double MEGA = 1048576.0;

// Values from the client are not trusted to fit an int.
static int clamp_to_int(double x) {
    // NaN is the one value that differs from itself. It has to be caught first, because the two
    // range tests below are false for it and casting NaN to int is undefined.
    if (x != x) return 0;
    // The range is tested as a double before the cast, since casting a value outside the int range
    // is undefined. 3e9 comes back as INT_MAX, while 2047.9 passes both tests and is cut to 2047.
    if (x >= (double)INT_MAX) return INT_MAX;
    if (x <= (double)INT_MIN) return INT_MIN;
    return (int)x;
}

// Appends src to the text in buf (size len), cut so that it fits.
static void append_bounded(char* buf, int len, const char* src) {
    if (len <= 0) return;
    // buf must already hold a terminated string, as its length tells where to append. With len 10
    // and "abcd" in buf, src gets the 6 bytes from offset 4 on, terminator included.
    size_t used = strlen(buf);
    // At len - 1 characters only the terminator's byte is left. Returning here also keeps the size
    // passed on below from wrapping, should used ever be larger than len.
    if (used >= (size_t)len - 1) return;
    copy_text(buf + used, src, (size_t)len - used);
}

// These names are the ones stored in a record's type field. coproc_type_name_to_num() maps the
// three GPU names back to their numbers, so the two functions have to change together. AMD devices
// go by "ATI" here.
const char* proc_type_name_xml(int type) {
    switch (type) {
        case PROC_TYPE_CPU:
            return "CPU";
        case PROC_TYPE_NVIDIA_GPU:
            return "NVIDIA";
        case PROC_TYPE_AMD_GPU:
            return "ATI";
        case PROC_TYPE_INTEL_GPU:
            return "intel_gpu";
    }
    return "unknown";
}

// Names for people to read. They do not go back through coproc_type_name_to_num(), which returns 0
// for "NVIDIA GPU"; use proc_type_name_xml() where the text will be parsed.
const char* proc_type_name(int type) {
    switch (type) {
        case PROC_TYPE_CPU:
            return "CPU";
        case PROC_TYPE_NVIDIA_GPU:
            return "NVIDIA GPU";
        case PROC_TYPE_AMD_GPU:
            return "AMD/ATI GPU";
        case PROC_TYPE_INTEL_GPU:
            return "Intel GPU";
    }
    return "unknown";
}

// The match is exact and case-sensitive. NVIDIA has two accepted spellings. Every other name,
// "CPU" included, gives 0, so a caller cannot tell the CPU from an unrecognized name by the
// result.
int coproc_type_name_to_num(const char* name) {
    if (!strcmp(name, "CUDA") || !strcmp(name, "NVIDIA")) return PROC_TYPE_NVIDIA_GPU;
    if (!strcmp(name, "ATI")) return PROC_TYPE_AMD_GPU;
    if (!strcmp(name, "intel_gpu")) return PROC_TYPE_INTEL_GPU;
    return 0;
}

// ---- PCI_INFO

void PCI_INFO::clear() {
    present = false;
    bus_id = device_id = domain_id = 0;
}

// Starts from zeros, so a number missing from the element reads as 0 and does not make the record
// fail. The only failure is input that stops before the end tag.
int PCI_INFO::parse(XML_PARSER& xp) {
    // This null-terminated list goes to pass_over_item() along with a tag that no reader below
    // took. It names the same elements as those readers, so a new field needs an entry here as
    // well as its own parse line. The other readers in this file keep such a list in the same way.
    static const char* const known[] = {"bus_id", "device_id", "domain_id", nullptr};
    clear();
    while (!xp.fetch_tag()) {
        bool is_tag = xp.item_is_tag;
        if (!is_tag) continue;
        if (xp.tag_is("/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
        pass_over_item(xp, is_tag, known, false, "PCI_INFO::parse");
    }
    return ERR_XML_PARSE;
}

// The element names are those PCI_INFO::parse() looks for, which lets a written record be read
// back with the same three numbers.
void PCI_INFO::write(MIOFILE& out) {
    out.printf(
        "<pci_info>\n"
        "   <bus_id>%d</bus_id>\n"
        "   <device_id>%d</device_id>\n"
        "   <domain_id>%d</domain_id>\n"
        "</pci_info>\n",
        bus_id, device_id, domain_id);
}

// ---- OPENCL_DEVICE_PROP

void OPENCL_DEVICE_PROP::clear() {
    // Only the first byte of each text is reset; the bytes after it keep their old content. These
    // arrays are therefore to be read as strings and not compared or dumped as whole blocks.
    name[0] = 0;
    vendor[0] = 0;
    vendor_id = 0;
    available = 0;
    half_fp_config = single_fp_config = double_fp_config = 0;
    endian_little = 0;
    execution_capabilities = 0;
    extensions[0] = 0;
    global_mem_size = local_mem_size = 0;
    max_clock_frequency = max_compute_units = 0;
    opencl_platform_version[0] = 0;
    opencl_device_version[0] = 0;
    opencl_device_version_int = 0;
    opencl_driver_revision = 0;
    opencl_driver_version[0] = 0;
    device_num = 0;
    peak_flops = 0;
    is_used = 0;
    opencl_available_ram = 0;
    opencl_device_index = 0;
}

// Turns the text into major * 100 + minor, so versions can be compared as plain integers: "OpenCL
// 1.2 xyz" gives 102, with whatever follows the minor number ignored. When the text does not
// match, the stored number keeps its previous value and the caller gets ERR_NOT_FOUND.
int OPENCL_DEVICE_PROP::get_device_version_int() {
    int maj, min;
    if (sscanf(opencl_device_version, "OpenCL %d.%d", &maj, &min) != 2) return ERR_NOT_FOUND;
    // unsigned arithmetic: an absurd version from the client must not overflow
    opencl_device_version_int = (int)((unsigned)maj * 100u + (unsigned)min);
    return 0;
}

// Takes the number after the last opening parenthesis of the device version, times 100: "OpenCL
// 1.2 AMD-APP (938.2)" gives 93820. The result is reset first, so a version without such a number
// leaves 0. The return value is 0 in either case.
int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    opencl_driver_revision = 0;
    int n = (int)strlen(opencl_device_version);
    // The search runs backwards and ends at the first parenthesis it meets, whether or not a
    // number follows. For "OpenCL 1.2 (5) (abc)" it looks only at "(abc)" and leaves the revision
    // at 0.
    for (int i = n - 1; i >= 1; i--) {
        if (opencl_device_version[i] != '(') continue;
        float v;
        if (sscanf(opencl_device_version + i, "(%f", &v) == 1) {
            // A decimal fraction such as 938.2 has no exact float form, so the product can land
            // slightly beside the whole number. Adding 0.5 and taking the floor rounds to the
            // nearest integer where a plain cast might lose one.
            float scaled = v * 100.0f;
            double r = floor((double)scaled + 0.5);
            // The cast is defined only for values within the int range. The test also turns away
            // infinity and NaN, which sscanf accepts as floats, and the revision then stays 0.
            if (r >= INT_MIN && r <= INT_MAX) opencl_driver_revision = (int)r;
        }
        break;
    }
    return 0;
}

// Unlike the other readers this one does not clear the record first; its callers do that as part
// of their own clear(). end_tag is passed with its slash, since the same content is found under
// coproc_opencl and under opencl_cpu_info.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    static const char* const known[] = {"name",
                                        "vendor",
                                        "vendor_id",
                                        "available",
                                        "half_fp_config",
                                        "single_fp_config",
                                        "double_fp_config",
                                        "endian_little",
                                        "execution_capabilities",
                                        "extensions",
                                        "global_mem_size",
                                        "local_mem_size",
                                        "max_clock_frequency",
                                        "max_compute_units",
                                        "opencl_platform_version",
                                        "opencl_device_version",
                                        "opencl_driver_version",
                                        "is_used",
                                        "device_num",
                                        "peak_flops",
                                        "opencl_available_ram",
                                        "opencl_device_index",
                                        nullptr};
    unsigned long long ull;
    int n;
    while (!xp.fetch_tag()) {
        bool is_tag = xp.item_is_tag;
        if (!is_tag) continue;
        if (xp.tag_is(end_tag)) {
            // Both derivations read opencl_device_version, which may stand anywhere in the
            // element, so they wait for the end tag. Their results are not checked: a device whose
            // version text cannot be understood is still accepted, with the derived numbers at 0
            // in a freshly cleared record.
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
        if (xp.parse_ulonglong("vendor_id", ull)) {
            // The value is read in the wide type and narrowed here, so only the low bits that fit
            // an unsigned int are kept.
            vendor_id = (unsigned int)ull;
            continue;
        }
        if (xp.parse_int("available", available)) continue;
        if (xp.parse_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.parse_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.parse_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.parse_int("endian_little", endian_little)) continue;
        if (xp.parse_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (xp.parse_str("extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.parse_ulonglong("local_mem_size", local_mem_size)) continue;
        // parse_int() fills an int, so the two unsigned fields, this one and max_compute_units,
        // are read through n and then converted.
        if (xp.parse_int("max_clock_frequency", n)) {
            max_clock_frequency = (unsigned int)n;
            continue;
        }
        if (xp.parse_int("max_compute_units", n)) {
            max_compute_units = (unsigned int)n;
            continue;
        }
        if (xp.parse_str("opencl_platform_version", opencl_platform_version,
                         sizeof(opencl_platform_version)))
            continue;
        if (xp.parse_str("opencl_device_version", opencl_device_version,
                         sizeof(opencl_device_version)))
            continue;
        if (xp.parse_str("opencl_driver_version", opencl_driver_version,
                         sizeof(opencl_driver_version)))
            continue;
        if (xp.parse_int("is_used", is_used)) continue;
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
        pass_over_item(xp, is_tag, known, false, "OPENCL_DEVICE_PROP::parse");
    }
    return ERR_XML_PARSE;
}

// The caller chooses the element name, and the matching reader must be given the same name with a
// slash in front. include_extra adds five fields about how the device is used and rated. The
// callers in this file pass false, so those fields stay out of their output, though parse()
// accepts them whenever they are present.
void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag, bool include_extra) {
    out.printf(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%lu</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%lu</max_clock_frequency>\n"
        "      <max_compute_units>%lu</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        tag, name, vendor, (unsigned long)vendor_id, available ? 1 : 0, half_fp_config,
        single_fp_config, double_fp_config, endian_little ? 1 : 0, execution_capabilities,
        extensions, global_mem_size, local_mem_size, (unsigned long)max_clock_frequency,
        (unsigned long)max_compute_units, opencl_platform_version, opencl_device_version,
        opencl_driver_version);
    if (include_extra) {
        out.printf(
            "      <is_used>%d</is_used>\n"
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n",
            is_used, device_num, peak_flops, opencl_available_ram, opencl_device_index);
    }
    out.printf("   </%s>\n", tag);
}

// The device version with one trailing blank removed.
static void trimmed_device_version(const char* in, char* out, size_t size) {
    copy_text(out, in, size);
    size_t n = strlen(out);
    // Exactly one blank goes, so a text ending in two blanks keeps one. The length test leaves a
    // text that is nothing but a single blank as it is. In the log texts a comma or parenthesis
    // follows the version directly, which is why the blank would show.
    if (n >= 2 && out[n - 1] == ' ') out[n - 1] = 0;
}

// type is the device label put in front of the number, so the text begins like "OpenCL: NVIDIA GPU
// 0". The memory sizes are held in bytes and shown in units of MEGA, and the speed is shown in
// units of 1e9.
void OPENCL_DEVICE_PROP::description(char* buf, int len, const char* type) {
    char ver[64];
    trimmed_device_version(opencl_device_version, ver, sizeof(ver));
    char full[2048];
    snprintf(full, sizeof(full),
             "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, %.0f GFLOPS "
             "peak)",
             name, opencl_driver_version, ver, global_mem_size / MEGA, opencl_available_ram / MEGA,
             peak_flops / 1e9);
    char s[256];
    // The descriptive part is cut to s before the prefix is added. A very long device name
    // therefore shortens the end of the description and not the prefix with the device number.
    copy_text(s, full, sizeof(s));
    if (len <= 0) return;
    // Three states are told apart: 2 gives the plain text, 0 says the configuration ignores the
    // device, and any other value says it is not used. clear() leaves 0, so a record whose is_used
    // was never set is reported as ignored.
    if (is_used == 2) {
        snprintf(buf, len, "OpenCL: %s %d: %s", type, device_num, s);
    } else if (is_used == 0) {
        snprintf(buf, len, "OpenCL: %s %d (ignored by config): %s", type, device_num, s);
    } else {
        snprintf(buf, len, "OpenCL: %s %d (not used): %s", type, device_num, s);
    }
}

// ---- OPENCL_CPU_PROP

void OPENCL_CPU_PROP::clear() {
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

// Clears the whole record, nested device included, before reading. That is what lets
// OPENCL_DEVICE_PROP::parse() do without a clear of its own.
int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    static const char* const known[] = {"platform_vendor", "opencl_cpu_info", nullptr};
    clear();
    while (!xp.fetch_tag()) {
        bool is_tag = xp.item_is_tag;
        if (!is_tag) continue;
        // The platform vendor is required: an element that closes without one, or with an empty
        // one, is an error even if the device record was read completely. A missing
        // opencl_cpu_info element is not an error.
        if (xp.tag_is("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
        if (xp.tag_is("opencl_cpu_info")) {
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            // The nested reader fails only when the input gives out before its end tag, so there
            // is nothing left for this loop to read and the error goes straight up.
            if (retval) return retval;
            continue;
        }
        pass_over_item(xp, is_tag, known, false, "OPENCL_CPU_PROP::parse");
    }
    return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& out) {
    out.printf(
        "<opencl_cpu_prop>\n"
        "   <platform_vendor>%s</platform_vendor>\n",
        platform_vendor);
    // The device is written under the name that parse() above expects, without the extra usage
    // fields.
    opencl_prop.write_xml(out, "opencl_cpu_info", false);
    out.printf("</opencl_cpu_prop>\n");
}

void OPENCL_CPU_PROP::description(char* buf, int len) {
    if (len <= 0) return;
    char ver[64];
    trimmed_device_version(opencl_prop.opencl_device_version, ver, sizeof(ver));
    snprintf(buf, len,
             "OpenCL CPU: %s (OpenCL driver vendor: %s, driver version %s, device version %s)",
             opencl_prop.name, platform_vendor, opencl_prop.opencl_driver_version, ver);
}

// ---- COPROC_REQ, COPROC

int COPROC_REQ::parse(XML_PARSER& xp) {
    static const char* const known[] = {"type", "count", nullptr};
    type[0] = 0;
    count = 0;
    while (!xp.fetch_tag()) {
        bool is_tag = xp.item_is_tag;
        if (!is_tag) continue;
        // The type is what identifies the request, so an element without it is refused. A missing
        // count is accepted and stays 0.
        if (xp.tag_is("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_double("count", count)) continue;
        pass_over_item(xp, is_tag, known, false, "COPROC_REQ::parse");
    }
    return ERR_XML_PARSE;
}

// Resets the part shared by all coprocessors, for every slot of the instance tables and not just
// the first count of them. The vendor clear() methods run this first and then set their own type
// and delay on top.
void COPROC::clear() {
    type[0] = 0;
    count = 0;
    peak_flops = 0;
    have_cuda = have_cal = have_opencl = false;
    available_ram = 0;
    req_secs = req_instances = 0;
    estimated_delay = 0;
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
        device_nums[i] = 0;
        pci_infos[i].clear();
        usage[i] = 0;
        pending_usage[i] = 0;
    }
    opencl_prop.clear();
}

// Reads the general coproc element, in which the type is mandatory. The vendor classes have
// readers of their own for their differently named elements and do not come through here.
int COPROC::parse(XML_PARSER& xp) {
    static const char* const known[] = {"type", "count", "peak_flops", "device_nums", nullptr};
    clear();
    char buf[256];
    while (!xp.fetch_tag()) {
        bool is_tag = xp.item_is_tag;
        if (!is_tag) continue;
        if (xp.tag_is("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_str("device_nums", buf, sizeof(buf))) {
            // The list is separated by blanks: "0 2  3" fills the first three slots with 0, 2 and
            // 3. Numbers beyond MAX_COPROC_INSTANCES are dropped, and slots without a number keep
            // the 0 from clear(). The list does not change count, which has its own element.
            int n = 0;
            char* p = buf;
            while (n < MAX_COPROC_INSTANCES) {
                while (*p == ' ') p++;
                // Blanks are skipped before this test so that a trailing one does not count as
                // another entry: "1 2 " stores two numbers, not a third one of 0.
                if (!*p) break;
                // atoi() stops at the blank by itself, and the loop after it moves p there. A word
                // that is not a number is stored as 0 and still takes a slot.
                device_nums[n++] = atoi(p);
                while (*p && *p != ' ') p++;
            }
            continue;
        }
        pass_over_item(xp, is_tag, known, false, "COPROC::parse");
    }
    return ERR_XML_PARSE;
}

// Only the type and count are written, although COPROC::parse() would also accept a speed and
// device numbers. Reading this output back leaves those at 0.
void COPROC::write_xml(MIOFILE& out) {
    out.printf(
        "<coproc>\n"
        "   <type>%s</type>\n"
        "   <count>%d</count>\n"
        "</coproc>\n",
        type, count);
}

// Writes three bare fields without an element around them. It is meant to be called between a
// vendor's start and end tags, as the vendor write_xml() methods do when include_request is set.
void COPROC::write_request(MIOFILE& out) {
    out.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

// How many instances a writer may list: count comes from the client and the
// tables hold MAX_COPROC_INSTANCES.
static int listed_instances(int count) {
    // A negative count gives an empty loop and a large one stops at the table size. The count
    // field itself is not changed, so it can state more instances than a writer lists.
    if (count < 0) return 0;
    return count > MAX_COPROC_INSTANCES ? MAX_COPROC_INSTANCES : count;
}

// "a b c": the first integer always, the later ones only after a blank.
static void parse_triple(const char* s, int v[3]) {
    // "512 512 64" fills all three. A text of "512" sets only v[0], and the other two keep what
    // they held, which is the 0 from clear() for both callers. Numbers are expected to be one
    // blank apart, the form COPROC_NVIDIA::write_xml() produces, because each blank found is taken
    // as the start of the next number.
    v[0] = atoi(s);
    const char* p = strchr(s, ' ');
    if (!p) return;
    v[1] = atoi(p + 1);
    p = strchr(p + 1, ' ');
    if (!p) return;
    v[2] = atoi(p + 1);
}

// ---- COPROC_NVIDIA

void COPROC_NVIDIA::clear() {
    COPROC::clear();
    // This has to come after COPROC::clear(), which sets the delay to 0 and empties the type. The
    // -1 sets a record without an estimated_delay element apart from one that gives a delay of 0.
    // The ATI and Intel versions do the same.
    estimated_delay = -1;
    copy_text(type, proc_type_name_xml(PROC_TYPE_NVIDIA_GPU), sizeof(type));
    cudaVersion = drvVersion = 0;
    name[0] = 0;
    totalGlobalMem = sharedMemPerBlock = 0;
    regsPerBlock = warpSize = 0;
    memPitch = 0;
    maxThreadsPerBlock = 0;
    for (int i = 0; i < 3; i++) maxThreadsDim[i] = maxGridSize[i] = 0;
    clockRate = 0;
    totalConstMem = 0;
    major = minor = 0;
    textureAlignment = 0;
    deviceOverlap = multiProcessorCount = 0;
}

// No type element is read: clear() has already put in the vendor's type. No single field is
// required either, so an empty coproc_cuda element succeeds, with count 0 and the fallback speed.
int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    static const char* const known[] = {"count",
                                        "peak_flops",
                                        "have_cuda",
                                        "have_opencl",
                                        "available_ram",
                                        "req_secs",
                                        "req_instances",
                                        "estimated_delay",
                                        "cudaVersion",
                                        "drvVersion",
                                        "name",
                                        "totalGlobalMem",
                                        "sharedMemPerBlock",
                                        "regsPerBlock",
                                        "warpSize",
                                        "memPitch",
                                        "maxThreadsPerBlock",
                                        "maxThreadsDim",
                                        "maxGridSize",
                                        "clockRate",
                                        "totalConstMem",
                                        "major",
                                        "minor",
                                        "textureAlignment",
                                        "deviceOverlap",
                                        "multiProcessorCount",
                                        "pci_info",
                                        "coproc_opencl",
                                        nullptr};
    clear();
    // Counts the PCI records stored so far. It is separate from count, because the records may
    // come before the count element or differ from it in number.
    int npci = 0;
    char buf[256];
    while (!xp.fetch_tag()) {
        bool is_tag = xp.item_is_tag;
        if (!is_tag) continue;
        if (xp.tag_is("/coproc_cuda")) {
            // A speed given in the XML wins; the estimate only replaces a missing or zero one. It
            // needs the clock, the processor count and possibly the nested OpenCL record, so it
            // cannot run before the whole element has been read.
            if (!peak_flops) set_peak_flops();
            // Total memory stands in when the amount available is missing. An available_ram
            // written as 0 looks the same as a missing one and is replaced as well.
            if (!available_ram) available_ram = totalGlobalMem;
            return 0;
        }
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (xp.parse_bool("have_opencl", have_opencl)) continue;
        if (xp.parse_double("available_ram", available_ram)) continue;
        if (xp.parse_double("req_secs", req_secs)) continue;
        if (xp.parse_double("req_instances", req_instances)) continue;
        if (xp.parse_double("estimated_delay", estimated_delay)) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.parse_int("warpSize", warpSize)) continue;
        if (xp.parse_double("memPitch", memPitch)) continue;
        if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (xp.parse_str("maxThreadsDim", buf, sizeof(buf))) {
            parse_triple(buf, maxThreadsDim);
            continue;
        }
        if (xp.parse_str("maxGridSize", buf, sizeof(buf))) {
            parse_triple(buf, maxGridSize);
            continue;
        }
        if (xp.parse_int("clockRate", clockRate)) continue;
        if (xp.parse_double("totalConstMem", totalConstMem)) continue;
        if (xp.parse_int("major", major)) continue;
        if (xp.parse_int("minor", minor)) continue;
        if (xp.parse_double("textureAlignment", textureAlignment)) continue;
        if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
        if (xp.tag_is("pci_info")) {
            PCI_INFO pi;
            // The order of the two conditions matters: pi.parse() must run even when the table is
            // full, so that the element's content is consumed and not mistaken for fields of this
            // record. A PCI record that fails to parse is not stored.
            if (!pi.parse(xp) && npci < MAX_COPROC_INSTANCES) pci_infos[npci++] = pi;
            continue;
        }
        if (xp.tag_is("coproc_opencl")) {
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            // The nested reader fails only after the input has given out, so the whole record
            // fails with it.
            if (retval) return retval;
            continue;
        }
        pass_over_item(xp, is_tag, known, false, "COPROC_NVIDIA::parse");
    }
    return ERR_XML_PARSE;
}

// include_request selects between two forms. With it the output carries the work request fields
// and no PCI records; without it the PCI records are listed and the request is left out.
void COPROC_NVIDIA::write_xml(MIOFILE& out, bool include_request) {
    out.printf(
        "<coproc_cuda>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cuda>%d</have_cuda>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_cuda ? 1 : 0, have_opencl ? 1 : 0);
    if (include_request) write_request(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock,
        warpSize, memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1],
        maxThreadsDim[2], maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate, totalConstMem,
        major, minor, textureAlignment, deviceOverlap, multiProcessorCount);
    // The OpenCL record depends on the flag and not on its own content. parse() does not set the
    // flag when it meets a nested record, so have_opencl must be in the XML for that record to be
    // written out again.
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    if (!include_request) {
        // Records for slots that were never filled are written too, as zeros, so that a reader
        // gets one per listed instance in slot order.
        int n = listed_instances(count);
        for (int i = 0; i < n; i++) pci_infos[i].write(out);
    }
    out.printf("</coproc_cuda>\n");
}

// Estimates the speed from the clock and processor count when there is a clock, else from the
// OpenCL figures, else uses a fixed value. For major 1, a clock of 1250000 and 14 processors it is
// 1.25e9 * 14 * 8 * 3 = 4.2e11, or 420 GFLOPS. It overwrites peak_flops, so callers that want to
// keep a given value test for zero first.
void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    if (clockRate) {
        int cores_per_proc;
        double flops_per_clock;
        switch (major) {
            case 1:
                cores_per_proc = 8;
                flops_per_clock = 3;
                break;
            case 2:
                // This is the one case in which the minor number counts: 2.0 is rated with 32
                // cores per processor, 2.1 and other nonzero minors with 48.
                cores_per_proc = minor ? 48 : 32;
                flops_per_clock = 2;
                break;
            case 3:
                cores_per_proc = 192;
                flops_per_clock = 2;
                break;
            // Takes in every major number not listed above, both the higher ones and the 0 of a
            // record that never gave one.
            default:
                cores_per_proc = 128;
                flops_per_clock = 2;
                break;
        }
        // The cast on the first factor makes the whole chain run in double, left to right. In int,
        // a clock of 1250000 times 1000 and a few processors would already overflow.
        x = (double)clockRate * 1000.0 * multiProcessorCount * cores_per_proc * flops_per_clock;
    } else if (opencl_prop.max_compute_units) {
        // Reached only without a clockRate. Ten units at a clock of 1000 give 10 * 1000 * 16 =
        // 160000, then times 1e6, which makes 1.6e11.
        unsigned int p = opencl_prop.max_compute_units * opencl_prop.max_clock_frequency * 16u;
        x = p * 1e6;
    }
    // Zero and negative estimates both end up as 50 GFLOPS, so the result is always positive. Code
    // that divides by the speed or tests it for zero can count on that after this call.
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_NVIDIA::description(char* buf, int len) {
    if (len <= 0) return;
    char vers[256], cuda_vers[256];
    if (drvVersion) {
        // The driver version is packed into one integer, with the last two parts in 8 bits each
        // and the first part above them. 655875 is 10 * 65536 + 2 * 256 + 3 and prints as
        // "10.2.3".
        snprintf(vers, sizeof(vers), "%d.%d.%d", drvVersion >> 16, (drvVersion >> 8) & 255,
                 drvVersion & 255);
    } else {
        snprintf(vers, sizeof(vers), "unknown");
    }
    if (cudaVersion) {
        // The thousands are the major version and the tens the minor: 11020 prints as "11.2" and
        // 5000 as "5.0". The last digit is not shown.
        snprintf(cuda_vers, sizeof(cuda_vers), "%d.%d", cudaVersion / 1000,
                 (cudaVersion % 1000) / 10);
    } else {
        snprintf(cuda_vers, sizeof(cuda_vers), "unknown");
    }
    snprintf(buf, len,
             "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, %.0fMB "
             "available, %.0f GFLOPS peak)",
             name, vers, cuda_vers, major, minor, totalGlobalMem / MEGA, available_ram / MEGA,
             peak_flops / 1e9);
}

// Builds an invented device without any detection or XML. Since parse() does not run, nothing is
// derived automatically, and the values it would work out have to be set here.
void COPROC_NVIDIA::fake(int driver_version, double ram, double avail_ram, int n) {
    clear();
    copy_text(type, "NVIDIA", sizeof(type));
    copy_text(name, "Fake NVIDIA GPU", sizeof(name));
    count = n;
    // The devices are numbered 0 to n - 1. The loop is held to the table size even when n is
    // larger, while count keeps n as given.
    for (int i = 0; i < listed_instances(n); i++) device_nums[i] = i;
    available_ram = avail_ram;
    drvVersion = driver_version;
    cudaVersion = 5000;
    have_cuda = true;
    have_opencl = true;
    totalGlobalMem = ram;
    sharedMemPerBlock = 100;
    regsPerBlock = 8;
    warpSize = 10;
    memPitch = 10;
    maxThreadsPerBlock = 20;
    for (int i = 0; i < 3; i++) {
        maxThreadsDim[i] = 2;
        maxGridSize[i] = 10;
    }
    clockRate = 1250000;
    totalConstMem = 10;
    major = 1;
    minor = 2;
    textureAlignment = 1000;
    deviceOverlap = 0;
    multiProcessorCount = 14;
    copy_text(opencl_prop.opencl_device_version, "OpenCL 3.17",
              sizeof(opencl_prop.opencl_device_version));
    // The number that get_device_version_int() would derive from the text above, 3 * 100 + 17. If
    // one of them is changed, the other has to follow.
    opencl_prop.opencl_device_version_int = 317;
    // Must come after the clock, the major number and the processor count, which it reads. With
    // the values above the result is 4.2e11.
    set_peak_flops();
}

// ---- COPROC_ATI

void COPROC_ATI::clear() {
    COPROC::clear();
    estimated_delay = -1;
    copy_text(type, proc_type_name_xml(PROC_TYPE_AMD_GPU), sizeof(type));
    name[0] = 0;
    CALVersion[0] = 0;
    cal_version_num = 0;
    atirt_detected = amdrt_detected = false;
    target = localRAM = uncachedRemoteRAM = cachedRemoteRAM = 0;
    engineClock = memoryClock = wavefrontSize = numberOfSIMD = 0;
    doublePrecision = pitch_alignment = surface_alignment = 0;
    maxResource1DWidth = maxResource2DWidth = maxResource2DHeight = 0;
}

// Works like the NVIDIA reader, with the type preset by clear() and the missing values filled in
// at the end tag. There is no reader for pci_info here, so such an element is handed to
// pass_over_item().
int COPROC_ATI::parse(XML_PARSER& xp) {
    static const char* const known[] = {"count",
                                        "peak_flops",
                                        "have_cal",
                                        "have_opencl",
                                        "available_ram",
                                        "req_secs",
                                        "req_instances",
                                        "estimated_delay",
                                        "name",
                                        "CALVersion",
                                        "amdrt_detected",
                                        "atirt_detected",
                                        "target",
                                        "localRAM",
                                        "uncachedRemoteRAM",
                                        "cachedRemoteRAM",
                                        "engineClock",
                                        "memoryClock",
                                        "wavefrontSize",
                                        "numberOfSIMD",
                                        "doublePrecision",
                                        "pitch_alignment",
                                        "surface_alignment",
                                        "maxResource1DWidth",
                                        "maxResource2DWidth",
                                        "maxResource2DHeight",
                                        "coproc_opencl",
                                        nullptr};
    clear();
    int n;
    while (!xp.fetch_tag()) {
        bool is_tag = xp.item_is_tag;
        if (!is_tag) continue;
        if (xp.tag_is("/coproc_ati")) {
            int maj, min, rel;
            // The version becomes one comparable integer with four decimal digits each for the two
            // lower parts: "1.4.3" gives 1 * 10000000 + 4 * 10000 + 3 = 10040003. All three parts
            // are needed; with "1.4" the number stays 0.
            if (CALVersion[0] && sscanf(CALVersion, "%d.%d.%d", &maj, &min, &rel) == 3) {
                // unsigned arithmetic: an absurd version must not overflow
                cal_version_num =
                    (int)((unsigned)maj * 10000000u + (unsigned)min * 10000u + (unsigned)rel);
            }
            if (!peak_flops) set_peak_flops();
            // localRAM counts megabytes while available_ram is in bytes, hence the factor: 1024
            // becomes 1073741824. MEGA is a double, so the product is not limited to the int
            // range.
            if (!available_ram) available_ram = localRAM * MEGA;
            return 0;
        }
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (xp.parse_bool("have_opencl", have_opencl)) continue;
        if (xp.parse_double("available_ram", available_ram)) continue;
        if (xp.parse_double("req_secs", req_secs)) continue;
        if (xp.parse_double("req_instances", req_instances)) continue;
        if (xp.parse_double("estimated_delay", estimated_delay)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("CALVersion", CALVersion, sizeof(CALVersion))) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_int("target", target)) continue;
        if (xp.parse_int("localRAM", localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        if (xp.parse_int("engineClock", engineClock)) continue;
        if (xp.parse_int("memoryClock", memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", numberOfSIMD)) continue;
        if (xp.parse_int("doublePrecision", n)) {
            // Any nonzero value is stored as 1, so the field serves as a plain flag and is written
            // back as 0 or 1.
            doublePrecision = n ? 1 : 0;
            continue;
        }
        if (xp.parse_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", maxResource2DHeight)) continue;
        if (xp.tag_is("coproc_opencl")) {
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            if (retval) return retval;
            continue;
        }
        pass_over_item(xp, is_tag, known, false, "COPROC_ATI::parse");
    }
    return ERR_XML_PARSE;
}

// include_request only adds the request fields here. No PCI records are written in either form,
// unlike for NVIDIA.
void COPROC_ATI::write_xml(MIOFILE& out, bool include_request) {
    out.printf(
        "<coproc_ati>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cal>%d</have_cal>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_cal ? 1 : 0, have_opencl ? 1 : 0);
    if (include_request) write_request(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        peak_flops, CALVersion, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM,
        (unsigned)engineClock, memoryClock, wavefrontSize, numberOfSIMD, doublePrecision,
        pitch_alignment, surface_alignment, maxResource1DWidth, maxResource2DWidth,
        maxResource2DHeight);
    // The two runtime flags are empty elements that are written only when true. Leaving one out is
    // enough to say false, because the reader starts from clear(), which sets both to false.
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::set_peak_flops() {
    double x = 0;
    // Uses the card's own figures if a SIMD count is known: 32 SIMDs, a wavefront of 32 and a
    // clock of 50 give 32 * 32 * 50 * 5 = 256000, times 1e6, so 2.56e11. The product is unsigned
    // because extreme input would overflow an int, which is undefined.
    if (numberOfSIMD) {
        unsigned int p =
            (unsigned)numberOfSIMD * (unsigned)wavefrontSize * (unsigned)engineClock * 5u;
        x = p * 1e6;
    } else if (opencl_prop.max_compute_units) {
        // The fallback from the OpenCL figures has a factor of its own: 10 units at a clock of 800
        // give 10 * 800 * 80 = 640000, times 1e6, so 6.4e11.
        unsigned int p = opencl_prop.max_compute_units * opencl_prop.max_clock_frequency * 80u;
        x = p * 1e6;
    }
    // A product of zero, for example from a missing engineClock, ends here too and is replaced by
    // 50 GFLOPS.
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_ATI::description(char* buf, int len) {
    if (len <= 0) return;
    // localRAM is printed as it stands because it is already in megabytes; available_ram is in
    // bytes and has to be divided.
    snprintf(buf, len, "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)", name,
             CALVersion, localRAM, available_ram / MEGA, peak_flops / 1e9);
}

void COPROC_ATI::fake(double ram, double avail_ram, int n) {
    clear();
    copy_text(type, "ATI", sizeof(type));
    copy_text(CALVersion, "1.4.3", sizeof(CALVersion));
    copy_text(name, "foobar", sizeof(name));
    count = n;
    for (int i = 0; i < listed_instances(n); i++) device_nums[i] = i;
    available_ram = avail_ram;
    have_cal = true;
    // ram is given in bytes, so 2147483648 is stored as 2048. The clamp keeps an oversized
    // argument from reaching an undefined cast.
    localRAM = clamp_to_int(ram / MEGA);
    numberOfSIMD = 32;
    wavefrontSize = 32;
    engineClock = 50;
    // Runs last because it multiplies the three fields set just above, which makes 2.56e11.
    set_peak_flops();
}

// ---- COPROC_INTEL

void COPROC_INTEL::clear() {
    COPROC::clear();
    estimated_delay = -1;
    copy_text(type, proc_type_name_xml(PROC_TYPE_INTEL_GPU), sizeof(type));
    name[0] = 0;
    version[0] = 0;
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    static const char* const known[] = {"count",           "peak_flops", "have_opencl",
                                        "available_ram",   "req_secs",   "req_instances",
                                        "estimated_delay", "name",       "version",
                                        "coproc_opencl",   nullptr};
    clear();
    while (!xp.fetch_tag()) {
        bool is_tag = xp.item_is_tag;
        if (!is_tag) continue;
        if (xp.tag_is("/coproc_intel_gpu")) {
            // Both fallbacks draw on the nested coproc_opencl record, the only source of clock and
            // memory figures for this vendor. They have to wait for the end tag because that
            // record may follow the other fields. Without it the speed becomes 45 GFLOPS and
            // available_ram stays 0.
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = (double)opencl_prop.global_mem_size;
            return 0;
        }
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_bool("have_opencl", have_opencl)) continue;
        if (xp.parse_double("available_ram", available_ram)) continue;
        if (xp.parse_double("req_secs", req_secs)) continue;
        if (xp.parse_double("req_instances", req_instances)) continue;
        if (xp.parse_double("estimated_delay", estimated_delay)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("version", version, sizeof(version))) continue;
        if (xp.tag_is("coproc_opencl")) {
            int retval = opencl_prop.parse(xp, "/coproc_opencl");
            if (retval) return retval;
            continue;
        }
        pass_over_item(xp, is_tag, known, false, "COPROC_INTEL::parse");
    }
    return ERR_XML_PARSE;
}

void COPROC_INTEL::write_xml(MIOFILE& out, bool include_request) {
    out.printf(
        "<coproc_intel_gpu>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_opencl ? 1 : 0);
    if (include_request) write_request(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <version>%s</version>\n",
        peak_flops, version);
    // Total memory is held only in this nested record. When the flag is off it is left out, and
    // after reading the output back summary_string() shows 0MB for the device.
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_intel_gpu>\n");
}

// There is no clock field outside the OpenCL record, so that is the one basis for an estimate: 24
// units at a clock of 1000 give 24 * 1000 * 8 = 192000, times 1e6, so 1.92e11. The fixed value
// used otherwise is 45 GFLOPS, lower than for the other two vendors.
void COPROC_INTEL::set_peak_flops() {
    double x = 0;
    if (opencl_prop.max_compute_units) {
        unsigned int p = opencl_prop.max_compute_units * opencl_prop.max_clock_frequency * 8u;
        x = p * 1e6;
    }
    peak_flops = x > 0 ? x : 45e9;
}

void COPROC_INTEL::fake(double ram, double avail_ram, int n) {
    clear();
    copy_text(type, "intel_gpu", sizeof(type));
    copy_text(version, "1.4.3", sizeof(version));
    copy_text(name, "foobar", sizeof(name));
    count = n;
    for (int i = 0; i < listed_instances(n); i++) device_nums[i] = i;
    available_ram = avail_ram;
    have_opencl = true;
    // No compute units have been set at this point, so the invented device gets the fixed 45
    // GFLOPS.
    set_peak_flops();
    // Converting a negative double to an unsigned type is undefined, so negative sizes become 0.
    // NaN fails the comparison too and takes the same way.
    opencl_prop.global_mem_size = ram > 0 ? (unsigned long long)ram : 0;
}

// ---- COPROCS

COPROCS::COPROCS() {
    // A new object is therefore not quite empty: it already holds the CPU entry.
    clear();
}

void COPROCS::clear() {
    for (int i = 0; i < MAX_RSC; i++) coprocs[i].clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    // Has to be reset before add() is called below. With the old count the CPU would land behind
    // the former entries, or be refused if the table was full.
    rsc_count = 0;
    // The CPU always becomes entry 0, and the code that adds further entries relies on that. add()
    // stores a copy, so a local variable is enough.
    COPROC cpu;
    copy_text(cpu.type, proc_type_name_xml(PROC_TYPE_CPU), sizeof(cpu.type));
    add(cpu);
}

// Stores a copy of the common COPROC part; a vendor object passed in loses its vendor fields in
// the table. On either error the table is left unchanged.
int COPROCS::add(COPROC& c) {
    if (rsc_count == MAX_RSC) return ERR_BUFFER_OVERFLOW;
    // The check starts at 1 because entry 0 is the CPU that clear() put there. In the first call
    // from clear() the loop does not run at all.
    for (int i = 1; i < rsc_count; i++) {
        if (!strcmp(c.type, coprocs[i].type)) return ERR_COPROC_DUP_TYPE;
    }
    coprocs[rsc_count++] = c;
    return 0;
}

// Starts from clear(), so the CPU is entry 0 and the vendors follow in the order of the document.
// Details go to the nvidia, ati and intel_gpu members, common fields into the table. On failure,
// the devices read up to that point stay in place.
int COPROCS::parse(XML_PARSER& xp) {
    static const char* const known[] = {"coproc_cuda", "coproc_ati", "coproc_intel_gpu", nullptr};
    clear();
    while (!xp.fetch_tag()) {
        bool is_tag = xp.item_is_tag;
        if (!is_tag) continue;
        if (xp.tag_is("/coprocs")) return 0;
        // Stays null when a vendor record failed, so that device gets no table entry.
        COPROC* vendor = nullptr;
        if (xp.tag_is("coproc_cuda")) {
            if (nvidia.parse(xp)) {
                // A record that fails is wiped, not left half filled. Its count is 0 again, which
                // makes write_xml() and summary_string() skip it. The error is not returned from
                // here; the loop just asks for the next tag.
                nvidia.clear();
            } else {
                vendor = &nvidia;
            }
        } else if (xp.tag_is("coproc_ati")) {
            if (ati.parse(xp)) {
                ati.clear();
            } else {
                vendor = &ati;
            }
        } else if (xp.tag_is("coproc_intel_gpu")) {
            if (intel_gpu.parse(xp)) {
                intel_gpu.clear();
            } else {
                vendor = &intel_gpu;
            }
        } else {
            pass_over_item(xp, is_tag, known, false, "COPROCS::parse");
            continue;
        }
        // Copies the common part once the vendor reader has filled in speed and memory, so the
        // table gets the derived values too. It is a snapshot: later changes to the vendor member
        // do not show in the table. When the table is full, the device remains in its vendor
        // member without an entry.
        if (vendor && rsc_count < MAX_RSC) coprocs[rsc_count++] = *vendor;
    }
    return ERR_XML_PARSE;
}

// Writes from the vendor members, not from the table, so the CPU entry does not appear. A count of
// 0 means the vendor is absent, even if its other fields are filled.
void COPROCS::write_xml(MIOFILE& out, bool include_request) {
    out.printf("    <coprocs>\n");
    if (nvidia.count) nvidia.write_xml(out, include_request);
    if (ati.count) ati.write_xml(out, include_request);
    if (intel_gpu.count) intel_gpu.write_xml(out, include_request);
    out.printf("    </coprocs>\n");
}

void COPROCS::summary_string(char* buf, int len) {
    if (len <= 0) return;
    char b[1024];
    // append_bounded() finds the end of the text with strlen(), so buf must be a valid empty
    // string before the first call. With no device at all, this empty string is also the result.
    buf[0] = 0;
    if (nvidia.count) {
        // One bracketed group per vendor: two invented NVIDIA devices with 1073741824 bytes and
        // driver number 45000 give "[CUDA|Fake NVIDIA GPU|2|1024MB|45000|317]". The driver version
        // is the raw packed integer, not the dotted form used in description().
        snprintf(b, sizeof(b), "[CUDA|%s|%d|%dMB|%d|%d]", nvidia.name, nvidia.count,
                 clamp_to_int(nvidia.totalGlobalMem / MEGA), nvidia.drvVersion,
                 nvidia.opencl_prop.opencl_device_version_int);
        append_bounded(buf, len, b);
    }
    if (ati.count) {
        // localRAM is in megabytes already and goes in without conversion. The CAL version takes
        // the place the driver number has in the NVIDIA group.
        snprintf(b, sizeof(b), "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count, ati.localRAM,
                 ati.CALVersion, ati.opencl_prop.opencl_device_version_int);
        append_bounded(buf, len, b);
    }
    if (intel_gpu.count) {
        // The size comes from the OpenCL record in bytes, so it is divided and clamped to suit %d.
        // A group that no longer fits in buf is cut off, which can leave the last bracket open.
        snprintf(b, sizeof(b), "[INTEL|%s|%d|%dMB|%s|%d]", intel_gpu.name, intel_gpu.count,
                 clamp_to_int((double)intel_gpu.opencl_prop.global_mem_size / MEGA),
                 intel_gpu.version, intel_gpu.opencl_prop.opencl_device_version_int);
        append_bounded(buf, len, b);
    }
}
