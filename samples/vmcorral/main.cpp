/*
 * Hands the command line to vmcorral_main, whose result becomes the exit status.
 */
#include "vmcorral.h"

int main(int argc, char** argv) {
    return vmcorral_main(argc, argv);
}
