// Pruning at start-up end to end: a job starts in its slot beside what the
// registry still holds of other slots (abandoned VMs and media, a live
// neighbour, VMs that are not the wrapper's or not in the slots directory)
// and removes exactly the abandoned jobs' entries, by their UUIDs, deleting
// no file.
#include "e2e_job.h"

namespace e2e {
namespace {

class Prune : public Job {
  protected:
    void TearDown() override {
        if (!outside_.empty()) {
            std::string cmd = "rm -rf '" + outside_ + "'";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
        }
        Job::TearDown();
    }

    void dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

    void rm(const std::string& path) {
        std::string cmd = "rm -rf '" + path + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }

    // The UUID in a stand-in's output ("UUID: u", "... {u}").
    static std::string uuid_in(const std::string& out) {
        size_t p = out.find("UUID: ");
        if (p != std::string::npos) return out.substr(p + 6, 36);
        p = out.find('{');
        return p == std::string::npos ? "" : out.substr(p + 1, 36);
    }

    // A VM as a job makes it in `slot`, with the slot's disk (and floppy)
    // attached; returns its UUID.
    std::string make_vm(const std::string& name, const std::string& slot, bool floppy = false) {
        spit(slot + "/vm_image.vdi", std::string(4096, '\0'));
        std::string uuid = uuid_in(vbox({"createvm", "--name", name, "--basefolder", slot,
                                         "--ostype", "Linux26", "--register"}));
        vbox({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"});
        vbox({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
              "--device", "0", "--type", "hdd", "--medium", slot + "/vm_image.vdi"});
        if (floppy) {
            spit(slot + "/vm_floppy_0.img", std::string(1474560, '\0'));
            vbox({"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"});
            vbox({"storageattach", name, "--storagectl", "Floppy Controller", "--port", "0",
                  "--device", "0", "--type", "fdd", "--medium", slot + "/vm_floppy_0.img"});
        }
        return uuid;
    }

    // The UUID of the registry's entry at `path` ("hdds", "floppies").
    std::string medium_at(const char* list, const std::string& path) {
        std::string out = vbox({"list", list});
        size_t at = out.find("Location:       " + path + "\n");
        if (at == std::string::npos) return "";
        size_t u = out.rfind("UUID:           ", at);
        return u == std::string::npos ? "" : out.substr(u + 16, 36);
    }

    std::string outside_;
};

// One entry of the registry before the job starts, and whether the job's
// start-up removes it.
struct Entry {
    std::string what;
    std::string uuid;
    const char* list;  // "vms", "hdds" or "floppies"
    bool removed;
    std::string log;  // the removal's log line, without prefix and UUID; empty when
                      // it goes with another removal
};

TEST_F(Prune, OnlyAbandonedJobsEntriesAreRemoved) {
    std::vector<Entry> entries;
    auto entry = [&](const std::string& what, const std::string& uuid, const char* list,
                     bool removed, const std::string& log = "") {
        ASSERT_FALSE(uuid.empty()) << what;
        entries.push_back({what, uuid, list, removed, log});
    };

    // Deleted while the service was down: inaccessible once it is up again.
    const std::string gone_b = root_ + "/gone_b";
    dir(gone_b);
    entry("abandoned VM, inaccessible", make_vm("norla_bbbbbbbbbbbbbbbb", gone_b), "vms", true,
          "of an abandoned job in " + gone_b +
              " from VirtualBox: its settings file and its folder are gone, and it is "
              "inaccessible.\n");
    rm(gone_b);
    vbox({"--vboxstub-restart-service"});
    ASSERT_TRUE(contains(registered_vms(), "\"<inaccessible>\" {" + entries[0].uuid + "}"));

    // Deleted under a live service: still listed by name, powered off.
    const std::string gone_a = root_ + "/gone_a";
    dir(gone_a);
    entry("abandoned VM by name", make_vm("norla_aaaaaaaaaaaaaaaa", gone_a, true), "vms", true,
          "of an abandoned job in " + gone_a +
              " from VirtualBox: its settings file and its folder are gone, and it is powered "
              "off.\n");
    // The disk was registered in the VM's settings and leaves with it; the
    // floppy stays behind, detached.
    entry("its disk", medium_at("hdds", gone_a + "/vm_image.vdi"), "hdds", true);
    entry("its floppy", medium_at("floppies", gone_a + "/vm_floppy_0.img"), "floppies", true,
          "Closed VirtualBox's entry of the floppy image " + gone_a + "/vm_floppy_0.img");
    rm(gone_a);
    ASSERT_TRUE(contains(registered_vms(), "\"norla_aaaaaaaaaaaaaaaa\""));

    // A neighbour's VM, quit with its settings in place.
    const std::string live = root_ + "/live";
    dir(live);
    entry("live neighbour", make_vm("norla_cccccccccccccccc", live), "vms", false);
    entry("its disk", medium_at("hdds", live + "/vm_image.vdi"), "hdds", false);
    entry("medium whose file exists",
          uuid_in(vbox({"createmedium", "disk", "--filename", live + "/extra.vdi", "--size", "1"})),
          "hdds", false);

    // Not the wrapper's VM, though in a slot that is gone.
    const std::string gone_d = root_ + "/gone_d";
    dir(gone_d);
    entry("foreign VM", make_vm("other_dddd", gone_d), "vms", false);
    rm(gone_d);

    // The wrapper's name, but outside the slots directory.
    outside_ = scratch_dir("vmc_e2e_out");
    ASSERT_FALSE(outside_.empty());
    entry("VM outside the slots directory", make_vm("norla_eeeeeeeeeeeeeeee", outside_), "vms",
          false);
    rm(outside_ + "/norla_eeeeeeeeeeeeeeee");

    // Settings file gone but its folder still there: it may be rewritten
    // at this moment.
    const std::string half = root_ + "/half";
    dir(half);
    entry("VM whose folder is still there", make_vm("norla_hhhhhhhhhhhhhhhh", half), "vms", false);
    unlink((half + "/norla_hhhhhhhhhhhhhhhh/norla_hhhhhhhhhhhhhhhh.vbox").c_str());

    // A bare disk entry of a slot that is gone.
    const std::string gone_f = root_ + "/gone_f";
    dir(gone_f);
    spit(gone_f + "/vm_image.vdi", std::string(4096, '\0'));
    entry("inaccessible medium",
          uuid_in(vbox({"createmedium", "disk", "--filename", gone_f + "/x.vdi", "--size", "1"})),
          "hdds", true, "Closed VirtualBox's entry of the disk image " + gone_f + "/x.vdi");
    rm(gone_f);

    image();
    job("");
    Outcome o = run_job({}, {"--register_only"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log, " Create VM. (" + default_vm_name())) << o.log;

    // The pruning's own lines.
    std::string pruned;
    std::istringstream lines(o.log);
    for (std::string line; std::getline(lines, line);) {
        if (contains(line, " abandoned job")) pruned += line + "\n";
    }
    int removals = 0;
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.what);
        bool listed = contains(vbox({"list", e.list}), e.uuid);
        EXPECT_EQ(listed, !e.removed);
        if (!e.log.empty()) {
            removals++;
            EXPECT_EQ(count_of(pruned, "(UUID " + e.uuid + ")"), 1) << pruned;
            EXPECT_TRUE(contains(pruned, e.log)) << pruned;
        } else {
            EXPECT_FALSE(contains(pruned, e.uuid)) << pruned;
        }
    }
    EXPECT_EQ(count_of(pruned, "\n"), removals) << pruned;
    EXPECT_FALSE(contains(pruned, "Could not")) << pruned;
    // By their UUIDs, and no file deleted.
    const std::string replay = slurp(slot_ + "/vbox_replay.txt");
    EXPECT_TRUE(contains(replay, "unregistervm \"" + entries[0].uuid + "\" \n")) << replay;
    EXPECT_TRUE(contains(replay, "unregistervm \"" + entries[1].uuid + "\" \n")) << replay;
    EXPECT_TRUE(contains(replay, "closemedium floppy \"" + entries[3].uuid + "\" \n")) << replay;
    EXPECT_TRUE(exists(live + "/extra.vdi"));
    EXPECT_TRUE(exists(live + "/vm_image.vdi"));
    EXPECT_TRUE(exists(half + "/norla_hhhhhhhhhhhhhhhh"));
    // The cost: one listing of the VMs, one of the disks and one of the
    // floppies beyond the job's own.
    EXPECT_EQ(count_of(replay, "list vms --long"), 1) << replay;
    EXPECT_TRUE(contains(replay, "list hdds \n")) << replay;
    EXPECT_TRUE(contains(replay, "list floppies \n")) << replay;

    // Nothing is left to prune at the next start.
    size_t logged = slurp(slot_ + "/stderr.txt").size();
    image();
    Outcome again = run_job({}, {"--register_only"});
    EXPECT_EQ(again.status, 0) << explain(again);
    EXPECT_FALSE(contains(again.log.substr(std::min(logged, again.log.size())), " abandoned job"))
        << again.log;
}

// Without the client there is no slots directory: nothing is pruned.
TEST_F(Prune, StandaloneRunPrunesNothing) {
    const std::string gone = root_ + "/gone";
    dir(gone);
    std::string uuid = make_vm("norla_aaaaaaaaaaaaaaaa", gone);
    rm(gone);
    image();
    job("");
    Outcome o = run_job({"--no-shmem"}, {"--register_only"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(registered_vms(), uuid));
    EXPECT_FALSE(contains(o.log, " abandoned job")) << o.log;
    EXPECT_FALSE(contains(slurp(slot_ + "/vbox_replay.txt"), "list vms --long")) << o.log;
}

}  // namespace
}  // namespace e2e
