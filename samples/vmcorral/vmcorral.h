// The wrapper's driver: entry, command line, job description, start-up, the
// supervision loop and the wrapper's own state files.
#ifndef VMCORRAL_H
#define VMCORRAL_H

// The whole program; main() only calls it.
int vmcorral_main(int argc, char** argv);

#endif
