// The job's progress file (fraction_done_filename): the fraction taken from
// it is always a number from 0 to 1.
#include <cmath>

#include "fuzz_slot.h"
#include "vbox.h"
#include "vmcorral_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_slot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::put("progress.txt", data, size);
    VBOX_VM vm;
    vm.fraction_done_filename = "progress.txt";
    double fraction = 0.5;
    read_fraction_done(fraction, vm);
    if (!(fraction >= 0 && fraction <= 1)) fuzz::broken("fraction outside 0..1");
    return 0;
}
