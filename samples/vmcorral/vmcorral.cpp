#include "vmcorral.h"

int vmcorral_main(int, char**) { return 0; }
