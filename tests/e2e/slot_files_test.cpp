// Slot files that a damaged disk, an earlier run or the guest may have left:
// a checkpoint holding numbers that cannot be times, the port-forwarding
// details of a VM that has no rule, and the completion record of another job.
#include "e2e_job.h"

#include "text_match.h"

namespace e2e {
namespace {

class SlotFiles : public Job {};

struct HostileCheckpoint {
    const char* name;
    const char* line;
};

void PrintTo(const HostileCheckpoint& c, std::ostream* os) {
    *os << c.name;
}

class HostileCheckpointTest : public SlotFiles,
                              public ::testing::WithParamInterface<HostileCheckpoint> {};

// Each of these once ran forever, reported negative or NaN progress, ended
// at once with 197, or tried to restore a snapshot that does not exist.
// Now the job starts clean, as without a checkpoint, and says why.
TEST_P(HostileCheckpointTest, StartsCleanAndSaysSo) {
    image();
    job("<job_duration>4</job_duration>");
    spit(slot_ + "/vbox_checkpoint.txt", GetParam().line);
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
    EXPECT_TRUE(contains(o.log,
                         " Checkpoint file holds values out of range; starting from the "
                         "beginning.\n"))
        << o.log;
    EXPECT_FALSE(contains(o.log, "Restore from previously saved snapshot")) << o.log;
    EXPECT_TRUE(contains(o.client, "status fraction")) << o.client;
    EXPECT_FALSE(contains(o.client, "nan")) << o.client;
    EXPECT_FALSE(contains(o.client, "fraction -")) << o.client;
    EXPECT_FALSE(contains(o.client, "cpu -")) << o.client;
    // The checkpoint written after the start holds the clean times.
    double elapsed = -1, cpu = -1;
    int pf = -1, rd = -1;
    ASSERT_EQ(sscanf(slurp(slot_ + "/vbox_checkpoint.txt").c_str(), "%lf %lf %d %d", &elapsed, &cpu,
                     &pf, &rd),
              4);
    EXPECT_EQ(elapsed, 0);
    EXPECT_EQ(cpu, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, HostileCheckpointTest,
    ::testing::Values(HostileCheckpoint{"NanElapsed", "nan 10.000000 0 0\n"},
                      HostileCheckpoint{"InfiniteElapsed", "inf 10.000000 0 0\n"},
                      HostileCheckpoint{"NegativeElapsed", "-100.000000 10.000000 0 0\n"},
                      HostileCheckpoint{"NanCpu", "1.000000 nan 0 0\n"},
                      HostileCheckpoint{"InfiniteCpu", "1.000000 inf 0 0\n"},
                      HostileCheckpoint{"NegativeCpu", "1.000000 -5.000000 0 0\n"},
                      HostileCheckpoint{"PortOutOfRange", "1.000000 2.000000 70000 0\n"}),
    [](const ::testing::TestParamInfo<HostileCheckpoint>& info) { return info.param.name; });

// The rule is only made for a VM with network access; without it neither
// the port file nor the address may tell of one.
TEST_F(SlotFiles, PortForwardingIsPublishedOnlyWithItsRule) {
    image();
    job("<job_duration>3</job_duration><pf_guest_port>80</pf_guest_port>"
        "<pf_host_port>52999</pf_host_port>");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_FALSE(exists(slot_ + "/vbox_port_forward.xml"));
    EXPECT_FALSE(contains(o.client, "web graphics url")) << o.client;
    EXPECT_FALSE(contains(o.log, "Enabling VM firewall rules")) << o.log;
}

TEST_F(SlotFiles, PortForwardingWithNetworkIsPublished) {
    image();
    job("<job_duration>3</job_duration><enable_network/><pf_guest_port>80</pf_guest_port>");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    std::string file = slurp(slot_ + "/vbox_port_forward.xml");
    std::vector<std::string> port;
    ASSERT_TRUE(ere_match(file, "<host_port>([0-9]+)</host_port>", false, &port)) << file;
    EXPECT_TRUE(contains(file, "<guest_port>80</guest_port>")) << file;
    EXPECT_TRUE(contains(o.client, "web graphics url http://localhost:" + port[0])) << o.client;
}

// A second job in a slot where another one ended (a client that reuses the
// slot without cleaning it, two standalone jobs in one directory) runs its
// own course: the first job's completion record is not its ending.
struct SecondJob {
    const char* name;
    const char* mode;  // extra client argument for both jobs, or ""
};

void PrintTo(const SecondJob& c, std::ostream* os) {
    *os << c.name;
}

class SecondJobTest : public SlotFiles, public ::testing::WithParamInterface<SecondJob> {};

TEST_P(SecondJobTest, RunsItsOwnCourse) {
    const SecondJob& c = GetParam();
    auto args = [&](const char* result) {
        std::vector<std::string> a = {"--result-name", result};
        if (*c.mode) a.push_back(c.mode);
        return a;
    };
    image();
    job("<job_duration>30</job_duration>");
    // The first job's guest crashes: it ends with 194 and its VM removed.
    stub("{\"vm\": {\"lifetime\": 2, \"end\": \"aborted\", \"cpu_share\": 0.02}}");
    Outcome first = run_job(args("job_a"));
    ASSERT_EQ(first.status, 194) << explain(first);
    ASSERT_TRUE(exists(slot_ + "/vbox_job_completed.txt"));

    image();
    job("<job_duration>3</job_duration>");
    stub("{\"vm\": {\"lifetime\": null, \"cpu_share\": 0.02}}");
    Outcome second = run_job(args("job_b"));
    EXPECT_EQ(second.status, 0) << explain(second);
    EXPECT_TRUE(contains(second.log,
                         " The slot holds the completion record of another job; removing it.\n"))
        << second.log;
    EXPECT_FALSE(contains(second.log, "The job ended earlier")) << second.log;
    EXPECT_TRUE(contains(second.log, " Successfully started VM.")) << second.log;
    EXPECT_TRUE(contains(second.client, "finish marker present")) << second.client;
    EXPECT_TRUE(contains(slurp(slot_ + "/vbox_job_completed.txt"), "result_name=job_b\n"));
    EXPECT_EQ(registered_vms(), "");

    // A restart of the second job after its end is still its end.
    size_t logged = slurp(slot_ + "/stderr.txt").size();
    Outcome again = run_job(args("job_b"));
    EXPECT_EQ(again.status, 0) << explain(again);
    std::string log = again.log.substr(std::min(logged, again.log.size()));
    EXPECT_TRUE(contains(log, " The job ended earlier with status 0; finishing the removal"))
        << log;
    EXPECT_FALSE(contains(log, " Starting VM.")) << log;
}

INSTANTIATE_TEST_SUITE_P(Slots, SecondJobTest,
                         ::testing::Values(SecondJob{"UnderTheClient", ""},
                                           SecondJob{"Standalone", "--no-shmem"}),
                         [](const ::testing::TestParamInfo<SecondJob>& info) {
                             return info.param.name;
                         });

// A completion record of an older wrapper holds the status alone: it is
// honoured when the slot's creation record names this job's VM, and removed
// otherwise.
TEST_F(SlotFiles, StatusOnlyCompletionRecordNeedsThisJobsVm) {
    image();
    job("<job_duration>3</job_duration>");
    spit(slot_ + "/vbox_job_completed.txt", "194\n");
    spit(slot_ + "/vbox_vm_created.txt", "norla_0123456789abcdef\n");
    Outcome other = run_job({});
    EXPECT_EQ(other.status, 0) << explain(other);
    EXPECT_TRUE(contains(other.log,
                         " The slot holds a completion record that names no job, and no VM of "
                         "this job was made here; removing the record.\n"))
        << other.log;
    EXPECT_TRUE(contains(other.client, "finish marker present")) << other.client;

    image();
    spit(slot_ + "/vbox_job_completed.txt", "194\n");
    spit(slot_ + "/vbox_vm_created.txt", default_vm_name() + "\n");
    size_t logged = slurp(slot_ + "/stderr.txt").size();
    Outcome own = run_job({});
    EXPECT_EQ(own.status, 194) << explain(own);
    std::string log = own.log.substr(std::min(logged, own.log.size()));
    EXPECT_TRUE(contains(log, " The job ended earlier with status 194; finishing the removal"))
        << log;
    EXPECT_FALSE(contains(log, " Starting VM.")) << log;
}

}  // namespace
}  // namespace e2e
