// What the start-up pruning takes for an abandoned job's VM or medium: the
// reading of "list vms --long" as VirtualBox 7.2 prints it, the slots
// directory and the paths inside it, and the rules over a real directory
// tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "vbox_prune.h"

namespace {

// As VirtualBox 7.2 prints it (lines cut down): an accessible VM with a disk
// and a floppy and a shared folder (whose "Name:" line is no VM), then an
// inaccessible one with its error block, then one without controllers.
const char kLongListing[] =
    "Name:                        norla_a\n"
    "Encryption:                  disabled\n"
    "Groups:                      /\n"
    "UUID:                        8b92967f-1a45-4348-b979-e9859259a0ec\n"
    "Config file:                 /s/1/norla_a/norla_a.vbox\n"
    "Hardware UUID:               8b92967f-1a45-4348-b979-e9859259a0ec\n"
    "State:                       powered off (since 2027-01-02T10:54:23.638000000)\n"
    "Storage Controllers:\n"
    "#0: 'Hard Disk Controller', Type: PIIX4, Instance: 0, Ports: 2 (max 2), Bootable\n"
    "  Port 0, Unit 0: UUID: 99b9f0fd-f1aa-43d4-8ed6-053a84f0328d\n"
    "    Location: \"/s/1/vm_image.vdi\"\n"
    "#1: 'Floppy Controller', Type: I82078, Instance: 0, Ports: 1 (max 1), Bootable\n"
    "  Port 0, Unit 0: UUID: eeacf6d9-66fc-4aef-a2fb-7e8a1d23ec0e\n"
    "    Location: \"/s/1/fl.img\"\n"
    "Snapshots:\n"
    "\n"
    "   Name: norla_600 (UUID: 31863d6f-8d58-4d58-aa2e-01aed147602c) *\n"
    "Shared folders:\n"
    "\n"
    "Name: 'shared', Host path: '/s/1/shared' (machine mapping), writable\n"
    "* Guest:\n"
    "Configured memory balloon:   0MB\n"
    "\n"
    "VBoxManage: error: Runtime error opening '/s/2/norla_b/norla_b.vbox' for reading "
    "VERR_FILE_NOT_FOUND (File not found.).\n"
    "VBoxManage: error: /build/src/VBox/Main/src-server/MachineImpl.cpp[999] (nsresult "
    "Machine::i_registeredInit())\n"
    "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
    "interface IMachine\n"
    "Name:            <inaccessible!>\n"
    "UUID:            0104677c-136e-4120-8272-b272d72d5286\n"
    "Config file:     /s/2/norla_b/norla_b.vbox\n"
    "Encryption:     disabled\n"
    "Access error details:\n"
    "\n"
    "Name:                        other\n"
    "UUID:                        582a6fc8-ad7d-45b6-a434-fd7ece7ef7b8\n"
    "Config file:                 /elsewhere/other/other.vbox\n"
    "State:                       running (since 2027-01-02T10:54:23.757000000)\n"
    "Storage Controllers:         <none>\n";

// Five lines of the sample start with "Name:" once indentation is ignored, but three entries must
// come out: the snapshot's and the shared folder's names open no entry. The size is asserted, not
// just expected, because the checks below index into the vector.
TEST(VmLongListing, ReadsAccessibleAndInaccessibleVms) {
    std::vector<VBOX_VM_LISTING> vms = vbox_vm_long_listing(kLongListing);
    ASSERT_EQ(vms.size(), 3u);
    EXPECT_EQ(vms[0].name, "norla_a");
    EXPECT_FALSE(vms[0].inaccessible);
    EXPECT_EQ(vms[0].uuid, "8b92967f-1a45-4348-b979-e9859259a0ec");
    EXPECT_EQ(vms[0].config_file, "/s/1/norla_a/norla_a.vbox");
    // The state is the text before the bracket, so "powered off (since 2027-...)" gives "powered
    // off", a form the pruning rules can compare with fixed words.
    EXPECT_EQ(vms[0].state, "powered off");
    // Media UUIDs come from the "Port 0, Unit 0" lines in listing order, disk before floppy. The
    // snapshot's UUID, 31863d6f..., also stands in this VM's block but must not be counted as a
    // medium.
    EXPECT_EQ(vms[0].attached, (std::vector<std::string>{"99b9f0fd-f1aa-43d4-8ed6-053a84f0328d",
                                                         "eeacf6d9-66fc-4aef-a2fb-7e8a1d23ec0e"}));

    // The placeholder "<inaccessible!>" turns into the flag plus an empty name. The error lines
    // printed before it name the same settings file, yet they add no entry and do not disturb the
    // one that follows.
    EXPECT_TRUE(vms[1].inaccessible);
    EXPECT_EQ(vms[1].name, "");
    EXPECT_EQ(vms[1].uuid, "0104677c-136e-4120-8272-b272d72d5286");
    EXPECT_EQ(vms[1].config_file, "/s/2/norla_b/norla_b.vbox");
    // An inaccessible VM is listed without a "State:" line, and the first VM's "powered off" must
    // not carry over into this entry.
    EXPECT_EQ(vms[1].state, "");
    EXPECT_TRUE(vms[1].attached.empty());

    EXPECT_EQ(vms[2].name, "other");
    EXPECT_EQ(vms[2].state, "running");
    EXPECT_TRUE(vms[2].attached.empty());
}

TEST(VmLongListing, DropsWhatIsNoWholeEntry) {
    EXPECT_TRUE(vbox_vm_long_listing("").empty());
    // A service that cannot be reached, and a listing cut off before the
    // settings file.
    EXPECT_TRUE(vbox_vm_long_listing("VBoxManage: error: Failed to create the VirtualBox object!\n"
                                     "VBoxManage: error: Code NS_ERROR_ABORT (0x80004004)\n")
                    .empty());
    // A name and a UUID are not enough for an entry: without the settings file's path there is
    // nothing to judge the VM by, so it is dropped instead of being returned half filled.
    EXPECT_TRUE(vbox_vm_long_listing("Name:                        norla_a\n"
                                     "UUID:                        8b92967f-1a45\n")
                    .empty());
    // CRLF line ends.
    std::vector<VBOX_VM_LISTING> vms = vbox_vm_long_listing(
        "Name:            <inaccessible!>\r\nUUID:            u\r\nConfig file:     "
        "/s/2/x/x.vbox\r\n");
    ASSERT_EQ(vms.size(), 1u);
    // The carriage return has to be taken off as well. A path ending in "\r" would name a file
    // that does not exist, and the VM's settings would then look gone.
    EXPECT_EQ(vms[0].config_file, "/s/2/x/x.vbox");
}

struct PathCase {
    const char* path;
    const char* slot;  // "" when the path is in no slot of "/slots/"
};

// A slot is one name directly below the slots directory, and something must follow it:
// "/slots/3/vm_image.vdi" is cut after the "3". Paths with ".", "..", an empty component or a
// trailing slash give no slot, so a path cannot lead out of the directory it seems to lie in. The
// test creates none of these paths; the answer comes from the text.
TEST(SlotOfPath, OnlyPathsInsideASlotOfTheSlotsDirectory) {
    const PathCase cases[] = {
        {"/slots/3/vm_image.vdi", "/slots/3"},
        {"/slots/3/norla_x/norla_x.vbox", "/slots/3"},
        {"/slots/3", ""},         // a slot itself
        {"/slots/file.vdi", ""},  // directly in the slots directory
        {"/slots2/3/vm_image.vdi", ""},
        {"/slot/3/vm_image.vdi", ""},
        {"/other/slots/3/vm_image.vdi", ""},
        {"/slots/3/../../etc/x", ""},
        {"/slots/../x/y", ""},
        {"/slots/./3/x", ""},
        {"/slots//3/x", ""},
        {"/slots/3/x/", ""},
        {"", ""},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(slot_of_path("/slots/", c.path), c.slot) << c.path;
    }
    // An empty directory is what slots_directory_of() returns when it finds none, and it must
    // match no path at all.
    EXPECT_EQ(slot_of_path("", "/slots/3/x"), "");
    // The directory has to end in a slash, as slots_directory_of() returns it. That slash is what
    // keeps "/slots2/3/vm_image.vdi" from matching "/slots/".
    EXPECT_EQ(slot_of_path("/slots", "/slots/3/x"), "");
}

// A directory tree for the rules: SLOTS holds the slots, OUT lies beside it.
class PruneRules : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() writes the unique name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/vmc_prune_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        ASSERT_EQ(mkdir((top_ + "/slots").c_str(), 0755), 0);
        // "live" is the one slot that exists. The cases also use "slots/gone", which no test
        // creates, so a path below it stands for a slot that was deleted.
        ASSERT_EQ(mkdir((top_ + "/slots/live").c_str(), 0755), 0);
        slots_ = slots_directory_of(top_ + "/slots/live");
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + top_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }

    // Creates a small file at a path relative to the test's directory, along with the folders
    // leading to it.
    void file(const std::string& rel) {
        std::string path = top_ + "/" + rel;
        // The search starts behind the slash that follows top_, so the first folder made is the
        // first one of rel. For "slots/live/norla_e/norla_e.vbox" these are slots, slots/live and
        // slots/live/norla_e; mkdir() simply fails for those already there.
        for (size_t p = path.find('/', top_.size() + 1); p != std::string::npos;
             p = path.find('/', p + 1)) {
            mkdir(path.substr(0, p).c_str(), 0755);
        }
        // The unnamed stream is closed at the end of this statement, so the file is complete on
        // disk when the rules look for it.
        std::ofstream(path) << "x";
    }

    // top_ has no trailing slash, while slots_ is canonical and ends in one.
    std::string top_, slots_;
};

TEST_F(PruneRules, SlotsDirectoryIsTheSlotsCanonicalParent) {
    // The expected value goes through realpath() too, since the temporary directory may itself be
    // reached through a link.
    char resolved[4096];
    ASSERT_NE(realpath((top_ + "/slots").c_str(), resolved), nullptr);
    EXPECT_EQ(slots_, std::string(resolved) + "/");
    // A trailing slash on the slot must not make the slot count as its own parent.
    EXPECT_EQ(slots_directory_of(top_ + "/slots/live/"), slots_);
    // A slot reached through a link gives the same directory as the direct path, so paths can be
    // compared with a single spelling.
    ASSERT_EQ(symlink((top_ + "/slots").c_str(), (top_ + "/link").c_str()), 0);
    EXPECT_EQ(slots_directory_of(top_ + "/link/live"), slots_);
    // No slots directory: the root, or a parent that is not there.
    EXPECT_EQ(slots_directory_of("/slot"), "");
    EXPECT_EQ(slots_directory_of("slot"), "");
    EXPECT_EQ(slots_directory_of(top_ + "/missing/slot"), "");
}

struct VmCase {
    const char* what;
    const char* name;    // as listed; "" for an inaccessible VM
    const char* config;  // relative to the test's directory
    // As the parser returns it, without the "(since ...)" part; "" when the listing gives no
    // state.
    const char* state;
    const char* present;  // a file made first (relative), or ""
    bool abandoned;
};

// An abandoned VM's settings path is slot/name/name.vbox inside the slots directory, its name is
// "norla_" plus something more, and both file and folder are gone. It must also be inaccessible or
// in a state that is not running: powered off, aborted and saved qualify, while an unlisted state
// counts against removal. An inaccessible VM has no listed name, so its path has to supply it.
TEST_F(PruneRules, OnlyTheWrappersGoneVmsThatDoNotRunAreAbandoned) {
    const VmCase cases[] = {
        {"gone slot, powered off", "norla_a", "slots/gone/norla_a/norla_a.vbox", "powered off", "",
         true},
        {"gone slot, inaccessible", "", "slots/gone/norla_b/norla_b.vbox", "", "", true},
        {"folder gone, slot reused", "norla_c", "slots/live/norla_c/norla_c.vbox", "aborted", "",
         true},
        {"gone slot, saved", "norla_d", "slots/gone/norla_d/norla_d.vbox", "saved", "", true},
        {"settings there", "norla_e", "slots/live/norla_e/norla_e.vbox", "powered off",
         "slots/live/norla_e/norla_e.vbox", false},
        // Settings being rewritten (the file renamed away for a moment), or
        // a half-deleted folder: the folder is still there.
        {"settings gone, folder there", "norla_f", "slots/live/norla_f/norla_f.vbox", "powered off",
         "slots/live/norla_f/Logs/VBox.log", false},
        {"inaccessible, folder there", "", "slots/live/norla_g/norla_g.vbox", "",
         "slots/live/norla_g/norla_g.vbox-prev", false},
        {"running", "norla_h", "slots/gone/norla_h/norla_h.vbox", "running", "", false},
        {"paused", "norla_h", "slots/gone/norla_h/norla_h.vbox", "paused", "", false},
        {"starting", "norla_h", "slots/gone/norla_h/norla_h.vbox", "starting", "", false},
        {"state not listed", "norla_h", "slots/gone/norla_h/norla_h.vbox", "", "", false},
        {"foreign name", "other", "slots/gone/other/other.vbox", "powered off", "", false},
        {"foreign, inaccessible", "", "slots/gone/other/other.vbox", "", "", false},
        {"prefix alone", "norla_", "slots/gone/norla_/norla_.vbox", "powered off", "", false},
        {"outside the slots directory", "norla_i", "out/s/norla_i/norla_i.vbox", "powered off", "",
         false},
        {"directly in the slots directory", "norla_j", "slots/norla_j/norla_j.vbox", "powered off",
         "", false},
        {"deeper than a slot's VM", "norla_k", "slots/gone/x/norla_k/norla_k.vbox", "powered off",
         "", false},
        {"file not named after its folder", "norla_l", "slots/gone/norla_l/norla_m.vbox",
         "powered off", "", false},
        {"listed under another name", "norla_n", "slots/gone/norla_o/norla_o.vbox", "powered off",
         "", false},
    };
    for (const VmCase& c : cases) {
        // Files made here stay for the later cases, so each case that needs one uses a VM name of
        // its own.
        if (*c.present) file(c.present);
        VBOX_VM_LISTING vm;
        vm.name = c.name;
        vm.inaccessible = !*c.name;
        vm.uuid = "u";
        vm.config_file = top_ + "/" + c.config;
        vm.state = c.state;
        // The returned text is verdict and explanation in one: empty means the VM is kept.
        std::string why = abandoned_vm_reason(vm, slots_);
        EXPECT_EQ(!why.empty(), c.abandoned) << c.what << ": " << why;
    }
    VBOX_VM_LISTING vm;
    vm.name = "norla_a";
    vm.config_file = top_ + "/slots/gone/norla_a/norla_a.vbox";
    vm.state = "powered off";
    EXPECT_EQ(abandoned_vm_reason(vm, slots_),
              "its settings file and its folder are gone, and it is powered off");
    vm.name = "";
    vm.inaccessible = true;
    // The state still says "powered off" from above, but the inaccessible flag takes precedence in
    // the wording.
    EXPECT_EQ(abandoned_vm_reason(vm, slots_),
              "its settings file and its folder are gone, and it is inaccessible");
}

TEST_F(PruneRules, OnlyUnattachedMediaWhoseFileIsGoneInASlotAreAbandoned) {
    file("slots/live/vm_image.vdi");
    // Makes the folder out/s exist, so that out/s/gone.vdi is a missing file whose place outside
    // the slots directory alone keeps its entry.
    file("out/s/vm_image.vdi");
    struct MediumCase {
        const char* what;
        const char* uuid;
        const char* location;
        bool abandoned;
    } cases[] = {
        {"file gone", "u1", "slots/gone/vm_image.vdi", true},
        {"file gone, slot reused", "u2", "slots/live/vm_floppy_0.img", true},
        {"file there", "u3", "slots/live/vm_image.vdi", false},
        {"held by a kept VM", "kept", "slots/gone/vm_image.vdi", false},
        {"outside the slots directory", "u4", "out/s/gone.vdi", false},
        {"directly in the slots directory", "u5", "slots/gone.vdi", false},
        {"no UUID", "", "slots/gone/vm_image.vdi", false},
    };
    // UUIDs of media that VMs still hold. The "kept" case has the same location as "u1", so this
    // set alone makes the difference between them.
    const std::set<std::string> attached = {"kept"};
    for (const MediumCase& c : cases) {
        VBOX_MEDIUM_ENTRY m;
        m.uuid = c.uuid;
        // The same for every case, even "u3", whose file exists: the file on disk decides, not the
        // listed state.
        m.state = "inaccessible";
        m.location = top_ + "/" + c.location;
        std::string why = abandoned_medium_reason(m, slots_, attached);
        EXPECT_EQ(!why.empty(), c.abandoned) << c.what << ": " << why;
    }
    VBOX_MEDIUM_ENTRY m;
    m.uuid = "u";
    m.state = "inaccessible";
    m.location = top_ + "/slots/gone/vm_image.vdi";
    // The bracket repeats the medium's listed state.
    EXPECT_EQ(abandoned_medium_reason(m, slots_, attached), "its file is gone (inaccessible)");
}

}  // namespace
