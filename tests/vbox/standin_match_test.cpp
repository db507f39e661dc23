// The VirtualBox stand-in (tools/VBoxManage) against the real tool: the same
// command list run by both, on the host as built (the Debian launcher's
// warning on every command, no driver), compared by what the wrapper reads
// of each output: the result code, the launcher's warning, the version,
// the error and warning lines, and the texts it looks for.
#include <map>
#include <thread>

#include "vbox.h"
#include "vbox_root.h"

namespace vboxroot {
namespace {

// An empty "from" must return early, because find would match it at every position and the
// insertions would never end. The search resumes after the inserted text, so a replacement that
// contains "from" is not replaced again: "a" to "aa" turns "aba" into "aabaa".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
        s.replace(p, from.size(), to);
    }
    return s;
}

// UUIDs in the text become {U}.
std::string without_uuids(const std::string& s) {
    std::string r;
    const char* shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    size_t n = strlen(shape);
    for (size_t i = 0; i < s.size();) {
        // A window of 36 characters is tested at each position. This bound comes first, so the
        // loop below never reads past the end of the text.
        bool uuid = i + n <= s.size();
        for (size_t k = 0; uuid && k < n; k++) {
            char c = s[i + k];
            // Dashes must stand exactly where the shape has them, and every other place takes a
            // hex digit of either case. The cast keeps isxdigit defined for bytes above 127.
            uuid = shape[k] == '-' ? c == '-' : isxdigit((unsigned char)c) != 0;
        }
        if (uuid) {
            r += "{U}";
            i += n;
        } else {
            // Without a match only one character is copied, so a UUID is found at any offset, for
            // instance right after "(UUID: ".
            r += s[i++];
        }
    }
    return r;
}

// A final newline adds no empty line: "a\n" and "a" both give one line, and empty text gives none.
// Empty lines in the middle are kept.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// What the wrapper reads of one output, as text; slot stands for {S}.
std::string reading(const std::string& output, const std::string& slot, bool version_query) {
    std::string o = without_uuids(replace_all(output, slot, "{S}"));
    std::ostringstream r;
    r << "code " << vbox_result_code(output) << "\n";
    std::vector<std::string> lines = lines_of(o);
    size_t body = 0;
    if (!lines.empty() && lines[0].compare(0, 8, "WARNING:") == 0) {
        // The launcher's block: its first line and the indented ones after.
        r << "launcher: " << lines[0] << "\n";
        for (body = 1; body < lines.size() &&
                       (lines[body].empty() || lines[body][0] == '\t' || lines[body][0] == ' ');
             body++) {
            r << "launcher: " << lines[body] << "\n";
        }
    }
    std::string rest;
    for (size_t i = body; i < lines.size(); i++) rest += lines[i] + "\n";
    if (version_query) r << "version " << vbox_version_from_output(rest) << "\n";
    for (size_t i = body; i < lines.size(); i++) {
        const std::string& l = lines[i];
        // Context lines quote the tool's sources at a line that varies.
        if (l.compare(0, 18, "VBoxManage: error:") == 0) {
            size_t at = l.find("\" at line ");
            r << (at == std::string::npos ? l : l.substr(0, at + 1)) << "\n";
        }
        if (l.compare(0, 8, "Warning:") == 0) r << l << "\n";
        if (l.find("Name: ") != std::string::npos && l.find("(UUID: ") != std::string::npos) {
            r << "snapshot " << l << "\n";
        }
        if (l.compare(0, 9, "VMState=\"") == 0) r << l << "\n";
        if (l.compare(0, 14, "In use by VMs:") == 0) r << l << "\n";
        // What the pruning reads of the listings, blanks and times aside.
        for (const char* label :
             {"Name:", "UUID:", "Parent UUID:", "Config file:", "State:", "Location:"}) {
            if (l.compare(0, strlen(label), label) != 0) continue;
            size_t v = l.find_first_not_of(' ', strlen(label));
            std::string value = v == std::string::npos ? "" : l.substr(v);
            r << label << " " << value.substr(0, value.find(" (since ")) << "\n";
        }
        // "  Port 0, Unit 0: UUID: u" in a long listing; "\"NAME\" {u}" in a short one.
        if (l.compare(0, 7, "  Port ") == 0) r << l << "\n";
        if (!l.empty() && l[0] == '"' && l.find("\" {") != std::string::npos) r << l << "\n";
        if (l.compare(0, 10, "Pack no. 0") == 0 || l.compare(0, 12, "VRDE Module:") == 0) {
            r << l << "\n";
        }
    }
    for (const char* text :
         {"Processor count:", "name=\"cmp\"", "does not have any snapshots",
          "VBOX_E_OBJECT_NOT_FOUND", "VBOX_E_FILE_ERROR", "does not match the value",
          "RPC_S_SERVER_UNAVAILABLE", "has terminated unexpectedly during startup"}) {
        if (contains(o, text)) r << "holds " << text << "\n";
    }
    return r.str();
}

// The UUID that follows text in a listing, empty when text is not there.
std::string uuid_after(const std::string& out, const std::string& text) {
    size_t p = out.find(text);
    return p == std::string::npos ? std::string() : out.substr(p + text.size(), 36);
}

class StandinMatch : public RealVBox {
  protected:
    void SetUp() override {
        RealVBox::SetUp();
        // A skip or fatal failure in the base class only returns from its own SetUp, so it has to
        // be checked here. Returning early leaves host_dir_ empty, which tells TearDown that there
        // is nothing to remove.
        if (IsSkipped() || HasFatalFailure()) return;
        char tmpl[] = "/tmp/vmc_match_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        host_dir_ = tmpl;
        ASSERT_EQ(mkdir((host_dir_ + "/slot").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((host_dir_ + "/vbox").c_str(), 0755), 0);
    }

    void TearDown() override {
        if (!host_dir_.empty()) {
            standin({"list", "vms"});  // nothing more: the stand-in's VMs never ran
            std::string rm = "rm -rf '" + host_dir_ + "'";
            // A failed removal is recorded without leaving the function, so the base class still
            // gets its TearDown.
            if (system(rm.c_str()) != 0) ADD_FAILURE() << "cannot remove " << host_dir_;
        }
        RealVBox::TearDown();
    }

    // The stand-in on the host, with a home of its own.
    Ran standin(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(VMC_TOOLS_DIR) + "/VBoxManage", "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The paths depend on host_dir_, which is new for each test, so no VM or disk registered
        // by one test is seen by the next.
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + host_dir_,
                                        "VBOX_USER_HOME=" + host_dir_ + "/vbox", "LC_ALL=C"};
        std::string out = host_dir_ + "/.out";
        return run_program(argv, env, "", host_dir_, out, out);
    }

    // One command in both tools, {S} standing for each one's slot and the
    // keys of real_ids_ and standin_ids_ for each one's identifiers; what
    // the wrapper reads of both outputs, and the exit statuses, must be the
    // same. Both outputs, real first.
    std::pair<std::string, std::string> run_both(const std::vector<std::string>& command) {
        const std::string real_slot = "/tmp/job/slot", standin_slot = host_dir_ + "/slot";
        std::vector<std::string> real_args, standin_args;
        std::string shown;
        for (const std::string& a : command) {
            std::string r = replace_all(a, "{S}", real_slot),
                        t = replace_all(a, "{S}", standin_slot);
            for (const auto& id : real_ids_) r = replace_all(r, id.first, id.second);
            for (const auto& id : standin_ids_) t = replace_all(t, id.first, id.second);
            real_args.push_back(r);
            standin_args.push_back(t);
            shown += a + " ";
        }
        Ran real = vbm(real_args);
        Ran stand = standin(standin_args);
        EXPECT_EQ(reading(stand.out, standin_slot, false), reading(real.out, real_slot, false))
            << shown << "\nreal:\n"
            << real.out << "\nstand-in:\n"
            << stand.out;
        EXPECT_EQ(stand.status, real.status) << shown;
        return std::make_pair(real.out, stand.out);
    }

    // The stand-in plays this host as the listings show it: the real
    // version and the distribution's launcher.
    void play_this_hosts_listings() {
        Ran version = vbm({"--version"});
        std::string real_version = vbox_version_from_output(version.out);
        ASSERT_FALSE(real_version.empty()) << version.out;
        spit(host_dir_ + "/vbox/stub.json",
             "{\"version\": \"" + real_version + "\", \"vboxdrv_warning\": \"debian\"}\n");
    }

    std::map<std::string, std::string> real_ids_, standin_ids_;

    // The stand-in plays this host: the real version, no driver, the
    // distribution's launcher and its VNC pack.
    void play_this_host() {
        Ran version = vbm({"--version"});
        std::string real_version = vbox_version_from_output(version.out);
        ASSERT_FALSE(real_version.empty()) << version.out;
        spit(host_dir_ + "/vbox/stub.json", "{\"version\": \"" + real_version +
                                                "\", \"vboxdrv_warning\": \"debian\", "
                                                "\"extpack\": \"vnc\"}\n");
    }

    // Temporary directory made by SetUp and deleted by TearDown; empty until mkdtemp has
    // succeeded.
    std::string host_dir_;
};

TEST_F(StandinMatch, WhatTheWrapperReadsIsTheSame) {
    ASSERT_NO_FATAL_FAILURE(play_this_host());
    // One service answers every command, held from its idle exit: under
    // load the stand-in's run between two real commands may outlast the
    // service's idle time, and a service started anew has lost what it
    // found of a medium ("Accessibility check was not yet performed").
    // The hold connects once the service runs.
    ASSERT_EQ(vbm({"list", "vms"}).status, 0);
    ServiceHold live(*this);

    const std::vector<std::vector<std::string>> commands = {
        {"--version"},
        {"list", "hostinfo"},
        {"list", "extpacks"},
        {"showvminfo", "cmp", "--machinereadable"},
        {"createmedium", "disk", "--filename", "{S}/d.vdi", "--size", "8", "--format", "VDI"},
        {"showhdinfo", "{S}/d.vdi"},
        {"createvm", "--name", "cmp", "--basefolder", "{S}", "--ostype", "Linux26", "--register"},
        {"createvm", "--name", "cmp", "--basefolder", "{S}", "--ostype", "Linux26", "--register"},
        {"modifyvm", "cmp", "--audio", "none"},
        {"modifyvm", "cmp", "--audio-driver", "none"},
        {"modifyvm", "cmp", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
        {"modifyvm", "cmp", "--clipboard", "disabled"},
        {"modifyvm", "cmp", "--draganddrop", "disabled"},
        {"storagectl", "cmp", "--name", "Hard Disk Controller", "--add", "ide", "--controller",
         "PIIX4", "--hostiocache", "off"},
        {"storageattach", "cmp", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", "{S}/d.vdi"},
        {"showhdinfo", "{S}/d.vdi"},
        {"bandwidthctl", "cmp", "add", "cmp_net", "--type", "network", "--limit", "1024G"},
        {"showvminfo", "cmp", "--machinereadable"},
        {"snapshot", "cmp", "list"},
        {"snapshot", "cmp", "take", "norla_600"},
        {"OFFLINE_SNAPSHOT"},
        {"snapshot", "cmp", "list"},
        {"controlvm", "cmp", "pause"},
        {"startvm", "cmp", "--type", "headless"},
        {"showvminfo", "cmp", "--machinereadable"},
        {"snapshot", "cmp", "restorecurrent"},
        {"snapshot", "cmp", "delete", "norla_600"},
        {"snapshot", "cmp", "restorecurrent"},
        {"registervm", "{S}/cmp/cmp.vbox"},
        {"unregistervm", "cmp", "--delete"},
        {"showvminfo", "cmp", "--machinereadable"},
        {"closemedium", "disk", "{S}/d.vdi"},
        {"showhdinfo", "{S}/missing.vdi"},
    };
    const std::string real_slot = "/tmp/job/slot", standin_slot = host_dir_ + "/slot";
    for (const auto& command : commands) {
        if (command[0] == "OFFLINE_SNAPSHOT") {
            // Taken of a VM that does not run: the settings file names no
            // saved state for it (the only place that would show one).
            std::string real = slurp(host_path(real_slot + "/cmp/cmp.vbox"));
            std::string standin_settings = slurp(standin_slot + "/cmp/cmp.vbox");
            EXPECT_TRUE(contains(real, " name=\"norla_600\"")) << real;
            EXPECT_TRUE(contains(standin_settings, " name=\"norla_600\"")) << standin_settings;
            EXPECT_FALSE(contains(real, "stateFile=")) << real;
            EXPECT_FALSE(contains(standin_settings, "stateFile=")) << standin_settings;
            continue;
        }
        std::vector<std::string> real_args, standin_args;
        std::string shown;
        for (const std::string& a : command) {
            real_args.push_back(replace_all(a, "{S}", real_slot));
            standin_args.push_back(replace_all(a, "{S}", standin_slot));
            shown += a + " ";
        }
        Ran real = vbm(real_args);
        Ran stand = standin(standin_args);
        bool version_query = command[0] == "--version";
        EXPECT_EQ(reading(stand.out, standin_slot, version_query),
                  reading(real.out, real_slot, version_query))
            << shown << "\nreal:\n"
            << real.out << "\nstand-in:\n"
            << stand.out;
        EXPECT_EQ(stand.status, real.status) << shown;
    }
}

// A job's VM whose slot was deleted, as the start-up pruning finds and
// removes it: listed by name while the service that knew it lives (its
// disk leaving the registry with it, its floppy staying detached), and
// inaccessible, known by its UUID alone, once the service has started
// again (the stand-in's --vboxstub-restart-service).
TEST_F(StandinMatch, AbandonedVmReadsTheSame) {
    ASSERT_NO_FATAL_FAILURE(play_this_hosts_listings());
    const std::string real_slot = "/tmp/job/slot", standin_slot = host_dir_ + "/slot";
    // {V}: the VM's UUID, {F}: the floppy's, each tool's own.
    auto delete_slot = [&](const char* name) {
        for (const std::string& dir :
             {host_path(real_slot) + "/" + name, standin_slot + "/" + name}) {
            std::string rm = "rm -rf '" + dir + "'";
            ASSERT_EQ(system(rm.c_str()), 0);
        }
    };
    for (const char* name : {"g", "h"}) {
        for (const std::string& dir :
             {host_path(real_slot) + "/" + name, standin_slot + "/" + name}) {
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            spit(dir + "/fl.img", std::string(1474560, '\0'));
        }
    }
    const std::vector<std::vector<std::string>> make = {
        {"createmedium", "disk", "--filename", "{S}/{D}/vm_image.vdi", "--size", "8", "--format",
         "VDI"},
        {"closemedium", "disk", "{S}/{D}/vm_image.vdi"},
        {"createvm", "--name", "norla_{D}", "--basefolder", "{S}/{D}", "--ostype", "Linux26",
         "--register"},
        {"storagectl", "norla_{D}", "--name", "Hard Disk Controller", "--add", "ide"},
        {"storageattach", "norla_{D}", "--storagectl", "Hard Disk Controller", "--port", "0",
         "--device", "0", "--type", "hdd", "--medium", "{S}/{D}/vm_image.vdi"},
        {"storagectl", "norla_{D}", "--name", "Floppy Controller", "--add", "floppy"},
        {"storageattach", "norla_{D}", "--storagectl", "Floppy Controller", "--port", "0",
         "--device", "0", "--type", "fdd", "--medium", "{S}/{D}/fl.img"},
        {"list", "vms", "--long"},
    };
    auto make_vm = [&](const std::string& d) {
        for (std::vector<std::string> c : make) {
            for (std::string& a : c) a = replace_all(a, "{D}", d);
            run_both(c);
        }
    };

    // Under a live service, held from its idle exit, which a loaded machine
    // would otherwise reach between two commands; the hold connects once
    // the service runs: two clients that start it at the same moment may
    // both fail.
    ASSERT_EQ(vbm({"list", "vms"}).status, 0);
    ServiceHold live(*this);
    make_vm("h");
    auto listed = run_both({"list", "vms"});
    real_ids_["{V}"] = uuid_after(listed.first, "\"norla_h\" {");
    standin_ids_["{V}"] = uuid_after(listed.second, "\"norla_h\" {");
    delete_slot("h");
    run_both({"list", "vms"});
    run_both({"list", "vms", "--long"});
    run_both({"list", "hdds"});
    listed = run_both({"list", "floppies"});
    real_ids_["{F}"] = uuid_after(listed.first, "UUID:           ");
    standin_ids_["{F}"] = uuid_after(listed.second, "UUID:           ");
    run_both({"unregistervm", "{V}"});
    run_both({"list", "vms"});
    run_both({"list", "hdds"});
    run_both({"list", "floppies"});
    run_both({"closemedium", "floppy", "{F}"});
    run_both({"list", "floppies"});

    // Deleted, then the service starts again.
    make_vm("g");
    listed = run_both({"list", "vms"});
    real_ids_["{V}"] = uuid_after(listed.first, "\"norla_g\" {");
    standin_ids_["{V}"] = uuid_after(listed.second, "\"norla_g\" {");
    delete_slot("g");
    live.release();
    ASSERT_EQ(standin({"--vboxstub-restart-service"}).status, 0);
    listed = run_both({"list", "vms"});
    EXPECT_TRUE(contains(listed.first, "\"<inaccessible>\" {" + real_ids_["{V}"] + "}"))
        << listed.first;
    listed = run_both({"list", "vms", "--long"});
    EXPECT_TRUE(contains(listed.first, "<inaccessible!>")) << listed.first;
    run_both({"showvminfo", "{V}", "--machinereadable"});
    run_both({"showvminfo", "norla_g", "--machinereadable"});
    run_both({"unregistervm", "norla_g"});
    run_both({"list", "hdds"});
    run_both({"list", "floppies"});
    run_both({"unregistervm", "{V}"});
    run_both({"list", "vms"});
    run_both({"unregistervm", "{V}"});
}

// What the start and the removal read where VirtualBox cannot use a VM's
// files as they are: a VM whose settings files were both emptied, once the
// service has started again, and a differencing image kept as a child of
// the job's disk, which neither tool lets close before its child.
TEST_F(StandinMatch, UnreadableSettingsAndAKeptChildReadTheSame) {
    ASSERT_NO_FATAL_FAILURE(play_this_hosts_listings());
    const std::string real_slot = "/tmp/job/slot", standin_slot = host_dir_ + "/slot";
    // {V}: the VM's UUID, {C}: the child's, each tool's own.

    for (std::vector<std::string> c : std::vector<std::vector<std::string>>{
             {"createmedium", "disk", "--filename", "{S}/vm_image.vdi", "--size", "8", "--format",
              "VDI"},
             {"createvm", "--name", "norla_e", "--basefolder", "{S}", "--ostype", "Linux26",
              "--register"},
             {"storagectl", "norla_e", "--name", "Hard Disk Controller", "--add", "ide"},
             {"storageattach", "norla_e", "--storagectl", "Hard Disk Controller", "--port", "0",
              "--device", "0", "--type", "hdd", "--medium", "{S}/vm_image.vdi"},
             {"createmedium", "disk", "--diffparent", "{S}/vm_image.vdi", "--filename",
              "{S}/child.vdi", "--format", "VDI"}}) {
        run_both(c);
    }
    auto listed = run_both({"list", "vms"});
    real_ids_["{V}"] = uuid_after(listed.first, "\"norla_e\" {");
    standin_ids_["{V}"] = uuid_after(listed.second, "\"norla_e\" {");
    stop_service();
    for (const std::string& dir : {host_path(real_slot), standin_slot}) {
        spit(dir + "/norla_e/norla_e.vbox", "");
        spit(dir + "/norla_e/norla_e.vbox-prev", "");
    }
    ASSERT_EQ(standin({"--vboxstub-restart-service"}).status, 0);
    run_both({"list", "vms"});
    run_both({"list", "vms", "--long"});
    run_both({"showvminfo", "norla_e", "--machinereadable"});
    run_both({"registervm", "{S}/norla_e/norla_e.vbox"});
    run_both({"unregistervm", "{V}"});
    run_both({"list", "vms"});

    // The disk was registered in the unreadable settings: open it again,
    // with a child.
    run_both({"list", "hdds"});
    run_both({"createmedium", "disk", "--diffparent", "{S}/vm_image.vdi", "--filename",
              "{S}/child.vdi", "--format", "VDI"});
    listed = run_both({"list", "hdds"});
    auto child_uuid = [](const std::string& out) {
        size_t type = out.find("Type:           normal (differencing)");
        size_t u = type == std::string::npos ? type : out.rfind("UUID:           ", type);
        return u == std::string::npos ? std::string() : out.substr(u + 16, 36);
    };
    real_ids_["{C}"] = child_uuid(listed.first);
    standin_ids_["{C}"] = child_uuid(listed.second);
    ASSERT_FALSE(real_ids_["{C}"].empty()) << listed.first;
    run_both({"showhdinfo", "{S}/vm_image.vdi"});
    run_both({"closemedium", "disk", "{S}/vm_image.vdi"});
    run_both({"closemedium", "disk", "{S}/vm_image.vdi", "--delete"});
    run_both({"closemedium", "disk", "{C}", "--delete"});
    run_both({"closemedium", "disk", "{S}/vm_image.vdi", "--delete"});
    run_both({"list", "hdds"});
}

// The host ports a VM's settings hold, as the wrapper reads them from
// "showvminfo": the same from both tools, and a restored snapshot brings
// back the ports of its own time in both.
TEST_F(StandinMatch, PortSettingsReadTheSameAndComeBackWithTheSnapshot) {
    ASSERT_NO_FATAL_FAILURE(play_this_host());
    struct Step {
        std::vector<std::string> args;
        int forward, desktop;  // what the settings hold after it (-1: no look)
        bool desktop_on;
    };
    const std::vector<Step> steps = {
        {{"createvm", "--name", "cmp", "--basefolder", "{S}", "--register"}, 0, 0, false},
        {{"modifyvm", "cmp", "--nic1", "nat", "--natpf1", "ssh,tcp,,40022,,22"}, 0, 0, false},
        {{"modifyvm", "cmp", "--natpf1", "vmcorral,tcp,127.0.0.1,40001,,80"}, 40001, 0, false},
        {{"modifyvm", "cmp", "--vrde", "on", "--vrdeport", "40002", "--vrdeauthtype", "external"},
         40001,
         40002,
         true},
        {{"snapshot", "cmp", "take", "norla_600"}, 40001, 40002, true},
        {{"modifyvm", "cmp", "--natpf1", "delete", "vmcorral"}, 0, 40002, true},
        {{"modifyvm", "cmp", "--natpf1", "vmcorral,tcp,127.0.0.1,40003,,80"}, 40003, 40002, true},
        {{"modifyvm", "cmp", "--vrdeport", "40004"}, 40003, 40004, true},
        {{"snapshot", "cmp", "restorecurrent"}, 40001, 40002, true},
        {{"modifyvm", "cmp", "--vrde", "off"}, 40001, 0, false},
    };
    const std::string real_slot = "/tmp/job/slot", standin_slot = host_dir_ + "/slot";
    for (const Step& step : steps) {
        std::vector<std::string> real_args, standin_args;
        std::string shown;
        for (const std::string& a : step.args) {
            real_args.push_back(replace_all(a, "{S}", real_slot));
            standin_args.push_back(replace_all(a, "{S}", standin_slot));
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        ASSERT_EQ(vbm(real_args).status, 0);
        ASSERT_EQ(standin(standin_args).status, 0);
        Ran real = vbm({"showvminfo", "cmp", "--machinereadable"});
        Ran stand = standin({"showvminfo", "cmp", "--machinereadable"});
        for (const Ran* r : {&real, &stand}) {
            VM_PORT_SETTINGS ports = parse_vm_port_settings(r->out);
            EXPECT_EQ(ports.forward, step.forward) << r->out;
            EXPECT_EQ(ports.desktop, step.desktop) << r->out;
            EXPECT_EQ(ports.desktop_on, step.desktop_on) << r->out;
        }
    }
    vbm({"unregistervm", "cmp", "--delete"});
    standin({"unregistervm", "cmp", "--delete"});
}

// A service shared by several jobs keeps the entry of a disk that a VM's
// removal deleted (the stand-in's "leak_media" rule). Once the service has
// started again and a new file lies at that path, both tools answer alike:
// showhdinfo shows the entry inaccessible, storageattach calls the medium
// "not accessible" with the session-lock code, and the entry closes by its
// UUID.
TEST_F(StandinMatch, LeakedDiskEntryReadsTheSame) {
    Ran version = vbm({"--version"});
    std::string real_version = vbox_version_from_output(version.out);
    ASSERT_FALSE(real_version.empty()) << version.out;
    spit(host_dir_ + "/vbox/stub.json",
         "{\"version\": \"" + real_version +
             "\", \"vboxdrv_warning\": \"debian\", \"faults\": [{\"match\": \"^unregistervm \", "
             "\"times\": 1, \"leak_media\": true}]}\n");

    // The real leak: the wrapper's disk steps in several slots at once, over
    // copies of one image, until a removal leaves an entry behind.
    Ran r = vbm({"createmedium", "disk", "--filename", "/tmp/job/orig.vdi", "--size", "8",
                 "--format", "VDI"});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(vbm({"closemedium", "disk", "/tmp/job/orig.vdi"}).status, 0);
    const std::string original = slurp(host_path("/tmp/job/orig.vdi"));
    std::string leaked;
    for (int round = 0; round < 8 && leaked.empty(); round++) {
        std::vector<std::thread> jobs;
        for (int k = 0; k < 6; k++) {
            std::string dir = "/tmp/job/r" + std::to_string(round) + "s" + std::to_string(k);
            ASSERT_EQ(mkdir(host_path(dir).c_str(), 0755), 0);
            spit(host_path(dir + "/vm_image.vdi"), original);
            jobs.emplace_back([this, dir, round, k] {
                std::string name = "leak" + std::to_string(round) + "_" + std::to_string(k);
                std::string disk = dir + "/vm_image.vdi";
                for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                         {"createvm", "--name", name, "--basefolder", dir, "--register"},
                         {"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"},
                         {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port",
                          "0", "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", disk},
                         {"storagectl", name, "--name", "Hard Disk Controller", "--remove"},
                         {"unregistervm", name, "--delete"},
                         {"closemedium", "disk", disk, "--delete"}}) {
                    vbm(args);
                }
            });
        }
        for (std::thread& t : jobs) t.join();
        for (const VBOX_MEDIUM_ENTRY& e : vbox_media_listing(vbm({"list", "hdds"}).out)) {
            if (leaked.empty() && !e.location.empty()) leaked = e.location;
        }
    }
    if (leaked.empty()) {
        if (under_ci()) FAIL() << "no removal left an entry in 8 rounds of 6 jobs";
        GTEST_SKIP() << "no removal left an entry in 8 rounds of 6 jobs";
    }
    const std::string real_slot = leaked.substr(0, leaked.rfind('/'));
    // The persistent state: what the next service reads from the registry.
    stop_service();
    spit(host_path(leaked), original);

    // The stand-in's leak, at the same place in its own directory.
    const std::string standin_slot = host_dir_ + real_slot.substr(std::string("/tmp/job").size());
    ASSERT_EQ(mkdir(standin_slot.c_str(), 0755), 0);
    const std::string standin_disk = standin_slot + "/vm_image.vdi";
    spit(standin_disk, original);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"createvm", "--name", "leak", "--basefolder", standin_slot, "--register"},
             {"storagectl", "leak", "--name", "Hard Disk Controller", "--add", "ide"},
             {"storageattach", "leak", "--storagectl", "Hard Disk Controller", "--port", "0",
              "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", standin_disk},
             {"unregistervm", "leak", "--delete"}}) {
        Ran s = standin(args);
        ASSERT_EQ(s.status, 0) << s.out;
    }
    spit(standin_disk, original);
    std::string standin_uuid = vbox_media_listing(standin({"list", "hdds"}).out).at(0).uuid;
    std::string real_uuid;
    for (const VBOX_MEDIUM_ENTRY& e : vbox_media_listing(vbm({"list", "hdds"}).out)) {
        if (e.location == leaked) real_uuid = e.uuid;
    }
    ASSERT_FALSE(real_uuid.empty());

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"createvm", "--name", "cmp", "--basefolder", "{S}", "--register"},
             {"storagectl", "cmp", "--name", "Hard Disk Controller", "--add", "ide"}}) {
        std::vector<std::string> a = args, b = args;
        a[4] = real_slot;
        b[4] = standin_slot;
        if (args[0] != "createvm") a = b = args;
        ASSERT_EQ(vbm(a).status, 0);
        ASSERT_EQ(standin(b).status, 0);
    }
    // The answers below depend on what the service learned from the
    // commands before them (showhdinfo's failed accessibility check): one
    // service answers them all.
    ServiceHold one_service(*this);
    const std::vector<std::vector<std::string>> commands = {
        {"showhdinfo", "{D}"},
        {"storageattach", "cmp", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", "{D}"},
        {"closemedium", "disk", "{U}"},
        {"storageattach", "cmp", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", "{D}"},
    };
    // What the real tool must show for the comparison to mean anything.
    const char* const real_shows[] = {"does not match the value", "is not accessible", "", ""};
    for (size_t i = 0; i < commands.size(); i++) {
        const auto& command = commands[i];
        std::vector<std::string> real_args, standin_args;
        std::string shown;
        for (const std::string& a : command) {
            real_args.push_back(replace_all(replace_all(a, "{D}", leaked), "{U}", real_uuid));
            standin_args.push_back(
                replace_all(replace_all(a, "{D}", standin_disk), "{U}", standin_uuid));
            shown += a + " ";
        }
        Ran real = vbm(real_args);
        Ran stand = standin(standin_args);
        std::string real_out = replace_all(real.out, "/tmp/job/vbox", "{H}");
        std::string stand_out = replace_all(stand.out, host_dir_ + "/vbox", "{H}");
        EXPECT_EQ(reading(stand_out, standin_slot, false), reading(real_out, real_slot, false))
            << shown << "\nreal:\n"
            << real.out << "\nstand-in:\n"
            << stand.out;
        EXPECT_EQ(stand.status, real.status) << shown;
        EXPECT_TRUE(contains(real.out, real_shows[i])) << shown << "\n" << real.out;
    }
}

}  // namespace
}  // namespace vboxroot
