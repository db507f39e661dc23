// The wrapper's driver: entry, command line, job description, start-up, the
// supervision loop and the wrapper's own state files. main() only calls
// vmcorral_main(); the client starts it with the slot directory as the
// working directory.
#ifndef VMCORRAL_H
#define VMCORRAL_H

#include <cstdio>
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

// The wrapper's version, as the banner and --version print it.
#define VMCORRAL_VERSION_MAJOR 7
#define VMCORRAL_VERSION_MINOR 3
#define VMCORRAL_VERSION_RELEASE 26086

// What a person asks of the command line instead of a job: "--help" or
// "-h" (usage), "--version". The first of them counts; the values of the
// value options are skipped, as scan_command_line() takes them.
enum class COMMAND_REQUEST { run_job, usage, version };
COMMAND_REQUEST command_request(int argc, char** argv);

// The texts of --help and --version.
void print_usage(FILE* out);
void print_version(FILE* out);

// A directory the client prepared holds the init data or at least the job
// description (a run by hand); anywhere else the wrapper does not start.
bool is_slot_directory();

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
