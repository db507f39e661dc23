// The wrapper's driver: entry, command line, job description, start-up, the
// supervision loop and the wrapper's own state files. main() only calls
// vmcorral_main(); the client starts it with the slot directory as the
// working directory.
#ifndef VMCORRAL_H
#define VMCORRAL_H

#include <string>
#include <vector>

class VBOX_VM;

// The job description in the slot, by its logical name.
#define JOB_FILENAME "vbox_job.xml"

// The wrapper's own command-line values.
struct VMCORRAL_ARGS {
    double trickle_period = 0;  // --trickle: seconds; > 0 turns trickle-ups on
    double nthreads = 0;        // --nthreads: requested virtual CPUs
    int vm_image = 0;           // --vmimage: number carried in the image name
};

// Scans the arguments after the program name once, left to right.
// "--register_only" goes straight into vm.register_only; unknown arguments
// are ignored, a later option overrides an earlier one, and an option that
// wants a value but stands last is ignored.
void scan_command_line(int argc, char** argv, VMCORRAL_ARGS& args, VBOX_VM& vm);

// Reads "vbox_job.xml" (resolved as a logical name) into vm's job settings
// and appends every copy_to_shared entry to copy_list. 0; ERR_FOPEN when it
// cannot be opened; ERR_XML_PARSE without a "vbox_job" root, without the
// closing tag or with an item too long to read. Unknown tags and stray text
// are logged and skipped.
int parse_job_file(VBOX_VM& vm, std::vector<std::string>& copy_list);

// The prefix of every wrapper log line: "YYYY-MM-DD HH:MM:SS (pid):" in
// local time, cut to len - 1 characters. Returns buf.
char* vmcorral_msg_prefix(char* buf, int len);

// The whole program; main() only calls it.
int vmcorral_main(int argc, char** argv);

#endif
