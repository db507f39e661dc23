// A slot for VM controller tests against the VirtualBox stand-in: a fresh
// temporary slot directory (the current directory while the test runs) and
// VirtualBox home, the stand-in first on PATH, an init data file the runtime
// has read, and no real waiting between retries or while a VM starts.
#ifndef VBOX_STANDIN_FIXTURE_H
#define VBOX_STANDIN_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "norla_api.h"
#include "util.h"
#include "vbox.h"
#include "vmcorral_state.h"

class VboxStandinSlot : public ::testing::Test {
  protected:
    // `slot_name` is the slot's own directory name inside the temporary
    // directory, so that a test can give it awkward characters.
    void make_slot(const std::string& slot_name = "slot") {
        char tmpl[] = "/tmp/vmc_vbox_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        slot = root + "/" + slot_name;
        home = root + "/vbox home";
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);

        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        old_cwd = cwd;
        const char* path = getenv("PATH");
        old_path = path ? path : "";
        setenv("PATH", (std::string(VMC_TOOLS_DIR) + ":" + old_path).c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        ASSERT_EQ(chdir(slot.c_str()), 0);

        // Waits are cut short, not skipped: the stand-in's VM process needs
        // a moment to come up and to go away.
        vbox_retry_sleep = [](double seconds) { norla_sleep(seconds / 10); };
        vbox_wait_sleep = [](double seconds) { norla_sleep(seconds / 50); };
        stub();
    }

    // The stand-in's configuration: `vm` members of its VM process and
    // further top-level members, as JSON text. A VM process never outlives
    // the test by much, even when the test fails half-way.
    void stub(const std::string& vm = "", const std::string& top = "") {
        std::ofstream f(home + "/stub.json");
        f << "{\"vm\": {\"max_wall\": 600" << (vm.empty() ? "" : ", ") << vm << "}"
          << (top.empty() ? "" : ", ") << top << "}\n";
    }

    void SetUp() override { make_slot(); }

    void TearDown() override {
        if (root.empty()) return;
        power_off_all();
        vbox_retry_sleep = norla_sleep;
        vbox_wait_sleep = norla_sleep;
        vbox_command_deadline = VBOX_COMMAND_DEADLINE;
        if (chdir(old_cwd.c_str()) != 0) perror("chdir");
        setenv("PATH", old_path.c_str(), 1);
        nftw(
            root.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

    // Writes init_data.xml into the slot and has the runtime read it, so
    // that the controller's copies of the init data see these values.
    void init_data(int slot_number = 3, const std::string& features = "fpu vmx sse2", int major = 7,
                   int minor = 4, int release = 0, bool vm_extensions_disabled = false) {
        std::ofstream f(slot + "/init_data.xml");
        f << "<app_init_data>\n"
          << "<major_version>" << major << "</major_version>\n"
          << "<minor_version>" << minor << "</minor_version>\n"
          << "<release>" << release << "</release>\n"
          << "<slot>" << slot_number << "</slot>\n"
          << "<vm_extensions_disabled>" << (vm_extensions_disabled ? 1 : 0)
          << "</vm_extensions_disabled>\n"
          << "<host_info>\n<p_features>" << features << "</p_features>\n</host_info>\n"
          << "</app_init_data>\n";
        f.close();
        ASSERT_EQ(norla_parse_init_data_file(), 0);
    }

    // A job's VM record as main fills it, and the job's disk image.
    void job(VBOX_VM& vm, const std::string& name = "norla_0123456789abcdef") {
        vm.vm_base_name = name;
        vm.vm_description = "a test job";
        vm.vm_cpu_count = "2";
        vm.memory_size_mb = "256";
        vm.os_name = "Linux26";
        vm.image_filename = "vm_image.vdi";
        write_file(slot + "/" + vm.image_filename, std::string(4096, 'd'));
        ASSERT_EQ(vm.initialize(), 0);
    }

    // A registered VM as creation leaves it, as far as later operations care:
    // the disk (and floppy) on their named controllers, the bandwidth group
    // and the creation record, made directly (creation is tested on its own and costs many
    // runs).
    void quick_vm(VBOX_VM& vm) {
        int rc;
        std::string out;
        VBOX_COMMAND create;
        create << "createvm --name \"" << vm.vm_base_name << "\" --basefolder \"" << slot
               << "\" --ostype \"Linux26\" --register";
        out = vbox(create, &rc);
        ASSERT_EQ(rc, 0) << out;
        VBOX_COMMAND ctl;
        ctl << "storagectl \"" << vm.vm_base_name
            << "\" --name \"Hard Disk Controller\" --add \"ide\" ";
        out = vbox(ctl, &rc);
        ASSERT_EQ(rc, 0) << out;
        VBOX_COMMAND attach;
        attach << "storageattach \"" << vm.vm_base_name
               << "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
                  "--medium \""
               << slot + "/" + vm.image_filename << "\" ";
        out = vbox(attach, &rc);
        ASSERT_EQ(rc, 0) << out;
        VBOX_COMMAND group;
        group << "bandwidthctl \"" << vm.vm_base_name << "\" add \"" << vm.vm_base_name + "_net"
              << "\" --type network --limit 1024G ";
        out = vbox(group, &rc);
        ASSERT_EQ(rc, 0) << out;
        // Creation records that it finished (the slot is the working
        // directory).
        record_vm_created(vm.vm_base_name);
        if (!vm.enable_floppyio) return;
        write_file(slot + "/" + vm.floppy_image_filename, std::string(28672, '\0'));
        VBOX_COMMAND fctl;
        fctl << "storagectl \"" << vm.vm_base_name
             << "\" --name \"Floppy Controller\" --add floppy ";
        out = vbox(fctl, &rc);
        ASSERT_EQ(rc, 0) << out;
        VBOX_COMMAND fattach;
        fattach << "storageattach \"" << vm.vm_base_name
                << "\" --storagectl \"Floppy Controller\" --port 0 --device 0 --medium \""
                << slot + "/" + vm.floppy_image_filename << "\" ";
        out = vbox(fattach, &rc);
        ASSERT_EQ(rc, 0) << out;
    }

    static void write_file(const std::string& path, const std::string& data) {
        std::ofstream f(path, std::ios::binary);
        f << data;
    }

    static bool exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    // The command lines the controller traced, in order.
    std::vector<std::string> replay() const {
        std::vector<std::string> lines;
        std::ifstream f(slot + "/vbox_replay.txt");
        for (std::string line; std::getline(f, line);) lines.push_back(line);
        return lines;
    }
    // Forgets the trace so far, so that a test sees only what follows.
    void clear_replay() const { remove((slot + "/vbox_replay.txt").c_str()); }

    // Runs a VBoxManage command for the test itself (not traced): literal
    // words, with values given as separate arguments after them.
    std::string vbox(VBOX_COMMAND cmd, int* rc = nullptr) {
        std::string output;
        int r = probe.vbm_popen(cmd, output, "test probe", false, false, false);
        if (rc) *rc = r;
        return output;
    }

    // Leaves no VM process behind.
    void power_off_all() {
        std::string list = vbox(VBOX_COMMAND("list runningvms"));
        std::istringstream in(list);
        for (std::string line; std::getline(in, line);) {
            size_t open = line.rfind('{'), close = line.rfind('}');
            if (open == std::string::npos || close == std::string::npos) continue;
            VBOX_COMMAND c;
            c << "controlvm \"" << line.substr(open + 1, close - open - 1) << "\" poweroff";
            vbox(c);
        }
    }

    // True when the stand-in knows a VM of this name or UUID.
    bool vm_known(const std::string& name) {
        VBOX_COMMAND c;
        c << "showvminfo \"" << name << "\" --machinereadable ";
        int rc;
        std::string out = vbox(c, &rc);
        return rc == 0 && out.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos;
    }

    std::string root, slot, home, old_cwd, old_path;
    VBOX_VM probe;
};

// Position of the first line of `lines` that contains `text`, or -1.
inline int find_line(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
    for (size_t i = from; i < lines.size(); i++) {
        if (lines[i].find(text) != std::string::npos) return (int)i;
    }
    return -1;
}

#endif
