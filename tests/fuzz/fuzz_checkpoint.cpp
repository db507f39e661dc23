// The wrapper's checkpoint file "vbox_checkpoint.txt": whatever it holds,
// a restart gets times and ports it can use.
#include <cmath>

#include "fuzz_slot.h"
#include "vbox.h"
#include "vmcorral_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_slot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::put(CHECKPOINT_FILENAME, data, size);
    VBOX_VM vm;
    vm.pf_host_port = 8080;
    double elapsed = -1, cpu = -1;
    read_checkpoint(elapsed, cpu, vm);
    if (!std::isfinite(elapsed) || elapsed < 0) fuzz::broken("elapsed time");
    if (!std::isfinite(cpu) || cpu < 0) fuzz::broken("cpu time");
    if (vm.pf_host_port < 0 || vm.pf_host_port > 65535) fuzz::broken("pf_host_port");
    if (vm.rd_host_port < 0 || vm.rd_host_port > 65535) fuzz::broken("rd_host_port");
    // A checkpoint written from those values reads back as a complete one.
    write_checkpoint(elapsed, cpu, vm);
    VBOX_VM back;
    double e2 = -1, c2 = -1;
    read_checkpoint(e2, c2, back);
    if (back.pf_host_port != vm.pf_host_port || back.rd_host_port != vm.rd_host_port ||
        std::fabs(e2 - elapsed) > 1e-6 * (1 + elapsed) || std::fabs(c2 - cpu) > 1e-6 * (1 + cpu)) {
        fuzz::broken("checkpoint round trip");
    }
    return 0;
}
