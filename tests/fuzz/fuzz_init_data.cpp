// The init data file "init_data.xml" with its nested records (preferences,
// host, proxy, coprocessors), read, written back and read again.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_ipc.h"
#include "fuzz_slot.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_slot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* in = fmemopen((void*)data, size, "r");
    if (!in) return 0;
    APP_INIT_DATA aid;
    int retval = parse_init_data_file(in, aid);
    fclose(in);
    if (retval) return 0;

    // What was read can be written, and the writing reads back.
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    if (!out) return 0;
    write_init_data_file(out, aid);
    fclose(out);
    FILE* again = fmemopen(text, len, "r");
    if (again) {
        APP_INIT_DATA back;
        if (parse_init_data_file(again, back) != 0) fuzz::broken("written init data reads back");
        fclose(again);
    }
    free(text);
    return 0;
}
