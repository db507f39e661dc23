// Building the job's VM: one fixed sequence of VBoxManage commands that
// creates and registers the VM in the slot and configures every device.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_ipc.h"
#include "error_numbers.h"
#include "norla_api.h"
#include "floppyio.h"
#include "vbox.h"
#include "vbox_ports.h"
#include "vmcorral.h"

bool is_norla_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release) {
    if (aid.major_version > major) return true;
    if (aid.major_version < major) return false;
    if (aid.minor_version > minor) return true;
    if (aid.minor_version < minor) return false;
    return aid.release > release;
}

namespace {

// A step whose failure ends the creation: retried and reported by the runner.
int essential(VBOX_VM& vm, VBOX_COMMAND cmd, const char* item) {
    std::string output;
    return vm.vbm_popen(cmd, output, item, true, true, true);
}

// A step that only switches off something the job does not need; if it
// fails the device keeps VirtualBox's default and creation goes on.
void best_effort(VBOX_VM& vm, VBOX_COMMAND cmd, const char* item) {
    std::string output;
    vm.vbm_popen(cmd, output, item, false, false, true);
}

}  // namespace

std::string host_cpu_features(const char* cpuinfo_path) {
    std::string features;
    FILE* f = fopen(cpuinfo_path, "r");
    if (!f) return features;
    char line[8192];
    while (fgets(line, sizeof(line), f)) {
        // "flags\t\t: fpu vme ..." on x86; the first processor's line.
        if (strncmp(line, "flags", 5) != 0) continue;
        const char* colon = strchr(line, ':');
        if (!colon) continue;
        for (const char* p = colon + 1; *p && *p != '\n'; p++) {
            features += (char)tolower((unsigned char)*p);
        }
        size_t first = features.find_first_not_of(' ');
        features = first == std::string::npos ? "" : features.substr(first);
        break;
    }
    fclose(f);
    return features;
}

int VBOX_VM::create_vm() {
    char buf[256];
    APP_INIT_DATA aid;
    norla_get_init_data(aid);

    std::string slot;
    get_slot_directory(slot);
    vm_name = vm_base_name;

    fprintf(stderr, "%s Create VM. (%s, slot#%d) \n", vmcorral_msg_prefix(buf, sizeof(buf)),
            vm_name.c_str(), aid.slot);

    auto modifyvm = [this]() {
        VBOX_COMMAND cmd;
        cmd << "modifyvm \"" << vm_name << "\" ";
        return cmd;
    };
    int rc;

    rc = essential(*this,
                   VBOX_COMMAND() << "createvm --name \"" << vm_name << "\" --basefolder \"" << slot
                                  << "\" --ostype \"" << os_name << "\" --register",
                   "create");
    if (rc) return rc;

    best_effort(*this, modifyvm() << "--description \"" << vm_description << "\" ",
                "modifydescription");

    fprintf(stderr, "%s Setting CPU Count for VM. (%s)\n", vmcorral_msg_prefix(buf, sizeof(buf)),
            vm_cpu_count.c_str());
    rc = essential(*this, modifyvm() << "--cpus " << vm_cpu_count << " ", "modifycpu");
    if (rc) return rc;

    // Without a memory size in the job description the VM keeps the size
    // VirtualBox gives a new VM; "--memory" with an empty value is refused.
    if (!memory_size_mb.empty()) {
        fprintf(stderr, "%s Setting Memory Size for VM. (%sMB)\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), memory_size_mb.c_str());
        rc = essential(*this, modifyvm() << "--memory " << memory_size_mb << " ", "modifymem");
        if (rc) return rc;
    }

    fprintf(stderr, "%s Setting Chipset Options for VM.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    rc = essential(*this, modifyvm() << "--acpi on --ioapic on ", "modifychipset");
    if (rc) return rc;

    fprintf(stderr, "%s Setting Boot Options for VM.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    rc = essential(*this, modifyvm() << "--boot1 disk --boot2 none --boot3 none --boot4 none ",
                   "modifyboot");
    if (rc) return rc;

    // The cable stays unplugged until the job is allowed network use (below)
    // and whenever the client suspends network activity.
    fprintf(stderr, "%s Setting Network Configuration for VM.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    rc = essential(*this, modifyvm() << "--nic1 nat --natdnsproxy1 on --cableconnected1 off ",
                   "modifynetwork");
    if (rc) return rc;

    fprintf(stderr, "%s Disabling USB Support for VM.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    best_effort(*this, modifyvm() << "--usb off ", "modifyusb");

    fprintf(stderr, "%s Disabling COM Port Support for VM.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    best_effort(*this, modifyvm() << "--uart1 off --uart2 off ", "modifycom");

    fprintf(stderr, "%s Disabling LPT Port Support for VM.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    best_effort(*this, modifyvm() << "--lpt1 off --lpt2 off ", "modifylpt");

    fprintf(stderr, "%s Disabling Audio Support for VM.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    // VirtualBox 7.0 renamed the option and warns on the old spelling.
    best_effort(*this,
                modifyvm() << (is_virtualbox_version_at_least(7, 0, 0) ? "--audio-driver none "
                                                                       : "--audio none "),
                "modifyaudio");

    fprintf(stderr, "%s Disabling Clipboard Support for VM.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    best_effort(*this, modifyvm() << "--clipboard disabled ", "modifyclipboard");

    fprintf(stderr, "%s Disabling Drag and Drop Support for VM.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)));
    best_effort(*this, modifyvm() << "--draganddrop disabled ", "modifydragdrop");

    // Hardware acceleration: off when the host cannot give it, when we run
    // inside another hypervisor, or when it failed on this host before. An
    // older client cannot tell us the latter, so a single-CPU job (its
    // fallback after such a failure) runs without it.
    bool switch_off = false;
    // Run by hand there is no client to describe the host: the host does.
    std::string host_features = aid.host_info.p_features;
    const bool standalone = norla_is_standalone() != 0;
    if (standalone && host_features.empty()) {
        host_features = host_cpu_features();
        fprintf(stderr, "%s Detected: Standalone run, %s host CPU features in /proc/cpuinfo\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), host_features.empty() ? "no" : "the");
    }
    const char* features = host_features.c_str();
    if (!strstr(features, "vmx") && !strstr(features, "svm")) {
        fprintf(stderr,
                "%s Hardware acceleration CPU extensions not detected. Disabling VirtualBox "
                "hardware acceleration support.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        switch_off = true;
    }
    if (strstr(features, "hypervisor")) {
        fprintf(stderr,
                "%s Running under Hypervisor. Disabling VirtualBox hardware acceleration "
                "support.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        switch_off = true;
    }
    if (is_norla_client_version_newer(aid, 7, 2, 16)) {
        if (aid.vm_extensions_disabled) {
            fprintf(stderr,
                    "%s Hardware acceleration failed with previous execution. Disabling "
                    "VirtualBox hardware acceleration support.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)));
            switch_off = true;
        }
    } else if (vm_cpu_count == "1" && !standalone) {
        vmcorral_msg_prefix(buf, sizeof(buf));
        fprintf(stderr,
                "%s Legacy fallback configuration detected. Disabling VirtualBox hardware "
                "acceleration support.\n%s NOTE: Upgrading to NORLA 7.2.16 or better may "
                "re-enable hardware acceleration.\n",
                buf, buf);
        switch_off = true;
    }
    if (os_name.find("_64") != std::string::npos) {
        // A 64-bit guest cannot run without hardware virtualization.
        if (switch_off) {
            fprintf(stderr,
                    "%s ERROR: Invalid configuration.  VM type requires acceleration but the "
                    "current configuration cannot support it.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)));
            return ERR_INVALID_PARAM;
        }
    } else if (switch_off) {
        fprintf(stderr, "%s Disabling hardware acceleration support for virtualization.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        rc = essential(*this, modifyvm() << "--hwvirtex off ", "VT-x/AMD-V support");
        if (rc) return rc;
    }

    fprintf(stderr, "%s Adding storage controller to VM.\n", vmcorral_msg_prefix(buf, sizeof(buf)));
    VBOX_COMMAND disk_controller;
    disk_controller << "storagectl \"" << vm_name << "\" --name \"Hard Disk Controller\" --add \""
                    << vm_disk_controller_type << "\" --controller \"" << vm_disk_controller_model
                    << "\" --hostiocache off ";
    if (vm_disk_controller_type == "sata" || vm_disk_controller_type == "SATA") {
        disk_controller << "--sataportcount 1 ";
    }
    rc = essential(*this, disk_controller, "add storage controller (fixed disk)");
    if (rc) return rc;

    if (enable_floppyio) {
        rc = essential(*this,
                       VBOX_COMMAND() << "storagectl \"" << vm_name
                                      << "\" --name \"Floppy Controller\" --add floppy ",
                       "add storage controller (floppy)");
        if (rc) return rc;
    }

    fprintf(stderr, "%s Adding virtual disk drive to VM. (%s)\n",
            vmcorral_msg_prefix(buf, sizeof(buf)), image_filename.c_str());
    rc = essential(*this,
                   VBOX_COMMAND() << "storageattach \"" << vm_name
                                  << "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
                                     "--type hdd --setuuid \"\" --medium \""
                                  << slot + "/" + image_filename << "\" ",
                   "storage attach (fixed disk)");
    if (rc) return rc;

    if (is_virtualbox_version_newer(4, 2, 0)) {
        fprintf(stderr,
                "%s Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        rc = essential(*this,
                       VBOX_COMMAND()
                           << "bandwidthctl \"" << vm_name << "\" add \"" << vm_name + "_net"
                           << "\" --type network --limit 1024G ",
                       "network throttle group (add)");
        if (rc) return rc;
    }

    if (enable_floppyio) {
        // The channel creates and clears the image, so that VirtualBox finds
        // a file of the right size to attach. It stays ours even when it is
        // unusable; the destructor deletes it.
        delete floppy_channel;
        floppy_channel = new FloppyIO(floppy_image_filename.c_str(), 0);
        if (!floppy_channel->ready()) {
            vmcorral_msg_prefix(buf, sizeof(buf));
            fprintf(stderr,
                    "%s Creating virtual floppy image failed.\n%s Error Code '%d' Error Message "
                    "'%s'\n",
                    buf, buf, floppy_channel->error, floppy_channel->errorStr.c_str());
            return ERR_FWRITE;
        }
        fprintf(stderr, "%s Adding virtual floppy disk drive to VM.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        rc =
            essential(*this,
                      VBOX_COMMAND()
                          << "storageattach \"" << vm_name
                          << "\" --storagectl \"Floppy Controller\" --port 0 --device 0 --medium \""
                          << slot + "/" + floppy_image_filename << "\" ",
                      "storage attach (floppy disk)");
        if (rc) return rc;
    }

    if (enable_network) {
        set_network_access(true);

        if (pf_guest_port) {
            fprintf(stderr, "%s Enabling VM firewall rules.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)));
            if (!pf_host_port) {
                rc = get_port_forwarding_port();
                if (rc) return rc;
            }
            char rule[256];
            snprintf(rule, sizeof(rule), "vmcorral,tcp,127.0.0.1,%d,,%d", pf_host_port,
                     pf_guest_port);
            rc = essential(*this, modifyvm() << "--natpf1 \"" << std::string(rule) << "\" ",
                           "add updated port forwarding rule");
            if (rc) return rc;
        }
    }

    if (enable_remotedesktop) {
        fprintf(stderr, "%s Enabling remote desktop for VM.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        std::string extpack;
        if (!get_remote_desktop_server(extpack)) {
            fprintf(stderr,
                    "%s Required extension pack not installed, remote desktop not enabled.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)));
        } else {
            rc = get_remote_desktop_port();
            if (rc) return rc;
            // Every connection is checked against the host's accounts.
            rc = essential(*this,
                           modifyvm() << "--vrde on --vrdeextpack " << extpack
                                      << " --vrdeauthlibrary default --vrdeauthtype external "
                                         "--vrdeport "
                                      << rd_host_port << " ",
                           "remote desktop");
            if (rc) return rc;
        }
    }

    if (enable_shared_directory) {
        fprintf(stderr, "%s Enabling shared directory for VM.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        rc = essential(*this,
                       VBOX_COMMAND() << "sharedfolder add \"" << vm_name
                                      << "\" --name \"shared\" --hostpath \"" << slot + "/shared"
                                      << "\"",
                       "enable shared dir");
        if (rc) return rc;
    }

    return 0;
}

void VBOX_VM::release_port_leases() {
    if (vbox_home_directory.empty()) return;
    release_ports(vbox_home_directory, vm_base_name);
}

int VBOX_VM::reclaim_ports() {
    char buf[256];
    if (vbox_home_directory.empty()) return 0;
    auto modifyvm = [this]() {
        VBOX_COMMAND cmd;
        cmd << "modifyvm \"" << vm_name << "\" ";
        return cmd;
    };
    // The port to use instead of `current`, or 0 to keep it: also when the
    // lease file cannot be written, where the job goes on as alone.
    auto replacement = [this](const char* kind, int current) {
        int port =
            lease_port(vbox_home_directory, vm_base_name, vm_settings_file(), kind, current);
        if (port == ERR_FOPEN || port == current) return 0;
        return port;
    };
    int rc;
    if (enable_network && pf_guest_port && pf_host_port) {
        int port = replacement(PORT_KIND_FORWARD, pf_host_port);
        if (port < 0) return port;
        if (port) {
            fprintf(stderr,
                    "%s Host port %d of the port forwarding is taken; forwarding host port %d "
                    "instead.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)), pf_host_port, port);
            pf_host_port = port;
            best_effort(*this, modifyvm() << "--natpf1 delete vmcorral ",
                        "remove port forwarding rule");
            char rule[256];
            snprintf(rule, sizeof(rule), "vmcorral,tcp,127.0.0.1,%d,,%d", pf_host_port,
                     pf_guest_port);
            rc = essential(*this, modifyvm() << "--natpf1 \"" << std::string(rule) << "\" ",
                           "add updated port forwarding rule");
            if (rc) return rc;
        }
    }
    if (enable_remotedesktop && rd_host_port) {
        int port = replacement(PORT_KIND_DESKTOP, rd_host_port);
        if (port < 0) return port;
        if (port) {
            fprintf(stderr, "%s Remote desktop port %d is taken; using port %d instead.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)), rd_host_port, port);
            rd_host_port = port;
            rc = essential(*this, modifyvm() << "--vrdeport " << rd_host_port << " ",
                           "remote desktop port");
            if (rc) return rc;
        }
    }
    return 0;
}
