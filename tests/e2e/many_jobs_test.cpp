// Many jobs on one host: sixteen wrappers at once, each in a slot of its own
// but all with one VirtualBox home, as the jobs of one project share it.
// Every job must end as it ends alone, the registry must be empty after
// them, and no two jobs that ran at the same time may have been handed the
// same host port, also where a job was killed and started again and its
// checkpoint's port had been taken meanwhile.
#include "e2e_job.h"

#include <atomic>
#include <thread>

namespace e2e {
namespace {

const int kJobs = 16;
const char* kLoopStarted = "Checkpoint Interval is now";

struct JobRun {
    Outcome outcome;
};

class ManyJobs : public Job {
  protected:
    std::string slot(int k) { return root_ + "/slot" + std::to_string(k); }

    void prepare(int k) {
        ASSERT_EQ(mkdir(slot(k).c_str(), 0755), 0);
        spit(slot(k) + "/vm_image.vdi", std::string(4096, '\0'));
        spit(slot(k) + "/vbox_job.xml",
             "<vbox_job>\n<memory_size_mb>256</memory_size_mb><job_duration>6</job_duration>"
             "<enable_network/><pf_guest_port>80</pf_guest_port><enable_remotedesktop/>\n"
             "</vbox_job>\n");
    }

    // Job k under the client stand-in in its slot, with its own result name.
    JobRun run(int k, const std::vector<std::string>& client_args = {}) {
        std::vector<std::string> argv = {std::string(VMC_TOOLS_BIN_DIR) + "/norla_client",
                                         "--slot", slot(k), "--result-name",
                                         "many_" + std::to_string(k), "--lines", "--timeout",
                                         "280"};
        argv.insert(argv.end(), client_args.begin(), client_args.end());
        argv.push_back("--");
        argv.push_back(std::string(VMC_BINARY_DIR) + "/vmcorral");
        JobRun r;
        std::string out = slot(k) + ".client." + std::to_string(++client_runs_) + ".out";
        r.outcome.status = run_command(argv, out, root_);
        r.outcome.client = slurp(out);
        r.outcome.log = slurp(slot(k) + "/stderr.txt");
        return r;
    }

    std::atomic<int> client_runs_{0};
};

TEST_F(ManyJobs, EachEndsAsAloneAndNoPortIsShared) {
    for (int k = 0; k < kJobs; k++) prepare(k);
    // Jobs 3, 8 and 13 are killed once their loop runs and started again.
    auto killed = [](int k) { return k % 5 == 3; };

    std::vector<JobRun> first(kJobs), last(kJobs);
    std::vector<int> taken(kJobs, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < kJobs; k++) {
        threads.emplace_back([&, k] {
            if (!killed(k)) {
                last[k] = run(k);
                return;
            }
            first[k] = run(k, {"--mark", kLoopStarted, "--at", "@1:kill"});
            // Another program takes the job's forwarding port while it is
            // down: the restart must pick another and publish that one.
            int port = tagged_number(slurp(slot(k) + "/vbox_port_forward.xml"), "host_port");
            PortHolder holder(port);
            if (holder.bound()) taken[k] = port;
            last[k] = run(k);
        });
    }
    for (std::thread& t : threads) t.join();

    // A job holds its ports from the step that picks them until its VM's
    // removal (which drops its leases), as its log shows them: the last
    // run's removal, the first run's pick (the log holds every run's
    // lines, and a restart keeps its ports).
    struct Held {
        int job, port;
        const char* what;
        long from, until;
    };
    std::vector<Held> held;
    for (int k = 0; k < kJobs; k++) {
        SCOPED_TRACE("job " + std::to_string(k));
        const Outcome& o = last[k].outcome;
        if (killed(k)) {
            EXPECT_EQ(first[k].outcome.status, 128 + SIGKILL) << explain(first[k].outcome);
            EXPECT_NE(taken[k], 0) << "the killed job published no forwarding port";
        }
        EXPECT_EQ(o.status, 0) << explain(o);
        EXPECT_TRUE(contains(o.client, "no temporary exit")) << o.client;
        EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
        EXPECT_FALSE(contains(o.log, "Removal failed")) << o.log;
        EXPECT_FALSE(contains(o.log, "Another VirtualBox management")) << o.log;
        // Starting beside the others, no job takes anything of theirs.
        EXPECT_FALSE(contains(o.log, " abandoned job")) << o.log;
        EXPECT_FALSE(contains(first[k].outcome.log, " abandoned job")) << first[k].outcome.log;
        int pf = tagged_number(slurp(slot(k) + "/vbox_port_forward.xml"), "host_port");
        int rd = tagged_number(slurp(slot(k) + "/vbox_remote_desktop.xml"), "host_port");
        EXPECT_GT(pf, 0);
        EXPECT_GT(rd, 0);
        EXPECT_NE(pf, rd);
        // What the job published is what its VM was given.
        std::string replay = slurp(slot(k) + "/vbox_replay.txt");
        EXPECT_TRUE(contains(replay, "vmcorral,tcp,127.0.0.1," + std::to_string(pf) + ",,80"))
            << replay;
        EXPECT_TRUE(contains(replay, "--vrdeport " + std::to_string(rd) + " ")) << replay;
        if (killed(k) && taken[k]) {
            EXPECT_NE(pf, taken[k]);
            EXPECT_TRUE(contains(o.log, "Host port " + std::to_string(taken[k]) +
                                            " of the port forwarding is taken; forwarding host "
                                            "port " +
                                            std::to_string(pf) + " instead.\n"))
                << o.log;
        }
        long removed = logged_at(o.log, " Removing VM from VirtualBox.\n", true);
        long pf_from = logged_at(o.log, " Enabling VM firewall rules.\n");
        long rd_from = logged_at(o.log, " Enabling remote desktop for VM.\n");
        EXPECT_GE(removed, 0) << o.log;
        EXPECT_GE(pf_from, 0) << o.log;
        EXPECT_GE(rd_from, 0) << o.log;
        held.push_back({k, pf, "forwarding", pf_from, removed});
        held.push_back({k, rd, "remote desktop", rd_from, removed});
    }
    // A port may come round again only once the job that held it has
    // removed its VM. The log's times are whole seconds: a pick in the
    // second of the other's removal counts as after it.
    for (size_t i = 0; i < held.size(); i++) {
        for (size_t j = i + 1; j < held.size(); j++) {
            const Held &a = held[i], &b = held[j];
            if (a.job == b.job || a.port != b.port) continue;
            bool overlapped = a.from < b.until && b.from < a.until;
            EXPECT_FALSE(overlapped) << "jobs " << a.job << " (" << a.what << ") and " << b.job
                                     << " (" << b.what << ") both had port " << a.port;
        }
    }
    EXPECT_EQ(registered_vms(), "");
    EXPECT_EQ(vbox({"list", "hdds"}), "");
    EXPECT_EQ(slurp(home_ + "/vmcorral_ports.txt"), "");
}

}  // namespace
}  // namespace e2e
