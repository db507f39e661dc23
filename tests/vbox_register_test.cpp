// Registration questions and stale registrations of the job's disk image,
// against the VirtualBox stand-in.

#include "vbox_standin_fixture.h"

namespace {

class VboxRegister : public VboxStandinSlot {
  protected:
    void SetUp() override {
        VboxStandinSlot::SetUp();
        init_data();
        job(vm);
        disk = slot + "/" + vm.image_filename;
    }

    // A VM of another name that holds the job's disk image, as an earlier
    // wrapper on this slot may have left it (so with the controller name the
    // removal detaches). Returns its UUID.
    std::string stale_vm_holding_the_disk(const std::string& name) {
        int rc;
        VBOX_COMMAND create;
        create << "createvm --name \"" << name << "\" --basefolder \"" << root
               << "\" --ostype \"Linux26\" --register";
        std::string out = vbox(create, &rc);
        EXPECT_EQ(rc, 0) << out;
        VBOX_COMMAND ctl;
        ctl << "storagectl \"" << name << "\" --name \"Hard Disk Controller\" --add sata ";
        vbox(ctl, &rc);
        EXPECT_EQ(rc, 0);
        VBOX_COMMAND attach;
        attach
            << "storageattach \"" << name
            << "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd --medium \""
            << disk << "\" ";
        out = vbox(attach, &rc);
        EXPECT_EQ(rc, 0) << out;
        VBOX_COMMAND info;
        info << "showvminfo \"" << name << "\" --machinereadable ";
        out = vbox(info);
        size_t p = out.find("UUID=\"");
        EXPECT_NE(p, std::string::npos) << out;
        return out.substr(p + 6, out.find('"', p + 6) - p - 6);
    }

    // Whether the stand-in's media registry lists the disk image.
    bool disk_registered() {
        return vbox(VBOX_COMMAND("list hdds")).find("Location:       " + disk) != std::string::npos;
    }

    VBOX_VM vm;
    std::string disk;
};

}  // namespace

TEST_F(VboxRegister, UnknownVmIsNotRegistered) {
    EXPECT_EQ(vm.is_registered(), -161);
    EXPECT_FALSE(vm.is_vm_machine_configuration_available());
}

TEST_F(VboxRegister, CreatedVmIsRegisteredAndHasItsConfigurationFile) {
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_EQ(vm.is_registered(), 0);
    EXPECT_TRUE(vm.is_vm_machine_configuration_available());
    EXPECT_TRUE(exists(slot + "/" + vm.vm_base_name + "/" + vm.vm_base_name + ".vbox"));
}

TEST_F(VboxRegister, ConfigurationFileIsRegisteredAgain) {
    ASSERT_EQ(vm.create_vm(), 0);
    VBOX_COMMAND forget;
    forget << "unregistervm \"" << vm.vm_base_name << "\" ";
    int rc;
    vbox(forget, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(vm.is_registered(), -161);
    ASSERT_TRUE(vm.is_vm_machine_configuration_available());

    vm.vm_name = "something else";
    clear_replay();
    EXPECT_EQ(vm.register_vm(), 0);
    EXPECT_EQ(vm.vm_name, vm.vm_base_name);
    EXPECT_EQ(replay(),
              std::vector<std::string>{"VBoxManage -q registervm \"" + slot + "/" +
                                       vm.vm_base_name + "/" + vm.vm_base_name + ".vbox\" "});
    EXPECT_EQ(vm.is_registered(), 0);
}

TEST_F(VboxRegister, RegistrationQueryWithAnUnexpectedAnswerIsReported) {
    // VirtualBox answers, but not about our VM: reported, and taken as
    // registered by run().
    stub("", "\"faults\": [{\"match\": \"^showvminfo\", \"output\": \"garbage\\n\", \"exit\": 0}]");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.is_registered(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error in registration for VM: 0\nArguments:\nVBoxManage -q showvminfo \"" +
                       vm.vm_base_name + "\" --machinereadable \nOutput:\ngarbage\n"),
              std::string::npos)
        << log;
}

TEST_F(VboxRegister, ImageMismatchIsNotAStaleRegistration) {
    stub("", "\"faults\": [{\"match\": \"^showhdinfo\", \"preset\": \"uuid_mismatch\"}]");
    EXPECT_FALSE(vm.is_hdd_registered());
}

TEST_F(VboxRegister, StaleVmHoldingTheDiskIsRemovedBeforeCreation) {
    std::string stale = stale_vm_holding_the_disk("old job");
    ASSERT_TRUE(vm.is_hdd_registered());
    clear_replay();

    ASSERT_EQ(vm.run(false), 0);

    EXPECT_FALSE(vm_known(stale));
    EXPECT_FALSE(vm_known("old job"));
    EXPECT_TRUE(vm_known(vm.vm_base_name));
    EXPECT_TRUE(exists(disk)) << "the job's image must survive the stale VM";
    std::vector<std::string> lines = replay();
    int unregister = find_line(lines, "unregistervm \"" + stale + "\" --delete ");
    int create = find_line(lines, "createvm --name \"" + vm.vm_base_name + "\"");
    ASSERT_GE(unregister, 0);
    EXPECT_GT(create, unregister);
    // The image was released without being deleted.
    EXPECT_GE(find_line(lines, "closemedium disk \"" + disk + "\" "), 0);
    EXPECT_LT(find_line(lines, "--delete", unregister + 1), 0);
    EXPECT_EQ(vm.vm_name, vm.vm_base_name);
}

TEST_F(VboxRegister, BareMediumEntryIsClosedBeforeCreation) {
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy.img";
    // Attached once and released again: VirtualBox still lists the image.
    stale_vm_holding_the_disk("old job");
    VBOX_COMMAND detach;
    detach << "storageattach \"old job\" --storagectl \"Hard Disk Controller\" --port 0 "
              "--device 0 --medium none ";
    int rc;
    vbox(detach, &rc);
    ASSERT_EQ(rc, 0);
    VBOX_COMMAND gone;
    gone << "unregistervm \"old job\" --delete ";
    vbox(gone, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(disk_registered());
    clear_replay();

    ASSERT_EQ(vm.deregister_stale_vm(), 0);

    EXPECT_FALSE(disk_registered());
    EXPECT_TRUE(exists(disk));
    std::vector<std::string> expected = {
        "VBoxManage -q showhdinfo \"" + disk + "\" ",
        "VBoxManage -q closemedium disk \"" + disk + "\" ",
        "VBoxManage -q closemedium floppy \"" + slot + "/vm_floppy.img\" ",
    };
    EXPECT_EQ(replay(), expected);
    EXPECT_EQ(vm.create_vm(), 0);
}

TEST_F(VboxRegister, DeregisterKeepsOrDeletesTheMedia) {
    for (bool delete_media : {false, true}) {
        SCOPED_TRACE(delete_media ? "delete media" : "keep media");
        TearDown();
        SetUp();
        vm.enable_floppyio = true;
        vm.floppy_image_filename = "vm_floppy.img";
        quick_vm(vm);
        vm.vm_name = vm.vm_base_name;
        clear_replay();

        EXPECT_EQ(vm.deregister_vm(delete_media), 0);

        const std::string n = vm.vm_name;
        const std::string del = delete_media ? "--delete " : "";
        // Only a removal that keeps the media detaches them first: a shared
        // service may keep a detached disk's entry after the VM's deletion.
        std::vector<std::string> expected = {
            "VBoxManage -q snapshot \"" + n + "\" list ",
            "VBoxManage -q bandwidthctl \"" + n + "\" remove \"" + n + "_net\" ",
        };
        if (!delete_media) {
            expected.push_back("VBoxManage -q storagectl \"" + n +
                               "\" --name \"Hard Disk Controller\" --remove ");
            expected.push_back("VBoxManage -q storagectl \"" + n +
                               "\" --name \"Floppy Controller\" --remove ");
        }
        for (const std::string& line :
             {"VBoxManage -q unregistervm \"" + n + "\" --delete ",
              "VBoxManage -q closemedium disk \"" + disk + "\" " + del,
              "VBoxManage -q closemedium floppy \"" + slot + "/vm_floppy.img\" " + del}) {
            expected.push_back(line);
        }
        EXPECT_EQ(replay(), expected);
        EXPECT_FALSE(vm_known(n));
        EXPECT_FALSE(disk_registered());
        EXPECT_EQ(exists(disk), !delete_media);
        EXPECT_EQ(exists(slot + "/vm_floppy.img"), !delete_media);
    }
}

TEST_F(VboxRegister, OldVirtualBoxHasNoBandwidthGroupToRemove) {
    quick_vm(vm);
    vm.vm_name = vm.vm_base_name;
    vm.vbox_version = "4.2.0r80737";
    clear_replay();
    vm.deregister_vm(true);
    EXPECT_LT(find_line(replay(), "bandwidthctl"), 0);
    EXPECT_FALSE(vm_known(vm.vm_base_name));
}

// The registration query is retried like the other queries, but "not
// found" is an answer that ends the retries at once.
TEST_F(VboxRegister, RegistrationQueryIsRetriedUntilItAnswers) {
    struct Case {
        const char* name;
        const char* fault;  // rule members after "match", or nullptr
        int result;
        int runs;
    } cases[] = {
        {"answers at once", nullptr, -161, 1},
        {"fails twice", "\"times\": 2, \"code\": \"NS_ERROR_FAILURE\", \"message\": \"x\"", -161,
         3},
        {"keeps failing", "\"code\": \"NS_ERROR_FAILURE\", \"message\": \"x\"", (int)0x80004005, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) {
            stub("", std::string("\"faults\": [{\"match\": \"^showvminfo\", ") + c.fault + "}]");
        } else {
            stub();
        }
        clear_replay();
        testing::internal::CaptureStderr();
        EXPECT_EQ(vm.is_registered(), c.result);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ((int)replay().size(), c.runs);
    }
}

// After a removal the registries say what is left of the VM and its disk.
TEST_F(VboxRegister, RemovalLeftoversComeFromTheRegistries) {
    quick_vm(vm);
    vm.vm_name = vm.vm_base_name;
    EXPECT_EQ(vm.removal_leftovers(), "the VM and its disk image");
    VBOX_COMMAND detach;
    detach << "storagectl \"" << vm.vm_name << "\" --name \"Hard Disk Controller\" --remove ";
    int rc;
    vbox(detach, &rc);
    ASSERT_EQ(rc, 0);
    VBOX_COMMAND drop;
    drop << "unregistervm \"" << vm.vm_name << "\" --delete ";
    vbox(drop, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(vm.removal_leftovers(), "the disk image");
    VBOX_COMMAND close;
    close << "closemedium disk \"" << disk << "\" ";
    vbox(close, &rc);
    ASSERT_EQ(rc, 0);
    // The image file is still there, but VirtualBox no longer holds it.
    ASSERT_TRUE(exists(disk));
    EXPECT_EQ(vm.removal_leftovers(), "");
}

TEST(VboxMediaListing, EntriesWithStateAndLocation) {
    // As VirtualBox 7.2 lists them; an inaccessible entry may carry an
    // "Access Error:" line of its own.
    const std::string listing =
        "UUID:           6fcd8f62-87ee-44ff-b356-844de2e32d7b\n"
        "Parent UUID:    base\n"
        "State:          inaccessible\n"
        "Access Error:   Could not open the medium '/s/a b/vm_image.vdi'.\n"
        "Type:           normal (base)\n"
        "Location:       /s/a b/vm_image.vdi\n"
        "Storage format: VDI\n"
        "Capacity:       0 MBytes\n"
        "Encryption:     disabled\n"
        "\n"
        "UUID:           9195190a-921b-4452-91f2-67b24a147e63\n"
        "Parent UUID:    base\n"
        "State:          created\n"
        "Location:       /s/2/vm_image.vdi\n";
    std::vector<VBOX_MEDIUM_ENTRY> e = vbox_media_listing(listing);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].uuid, "6fcd8f62-87ee-44ff-b356-844de2e32d7b");
    EXPECT_EQ(e[0].state, "inaccessible");
    EXPECT_EQ(e[0].location, "/s/a b/vm_image.vdi");
    EXPECT_EQ(e[1].state, "created");
    EXPECT_EQ(e[1].location, "/s/2/vm_image.vdi");
    EXPECT_TRUE(vbox_media_listing("").empty());
    EXPECT_TRUE(vbox_media_listing("Location: /x\nState: created\n").empty());
}

// The differencing images that descend from the job's disk, in the order
// VirtualBox lets them be closed: every child before its parent, other
// disks' images and the disk itself left out.
TEST(VboxMediaDescendants, ChildrenComeBeforeTheirParents) {
    auto entry = [](const char* uuid, const char* parent, const char* location) {
        VBOX_MEDIUM_ENTRY e;
        e.uuid = uuid;
        e.parent = parent;
        e.location = location;
        return e;
    };
    struct Case {
        const char* name;
        std::vector<VBOX_MEDIUM_ENTRY> media;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"none", {entry("d", "base", "/s/vm_image.vdi")}, {}},
        {"one kept child",
         {entry("d", "base", "/s/vm_image.vdi"), entry("c", "d", "/s/vm/Snapshots/{c}.vdi")},
         {"c"}},
        {"a chain and a sibling, listed out of order",
         {entry("g", "c1", "/s/vm/Snapshots/{g}.vdi"), entry("d", "base", "/s/vm_image.vdi"),
          entry("c1", "d", "/s/vm/Snapshots/{c1}.vdi"),
          entry("c2", "d", "/s/vm/Snapshots/{c2}.vdi")},
         {"g", "c2", "c1"}},
        {"another disk's child",
         {entry("d", "base", "/s/vm_image.vdi"), entry("o", "base", "/t/vm_image.vdi"),
          entry("oc", "o", "/t/vm/Snapshots/{oc}.vdi")},
         {}},
        {"a loop in a broken listing",
         {entry("d", "base", "/s/vm_image.vdi"), entry("a", "d", "/s/a.vdi"),
          entry("d", "a", "/s/vm_image.vdi")},
         {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vbox_medium_descendants(c.media, "/s/vm_image.vdi"), c.expected);
    }
}

TEST(VboxMediaListing, ParentOfADifferencingImage) {
    std::vector<VBOX_MEDIUM_ENTRY> e = vbox_media_listing(
        "UUID:           ef94e74a-a88a-4793-ba67-3de2b53b6c2f\n"
        "Parent UUID:    base\n"
        "Type:           normal (base)\n"
        "Location:       /s/vm_image.vdi\n"
        "\n"
        "UUID:           b0ed5933-f0a1-4764-826c-3cfdb6c1f457\n"
        "Parent UUID:    ef94e74a-a88a-4793-ba67-3de2b53b6c2f\n"
        "State:          created\n"
        "Type:           normal (differencing)\n"
        "Location:       /s/vm/Snapshots/{b0ed5933-f0a1-4764-826c-3cfdb6c1f457}.vdi\n");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].parent, "base");
    EXPECT_EQ(e[1].parent, "ef94e74a-a88a-4793-ba67-3de2b53b6c2f");
}

// A service shared by several jobs keeps the disk's entry after the removal
// deleted the file: the job's removal closes it by its UUID, and so does the
// next job's start when the entry was left by someone else, keeping the new
// image.
TEST_F(VboxRegister, LeakedDiskEntryIsClosedAtRemovalAndAtStart) {
    for (bool at_start : {false, true}) {
        SCOPED_TRACE(at_start ? "at start" : "at removal");
        TearDown();
        SetUp();
        quick_vm(vm);
        vm.vm_name = vm.vm_base_name;
        stub("",
             "\"faults\": [{\"match\": \"^unregistervm \", \"times\": 1, \"leak_media\": true}]");
        testing::internal::CaptureStderr();
        if (at_start) {
            vm.deregister_vm(true);
            ASSERT_TRUE(disk_registered());
            // The client puts the job's image into the reused slot path.
            write_file(disk, std::string(4096, 'n'));
            vm.heal_leaked_media();
            EXPECT_TRUE(exists(disk));
        } else {
            vm.cleanup();
            EXPECT_FALSE(exists(disk));
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(disk_registered()) << log;
        EXPECT_NE(log.find(" VirtualBox still holds the disk image " + disk + " (UUID "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(", inaccessible); closing it by its UUID.\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("Removal failed"), std::string::npos) << log;
        std::vector<std::string> lines = replay();
        bool closed_by_uuid = false;
        for (const std::string& l : lines) {
            if (l.find("closemedium disk \"") != std::string::npos &&
                l.find(disk) == std::string::npos) {
                closed_by_uuid = true;
                // Never --delete: the file is gone, or it is the new image.
                EXPECT_EQ(l.find("--delete"), std::string::npos) << l;
            }
        }
        EXPECT_TRUE(closed_by_uuid);
    }
}
