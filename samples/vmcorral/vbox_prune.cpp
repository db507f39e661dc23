// Pruning of abandoned jobs' VMs and media at start-up (vbox_prune.h).

#include "vbox_prune.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "error_numbers.h"
#include "vmcorral.h"

const char* const VM_NAME_PREFIX = "norla_";

// States of a VM that has no VM process: one in any other state may run
// (or be about to), and is never touched.
static const char* const STATES_WITHOUT_PROCESS[] = {"powered off", "saved", "aborted",
                                                     "aborted-saved", "teleported"};

static const char* const INACCESSIBLE_NAME = "<inaccessible!>";

static bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::vector<VBOX_VM_LISTING> vbox_vm_long_listing(const std::string& output) {
    std::vector<VBOX_VM_LISTING> vms;
    for (const VBOX_LISTING_LINE& line : vbox_listing_lines(output)) {
        // The media of the VM's controllers: "  Port 0, Unit 0: UUID: u".
        if (starts_with(line.text, "  Port ") && !vms.empty()) {
            size_t u = line.text.find(": UUID: ");
            if (u != std::string::npos) vms.back().attached.push_back(line.text.substr(u + 8));
            continue;
        }
        // Labels of the VM itself stand in the first column.
        if (!line.labelled || line.text[0] == ' ') continue;
        const std::string& label = line.label;
        const std::string& value = line.value;
        if (label == "Name") {
            vms.push_back(VBOX_VM_LISTING());
            if (value == INACCESSIBLE_NAME) {
                vms.back().inaccessible = true;
            } else {
                vms.back().name = value;
            }
        } else if (vms.empty() || starts_with(label, "VBoxManage")) {
            continue;
        } else if (label == "UUID" && vms.back().uuid.empty()) {
            vms.back().uuid = value;
        } else if (label == "Config file" && vms.back().config_file.empty()) {
            vms.back().config_file = value;
        } else if (label == "State" && vms.back().state.empty()) {
            // "powered off (since 2027-01-02T10:54:23.638000000)"
            size_t since = value.find(" (since ");
            vms.back().state = value.substr(0, since);
        }
    }
    std::vector<VBOX_VM_LISTING> complete;
    for (VBOX_VM_LISTING& vm : vms) {
        if (!vm.uuid.empty() && !vm.config_file.empty()) complete.push_back(vm);
    }
    return complete;
}

std::string slots_directory_of(const std::string& slot) {
    std::string dir = slot;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    size_t slash = dir.rfind('/');
    // A slot directly under the root would make the whole host the slots
    // directory.
    if (slash == std::string::npos || slash == 0) return "";
    char resolved[PATH_MAX];
    if (!realpath(dir.substr(0, slash).c_str(), resolved)) return "";
    std::string slots = resolved;
    if (slots == "/") return "";
    return slots + "/";
}

// The '/'-separated components of `rest`; false when one is empty, "." or
// "..".
static bool plain_components(const std::string& rest, std::vector<std::string>& parts) {
    parts.clear();
    size_t start = 0;
    while (true) {
        size_t slash = rest.find('/', start);
        std::string part = rest.substr(start, slash == std::string::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(part);
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::string slot_of_path(const std::string& slots, const std::string& path) {
    if (slots.empty() || slots.back() != '/' || !starts_with(path, slots)) return "";
    std::vector<std::string> parts;
    if (!plain_components(path.substr(slots.size()), parts) || parts.size() < 2) return "";
    return slots + parts[0];
}

// Whether nothing is at `path`: a path that cannot be looked at for another
// reason may well be there.
static bool is_gone(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) != 0 && errno == ENOENT;
}

// The name of a VM the wrapper made in a slot of `slots`, read from its
// settings file SLOTS/<slot>/<name>/<name>.vbox (an inaccessible VM has no
// other); empty when the file is not of that shape, the name lacks the
// prefix, or the listing names the VM otherwise.
static std::string wrapper_vm_name(const VBOX_VM_LISTING& vm, const std::string& slots) {
    const std::string slot = slot_of_path(slots, vm.config_file);
    if (slot.empty()) return "";
    std::vector<std::string> parts;
    plain_components(vm.config_file.substr(slot.size() + 1), parts);
    if (parts.size() != 2 || parts[1] != parts[0] + ".vbox") return "";
    const std::string& name = parts[0];
    if (!starts_with(name, VM_NAME_PREFIX) || name.size() == strlen(VM_NAME_PREFIX)) return "";
    if (!vm.inaccessible && vm.name != name) return "";
    return name;
}

std::string abandoned_vm_reason(const VBOX_VM_LISTING& vm, const std::string& slots) {
    const std::string name = wrapper_vm_name(vm, slots);
    if (name.empty()) return "";
    const std::string slot = slot_of_path(slots, vm.config_file);
    std::string state = "inaccessible";
    if (!vm.inaccessible) {
        bool without_process = false;
        for (const char* s : STATES_WITHOUT_PROCESS) without_process |= vm.state == s;
        if (!without_process) return "";
        state = vm.state;
    }
    const std::string folder = slot + "/" + name;
    if (!is_gone(vm.config_file) || !is_gone(folder)) return "";
    return "its settings file and its folder are gone, and it is " + state;
}

std::string abandoned_medium_reason(const VBOX_MEDIUM_ENTRY& medium, const std::string& slots,
                                    const std::set<std::string>& attached) {
    if (medium.uuid.empty() || slot_of_path(slots, medium.location).empty()) return "";
    if (attached.count(medium.uuid)) return "";
    if (!is_gone(medium.location)) return "";
    return "its file is gone (" +
           (medium.state.empty() ? std::string("state unknown") : medium.state) + ")";
}

// Unregisters the abandoned VMs of the listing; adds to `attached` the
// media of every VM that stays registered.
static void prune_vms(VBOX_VM& vm, const std::vector<VBOX_VM_LISTING>& vms,
                      const std::string& slots, std::set<std::string>& attached) {
    char prefix[256];
    for (const VBOX_VM_LISTING& e : vms) {
        const std::string why = abandoned_vm_reason(e, slots);
        int rc = -1;
        if (!why.empty()) {
            const std::string slot = slot_of_path(slots, e.config_file);
            const std::string name = wrapper_vm_name(e, slots);
            std::string output;
            // By its UUID: an inaccessible VM has no name in VirtualBox.
            // Without --delete: its files are gone, and nothing else may go.
            VBOX_COMMAND cmd;
            cmd << "unregistervm \"" << e.uuid << "\" ";
            rc = vm.vbm_popen(cmd, output, "prune abandoned VM", false, false, true);
            if (rc == 0) {
                fprintf(stderr,
                        "%s Removed the VM %s (UUID %s) of an abandoned job in %s from VirtualBox: "
                        "%s.\n",
                        vmcorral_msg_prefix(prefix, sizeof(prefix)), name.c_str(), e.uuid.c_str(),
                        slot.c_str(), why.c_str());
            } else {
                fprintf(stderr,
                        "%s Could not remove the VM %s (UUID %s) of an abandoned job in %s (%s): "
                        "error %d.\n",
                        vmcorral_msg_prefix(prefix, sizeof(prefix)), name.c_str(), e.uuid.c_str(),
                        slot.c_str(), why.c_str(), rc);
            }
        }
        if (rc != 0) attached.insert(e.attached.begin(), e.attached.end());
    }
}

// Closes the abandoned entries of one media registry ("disk", "floppy").
static void prune_media(VBOX_VM& vm, const char* kind, const std::string& slots,
                        const std::set<std::string>& attached) {
    char prefix[256];
    const bool floppy = std::string(kind) == "floppy";
    std::string output;
    VBOX_COMMAND list(floppy ? "list floppies " : "list hdds ");
    int rc = vm.vbm_popen(list, output, floppy ? "prune: list floppies" : "prune: list disks",
                          false, false, true);
    if (rc) {
        fprintf(stderr,
                "%s Could not list VirtualBox's %s to prune those of abandoned jobs: error %d.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)),
                floppy ? "floppy images" : "disk images", rc);
        return;
    }
    std::vector<VBOX_MEDIUM_ENTRY> media = vbox_media_listing(output);
    // A differencing image is listed after its parent, which cannot be
    // closed before it.
    for (auto e = media.rbegin(); e != media.rend(); ++e) {
        const std::string why = abandoned_medium_reason(*e, slots, attached);
        if (why.empty()) continue;
        std::string ignored;
        VBOX_COMMAND close;
        close << "closemedium " << std::string(kind) << " \"" << e->uuid << "\" ";
        rc = vm.vbm_popen(close, ignored, "prune abandoned medium", false, false, true);
        const char* what = floppy ? "floppy image" : "disk image";
        if (rc == 0) {
            fprintf(
                stderr,
                "%s Closed VirtualBox's entry of the %s %s (UUID %s) of an abandoned job: %s.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), what, e->location.c_str(),
                e->uuid.c_str(), why.c_str());
        } else {
            fprintf(stderr,
                    "%s Could not close VirtualBox's entry of the %s %s (UUID %s) of an abandoned "
                    "job (%s): error %d.\n",
                    vmcorral_msg_prefix(prefix, sizeof(prefix)), what, e->location.c_str(),
                    e->uuid.c_str(), why.c_str(), rc);
        }
    }
}

void prune_abandoned_jobs(VBOX_VM& vm, bool standalone) {
    char prefix[256];
    if (standalone) return;
    std::string slot;
    if (!vm.get_slot_directory(slot)) return;
    const std::string slots = slots_directory_of(slot);
    if (slots.empty()) return;

    std::string output;
    VBOX_COMMAND list("list vms --long ");
    int rc = vm.vbm_popen(list, output, "prune: list VMs", false, false, true);
    std::vector<VBOX_VM_LISTING> vms = vbox_vm_long_listing(output);
    // An inaccessible VM's entry comes with an error block, so the listing
    // itself reads as failed; only an output without any VM, or one cut off
    // at the deadline, is a listing that failed.
    if (rc == ERR_TIMEOUT || (rc != 0 && vms.empty())) {
        fprintf(stderr,
                "%s Could not list VirtualBox's VMs to prune those of abandoned jobs: error %d.\n",
                vmcorral_msg_prefix(prefix, sizeof(prefix)), rc);
        return;
    }
    std::set<std::string> attached;
    prune_vms(vm, vms, slots, attached);
    // After the VMs: an unregistered VM leaves the entries of its media.
    prune_media(vm, "disk", slots, attached);
    prune_media(vm, "floppy", slots, attached);
}
