// The VM's own files in the slot (its folder, named after the VM): its
// settings file, which VirtualBox may leave empty when the slot's file
// system fills up while it saves it (or a cleaner empties it), a VM whose
// settings cannot be read at all, and what a removal leaves of the folder
// when VirtualBox no longer knows some of its files.

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "parse.h"
#include "vbox.h"
#include "vbox_prune.h"
#include "vmcorral.h"

// The name VirtualBox gives the copy it keeps of a settings file while it
// writes the new one.
static const char* const PREVIOUS_SETTINGS_SUFFIX = "-prev";

static bool read_file(const std::string& path, std::string& text) {
    FILE* f = norla_fopen(path.c_str(), "rb");
    if (!f) return false;
    text.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// A settings file as VirtualBox writes it whole: its root element closed.
static bool is_whole_settings(const std::string& text) {
    return text.find("<Machine ") != std::string::npos &&
           text.find("</VirtualBox>") != std::string::npos;
}

// The machine's UUID in a settings text ("{...}"), empty when there is none.
static std::string machine_uuid(const std::string& text) {
    size_t at = text.find("<Machine uuid=\"");
    if (at == std::string::npos) return "";
    at += 15;
    size_t end = text.find('"', at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

bool VBOX_VM::repair_settings_file() {
    char buf[256];
    const std::string path = vm_settings_file();
    const std::string previous = path + PREVIOUS_SETTINGS_SUFFIX;
    std::string text, prev;
    if (!read_file(path, text) || is_whole_settings(text)) return false;
    if (!read_file(previous, prev) || !is_whole_settings(prev)) return false;
    fprintf(stderr,
            "%s The VM's settings file was left incomplete (its disk was full when VirtualBox "
            "saved it); restoring VirtualBox's previous copy.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    // Through a new file and a rename: a disk that fills up again leaves
    // the broken file, not no file at all.
    const std::string part = path + ".vbox_part";
    FILE* f = norla_fopen(part.c_str(), "wb");
    bool written = f && fwrite(prev.data(), 1, prev.size(), f) == prev.size();
    if (f && fclose(f) != 0) written = false;
    if (!written || rename(part.c_str(), path.c_str()) != 0) {
        unlink(part.c_str());
        fprintf(stderr, "%s Could not restore the VM's settings file.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        return false;
    }
    // VirtualBox lists the machine it could not read as "<inaccessible>"
    // under its UUID: that entry goes, so that the file can be registered
    // again (the files stay: only the registration is dropped).
    std::string uuid = machine_uuid(prev);
    if (!uuid.empty()) {
        std::string ignored;
        VBOX_COMMAND drop;
        drop << "unregistervm \"" << uuid << "\" ";
        vbm_popen(drop, ignored, "drop the unreadable VM's entry", false, false, true);
    }
    return true;
}

static int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP) return rmdir(path) == 0 ? 0 : -1;
    return unlink(path) == 0 ? 0 : -1;
}

// The VM's folder in the slot, with all it holds: false when some of it
// could not be removed.
static bool remove_vm_folder(const std::string& folder) {
    // Bottom up, never following a link out of the folder.
    return nftw(folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

void VBOX_VM::remove_vm_folder_leftovers() {
    std::string slot;
    if (!get_slot_directory(slot)) return;
    const std::string folder = slot + "/" + vm_base_name;
    if (vm_base_name.empty() || !is_dir(folder.c_str())) return;
    char buf[256];
    fprintf(stderr,
            "%s The VM's folder still holds files VirtualBox does not know (a snapshot cut "
            "short); removing them.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    if (!remove_vm_folder(folder)) {
        fprintf(stderr, "%s Could not remove all of '%s'.\n", vmcorral_msg_prefix(buf, sizeof(buf)),
                folder.c_str());
    }
}

bool VBOX_VM::settings_file_unreadable() {
    std::string text;
    return read_file(vm_settings_file(), text) && !is_whole_settings(text);
}

bool VBOX_VM::drop_inaccessible_entry() {
    char buf[256];
    const std::string path = vm_settings_file();
    // VirtualBox lists such a VM as "<inaccessible>" with its settings
    // file; without a readable file it has no name, only its UUID. Its
    // entry comes with the reader's error block, so the listing's own
    // result says nothing. Listing it makes VirtualBox try the file again:
    // one that is readable by now brings the VM back under its name.
    std::string output;
    VBOX_COMMAND list("list vms --long ");
    vbm_popen(list, output, "list VMs", false, false, true);
    bool listed = false;
    for (const VBOX_VM_LISTING& vm : vbox_vm_long_listing(output)) {
        if (vm.config_file != path) continue;
        if (!vm.inaccessible) {
            listed = listed || vm.name == vm_base_name;
            continue;
        }
        fprintf(stderr, "%s Dropping VirtualBox's entry of the unreadable VM (UUID %s).\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), vm.uuid.c_str());
        std::string ignored;
        VBOX_COMMAND drop;
        drop << "unregistervm \"" << vm.uuid << "\" ";
        vbm_popen(drop, ignored, "drop the unreadable VM's entry", false, false, true);
    }
    return listed;
}

void VBOX_VM::discard_unreadable_vm() {
    char buf[256];
    fprintf(stderr,
            "%s The VM is given up and created anew on the job's disk image; the job starts "
            "again from its beginning.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    drop_inaccessible_entry();
    std::string slot;
    if (!get_slot_directory(slot) || vm_base_name.empty()) return;
    const std::string folder = slot + "/" + vm_base_name;
    if (is_dir(folder.c_str()) && !remove_vm_folder(folder)) {
        fprintf(stderr, "%s Could not remove all of '%s'.\n", vmcorral_msg_prefix(buf, sizeof(buf)),
                folder.c_str());
    }
}

// The value of the attribute `name` (with its " " and "=") in the start tag
// at `tag`, unescaped; empty when that tag has none.
static std::string tag_attribute(const std::string& text, size_t tag, const char* name) {
    size_t end = text.find('>', tag);
    if (tag == std::string::npos || end == std::string::npos) return "";
    char value[4096];
    parse_attr(text.substr(tag, end - tag).c_str(), name, value, sizeof(value));
    std::string unescaped = value;
    xml_unescape(unescaped);
    return unescaped;
}

bool VBOX_VM::snapshot_has_saved_state(const std::string& snapshot_uuid) {
    const std::string path = vm_settings_file();
    std::string text;
    if (!read_file(path, text)) return false;
    // VirtualBox writes UUIDs in braces; the take prints them bare.
    std::string uuid = snapshot_uuid;
    if (uuid.empty()) uuid = tag_attribute(text, text.find("<Machine "), " currentSnapshot=");
    if (uuid.empty()) return false;
    if (uuid[0] != '{') uuid = "{" + uuid + "}";
    std::string state_file =
        tag_attribute(text, text.find("<Snapshot uuid=\"" + uuid + "\""), " stateFile=");
    if (state_file.empty()) return false;
    // Relative to the VM's folder, as VirtualBox keeps its paths.
    if (state_file[0] != '/') state_file = path.substr(0, path.rfind('/') + 1) + state_file;
    return is_file(state_file.c_str());
}
