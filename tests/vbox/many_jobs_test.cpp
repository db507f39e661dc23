// Several jobs served by one VBoxSVC, as on a host whose jobs share one
// VirtualBox home: four whole jobs at once, each creating its VM in a slot
// of its own from a copy of the same project image and removing it again
// (no VM runs in the root: each is a register-only run, whose VM is removed
// with its disk image as soon as it is made), in several waves
// over the same slot paths, as the client reuses its slot directories. The
// registry must be empty after every wave: a disk entry kept after its file
// was deleted would break the next job in that slot.
#include <thread>

#include "vbox_root.h"

namespace vboxroot {
namespace {

using e2e::explain;
using e2e::Outcome;

const int kJobs = 4;
const int kWaves = 3;

class RealManyJobs : public RealVBox {
  protected:
    std::string slot(int k) { return "/tmp/job/s" + std::to_string(k); }

    Outcome run_job(int k) {
        std::vector<std::string> argv = {"/tmp/bin/norla_client",
                                         "--slot",
                                         slot(k),
                                         "--result-name",
                                         "wave_job_" + std::to_string(k),
                                         "--lines",
                                         "--timeout",
                                         "280",
                                         "--",
                                         "/tmp/bin/vmcorral"};
        Ran r = in_root(argv, "/tmp/job", kRefusingStartsPath);
        Outcome o;
        o.status = r.status;
        o.client = r.out;
        o.log = slurp(host_path(slot(k) + "/stderr.txt"));
        return o;
    }

    std::string registered(const char* what) { return vbm({"list", what}).out; }
};

TEST_F(RealManyJobs, ConcurrentCreationAndRemovalLeaveNothingRegistered) {
    unusable_driver();
    refuse_starts();
    // The project's image, the same file (and UUID) in every slot.
    Ran r = vbm({"createmedium", "disk", "--filename", "/tmp/job/vm_image.vdi", "--size", "8",
                 "--format", "VDI"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = vbm({"closemedium", "disk", "/tmp/job/vm_image.vdi"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string original = slurp(host_path("/tmp/job/vm_image.vdi"));
    ASSERT_FALSE(original.empty());

    for (int wave = 0; wave < kWaves; wave++) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        for (int k = 0; k < kJobs; k++) {
            // The client clears a slot before it hands it to the next job.
            std::string dir = host_path(slot(k));
            std::string clear = "rm -rf '" + dir + "'";
            ASSERT_EQ(system(clear.c_str()), 0);
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            spit(dir + "/vm_image.vdi", original);
            spit(dir + "/vbox_job.xml",
                 "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>\n"
                 "</vbox_job>\n");
        }
        std::vector<Outcome> outcomes(kJobs);
        std::vector<std::thread> threads;
        for (int k = 0; k < kJobs; k++) {
            threads.emplace_back([&, k] { outcomes[k] = run_job(k); });
        }
        for (std::thread& t : threads) t.join();

        for (int k = 0; k < kJobs; k++) {
            SCOPED_TRACE("job " + std::to_string(k));
            const Outcome& o = outcomes[k];
            // Each ends as it ends alone: made, then removed with its disk.
            EXPECT_EQ(o.status, kRefusedStartStatus) << explain(o);
            EXPECT_TRUE(contains(o.log, "Create VM.")) << o.log;
            EXPECT_FALSE(contains(o.log, "Removal failed")) << o.log;
            EXPECT_FALSE(contains(o.log, "Another VirtualBox management")) << o.log;
            EXPECT_TRUE(contains(o.client, "no temporary exit")) << o.client;
        }
        EXPECT_FALSE(contains(registered("vms"), "\"")) << registered("vms");
        EXPECT_FALSE(contains(registered("hdds"), "UUID:")) << registered("hdds");
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace vboxroot
