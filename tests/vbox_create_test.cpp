// VM creation against the VirtualBox stand-in: the exact command sequence
// for the job settings that change it, the hardware-acceleration decision,
// and values that no character can break out of.

#include <functional>
#include <map>

#include "app_ipc.h"
#include "floppyio.h"
#include "vbox_standin_fixture.h"

namespace {

// The sequence every job gets; {N} is the VM name, {S} the slot.
const std::vector<std::string> kBaseSequence = {
    "createvm --name \"{N}\" --basefolder \"{S}\" --ostype \"Linux26\" --register",
    "modifyvm \"{N}\" --description \"a test job\" ",
    "modifyvm \"{N}\" --cpus 2 ",
    "modifyvm \"{N}\" --memory 256 ",
    "modifyvm \"{N}\" --acpi on --ioapic on ",
    "modifyvm \"{N}\" --boot1 disk --boot2 none --boot3 none --boot4 none ",
    "modifyvm \"{N}\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
    "modifyvm \"{N}\" --usb off ",
    "modifyvm \"{N}\" --uart1 off --uart2 off ",
    "modifyvm \"{N}\" --lpt1 off --lpt2 off ",
    "modifyvm \"{N}\" --audio-driver none ",
    "modifyvm \"{N}\" --clipboard disabled ",
    "modifyvm \"{N}\" --draganddrop disabled ",
    "storagectl \"{N}\" --name \"Hard Disk Controller\" --add \"ide\" --controller \"PIIX4\" "
    "--hostiocache off ",
    "storageattach \"{N}\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
    "--setuuid \"\" --medium \"{S}/vm_image.vdi\" ",
    "bandwidthctl \"{N}\" add \"{N}_net\" --type network --limit 1024G ",
};

// Replaces every occurrence of each key, searching again from the start of the string after each
// replacement, so {N} may stand twice in one line, as it does in the bandwidthctl line. A value
// must not contain its own key, or the loop would never end. Keys are taken in map order: {N},
// {PF}, {RD}, {S}.
std::string fill(std::string s, const std::map<std::string, std::string>& values) {
    for (const auto& kv : values) {
        for (size_t p; (p = s.find(kv.first)) != std::string::npos;) {
            s.replace(p, kv.first.size(), kv.second);
        }
    }
    return s;
}

// One change to the base sequence: `lines` go in after the base line that
// begins with `after` (or replace it when `replace` is set).
struct Edit {
    // Compared with the raw template before fill() runs, so a {N} in it is matched literally. The
    // edit applies to every base line with this prefix, so it has to be long enough to single out
    // the line that is meant.
    std::string after;
    // May be empty: together with `replace` this removes the base line, as the 4.2.0 case does
    // with bandwidthctl.
    std::vector<std::string> lines;
    bool replace = false;
};

struct CreateCase {
    const char* name;
    std::function<void(VBOX_VM&)> setup;
    std::vector<Edit> edits;
    bool extpack = false;
};

class VboxCreate : public VboxStandinSlot {
  protected:
    void set_extpack(bool installed) {
        stub("", std::string("\"extpack\": ") + (installed ? "true" : "false"));
    }

    // Strips the common prefix so that the lines compare with the templates. A line without the
    // prefix is kept whole rather than dropped, so an unexpected entry still shows up as a
    // difference.
    std::vector<std::string> created_sequence() {
        std::vector<std::string> lines;
        for (const auto& l : replay()) {
            const std::string prefix = "VBoxManage -q ";
            lines.push_back(l.compare(0, prefix.size(), prefix) == 0 ? l.substr(prefix.size()) : l);
        }
        return lines;
    }
};

}  // namespace

// Each case edits a copy of kBaseSequence into the list it expects and compares it with everything
// create_vm() ran, so an extra, missing or misplaced command fails the case.
TEST_F(VboxCreate, SequenceFollowsTheJobSettings) {
    const std::vector<CreateCase> cases = {
        {"every optional device",
         [](VBOX_VM& vm) {
             vm.enable_floppyio = true;
             vm.floppy_image_filename = "vm_floppy.img";
             // The base sequence unplugs the cable when it sets up the adapter. With network
             // access a later command plugs it in again, which is why the expected edit adds
             // "--cableconnected1 on" instead of replacing the earlier line.
             vm.enable_network = true;
             vm.pf_guest_port = 22;  // host port left to the lookup
             vm.enable_remotedesktop = true;
             vm.enable_shared_directory = true;
             vm.vm_disk_controller_type = "SATA";
             vm.vm_disk_controller_model = "IntelAhci";
         },
         {{"storagectl",
           {"storagectl \"{N}\" --name \"Hard Disk Controller\" --add \"SATA\" --controller "
            "\"IntelAhci\" --hostiocache off --sataportcount 1 ",
            "storagectl \"{N}\" --name \"Floppy Controller\" --add floppy "},
           true},
          {"bandwidthctl",
           {"storageattach \"{N}\" --storagectl \"Floppy Controller\" --port 0 --device 0 "
            "--medium \"{S}/vm_floppy.img\" ",
            "modifyvm \"{N}\" --cableconnected1 on ",
            "modifyvm \"{N}\" --natpf1 \"vmcorral,tcp,127.0.0.1,{PF},,22\" ", "list extpacks",
            "modifyvm \"{N}\" --vrde on --vrdeextpack default --vrdeauthlibrary default "
            "--vrdeauthtype external --vrdeport {RD} ",
            "sharedfolder add \"{N}\" --name \"shared\" --hostpath \"{S}/shared\""}}},
         true},
        {"settings that add nothing, VirtualBox 4.2.0",
         [](VBOX_VM& vm) {
             vm.vbox_version = "4.2.0r80737";  // not newer than 4.2.0: no bandwidth group
             vm.pf_guest_port = 22;            // no rule without network access
             vm.pf_host_port = 8022;
             vm.enable_remotedesktop = true;       // no extension pack: warned and skipped
             vm.vm_disk_controller_type = "Sata";  // only "sata" and "SATA" get a port count
             vm.vm_disk_controller_model = "IntelAhci";
         },
         {{"modifyvm \"{N}\" --audio", {"modifyvm \"{N}\" --audio none "}, true},
          {"storagectl",
           {"storagectl \"{N}\" --name \"Hard Disk Controller\" --add \"Sata\" --controller "
            "\"IntelAhci\" --hostiocache off "},
           true},
          {"storageattach", {"list extpacks"}},
          {"bandwidthctl", {}, true}},
         false},
        // No memory size given: the VM keeps VirtualBox's default instead of
        // being handed an empty "--memory".
        {"no memory size",
         [](VBOX_VM& vm) {
             // The edit for this case has no lines and `replace` set, so the whole --memory
             // command has to be absent, not merely its value.
             vm.memory_size_mb = "";
             // For the checks below: no rule without network, no pack.
             vm.pf_host_port = 8022;
             vm.enable_remotedesktop = true;
         },
         {{"modifyvm \"{N}\" --memory", {}, true}, {"bandwidthctl", {"list extpacks"}}},
         false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp() once before the body. Ending that slot and
        // starting another gives each case an empty directory and no VM left from the case before;
        // the framework's own TearDown() then ends the last one.
        TearDown();
        SetUp();
        init_data();
        set_extpack(c.extpack);
        // Made for every case, though only the first one shares it. The others expect no
        // sharedfolder command, which shows that the directory alone does not cause one.
        ASSERT_EQ(mkdir((slot + "/shared").c_str(), 0755), 0);
        VBOX_VM vm;
        job(vm);
        // Runs after job(), so the settings of the case win over whatever job() assigned.
        c.setup(vm);
        // Drops what was recorded during preparation; created_sequence() must see the commands of
        // create_vm() alone.
        clear_replay();

        // The capture is ended before the first ASSERT. A return in between would leave it active,
        // and the framework allows only one capture of stderr at a time.
        testing::internal::CaptureStderr();
        int rc = vm.create_vm();
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << log;

        // Several edits may fit one base line; their lines are gathered in the order of the edits
        // and follow the base line, or take its place if one of them replaces it. In the 4.2.0
        // case storageattach stays and is followed by "list extpacks", then bandwidthctl yields
        // nothing, so "list extpacks" is the last command.
        std::vector<std::string> expected;
        for (const auto& base : kBaseSequence) {
            bool replaced = false;
            std::vector<std::string> after;
            for (const auto& e : c.edits) {
                // A prefix test: `modifyvm "{N}" --audio` fits the base line with "--audio-driver
                // none", which the 4.2.0 case turns into "--audio none".
                if (base.compare(0, e.after.size(), e.after) != 0) continue;
                if (e.replace) replaced = true;
                after.insert(after.end(), e.lines.begin(), e.lines.end());
            }
            if (!replaced) expected.push_back(base);
            expected.insert(expected.end(), after.begin(), after.end());
        }
        // Built only after create_vm() has run, because the first case leaves both host ports open
        // and the expected lines need the numbers that ended up in the VM object.
        std::map<std::string, std::string> values = {{"{N}", vm.vm_base_name},
                                                     {"{S}", slot},
                                                     {"{PF}", std::to_string(vm.pf_host_port)},
                                                     {"{RD}", std::to_string(vm.rd_host_port)}};
        for (auto& l : expected) l = fill(l, values);
        EXPECT_EQ(created_sequence(), expected);
        EXPECT_EQ(vm.vm_name, vm.vm_base_name);
        EXPECT_TRUE(vm_known(vm.vm_base_name));

        // True for the first case only, the one that leaves the host ports open and asks for a
        // floppy.
        if (c.extpack) {
            EXPECT_NE(vm.pf_host_port, 0);
            EXPECT_NE(vm.rd_host_port, 0);
            EXPECT_FALSE(vm.network_suspended);
            // Has to stop the test on null, since the next line goes through the pointer.
            ASSERT_NE(vm.floppy_channel, nullptr);
            EXPECT_TRUE(vm.floppy_channel->ready());
            struct stat st;
            ASSERT_EQ(stat((slot + "/vm_floppy.img").c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 28672);
        } else {
            // Holds for every case without the pack, so such a case must set pf_host_port to 8022
            // and ask for remote desktop even when it is about something else, as "no memory size"
            // does.
            EXPECT_EQ(vm.pf_host_port, 8022);
            EXPECT_NE(log.find("Required extension pack not installed, remote desktop not "
                               "enabled.\n"),
                      std::string::npos)
                << log;
        }
    }
}

// The hardware-acceleration decision: which hosts and clients switch it off,
// and the 64-bit guest that cannot run without it. Only the commands matter
// here, so a tool that accepts everything stands in for VirtualBox.
class VboxAccelerationDecision : public VboxCreate {
  protected:
    // Puts a directory with a link named VBoxManage at the front of PATH, so that the lookup finds
    // it before any other. It needs a fresh root: the mkdir fails if bin is already there, so it
    // is called once after each SetUp().
    void use_accepting_tool() {
        std::string bin = root + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        std::string tool = std::string(VMC_BINARY_DIR) + "/tests/helpers/vbm_accept_all";
        ASSERT_EQ(symlink(tool.c_str(), (bin + "/VBoxManage").c_str()), 0);
        setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    }
};

// Each row describes a host, a client version and a guest, then states the return code, whether
// "--hwvirtex off" is sent and what is logged. The rows for 7.2.17 and 7.2.16 differ only in the
// release and sit on either side of the version limit: the newer client's report of an earlier
// failure counts, the older one's is ignored.
TEST_F(VboxAccelerationDecision, SwitchedOffWhereTheHostOrClientSaysSo) {
    struct Case {
        const char* name;
        const char* features;
        int major, minor, release;
        bool extensions_disabled;
        // One CPU means the legacy fallback only for an old client: the 7.2.16 row with "1" loses
        // acceleration, while the 7.4.0 row with "1" keeps it.
        const char* cpus;
        const char* os;
        int result;
        bool hwvirtex_off;
        // Searched for as a part of the log; with nullptr the log is not checked at all.
        const char* message;
    };
    const Case cases[] = {
        {"vmx host, new client", "fpu vmx sse2", 7, 4, 0, false, "1", "Linux26", 0, false, nullptr},
        {"svm host", "fpu svm", 7, 4, 0, false, "2", "Linux26", 0, false, nullptr},
        {"no extensions, 32-bit guest", "fpu sse2", 7, 4, 0, false, "2", "Linux26", 0, true,
         "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
         "acceleration support.\n"},
        {"under a hypervisor", "fpu vmx hypervisor", 7, 4, 0, false, "2", "Linux26", 0, true,
         "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n"},
        {"failed before, new client", "fpu vmx", 7, 2, 17, true, "2", "Linux26", 0, true,
         "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
         "acceleration support.\n"},
        {"old client cannot say it failed", "fpu vmx", 7, 2, 16, true, "2", "Linux26", 0, false,
         nullptr},
        {"old client, one CPU", "fpu vmx", 7, 2, 16, false, "1", "Linux26", 0, true,
         "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
         "support.\n"},
        {"64-bit guest, accelerated host", "fpu vmx", 7, 4, 0, false, "2", "Ubuntu_64", 0, false,
         nullptr},
        {"64-bit guest, host without extensions", "fpu sse2", 7, 4, 0, false, "2", "Ubuntu_64",
         -178, false,
         "ERROR: Invalid configuration.  VM type requires acceleration but the current "
         "configuration cannot support it.\n"},
        {"64-bit guest under a hypervisor", "fpu vmx hypervisor", 7, 4, 0, false, "2", "Debian_64",
         -178, false, "Running under Hypervisor."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        init_data(3, c.features, c.major, c.minor, c.release, c.extensions_disabled);
        // Comes after SetUp() in each pass, since it builds on the new root.
        use_accepting_tool();
        VBOX_VM vm;
        job(vm);
        // Set after job(), so the row decides the CPU count and the guest type.
        vm.vm_cpu_count = c.cpus;
        vm.os_name = c.os;
        clear_replay();

        testing::internal::CaptureStderr();
        int rc = vm.create_vm();
        std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(rc, c.result);
        std::vector<std::string> lines = replay();
        // A negative index means that no such line was found.
        int off = find_line(lines, "--hwvirtex off ");
        EXPECT_EQ(off >= 0, c.hwvirtex_off);
        if (c.hwvirtex_off) {
            // Right after the last device switch and before the disk controller.
            EXPECT_EQ(lines[off],
                      "VBoxManage -q modifyvm \"" + vm.vm_base_name + "\" --hwvirtex off ");
            EXPECT_NE(lines[off - 1].find("--draganddrop disabled "), std::string::npos);
            EXPECT_NE(lines[off + 1].find("storagectl"), std::string::npos);
        }
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
        // A refused VM ends at the decision itself: the last device switch is the final command,
        // with neither "--hwvirtex off" nor any storage command after it. For instance, "fpu sse2"
        // with Ubuntu_64 gives -178 here, while the same host with Linux26 only loses acceleration
        // and goes on.
        if (c.result) {
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find("--draganddrop disabled "), std::string::npos);
        }
    }
}

TEST_F(VboxCreate, SixtyFourBitGuestWithoutAccelerationLeavesAPartialVm) {
    init_data(3, "fpu sse2");
    VBOX_VM vm;
    job(vm);
    vm.os_name = "Ubuntu_64";
    EXPECT_EQ(vm.create_vm(), -178);
    // Registered and partly configured; no disk attached.
    EXPECT_TRUE(vm_known(vm.vm_base_name));
    // "storage" covers both storagectl and storageattach; a negative index means neither was run.
    EXPECT_LT(find_line(replay(), "storage"), 0);
}

// The first differing part decides: 7.3.0 is newer than 7.2.16 despite its smaller release, and
// 7.1.99 is older despite its larger one. An equal version does not count as newer.
TEST(ClientVersion, StrictlyNewerComparesMajorMinorRelease) {
    struct Case {
        int major, minor, release;
        bool newer_than_7_2_16;
    };
    const Case cases[] = {
        {8, 0, 0, true},   {7, 3, 0, true},   {7, 2, 17, true},  {7, 2, 16, false},
        {7, 2, 15, false}, {7, 1, 99, false}, {6, 9, 99, false},
    };
    for (const auto& c : cases) {
        APP_INIT_DATA aid;
        aid.major_version = c.major;
        aid.minor_version = c.minor;
        aid.release = c.release;
        EXPECT_EQ(is_norla_client_version_newer(aid, 7, 2, 16), c.newer_than_7_2_16)
            << c.major << "." << c.minor << "." << c.release;
    }
    // The minor version outranks the release here too: 7.2.0 is newer than 7.0.28 because 2 > 0,
    // although 0 < 28. Against 7.2.0 itself the answer is no, so zero parts get no special
    // treatment.
    APP_INIT_DATA aid;
    aid.major_version = 7;
    aid.minor_version = 2;
    aid.release = 0;
    EXPECT_TRUE(is_norla_client_version_newer(aid, 7, 0, 28));
    EXPECT_FALSE(is_norla_client_version_newer(aid, 7, 2, 0));
}

// Names, descriptions and paths reach VirtualBox as single arguments: blanks,
// quotes, shell syntax and backslashes mean nothing.
class VboxAwkwardSlot : public VboxStandinSlot {
  protected:
    // Replaces the inherited SetUp() so that every path built from the slot carries the quotes,
    // the command substitution, the backquotes and the backslash.
    void SetUp() override { make_slot("slot \"q\" $(touch x); `y` \\z"); }
};

// Creates a VM whose name, description and paths are full of special characters, then reads them
// back through showvminfo. Comparing the values that were stored shows more than the command lines
// could, since those are only the way there.
TEST_F(VboxAwkwardSlot, ValuesArePassedUnchanged) {
    init_data();
    VBOX_VM vm;
    ASSERT_EQ(mkdir((slot + "/shared").c_str(), 0755), 0);
    job(vm, "norla \"a b\" $(touch pwned) ;|&");
    vm.vm_description = "desc with \"quotes\", 'single', $HOME and \\ backslash";
    vm.enable_shared_directory = true;
    ASSERT_EQ(vm.create_vm(), 0);

    int rc;
    VBOX_COMMAND info;
    // The name is written between the quotes as it is. Keeping it one argument is left to
    // VBOX_COMMAND, so the query itself depends on the behaviour under test.
    info << "showvminfo \"" << vm.vm_base_name << "\" --machinereadable ";
    std::string out = vbox(info, &rc);
    ASSERT_EQ(rc, 0) << out;
    // showvminfo escapes quotes and backslashes in its values.
    auto shown = [](const std::string& v) {
        std::string e = "\"";
        for (char ch : v) {
            if (ch == '"' || ch == '\\') e += '\\';
            e += ch;
        }
        return e + "\"";
    };
    EXPECT_NE(out.find("name=" + shown(vm.vm_base_name)), std::string::npos) << out;
    EXPECT_NE(out.find("description=" + shown(vm.vm_description)), std::string::npos) << out;
    EXPECT_NE(out.find("SharedFolderPathMachineMapping1=" + shown(slot + "/shared")),
              std::string::npos)
        << out;
    // Only the quoted path is looked for, whichever key it is listed under.
    EXPECT_NE(out.find(shown(slot + "/vm_image.vdi")), std::string::npos) << out;
    EXPECT_TRUE(vm.is_vm_machine_configuration_available());
    // A shell that expanded the VM name would run "touch pwned", and one that expanded the slot's
    // name "touch x"; neither file may turn up.
    EXPECT_FALSE(exists(slot + "/pwned"));
    EXPECT_FALSE(exists(slot + "/x"));
    // The name line is recognised in its escaped form: no error report.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.is_registered(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Error in registration"), std::string::npos) << log;
}
