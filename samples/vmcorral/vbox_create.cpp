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

namespace {

// What the creation works out as it goes, for the rows after.
struct CREATION {
    APP_INIT_DATA aid;
    std::string slot;
    bool acceleration_off = false;
    std::string remote_desktop_server;  // --vrdeextpack; empty: not served
};

// One command of the creation. The row applies when `applies` is null or
// true; then its log line is written (when it has one: a "%s" in it is
// replaced by log_value's text), its computing step runs (when it has one:
// a result but 0 ends the creation), and its command runs (when it has
// one), essential or best effort.
struct CREATE_STEP {
    bool (*applies)(VBOX_VM& vm, const CREATION& c);
    const char* log;
    std::string (*log_value)(const VBOX_VM& vm);
    int (*compute)(VBOX_VM& vm, CREATION& c);
    VBOX_COMMAND (*command)(VBOX_VM& vm, const CREATION& c);
    const char* item;
    bool is_essential;
};

VBOX_COMMAND modifyvm(const VBOX_VM& vm) {
    VBOX_COMMAND cmd;
    cmd << "modifyvm \"" << vm.vm_name << "\" ";
    return cmd;
}

// Hardware acceleration: off when the host cannot give it, when we run
// inside another hypervisor, or when it failed on this host before. An
// older client cannot tell us the latter, so a single-CPU job (its fallback
// after such a failure) runs without it. A 64-bit guest cannot run without
// it: ERR_INVALID_PARAM.
int choose_acceleration(VBOX_VM& vm, CREATION& c) {
    char buf[256];
    const APP_INIT_DATA& aid = c.aid;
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
    if (is_norla_client_version_newer(c.aid, 7, 2, 16)) {
        if (aid.vm_extensions_disabled) {
            fprintf(stderr,
                    "%s Hardware acceleration failed with previous execution. Disabling "
                    "VirtualBox hardware acceleration support.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)));
            switch_off = true;
        }
    } else if (vm.vm_cpu_count == "1" && !standalone) {
        vmcorral_msg_prefix(buf, sizeof(buf));
        fprintf(stderr,
                "%s Legacy fallback configuration detected. Disabling VirtualBox hardware "
                "acceleration support.\n%s NOTE: Upgrading to NORLA 7.2.16 or better may "
                "re-enable hardware acceleration.\n",
                buf, buf);
        switch_off = true;
    }
    if (vm.os_name.find("_64") != std::string::npos) {
        if (switch_off) {
            fprintf(stderr,
                    "%s ERROR: Invalid configuration.  VM type requires acceleration but the "
                    "current configuration cannot support it.\n",
                    vmcorral_msg_prefix(buf, sizeof(buf)));
            return ERR_INVALID_PARAM;
        }
    } else {
        c.acceleration_off = switch_off;
    }
    return 0;
}

// The channel creates and clears the image, so that VirtualBox finds a file
// of the right size to attach. It stays the VM's even when it is unusable;
// the destructor deletes it.
int create_floppy_image(VBOX_VM& vm, CREATION&) {
    char buf[256];
    delete vm.floppy_channel;
    vm.floppy_channel = new FloppyIO(vm.floppy_image_filename.c_str(), 0);
    if (!vm.floppy_channel->ready()) {
        vmcorral_msg_prefix(buf, sizeof(buf));
        fprintf(stderr,
                "%s Creating virtual floppy image failed.\n%s Error Code '%d' Error Message "
                "'%s'\n",
                buf, buf, vm.floppy_channel->error, vm.floppy_channel->errorStr.c_str());
        return ERR_FWRITE;
    }
    return 0;
}

int connect_network(VBOX_VM& vm, CREATION&) {
    vm.set_network_access(true);
    return 0;
}

void log_forwarding_port_replaced(int taken, int port) {
    char buf[256];
    fprintf(stderr,
            "%s Host port %d of the port forwarding is taken; forwarding host port %d instead.\n",
            vmcorral_msg_prefix(buf, sizeof(buf)), taken, port);
}

// The host port of the forwarding, leased: the one the job names where it
// is free and no other VM's, else a fresh one.
int choose_forwarding_port(VBOX_VM& vm, CREATION&) {
    const int named = vm.pf_host_port;
    int rc = vm.get_port_forwarding_port();
    if (rc == 0 && named && vm.pf_host_port != named) {
        log_forwarding_port_replaced(named, vm.pf_host_port);
    }
    return rc;
}

// The RDP server and the port of the remote desktop; without a server the
// desktop is left out and the creation goes on.
int choose_remote_desktop(VBOX_VM& vm, CREATION& c) {
    char buf[256];
    std::string extpack;
    if (!vm.get_remote_desktop_server(extpack)) {
        fprintf(stderr, "%s Required extension pack not installed, remote desktop not enabled.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)));
        return 0;
    }
    int rc = vm.get_remote_desktop_port();
    if (rc) return rc;
    c.remote_desktop_server = extpack;
    return 0;
}

std::string forwarding_rule(const VBOX_VM& vm) {
    char rule[256];
    snprintf(rule, sizeof(rule), "vmcorral,tcp,127.0.0.1,%d,,%d", vm.pf_host_port,
             vm.pf_guest_port);
    return rule;
}

// The sequence, in the order it runs. The cable stays unplugged until the
// job is allowed network use and whenever the client suspends network
// activity; every remote-desktop connection is checked against the host's
// accounts.
const CREATE_STEP CREATE_STEPS[] = {
    {nullptr, nullptr, nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION& c) {
         return VBOX_COMMAND() << "createvm --name \"" << vm.vm_name << "\" --basefolder \""
                               << c.slot << "\" --ostype \"" << vm.os_name << "\" --register";
     },
     "create", true},
    {nullptr, nullptr, nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) {
         return modifyvm(vm) << "--description \"" << vm.vm_description << "\" ";
     },
     "modifydescription", false},
    {nullptr, "Setting CPU Count for VM. (%s)",
     [](const VBOX_VM& vm) { return vm.vm_cpu_count; }, nullptr,
     [](VBOX_VM& vm, const CREATION&) { return modifyvm(vm) << "--cpus " << vm.vm_cpu_count << " "; },
     "modifycpu", true},
    // Without a memory size in the job description the VM keeps the size
    // VirtualBox gives a new VM; "--memory" with an empty value is refused.
    {[](VBOX_VM& vm, const CREATION&) { return !vm.memory_size_mb.empty(); },
     "Setting Memory Size for VM. (%sMB)", [](const VBOX_VM& vm) { return vm.memory_size_mb; },
     nullptr,
     [](VBOX_VM& vm, const CREATION&) {
         return modifyvm(vm) << "--memory " << vm.memory_size_mb << " ";
     },
     "modifymem", true},
    {nullptr, "Setting Chipset Options for VM.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) { return modifyvm(vm) << "--acpi on --ioapic on "; },
     "modifychipset", true},
    {nullptr, "Setting Boot Options for VM.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) {
         return modifyvm(vm) << "--boot1 disk --boot2 none --boot3 none --boot4 none ";
     },
     "modifyboot", true},
    {nullptr, "Setting Network Configuration for VM.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) {
         return modifyvm(vm) << "--nic1 nat --natdnsproxy1 on --cableconnected1 off ";
     },
     "modifynetwork", true},
    {nullptr, "Disabling USB Support for VM.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) { return modifyvm(vm) << "--usb off "; }, "modifyusb",
     false},
    {nullptr, "Disabling COM Port Support for VM.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) { return modifyvm(vm) << "--uart1 off --uart2 off "; },
     "modifycom", false},
    {nullptr, "Disabling LPT Port Support for VM.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) { return modifyvm(vm) << "--lpt1 off --lpt2 off "; },
     "modifylpt", false},
    // VirtualBox 7.0 renamed the option and warns on the old spelling.
    {nullptr, "Disabling Audio Support for VM.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) {
         return modifyvm(vm) << (vm.is_virtualbox_version_at_least(7, 0, 0) ? "--audio-driver none "
                                                                            : "--audio none ");
     },
     "modifyaudio", false},
    {nullptr, "Disabling Clipboard Support for VM.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) { return modifyvm(vm) << "--clipboard disabled "; },
     "modifyclipboard", false},
    {nullptr, "Disabling Drag and Drop Support for VM.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) { return modifyvm(vm) << "--draganddrop disabled "; },
     "modifydragdrop", false},
    {nullptr, nullptr, nullptr, choose_acceleration, nullptr, nullptr, false},
    {[](VBOX_VM&, const CREATION& c) { return c.acceleration_off; },
     "Disabling hardware acceleration support for virtualization.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) { return modifyvm(vm) << "--hwvirtex off "; },
     "VT-x/AMD-V support", true},
    {nullptr, "Adding storage controller to VM.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) {
         VBOX_COMMAND cmd;
         cmd << "storagectl \"" << vm.vm_name << "\" --name \"Hard Disk Controller\" --add \""
             << vm.vm_disk_controller_type << "\" --controller \"" << vm.vm_disk_controller_model
             << "\" --hostiocache off ";
         if (vm.vm_disk_controller_type == "sata" || vm.vm_disk_controller_type == "SATA") {
             cmd << "--sataportcount 1 ";
         }
         return cmd;
     },
     "add storage controller (fixed disk)", true},
    {[](VBOX_VM& vm, const CREATION&) { return vm.enable_floppyio; }, nullptr, nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) {
         return VBOX_COMMAND() << "storagectl \"" << vm.vm_name
                               << "\" --name \"Floppy Controller\" --add floppy ";
     },
     "add storage controller (floppy)", true},
    {nullptr, "Adding virtual disk drive to VM. (%s)",
     [](const VBOX_VM& vm) { return vm.image_filename; }, nullptr,
     [](VBOX_VM& vm, const CREATION& c) {
         return VBOX_COMMAND() << "storageattach \"" << vm.vm_name
                               << "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
                                  "--type hdd --setuuid \"\" --medium \""
                               << c.slot + "/" + vm.image_filename << "\" ";
     },
     "storage attach (fixed disk)", true},
    {[](VBOX_VM& vm, const CREATION&) { return vm.is_virtualbox_version_newer(4, 2, 0); },
     "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION&) {
         return VBOX_COMMAND() << "bandwidthctl \"" << vm.vm_name << "\" add \""
                               << vm.vm_name + "_net" << "\" --type network --limit 1024G ";
     },
     "network throttle group (add)", true},
    {[](VBOX_VM& vm, const CREATION&) { return vm.enable_floppyio; }, nullptr, nullptr,
     create_floppy_image, nullptr, nullptr, false},
    {[](VBOX_VM& vm, const CREATION&) { return vm.enable_floppyio; },
     "Adding virtual floppy disk drive to VM.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION& c) {
         return VBOX_COMMAND() << "storageattach \"" << vm.vm_name
                               << "\" --storagectl \"Floppy Controller\" --port 0 --device 0 "
                                  "--medium \""
                               << c.slot + "/" + vm.floppy_image_filename << "\" ";
     },
     "storage attach (floppy disk)", true},
    {[](VBOX_VM& vm, const CREATION&) { return vm.enable_network; }, nullptr, nullptr,
     connect_network, nullptr, nullptr, false},
    {[](VBOX_VM& vm, const CREATION&) { return vm.enable_network && vm.pf_guest_port != 0; },
     "Enabling VM firewall rules.", nullptr, choose_forwarding_port,
     [](VBOX_VM& vm, const CREATION&) {
         return modifyvm(vm) << "--natpf1 \"" << forwarding_rule(vm) << "\" ";
     },
     "add updated port forwarding rule", true},
    {[](VBOX_VM& vm, const CREATION&) { return vm.enable_remotedesktop; },
     "Enabling remote desktop for VM.", nullptr, choose_remote_desktop, nullptr, nullptr, false},
    {[](VBOX_VM& vm, const CREATION& c) {
         return vm.enable_remotedesktop && !c.remote_desktop_server.empty();
     },
     nullptr, nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION& c) {
         return modifyvm(vm) << "--vrde on --vrdeextpack " << c.remote_desktop_server
                             << " --vrdeauthlibrary default --vrdeauthtype external --vrdeport "
                             << vm.rd_host_port << " ";
     },
     "remote desktop", true},
    {[](VBOX_VM& vm, const CREATION&) { return vm.enable_shared_directory; },
     "Enabling shared directory for VM.", nullptr, nullptr,
     [](VBOX_VM& vm, const CREATION& c) {
         return VBOX_COMMAND() << "sharedfolder add \"" << vm.vm_name
                               << "\" --name \"shared\" --hostpath \"" << c.slot + "/shared"
                               << "\"";
     },
     "enable shared dir", true},
};

void log_step(const VBOX_VM& vm, const CREATE_STEP& step) {
    char buf[256];
    std::string line = step.log;
    if (step.log_value) {
        size_t at = line.find("%s");
        if (at != std::string::npos) line.replace(at, 2, step.log_value(vm).c_str());
    }
    fprintf(stderr, "%s %s\n", vmcorral_msg_prefix(buf, sizeof(buf)), line.c_str());
}

// 0, or the result that ends the creation.
int run_step(VBOX_VM& vm, CREATION& c, const CREATE_STEP& step) {
    if (step.applies && !step.applies(vm, c)) return 0;
    if (step.log) log_step(vm, step);
    if (step.compute) {
        int rc = step.compute(vm, c);
        if (rc) return rc;
    }
    if (!step.command) return 0;
    if (step.is_essential) return essential(vm, step.command(vm, c), step.item);
    best_effort(vm, step.command(vm, c), step.item);
    return 0;
}

}  // namespace

int VBOX_VM::create_vm() {
    char buf[256];
    CREATION c;
    norla_get_init_data(c.aid);

    get_slot_directory(c.slot);
    vm_name = vm_base_name;

    fprintf(stderr, "%s Create VM. (%s, slot#%d) \n", vmcorral_msg_prefix(buf, sizeof(buf)),
            vm_name.c_str(), c.aid.slot);

    for (const CREATE_STEP& step : CREATE_STEPS) {
        int rc = run_step(*this, c, step);
        if (rc) return rc;
    }
    return 0;
}

void VBOX_VM::release_port_leases() {
    if (vbox_home_directory.empty()) return;
    release_ports(vbox_home_directory, vm_base_name);
}

namespace {

// The port `kind` is leased on instead of `wanted`: `wanted` where it is
// still free and no other VM's, a fresh one otherwise; `wanted` itself when
// the lease file cannot be written (the job goes on as alone), or when
// VirtualBox's home is not known. Negative: no port could be had.
int lease_again(VBOX_VM& vm, const char* kind, int wanted) {
    if (vm.vbox_home_directory.empty()) return wanted;
    int port = lease_port(vm.vbox_home_directory, vm.vm_base_name, vm.vm_settings_file(), kind,
                          wanted);
    return port == ERR_FOPEN ? wanted : port;
}

// The ports a restarted VM's settings hold, and whether they could be read:
// unread, they are written whatever they hold.
struct HELD_PORTS {
    VM_PORT_SETTINGS ports;
    bool known = false;
};

// The port to keep: the checkpoint's, else the one the VM's settings hold
// (said in the log with `note`); 0 for none.
int port_to_keep(int checkpointed, int in_vm, const char* note) {
    char buf[256];
    if (checkpointed || !in_vm) return checkpointed;
    fprintf(stderr, "%s %s %d.\n", vmcorral_msg_prefix(buf, sizeof(buf)), note, in_vm);
    return in_vm;
}

// The forwarding rule's host port: the checkpoint's, else the VM's own (a
// run that ended before it published left none in the checkpoint), leased
// again, and the rule made of it.
int reclaim_forwarding_port(VBOX_VM& vm, const HELD_PORTS& held) {
    char buf[256];
    if (!vm.enable_network || !vm.pf_guest_port) return 0;
    const int in_vm = held.ports.forward;
    const int wanted = port_to_keep(vm.pf_host_port, in_vm, "The VM's settings forward host port");
    int port = wanted ? lease_again(vm, PORT_KIND_FORWARD, wanted) : 0;
    if (port < 0) return port;
    if (port && port != wanted) log_forwarding_port_replaced(wanted, port);
    vm.pf_host_port = port;
    if (!port || (held.known && port == in_vm)) return 0;
    if (held.known && in_vm) {
        fprintf(stderr, "%s The VM forwarded host port %d; setting host port %d.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), in_vm, port);
    }
    if (!held.known || in_vm) {
        best_effort(vm, modifyvm(vm) << "--natpf1 delete vmcorral ", "remove port forwarding rule");
    }
    return essential(vm, modifyvm(vm) << "--natpf1 \"" << forwarding_rule(vm) << "\" ",
                     "add updated port forwarding rule");
}

// The remote desktop's port, likewise; a VM made without an RDP server has
// no remote desktop to publish.
int reclaim_desktop_port(VBOX_VM& vm, const HELD_PORTS& held) {
    char buf[256];
    if (!vm.enable_remotedesktop) return 0;
    if (held.known && !held.ports.desktop_on) {
        vm.rd_host_port = 0;
        return 0;
    }
    const int in_vm = held.ports.desktop;
    const int wanted =
        port_to_keep(vm.rd_host_port, in_vm, "The VM's settings give the remote desktop port");
    int port = wanted ? lease_again(vm, PORT_KIND_DESKTOP, wanted) : 0;
    if (port < 0) return port;
    if (port && port != wanted) {
        fprintf(stderr, "%s Remote desktop port %d is taken; using port %d instead.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), wanted, port);
    }
    vm.rd_host_port = port;
    if (!port || (held.known && port == in_vm)) return 0;
    if (held.known && in_vm) {
        fprintf(stderr, "%s The VM's remote desktop had port %d; setting port %d.\n",
                vmcorral_msg_prefix(buf, sizeof(buf)), in_vm, port);
    }
    return essential(vm, modifyvm(vm) << "--vrdeport " << port << " ", "remote desktop port");
}

}  // namespace

int VBOX_VM::read_port_settings(VM_PORT_SETTINGS& ports) {
    std::string output;
    VBOX_COMMAND cmd;
    cmd << "showvminfo \"" << vm_name << "\" --machinereadable ";
    int rc = vbm_popen(cmd, output, "VM port settings", false, true, false);
    if (rc == 0) ports = parse_vm_port_settings(output);
    return rc;
}

int VBOX_VM::reclaim_ports() {
    // What the VM will really use are its settings, which a restored
    // snapshot has just brought back from the snapshot's time.
    HELD_PORTS held;
    held.known = read_port_settings(held.ports) == 0;
    int rc = reclaim_forwarding_port(*this, held);
    if (rc) return rc;
    return reclaim_desktop_port(*this, held);
}
