// A job restarted after its client quit it or its wrapper was killed: its
// checkpoint schedule goes on from the checkpoint's elapsed time, and the
// host ports its VM really uses are the ones that are leased, published and
// checkpointed, whatever the restored snapshot or the last run left.
#include "e2e_job.h"

#include "text_match.h"

namespace e2e {
namespace {

const char* kLoopStarted = "Checkpoint Interval is now";
const char* kCheckpointed = " Checkpoint completed.";


struct Checkpoint {
    double elapsed = -1, cpu = -1;
    int pf = -1, rd = -1;
};

struct Published {
    int pf = 0, rd = 0;
};

class Restart : public Job {
  protected:
    Checkpoint checkpoint() {
        Checkpoint c;
        sscanf(slurp(slot_ + "/vbox_checkpoint.txt").c_str(), "%lf %lf %d %d", &c.elapsed, &c.cpu,
               &c.pf, &c.rd);
        return c;
    }
    Published published() {
        return {tagged_number(slurp(slot_ + "/vbox_port_forward.xml"), "host_port"),
                tagged_number(slurp(slot_ + "/vbox_remote_desktop.xml"), "host_port")};
    }
    // One run, with a log of its own (the client's marks look for their
    // text in the whole log); the earlier runs' logs are kept beside it.
    Outcome run(const std::vector<std::string>& client_args) {
        std::string log = slot_ + "/stderr.txt";
        if (exists(log)) rename(log.c_str(), (log + "." + std::to_string(runs_)).c_str());
        return run_job(client_args);
    }
    // The ports that the VM's settings hold now.
    Published vm_ports() {
        std::string info = vm_info(default_vm_name());
        std::vector<std::string> m;
        Published p;
        if (ere_match(info, "Forwarding\\([0-9]+\\)=\"vmcorral,tcp,127\\.0\\.0\\.1,([0-9]+),,80\"",
                      false, &m)) {
            p.pf = atoi(m[0].c_str());
        }
        m.clear();
        if (ere_match(info, "vrdeports=\"([0-9]+)\"", false, &m)) p.rd = atoi(m[0].c_str());
        return p;
    }
    // The port leased to the job's VM for `kind`, 0 when none.
    int leased(const std::string& kind) {
        std::string leases = slurp(home_ + "/vmcorral_ports.txt");
        std::vector<std::string> m;
        if (!ere_match(leases, "(^|\n)([0-9]+) " + kind + " " + default_vm_name() + " ", false,
                       &m)) {
            return 0;
        }
        return atoi(m[1].c_str());
    }
    // What the job uses is one port of each kind: the VM's, the lease's,
    // the published files', the client's and the checkpoint's.
    void expect_one_port_each(const Outcome& o) {
        Published vm = vm_ports(), pub = published();
        Checkpoint c = checkpoint();
        EXPECT_GT(pub.pf, 0);
        EXPECT_GT(pub.rd, 0);
        EXPECT_EQ(vm.pf, pub.pf) << vm_info(default_vm_name());
        EXPECT_EQ(vm.rd, pub.rd) << vm_info(default_vm_name());
        EXPECT_EQ(leased("forward"), pub.pf) << slurp(home_ + "/vmcorral_ports.txt");
        EXPECT_EQ(leased("desktop"), pub.rd) << slurp(home_ + "/vmcorral_ports.txt");
        EXPECT_EQ(c.pf, pub.pf);
        EXPECT_EQ(c.rd, pub.rd);
        EXPECT_TRUE(contains(o.client, "web graphics url http://localhost:" +
                                           std::to_string(pub.pf) + "\n"))
            << o.client;
        EXPECT_TRUE(contains(o.client, "remote desktop addr localhost:" + std::to_string(pub.rd) +
                                           "\n"))
            << o.client;
    }
    void network_job(const std::string& more = "") {
        image();
        job("<job_duration>300</job_duration><minimum_checkpoint_interval>2"
            "</minimum_checkpoint_interval><enable_network/><pf_guest_port>80</pf_guest_port>"
            "<enable_remotedesktop/>" +
            more);
    }
};

// A job whose VM uses more CPU time than it runs (8 busy virtual CPUs make
// 8 s of CPU time a second) checkpoints again one interval (and this run's
// offset) after its checkpoint's elapsed time, not after its CPU time.
TEST_F(Restart, NextCheckpointIsDueFromTheCheckpointsElapsedTime) {
    image();
    int offset = known_checkpoint_offset();
    job("<job_duration>900</job_duration><minimum_checkpoint_interval>2"
        "</minimum_checkpoint_interval>");
    Outcome first = run({"--checkpoint-period", "1", "--mark", kCheckpointed, "--at", "@1:quit"});
    EXPECT_EQ(first.status, 0) << explain(first);
    Checkpoint c = checkpoint();
    ASSERT_GE(c.elapsed, offset + 2.0);
    // As the checkpoint of 8 busy virtual CPUs reads.
    const double cpu = c.elapsed * 8 + 600;
    char line[128];
    snprintf(line, sizeof line, "%f %f %d %d\n", c.elapsed, cpu, c.pf, c.rd);
    spit(slot_ + "/vbox_checkpoint.txt", line);

    // Due offset + 2 s into this run: well within the client's timeout.
    std::string status_log = root_ + "/status.log";
    Outcome second = run({"--checkpoint-period", "1", "--status-log", status_log, "--mark",
                          kCheckpointed, "--at", "@1:quit"});
    EXPECT_EQ(second.status, 0) << explain(second);
    EXPECT_TRUE(contains(second.log, " Restore from previously saved snapshot.\n")) << second.log;
    ASSERT_TRUE(contains(second.log, kCheckpointed)) << second.log;
    Checkpoint after = checkpoint();
    EXPECT_LE(after.elapsed, c.elapsed + 2 + offset + 10) << second.log;
    EXPECT_GE(after.cpu, cpu);
    // The client is told the CPU time its checkpoints hold: never less than
    // the restored checkpoint's, whatever the elapsed time.
    std::string statuses = slurp(status_log);
    std::vector<std::string> m;
    size_t reports = 0;
    for (size_t p = statuses.find("<checkpoint_cpu_time>"); p != std::string::npos;
         p = statuses.find("<checkpoint_cpu_time>", p + 1), reports++) {
        EXPECT_GE(atof(statuses.c_str() + p + 21) + 0.5, cpu) << statuses.substr(p, 80);
    }
    EXPECT_GT(reports, 0u) << statuses;
}

// A host port named in the job description is leased as a picked one is:
// kept where it is free and no other VM's, replaced (and the replacement
// logged) where it is not.
TEST_F(Restart, NamedHostPortIsLeasedLikeAPickedOne) {
    struct Case {
        const char* name;
        bool other_vm_leased;
        bool program_bound;
    } cases[] = {{"free", false, false}, {"another VM's", true, false}, {"bound", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortHolder holder(0);
        const int named = holder.port();
        ASSERT_GT(named, 0);
        if (!c.program_bound) holder.release();
        std::string other = home_ + "/norla_other/norla_other.vbox";
        if (c.other_vm_leased) {
            mkdir((home_ + "/norla_other").c_str(), 0755);
            spit(other, "<VirtualBox/>\n");
            spit(home_ + "/vmcorral_ports.txt",
                 std::to_string(named) + " forward norla_other " + other + "\n");
        }
        image();
        job("<job_duration>300</job_duration><enable_network/><pf_guest_port>80</pf_guest_port>"
            "<pf_host_port>" +
            std::to_string(named) + "</pf_host_port>");
        Outcome o = run({"--mark", kLoopStarted, "--at", "@4:quit"});
        EXPECT_EQ(o.status, 0) << explain(o);
        int pf = published().pf;
        ASSERT_GT(pf, 0) << o.log;
        EXPECT_EQ(leased("forward"), pf) << slurp(home_ + "/vmcorral_ports.txt");
        EXPECT_EQ(vm_ports().pf, pf);
        const std::string replaced = " Host port " + std::to_string(named) +
                                     " of the port forwarding is taken; forwarding host port " +
                                     std::to_string(pf) + " instead.\n";
        if (c.other_vm_leased || c.program_bound) {
            EXPECT_NE(pf, named);
            EXPECT_TRUE(contains(o.log, replaced)) << o.log;
        } else {
            EXPECT_EQ(pf, named);
            EXPECT_FALSE(contains(o.log, " is taken;")) << o.log;
        }
        if (c.other_vm_leased) {
            EXPECT_TRUE(contains(slurp(home_ + "/vmcorral_ports.txt"),
                                 std::to_string(named) + " forward norla_other "))
                << "the other VM's lease was lost";
        }
        vbox({"unregistervm", default_vm_name(), "--delete"});
        for (const char* f : {"vbox_checkpoint.txt", "vbox_vm_created.txt", "vbox_port_forward.xml",
                              "vm_image.vdi"}) {
            unlink((slot_ + "/" + f).c_str());
        }
        unlink((home_ + "/vmcorral_ports.txt").c_str());
    }
}

// The third run of a job restores the snapshot of the first, which brings
// back the first run's ports; the second run had to move off them (another
// program holds them). The VM must forward what is leased and published.
TEST_F(Restart, RestoredSnapshotsPortsAreMadeWhatIsPublished) {
    network_job();
    Outcome first = run({"--checkpoint-period", "1", "--mark", kCheckpointed, "--at", "@1:quit"});
    EXPECT_EQ(first.status, 0) << explain(first);
    Published a = published();
    ASSERT_GT(a.pf, 0);
    ASSERT_GT(a.rd, 0);
    PortHolder hold_pf(a.pf), hold_rd(a.rd);
    ASSERT_TRUE(hold_pf.bound() && hold_rd.bound());

    // Quit before its own first checkpoint: the snapshot stays the first's.
    Outcome second = run({"--checkpoint-period", "1", "--mark", kLoopStarted, "--at", "@4:quit"});
    EXPECT_EQ(second.status, 0) << explain(second);
    EXPECT_FALSE(contains(second.log, kCheckpointed)) << second.log;
    Published b = published();
    EXPECT_NE(b.pf, a.pf);
    EXPECT_NE(b.rd, a.rd);
    expect_one_port_each(second);

    Outcome third = run({"--checkpoint-period", "1", "--mark", kLoopStarted, "--at", "@4:quit"});
    EXPECT_EQ(third.status, 0) << explain(third);
    EXPECT_TRUE(contains(third.log, " Restore from previously saved snapshot.\n")) << third.log;
    Published c = published();
    EXPECT_NE(c.pf, a.pf);
    EXPECT_NE(c.rd, a.rd);
    expect_one_port_each(third);
    EXPECT_TRUE(contains(third.log, " The VM forwarded host port " + std::to_string(a.pf) +
                                        "; setting host port " + std::to_string(c.pf) + ".\n"))
        << third.log;
}

// The first run ended before it published (killed after the VM's start, or
// a start that became a temporary exit): no checkpoint and no port files.
// The restart takes the ports from the VM's settings, and publishes and
// checkpoints them, so that every later run has them too.
TEST_F(Restart, PortsMissingFromTheCheckpointAreTheVmsOwn) {
    network_job();
    Outcome first = run({"--mark", kLoopStarted, "--at", "@4:quit"});
    EXPECT_EQ(first.status, 0) << explain(first);
    Published vm = vm_ports();
    ASSERT_GT(vm.pf, 0);
    ASSERT_GT(vm.rd, 0);
    for (const char* f : {"vbox_checkpoint.txt", "vbox_port_forward.xml",
                          "vbox_remote_desktop.xml"}) {
        unlink((slot_ + "/" + f).c_str());
    }

    Outcome second = run({"--mark", kLoopStarted, "--at", "@4:quit"});
    EXPECT_EQ(second.status, 0) << explain(second);
    Published pub = published();
    EXPECT_EQ(pub.pf, vm.pf);
    EXPECT_EQ(pub.rd, vm.rd);
    expect_one_port_each(second);
    EXPECT_TRUE(contains(second.log,
                         " The VM's settings forward host port " + std::to_string(vm.pf) + ".\n"))
        << second.log;

    // The checkpoint now holds them: a third run keeps them without asking.
    Outcome third = run({"--mark", kLoopStarted, "--at", "@4:quit"});
    EXPECT_EQ(third.status, 0) << explain(third);
    EXPECT_EQ(published().pf, vm.pf);
    expect_one_port_each(third);
}

}  // namespace
}  // namespace e2e
