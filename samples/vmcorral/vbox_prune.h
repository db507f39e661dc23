// Pruning at start-up: the VMs and media that VirtualBox still holds for jobs
// whose slots the client deleted while no wrapper ran in them (a job aborted
// out of memory, a project reset or detached, the client's clean-up after a
// crash). main calls prune_abandoned_jobs once, before its own VM is looked
// at; it costs one listing of the VMs and one of the disks and of the
// floppies, plus one command per entry it removes, and nothing it does can
// stop or fail the job. No file is ever deleted: what is removed is only
// VirtualBox's registration of files that are already gone.
//
// What counts as abandoned, decided from the listings alone (the functions
// below, so that the rules can be tested without VirtualBox):
//   - a VM whose name has the wrapper's prefix "norla_", whose settings file
//     is the one the wrapper makes, SLOTS/<slot>/<name>/<name>.vbox in the
//     client's slots directory (the directory that holds this job's slot),
//     whose settings file and VM folder are both gone, and that is
//     inaccessible or in a state without a VM process (powered off, saved,
//     aborted): unregistered by its UUID. A VM's folder exists from the
//     moment its creation registers it until VirtualBox's removal has
//     unregistered it, and while its settings are rewritten; so a VM of a
//     job that runs, starts or ends beside this one is never taken.
//   - a disk or floppy entry whose file, inside a slot of the slots
//     directory, is gone, and that no VM kept by the listing has attached:
//     closed by its UUID.
#ifndef VMCORRAL_VBOX_PRUNE_H
#define VMCORRAL_VBOX_PRUNE_H

#include <set>
#include <string>
#include <vector>

#include "vbox.h"

// The prefix of every VM name the wrapper gives.
extern const char* const VM_NAME_PREFIX;

// One VM of "list vms --long".
struct VBOX_VM_LISTING {
    std::string name;           // empty for an inaccessible VM
    bool inaccessible = false;  // "<inaccessible!>": its settings could not be read
    std::string uuid;
    std::string config_file;
    std::string state;  // "powered off", "running", ...; empty when inaccessible
    // UUIDs of the media attached to it ("  Port P, Unit U: UUID: u").
    std::vector<std::string> attached;
};

// The VMs of a "list vms --long" output, in its order. An entry starts at a
// "Name:" line in the first column; one without a UUID or a settings file
// is dropped. Error lines (an inaccessible VM's) are skipped.
std::vector<VBOX_VM_LISTING> vbox_vm_long_listing(const std::string& output);

// The slots directory of a job that runs in `slot` (an absolute path): the
// canonical path of its parent with a trailing "/", or empty when there is
// none (the root, a parent that cannot be resolved).
std::string slots_directory_of(const std::string& slot);

// The slot directory (SLOTS/<slot>) of a path inside a slot of the slots
// directory `slots` (with its trailing "/"), or empty when the path is not
// one: outside, directly in the slots directory, or with ".", ".." or empty
// components.
std::string slot_of_path(const std::string& slots, const std::string& path);

// Why the listed VM is an abandoned job's and is to be removed, or empty
// when it is kept. Looks at the file system for its settings file and
// folder.
std::string abandoned_vm_reason(const VBOX_VM_LISTING& vm, const std::string& slots);

// Why the medium entry is an abandoned job's and is to be closed, or empty
// when it is kept: `attached` holds the media that kept VMs hold.
std::string abandoned_medium_reason(const VBOX_MEDIUM_ENTRY& medium, const std::string& slots,
                                    const std::set<std::string>& attached);

// Removes, by their UUIDs, what the registries hold of abandoned jobs in
// the slots directory of the job's slot (the current directory); one log
// line per removal and per failure. A standalone run has no client's slots
// directory and prunes nothing.
void prune_abandoned_jobs(VBOX_VM& vm, bool standalone);

#endif
