// The job description "vbox_job.xml" as the wrapper reads it, and the
// shared-directory entries it yields.
#include <cmath>
#include <string>
#include <vector>

#include "fuzz_slot.h"
#include "vbox.h"
#include "vmcorral.h"
#include "vmcorral_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_slot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::put("vbox_job.xml", data, size);
    VBOX_VM vm;
    std::vector<std::string> copy_list;
    parse_job_file(vm, copy_list);
    // What the reader lets through is in range, whatever the file said.
    if (!std::isfinite(vm.job_duration) || vm.job_duration < 0) fuzz::broken("job_duration");
    if (vm.pf_guest_port < 0 || vm.pf_guest_port > 65535) fuzz::broken("pf_guest_port");
    if (vm.pf_host_port < 0 || vm.pf_host_port > 65535) fuzz::broken("pf_host_port");
    if (vm.memory_size_mb.find_first_not_of("0123456789") != std::string::npos) {
        fuzz::broken("memory_size_mb");
    }
    for (const std::string& entry : copy_list) {
        if (is_safe_shared_entry(entry) &&
            (entry[0] == '/' || entry == ".." || entry.compare(0, 3, "../") == 0)) {
            fuzz::broken("shared entry leaves the slot");
        }
    }
    return 0;
}
