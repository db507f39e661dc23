// Description of the host the job runs on (processor, memory, disk, OS,
// VirtualBox version, benchmarks, coprocessors), carried in the init data as
// "host_info". parse() is called right after fetch_tag() delivered
// "host_info" and reads through "/host_info"; write() prints the same element.
#ifndef NORLA_HOSTINFO_H
#define NORLA_HOSTINFO_H

#include <cstdio>

#include "coproc.h"
#include "miofile.h"
#include "parse.h"

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // held in lower case
    double p_fpops;
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];  // written, never read back
    char mac_address[256];   // written, never read back
    char virtualbox_version[256];
    COPROCS coprocs;
    int opencl_cpu_prop_count;
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    HOST_INFO();
    // Numbers 0, strings empty; coprocs and the OpenCL entries are kept.
    void clear_host_info();
    // benchmarks_only takes only the benchmark figures, p_vm_extensions_disabled
    // and host_cpid. A value too long for its field keeps what fits. 0, or
    // -112 if the input ends or an item overflows before "/host_info".
    int parse(XML_PARSER& xp, bool benchmarks_only);
    // include_net_info adds domain_name and ip_addr, include_coprocs the
    // "coprocs" element. Returns 0.
    int write(MIOFILE& out, bool include_net_info, bool include_coprocs);
    // The "cpu_benchmarks" block; finite numbers only are taken. Return 0.
    int parse_cpu_benchmarks(FILE* f);
    int write_cpu_benchmarks(FILE* f);
};

#endif
