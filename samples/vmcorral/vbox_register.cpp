// What VirtualBox's registry holds of the job's VM and disk image: the
// questions run() asks before it starts the VM, registering a configuration
// file again, and removing a VM (ours, or a stale one holding our disk image)
// together with its media.

#include <cstdio>
#include <string>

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
        // The runner has retried these two codes already.
        if (rc == 0 || rc == VBOX_E_SESSION_LOCKED || rc == VBOX_E_CANNOT_CONNECT) break;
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
    return vbm_popen(cmd, output, "register", true, true, true);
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
        VBOX_COMMAND disk;
        disk << "closemedium disk \"" << slot + "/" + image_filename << "\" ";
        vbm_popen(disk, ignored, "remove virtual disk", false, false, true);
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

    fprintf(stderr, "%s Removing storage controller(s) from VM.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    {
        VBOX_COMMAND cmd;
        cmd << "storagectl \"" << vm_name << "\" --name \"Hard Disk Controller\" --remove ";
        vbm_popen(cmd, ignored, "deregister storage controller (fixed disk)", false, false, true);
    }
    if (enable_floppyio) {
        VBOX_COMMAND cmd;
        cmd << "storagectl \"" << vm_name << "\" --name \"Floppy Controller\" --remove ";
        vbm_popen(cmd, ignored, "deregister storage controller (floppy disk)", false, false, true);
    }

    fprintf(stderr, "%s Removing VM from VirtualBox.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    {
        VBOX_COMMAND cmd;
        cmd << "unregistervm \"" << vm_name << "\" --delete ";
        vbm_popen(cmd, ignored, "delete VM", false, false, true);
    }

    fprintf(stderr, "%s Removing virtual disk drive from VirtualBox.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    {
        VBOX_COMMAND cmd;
        cmd << "closemedium disk \"" << slot + "/" + image_filename << "\" ";
        if (delete_media) cmd << "--delete ";
        vbm_popen(cmd, ignored, "remove virtual disk", false, false, true);
    }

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

// A "Location:" line of "list hdds" names exactly `path`.
static bool lists_location(const std::string& listing, const std::string& path) {
    size_t start = 0;
    while (start < listing.size()) {
        size_t eol = listing.find('\n', start);
        if (eol == std::string::npos) eol = listing.size();
        std::string line = listing.substr(start, eol - start);
        start = eol + 1;
        if (line.compare(0, 9, "Location:") != 0) continue;
        size_t value = line.find_first_not_of(' ', 9);
        if (value != std::string::npos && line.compare(value, std::string::npos, path) == 0) {
            return true;
        }
    }
    return false;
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
    VBOX_COMMAND hdds("list hdds ");
    bool disk_left = vbm_popen(hdds, output, "list disks", false, true, true) != 0 ||
                     lists_location(output, slot + "/" + image_filename);
    if (vm_left && disk_left) return "the VM and its disk image";
    if (vm_left) return "the VM";
    if (disk_left) return "the disk image";
    return "";
}
