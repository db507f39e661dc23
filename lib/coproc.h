// Descriptions of the GPUs and OpenCL devices the client found on the host, as
// they travel inside the host description ("coprocs", "opencl_cpu_prop").
// Each parse() is called right after fetch_tag() delivered the record's start
// tag and reads through its end tag; each write_xml() prints the same format.
#ifndef NORLA_COPROC_H
#define NORLA_COPROC_H

#include "miofile.h"
#include "parse.h"

#define MAX_COPROC_INSTANCES 64
#define MAX_RSC 8
#define MAX_OPENCL_CPU_PLATFORMS 4

// Resource types; index 0 is always the processor.
#define PROC_TYPE_CPU 0
#define PROC_TYPE_NVIDIA_GPU 1
#define PROC_TYPE_AMD_GPU 2
#define PROC_TYPE_INTEL_GPU 3
#define NPROC_TYPES 4

// COPROCS::add of a type the table already holds.
#define ERR_COPROC_DUP_TYPE -220

// "CPU", "NVIDIA", "ATI", "intel_gpu"; "unknown" outside 0..3.
const char* proc_type_name_xml(int type);
// "CPU", "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU"; "unknown" outside 0..3.
const char* proc_type_name(int type);
// 1 for "CUDA" or "NVIDIA", 2 for "ATI", 3 for "intel_gpu", else 0.
int coproc_type_name_to_num(const char* name);

struct PCI_INFO {
    bool present;  // not serialised
    int bus_id;
    int device_id;
    int domain_id;

    void clear();
    int parse(XML_PARSER& xp);  // 0, or -112 if the input ends first
    void write(MIOFILE& out);
};

struct OPENCL_DEVICE_PROP {
    char name[256];
    char vendor[256];
    unsigned int vendor_id;
    int available;
    unsigned long long half_fp_config;
    unsigned long long single_fp_config;
    unsigned long long double_fp_config;
    int endian_little;
    unsigned long long execution_capabilities;
    char extensions[1024];
    unsigned long long global_mem_size;
    unsigned long long local_mem_size;
    unsigned int max_clock_frequency;  // MHz
    unsigned int max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];  // e.g. "OpenCL 3.17"
    int opencl_device_version_int;   // derived: major * 100 + minor
    int opencl_driver_revision;      // derived from "(1800.11)" as 180011
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    int is_used;  // 0 ignored by configuration, 1 not used, 2 used
    double opencl_available_ram;
    int opencl_device_index;

    void clear();  // everything zero or empty
    // Reads up to end_tag ("/coproc_opencl" or "/opencl_cpu_info") without
    // clearing first; then derives the two version numbers. 0 or -112.
    int parse(XML_PARSER& xp, const char* end_tag);
    // Prints the element named tag; include_extra adds the per-device block.
    void write_xml(MIOFILE& out, const char* tag, bool include_extra);
    // "OpenCL: <type> <n>[ (not used)| (ignored by config)]: <name> (...)".
    void description(char* buf, int len, const char* type);
    // major * 100 + minor from "OpenCL %d.%d"; -161 (value kept) otherwise.
    int get_device_version_int();
    // Revision from the last "(" of the device version, 0 without one.
    int get_opencl_driver_revision();
};

struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_prop;

    void clear();
    // 0, or -112 if the input ends first or platform_vendor is missing.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out);
    void description(char* buf, int len);
};

// A request for a number of coprocessors of one type.
struct COPROC_REQ {
    char type[256];
    double count;

    int parse(XML_PARSER& xp);  // 0; -112 if the input ends or type is empty
};

// The part of a coprocessor description that every vendor shares; a COPROC
// is a plain value and is copied as such.
struct COPROC {
    char type[256];  // "CPU", "NVIDIA", "ATI" or "intel_gpu"
    int count;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;
    double req_secs;
    double req_instances;
    double estimated_delay;
    int device_nums[MAX_COPROC_INSTANCES];
    PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
    OPENCL_DEVICE_PROP opencl_prop;

    // Per-instance bookkeeping, never serialised.
    double usage[MAX_COPROC_INSTANCES];
    double pending_usage[MAX_COPROC_INSTANCES];

    COPROC() { clear(); }
    // Empty type, every number 0, every flag false.
    void clear();
    // Reads a generic "coproc" element: type, count, peak_flops, device_nums.
    // 0; -112 if the input ends first or type is empty.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out);
    void write_request(MIOFILE& out);
};

struct COPROC_NVIDIA : public COPROC {
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    COPROC_NVIDIA() { clear(); }
    void clear();               // type "NVIDIA", estimated_delay -1, rest zero
    int parse(XML_PARSER& xp);  // "coproc_cuda"; 0 or -112
    void write_xml(MIOFILE& out, bool include_request);
    void set_peak_flops();
    void description(char* buf, int len);
    void fake(int driver_version, double ram, double avail_ram, int count);
};

struct COPROC_ATI : public COPROC {
    char name[256];
    char CALVersion[50];
    int cal_version_num;  // derived from CALVersion "a.b.c"
    bool atirt_detected;
    bool amdrt_detected;
    // attribute block
    int target;
    int localRAM;  // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;  // 0 or 1
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    void clear();               // type "ATI", estimated_delay -1, rest zero
    int parse(XML_PARSER& xp);  // "coproc_ati"; 0 or -112
    void write_xml(MIOFILE& out, bool include_request);
    void set_peak_flops();
    void description(char* buf, int len);
    void fake(double ram, double avail_ram, int count);
};

struct COPROC_INTEL : public COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL() { clear(); }
    void clear();               // type "intel_gpu", estimated_delay -1, rest zero
    int parse(XML_PARSER& xp);  // "coproc_intel_gpu"; 0 or -112
    void write_xml(MIOFILE& out, bool include_request);
    void set_peak_flops();
    void fake(double ram, double avail_ram, int count);
};

// The host's resource table (entry 0 is the "CPU") and the vendor records.
struct COPROCS {
    int rsc_count;
    COPROC coprocs[MAX_RSC];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    COPROCS();
    // Resets every entry and vendor record; the table then holds only "CPU".
    void clear();
    // 0; -118 when all entries are in use; -220 when an entry at index 1 or
    // above already has c's type.
    int add(COPROC& c);
    // Reads through "/coprocs". A vendor record that fails to parse is
    // cleared and left out of the table. 0, or -112 if the input ends first.
    int parse(XML_PARSER& xp);
    // The vendor records whose count is not 0, inside "coprocs".
    void write_xml(MIOFILE& out, bool include_request);
    // "[CUDA|...][CAL|...][INTEL|...]" for the vendors present, cut to len.
    void summary_string(char* buf, int len);
};

#endif
