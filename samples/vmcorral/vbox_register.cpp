// What VirtualBox's registry holds of the job's VM and disk image: the
// questions run() asks before it starts the VM, registering a configuration
// file again, and removing a VM (ours, or a stale one holding our disk image)
// together with its media.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "error_numbers.h"
#include "norla_api.h"
#include "filesys.h"
#include "vbox.h"
#include "vmcorral.h"

// A value as "showvminfo --machinereadable" writes it between its quotes:
// quotes and backslashes behind a backslash.
static std::string machinereadable_escaped(const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Attempts of the registration query: as many as the runner makes of a
// command with retry_failures.
static const int REGISTRATION_QUERY_RUNS = 6;

int VBOX_VM::is_registered() {
    char buf[256];
    std::string output;
    VBOX_COMMAND cmd;
    int rc = 0;
    // Retried like the other queries, but "not found" is an answer, not a
    // failure: the runner's own retries would repeat it five times.
    for (int run = 0; run < REGISTRATION_QUERY_RUNS; run++) {
        if (run > 0) vbox_retry_sleep(1.0);
        cmd = VBOX_COMMAND();
        cmd << "showvminfo \"" << vm_base_name << "\" --machinereadable ";
        rc = vbm_popen(cmd, output, "registration detection", false, false, true);
        if (rc == ERR_TIMEOUT) return rc;
        if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return ERR_NOT_FOUND;
        // The runner has retried a session lock and the no-service code
        // already.
        if (rc == 0 || is_virtualbox_error_recoverable(rc) || rc == VBOX_E_CANNOT_CONNECT) break;
    }
    if (rc == 0 && (output.find("name=\"" + vm_base_name + "\"") != std::string::npos ||
                    output.find("name=\"" + machinereadable_escaped(vm_base_name) + "\"") !=
                        std::string::npos)) {
        return 0;
    }
    fprintf(stderr, "%s Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n",
            vmcorral_msg_prefix(buf, sizeof(buf)), rc, cmd.c_str(), output.c_str());
    return rc;
}

bool VBOX_VM::is_vm_machine_configuration_available() {
    std::string slot;
    get_slot_directory(slot);
    std::string path = slot + "/" + vm_base_name + "/" + vm_base_name + ".vbox";
    return norla_file_exists(path.c_str());
}

int VBOX_VM::register_vm() {
    char buf[256];
    APP_INIT_DATA aid;
    norla_get_init_data(aid);
    std::string slot;
    get_slot_directory(slot);

    vm_name = vm_base_name;
    fprintf(stderr, "%s Register VM. (%s, slot#%d) \n", vmcorral_msg_prefix(buf, sizeof(buf)),
            vm_name.c_str(), aid.slot);

    std::string output;
    VBOX_COMMAND cmd;
    cmd << "registervm \"" << slot + "/" + vm_name + "/" + vm_name + ".vbox"
        << "\" ";
    // Not retried: a file VirtualBox could not read stays unreadable (the
    // runner still waits out a session lock or a service starting).
    return vbm_popen(cmd, output, "register", true, false, true);
}

bool VBOX_VM::is_hdd_registered() {
    std::string slot;
    get_slot_directory(slot);
    std::string output;
    VBOX_COMMAND cmd;
    cmd << "showhdinfo \"" << slot + "/" + image_filename << "\" ";
    int rc = vbm_popen(cmd, output, "hdd registration", false, false, true);
    if (rc) return false;
    return output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
           output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
           output.find("does not match the value") == std::string::npos;
}

int VBOX_VM::deregister_stale_vm() {
    std::string slot;
    get_slot_directory(slot);
    std::string output;
    VBOX_COMMAND info;
    info << "showhdinfo \"" << slot + "/" + image_filename << "\" ";
    int rc = vbm_popen(info, output, "get HDD info", true, true, true);
    if (rc) return rc;

    size_t uuid = output.find("(UUID: ");
    if (uuid != std::string::npos) {
        // Another VM holds our disk image: remove that VM by its identifier,
        // but keep the image, which is the job's.
        uuid += 7;
        size_t end = output.find(')', uuid);
        vm_name = output.substr(uuid, end == std::string::npos ? std::string::npos : end - uuid);
        deregister_vm(false);
    } else {
        // Registered as a bare medium, attached to nothing.
        std::string ignored;
        close_disk_image(false);
        if (enable_floppyio) {
            VBOX_COMMAND floppy;
            floppy << "closemedium floppy \"" << slot + "/" + floppy_image_filename << "\" ";
            vbm_popen(floppy, ignored, "remove virtual floppy disk", false, false, true);
        }
    }
    return 0;
}

int VBOX_VM::deregister_vm(bool delete_media) {
    char buf[256];
    std::string slot;
    get_slot_directory(slot);
    std::string ignored;

    // Every step is tried whatever became of the ones before: whatever is
    // left behind would stand in the way of the next VM on this slot.
    fprintf(stderr, "%s Deregistering VM.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    cleanupsnapshots(true);

    if (is_virtualbox_version_newer(4, 2, 0)) {
        fprintf(stderr, "%s Removing network bandwidth throttle group from VM.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        VBOX_COMMAND cmd;
        cmd << "bandwidthctl \"" << vm_name << "\" remove \"" << vm_name + "_net"
            << "\" ";
        vbm_popen(cmd, ignored, "network throttle group (remove)", false, false, true);
    }

    // Detaching keeps the images on disk, which only a removal that keeps
    // its media needs: a VirtualBox service shared by several jobs may keep
    // the entry of a disk that was detached, then deleted with the VM, in
    // its registry for good. unregistervm --delete detaches the media
    // itself and deletes the disk.
    if (!delete_media) {
        fprintf(stderr, "%s Removing storage controller(s) from VM.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        {
            VBOX_COMMAND cmd;
            cmd << "storagectl \"" << vm_name << "\" --name \"Hard Disk Controller\" --remove ";
            vbm_popen(cmd, ignored, "deregister storage controller (fixed disk)", false, false,
                      true);
        }
        if (enable_floppyio) {
            VBOX_COMMAND cmd;
            cmd << "storagectl \"" << vm_name << "\" --name \"Floppy Controller\" --remove ";
            vbm_popen(cmd, ignored, "deregister storage controller (floppy disk)", false, false,
                      true);
        }
    }

    fprintf(stderr, "%s Removing VM from VirtualBox.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    {
        auto unregister = [&](std::string& output) {
            VBOX_COMMAND cmd;
            cmd << "unregistervm \"" << vm_name << "\" --delete ";
            return vbm_popen(cmd, output, "delete VM", false, false, true);
        };
        std::string output;
        int rc = unregister(output);
        // Deleting the VM's disk failed on a differencing child that a
        // snapshot cut short left behind.
        if (rc && vbox_output_tells_child_media(output) && close_disk_children(delete_media) > 0) {
            output.clear();
            unregister(output);
        }
    }

    fprintf(stderr, "%s Removing virtual disk drive from VirtualBox.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    close_disk_image(delete_media);

    if (enable_floppyio) {
        fprintf(stderr, "%s Removing virtual floppy disk from VirtualBox.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        VBOX_COMMAND cmd;
        cmd << "closemedium floppy \"" << slot + "/" + floppy_image_filename << "\" ";
        if (delete_media) cmd << "--delete ";
        vbm_popen(cmd, ignored, "remove virtual floppy disk", false, false, true);
    }
    return 0;
}

std::vector<VBOX_LISTING_LINE> vbox_listing_lines(const std::string& output) {
    std::vector<VBOX_LISTING_LINE> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t eol = output.find('\n', start);
        if (eol == std::string::npos) eol = output.size();
        VBOX_LISTING_LINE line;
        line.text = output.substr(start, eol - start);
        start = eol + 1;
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        size_t colon = line.text.find(':');
        if (colon != std::string::npos) {
            line.labelled = true;
            line.label = line.text.substr(0, colon);
            size_t v = line.text.find_first_not_of(' ', colon + 1);
            if (v != std::string::npos) line.value = line.text.substr(v);
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<VBOX_MEDIUM_ENTRY> vbox_media_listing(const std::string& output) {
    std::vector<VBOX_MEDIUM_ENTRY> entries;
    // "Label:   value" with the label padded to 16 columns; an entry starts
    // at its "UUID:" line.
    for (const VBOX_LISTING_LINE& line : vbox_listing_lines(output)) {
        if (!line.labelled) continue;
        const std::string& label = line.label;
        const std::string& value = line.value;
        if (label == "UUID") {
            entries.push_back(VBOX_MEDIUM_ENTRY());
            entries.back().uuid = value;
        } else if (entries.empty()) {
            continue;
        } else if (label == "Parent UUID") {
            entries.back().parent = value;
        } else if (label == "State") {
            entries.back().state = value;
        } else if (label == "Location") {
            entries.back().location = value;
        }
    }
    return entries;
}

std::vector<std::string> vbox_medium_descendants(const std::vector<VBOX_MEDIUM_ENTRY>& media,
                                                 const std::string& path) {
    // Breadth first from the entries at path: every generation lies after
    // its parents' in the list, so the list read backwards closes children
    // first. A UUID is taken once, whatever loop a broken listing shows.
    std::vector<std::string> order;
    for (const VBOX_MEDIUM_ENTRY& e : media) {
        if (e.location == path && !e.uuid.empty()) order.push_back(e.uuid);
    }
    size_t roots = order.size();
    for (size_t i = 0; i < order.size(); i++) {
        for (const VBOX_MEDIUM_ENTRY& e : media) {
            if (e.parent != order[i] || e.uuid.empty()) continue;
            bool seen = false;
            for (const std::string& u : order) seen = seen || u == e.uuid;
            if (!seen) order.push_back(e.uuid);
        }
    }
    return std::vector<std::string>(order.rbegin(), order.rend() - (long)roots);
}

bool vbox_output_tells_child_media(const std::string& output) {
    return output.find("because it has ") != std::string::npos &&
           output.find(" child media") != std::string::npos;
}

int VBOX_VM::close_disk_children(bool delete_files) {
    char buf[256];
    std::string slot;
    get_slot_directory(slot);
    std::string listing;
    VBOX_COMMAND list("list hdds ");
    if (vbm_popen(list, listing, "list disks", false, true, true) != 0) return 0;
    std::vector<std::string> children =
        vbox_medium_descendants(vbox_media_listing(listing), slot + "/" + image_filename);
    for (const std::string& uuid : children) {
        // Made by VirtualBox for a snapshot of this job's disk: nothing but
        // that snapshot ever used it.
        fprintf(stderr,
                "%s VirtualBox keeps a differencing image (UUID %s) of the disk image, left by a "
                "snapshot cut short; closing it by its UUID%s.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), uuid.c_str(),
                delete_files ? " and deleting it" : "");
        std::string output;
        VBOX_COMMAND child;
        child << "closemedium disk \"" << uuid << "\" ";
        if (delete_files) child << "--delete ";
        int rc = vbm_popen(child, output, "remove differencing disk", false, false, true);
        if (rc && output.find("is still attached to") != std::string::npos) {
            // The aborted take left the image held by the machine, in the
            // service's memory only: no command lets go of it, even once the
            // machine is unregistered. A service started anew no longer
            // holds it (a later start closes it then), and the next job's
            // pruning closes the entries once the slot is deleted.
            fprintf(stderr,
                    "%s VirtualBox holds that image for the VM until its service is started "
                    "again; it stays registered.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)));
        }
    }
    return (int)children.size();
}

int VBOX_VM::close_disk_image(bool delete_file) {
    std::string slot;
    get_slot_directory(slot);
    auto close = [&](std::string& output) {
        VBOX_COMMAND cmd;
        cmd << "closemedium disk \"" << slot + "/" + image_filename << "\" ";
        if (delete_file) cmd << "--delete ";
        return vbm_popen(cmd, output, "remove virtual disk", false, false, true);
    };
    std::string output;
    int rc = close(output);
    if (rc == 0 || !vbox_output_tells_child_media(output) ||
        close_disk_children(delete_file) == 0) {
        return rc;
    }
    output.clear();
    return close(output);
}

// The registry's entries of `kind` ("disk", "floppy") at `path`; false when
// the listing kept failing.
static bool entries_at(VBOX_VM& vm, const char* kind, const std::string& path,
                       std::vector<VBOX_MEDIUM_ENTRY>& found) {
    std::string output;
    VBOX_COMMAND list(strcmp(kind, "floppy") == 0 ? "list floppies " : "list hdds ");
    found.clear();
    const char* item = strcmp(kind, "floppy") == 0 ? "list floppies" : "list disks";
    if (vm.vbm_popen(list, output, item, false, true, true) != 0) return false;
    for (const VBOX_MEDIUM_ENTRY& e : vbox_media_listing(output)) {
        if (e.location == path && !e.uuid.empty()) found.push_back(e);
    }
    return true;
}

std::string VBOX_VM::vm_settings_file() {
    std::string slot;
    get_slot_directory(slot);
    return slot + "/" + vm_base_name + "/" + vm_base_name + ".vbox";
}

int VBOX_VM::close_registry_entries(const char* kind, const std::string& path,
                                    bool delete_present_file) {
    char buf[256];
    std::vector<VBOX_MEDIUM_ENTRY> found;
    if (!entries_at(*this, kind, path, found)) return -1;
    const char* what = strcmp(kind, "floppy") == 0 ? "floppy image" : "disk image";
    int left = 0;
    for (const VBOX_MEDIUM_ENTRY& e : found) {
        // Closing a missing file with --delete fails in VirtualBox: the
        // entry is then closed alone.
        bool with_delete = delete_present_file && norla_file_exists(path.c_str());
        fprintf(stderr, "%s VirtualBox still holds the %s %s (UUID %s, %s); closing it by its UUID%s.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), what, path.c_str(), e.uuid.c_str(),
                e.state.empty() ? "state unknown" : e.state.c_str(),
                with_delete ? " and deleting the file" : "");
        std::string output;
        VBOX_COMMAND close;
        close << "closemedium " << std::string(kind) << " \"" << e.uuid << "\" ";
        if (with_delete) close << "--delete ";
        int rc = vbm_popen(close, output, "close leftover medium", false, false, true);
        if (rc) {
            fprintf(stderr, "%s Closing %s failed: %d\n", vmcorral_msg_prefix(buf, sizeof(buf)),
                    e.uuid.c_str(), rc);
            left++;
        }
    }
    return left;
}

void VBOX_VM::heal_leaked_media(bool after_removal) {
    std::string slot;
    get_slot_directory(slot);
    close_registry_entries("disk", slot + "/" + image_filename, after_removal);
    if (enable_floppyio) {
        close_registry_entries("floppy", slot + "/" + floppy_image_filename, after_removal);
    }
}

std::string VBOX_VM::removal_leftovers() {
    std::string slot;
    get_slot_directory(slot);
    // The registries themselves: a path given to showhdinfo would be opened
    // (and shown) even when it is registered no longer.
    std::string output;
    VBOX_COMMAND vms("list vms ");
    bool vm_left = vbm_popen(vms, output, "list VMs", false, true, true) != 0 ||
                   output.find("\"" + vm_name + "\" {") != std::string::npos;
    std::vector<VBOX_MEDIUM_ENTRY> found;
    bool disk_left = !entries_at(*this, "disk", slot + "/" + image_filename, found) ||
                     !found.empty();
    bool floppy_left =
        enable_floppyio &&
        (!entries_at(*this, "floppy", slot + "/" + floppy_image_filename, found) || !found.empty());
    std::string media = disk_left && floppy_left ? "disk and floppy images"
                        : disk_left              ? "disk image"
                        : floppy_left            ? "floppy image"
                                                 : "";
    if (vm_left && !media.empty()) return "the VM and its " + media;
    if (vm_left) return "the VM";
    if (!media.empty()) return "the " + media;
    return "";
}
