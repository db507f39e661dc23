// What the harnesses share: a scratch slot as the working directory, made
// once per process, and the writing of one input into a slot file.
#ifndef VMC_FUZZ_SLOT_H
#define VMC_FUZZ_SLOT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzz {

// Makes a fresh directory under $TMPDIR (or /tmp) and enters it; ends the
// process when that fails, since no input could be tried.
inline void enter_scratch_slot() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmc_fuzz_XXXXXX";
    if (!mkdtemp(&tmpl[0]) || chdir(tmpl.c_str()) != 0) {
        perror("fuzz: scratch slot");
        exit(1);
    }
}

// Writes the input as the slot file `name` (replacing it).
inline void put(const char* name, const uint8_t* data, size_t size) {
    FILE* f = fopen(name, "wb");
    if (!f) {
        perror(name);
        abort();
    }
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

// A property the reader promises does not hold: a finding.
[[noreturn]] inline void broken(const char* what) {
    fprintf(stderr, "fuzz: broken promise: %s\n", what);
    abort();
}

}  // namespace fuzz

#endif
