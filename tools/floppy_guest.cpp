// The guest's end of the floppy channel, for tests and the demo: opens an
// image with the guest-side layout (never clearing it), prints what the host
// sent followed by a line feed, and optionally answers.
//
//   floppy_guest [--wait SECONDS] [--send TEXT] IMAGE
//
// --wait waits up to SECONDS (0: without limit) for the host's control byte
// instead of reading the area as it is. Exit status 0, 1 on a channel error
// (its text on stderr), 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "floppyio.h"

static int usage() {
    fprintf(stderr, "usage: floppy_guest [--wait SECONDS] [--send TEXT] IMAGE\n");
    return 2;
}

int main(int argc, char** argv) {
    const char* image = nullptr;
    const char* answer = nullptr;
    int wait = -1;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--wait") && i + 1 < argc) {
            char* end = nullptr;
            long v = strtol(argv[++i], &end, 10);
            if (*end || v < 0 || v > 86400) return usage();
            wait = (int)v;
        } else if (!strcmp(argv[i], "--send") && i + 1 < argc) {
            answer = argv[++i];
        } else if (argv[i][0] == '-' || image) {
            return usage();
        } else {
            image = argv[i];
        }
    }
    if (!image) return usage();

    int flags = F_GUEST | F_NOCREATE | F_NORESET;
    if (wait >= 0) flags |= F_SYNCHRONOUS;
    FloppyIO fp(image, flags);
    if (wait >= 0) fp.syncTimeout = wait;
    if (!fp.ready()) {
        fprintf(stderr, "floppy_guest: %s (%d)\n", fp.errorStr.c_str(), fp.error);
        return 1;
    }

    std::string text;
    if (fp.receive(&text) < 0) {
        fprintf(stderr, "floppy_guest: %s (%d)\n", fp.errorStr.c_str(), fp.error);
        return 1;
    }
    printf("%s\n", text.c_str());
    fflush(stdout);

    if (answer) {
        // The answer never waits for the host: the wrapper does not read it.
        fp.synchronous = false;
        if (fp.send(answer) < 0) {
            fprintf(stderr, "floppy_guest: %s (%d)\n", fp.errorStr.c_str(), fp.error);
            return 1;
        }
    }
    return 0;
}
