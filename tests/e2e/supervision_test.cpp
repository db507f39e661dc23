// The supervision loop end to end: every way a job ends, the client's
// requests, checkpoints, preferences, network suspension and trickle-ups.
#include "e2e_job.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "text_match.h"

namespace e2e {
namespace {

// Takes the state out of VBoxManage's machine-readable output: a line VMState="poweroff" gives
// poweroff. The first element of m is the captured group, not the whole match. Without such a line
// the result is empty, which equals none of the states the tests expect.
std::string vm_state(const std::string& info) {
    std::vector<std::string> m;
    if (ere_match(info, "VMState=\"([a-z]+)\"", false, &m)) return m[0];
    return "";
}

// The first pass of the loop applies the preferences and logs this.
const char* kLoopStarted = "Checkpoint Interval is now";

// These helpers ask VirtualBox and the slot directly, so a test can compare what the wrapper
// logged with what really became of the VM.
class Supervision : public Job {
  protected:
    std::string state() { return vm_state(vm_info(default_vm_name())); }
    // The record is not cleared between runs in one slot, so after a second run it holds the
    // commands of both.
    std::string replay() { return slurp(slot_ + "/vbox_replay.txt"); }
    // Looks only for this job's VM by name. A VM that is registered but powered off counts as not
    // removed.
    bool removed() { return !contains(registered_vms(), default_vm_name()); }
};

TEST_F(Supervision, DurationReachedRemovesTheVmAndLeavesOutput) {
    image();
    job("<job_duration>6</job_duration><enable_tabo_dataformat/>");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "finish marker present")) << o.client;
    EXPECT_EQ(slurp(slot_ + "/output"), "Work Unit completed!\n");
    // ending_of is compared in full, so the text has to name the cause, the fate of the VM and the
    // exit status, and any change of wording in the wrapper has to be repeated here.
    EXPECT_EQ(ending_of(o.log),
              "the job's duration (6 seconds) is reached; its VM is removed with its media (exit "
              "status 0).")
        << o.log;
    EXPECT_TRUE(contains(o.client, "status fraction")) << o.client;
    EXPECT_TRUE(contains(o.log, " Preference change detected\n")) << o.log;
    EXPECT_TRUE(contains(o.log, " Checkpoint Interval is now 300 seconds.\n")) << o.log;
    EXPECT_TRUE(removed());
    EXPECT_EQ(vbox({"list", "runningvms"}), "");
}

TEST_F(Supervision, GuestEndingEarlyIsAPrematureShutdown) {
    image();
    job("<job_duration>120</job_duration>");
    // The guest powers off after 4 s of a duration of 120 s. With a duration set, only reaching it
    // counts as success, so the orderly power-off still gives 194.
    stub("{\"vm\": {\"lifetime\": 4, \"cpu_share\": 0.02}}");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 194) << explain(o);
    EXPECT_TRUE(contains(o.log, " VM Premature Shutdown Detected.\n")) << o.log;
    EXPECT_EQ(ending_of(o.log),
              "the VM stopped before the job's duration was reached; its VM is removed with its "
              "media (exit status 194).")
        << o.log;
    EXPECT_FALSE(exists(slot_ + "/output"));
    EXPECT_TRUE(removed());
}

TEST_F(Supervision, CrashedGuestIsAPrematureShutdownToo) {
    image();
    // There is no duration here, and a guest that powers off by itself would end the job well. The
    // aborted end has to be told apart from that and reported as a crash.
    job("");
    stub("{\"vm\": {\"lifetime\": 4, \"end\": \"aborted\", \"cpu_share\": 0.02}}");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 194) << explain(o);
    EXPECT_EQ(ending_of(o.log),
              "the VM crashed before the job was done; its VM is removed with its media (exit "
              "status 194).")
        << o.log;
    EXPECT_TRUE(contains(o.log, " VM Premature Shutdown Detected.\n")) << o.log;
    EXPECT_TRUE(removed());
}

TEST_F(Supervision, SuspendedJobTimeStandsStill) {
    image();
    job("<job_duration>12</job_duration>");
    // The times follow the line that marks the start of the loop, so a slow start-up does not
    // shift them. Suspending at 3 s and resuming at 15 s gives the twelve seconds of suspension.
    Outcome o = run_job({"--mark", kLoopStarted, "--at", "@3:suspend", "--at", "@15:resume"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(replay(), "\" pause")) << replay();
    EXPECT_TRUE(contains(replay(), "\" resume")) << replay();
    // Twelve seconds of job time, and twelve of suspension that do not
    // count: the loop cannot have ended much before 24 s.
    long began = logged_at(o.log, kLoopStarted);
    long ended = logged_at(o.log, " Powering off VM.\n");
    // A missing line gives a negative time, and the difference below would then mean nothing, so
    // the test stops here.
    ASSERT_GE(began, 0) << o.log;
    ASSERT_GE(ended, 0) << o.log;
    // The log gives times of day, so a run over midnight would yield a negative difference. Adding
    // 86400 before the modulo repairs it: from 86390 to 14 gives 24. The limit of 21 leaves 3 s
    // below the expected 24 for rounding and the loop's own rhythm.
    EXPECT_GE((ended - began + 86400) % 86400, 21) << o.log;
    EXPECT_TRUE(removed());
}

TEST_F(Supervision, QuitPowersOffAndKeepsTheVmForARestart) {
    image();
    job("<job_duration>120</job_duration>");
    Outcome o = run_job({"--mark", kLoopStarted, "--at", "@2:quit"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_EQ(ending_of(o.log),
              "the client asked the job to quit; its VM is kept powered off, and the job goes on "
              "from its last checkpoint when it is started again (exit status 0).")
        << o.log;
    // The log's closing line, after the power-off's.
    EXPECT_LT(o.log.find(" Successfully powered off VM.\n"), o.log.find(" Job ending: ")) << o.log;
    // Quitting is no completion: the client gets a request to start the job again and no finish
    // marker, although the status is 0.
    EXPECT_TRUE(contains(o.client, "temporary exit delay 86400")) << o.client;
    EXPECT_FALSE(contains(o.client, "finish marker present")) << o.client;
    // The VM must be registered and powered off, both at once: its snapshot is what the next run
    // goes on from, and a VM left running would go on without a wrapper.
    EXPECT_FALSE(removed());
    EXPECT_EQ(state(), "poweroff");
}

TEST_F(Supervision, AbortRemovesTheVm) {
    image();
    job("<job_duration>120</job_duration>");
    Outcome o = run_job({"--mark", kLoopStarted, "--at", "@2:abort"});
    // Unlike a quit, an abort is final: the status is 194, the VM goes with its media, and the
    // client is not asked for another start.
    EXPECT_EQ(o.status, 194) << explain(o);
    EXPECT_EQ(
        ending_of(o.log),
        "the client asked to abort the job; its VM is removed with its media (exit status 194).")
        << o.log;
    EXPECT_TRUE(contains(o.client, "no temporary exit")) << o.client;
    EXPECT_TRUE(removed());
}

TEST_F(Supervision, LostClientProcessPowersOff) {
    image();
    job("<job_duration>120</job_duration>");
    // No schedule is needed, because the client's process is already dead when the wrapper looks
    // for it. The duration of 120 s keeps the job from finishing first.
    Outcome o = run_job({"--client-pid", "dead"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_EQ(ending_of(o.log),
              "the client is gone (its process ended or its heartbeat stopped); its VM is kept "
              "powered off, and the job goes on from its last checkpoint when it is started again "
              "(exit status 0).")
        << o.log;
    EXPECT_TRUE(contains(o.client, "temporary exit delay 86400")) << o.client;
    EXPECT_FALSE(removed());
    EXPECT_EQ(state(), "poweroff");
}

TEST_F(Supervision, SilentClientIsNoticedByTheHeartbeatDeadline) {
    image();
    job("<job_duration>200</job_duration>");
    // Here the client's process lives on and only its heartbeat stops, so the wrapper can notice
    // it by the deadline alone. The ending has to be the same as for a dead process, and the 200 s
    // leave time for the deadline to pass.
    Outcome o = run_job({"--mark", kLoopStarted, "--at", "@1:heartbeat_off"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_EQ(ending_of(o.log),
              "the client is gone (its process ended or its heartbeat stopped); its VM is kept "
              "powered off, and the job goes on from its last checkpoint when it is started again "
              "(exit status 0).")
        << o.log;
    EXPECT_TRUE(contains(o.client, "temporary exit delay 86400")) << o.client;
    EXPECT_EQ(state(), "poweroff");
}

// A final ending like the others: recorded, the VM removed with its media,
// then 205.
TEST_F(Supervision, GuestOutOfMemoryEndsWith205) {
    image();
    job("<job_duration>120</job_duration>");
    // The guest tells of its lack of memory through a line in its log after 3 s. It goes on
    // running, so the wrapper has to react to the text and not to a change of the VM's state.
    stub(
        "{\"vm\": {\"cpu_share\": 0.02, \"guest_log\": "
        "[{\"at\": 3.0, \"text\": \"EXIT_OUT_OF_MEMORY\"}]}}");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 205) << explain(o);
    EXPECT_TRUE(contains(o.log,
                         " ERROR: VM reports there is not enough memory to finish the "
                         "task.\n"))
        << o.log;
    EXPECT_TRUE(contains(o.log, " Deregistering VM.\n")) << o.log;
    EXPECT_EQ(ending_of(o.log),
              "the guest reported that it has not enough memory for the job; its VM is removed "
              "with its media (exit status 205).")
        << o.log;
    EXPECT_TRUE(removed());
    EXPECT_FALSE(exists(slot_ + "/vm_image.vdi"));
    // Removing the registration is not enough: the VM's process must have ended too, or it would
    // hold on to the host's memory.
    EXPECT_EQ(running_vm_processes(), 0);
}

TEST_F(Supervision, FailedSnapshotIsRetriedLater) {
    image();
    // Together with the client's period of 1 s, the minimum interval of 1 s makes a checkpoint due
    // early in the 200 s, so that the snapshot is tried long before the duration is reached.
    job("<job_duration>200</job_duration><minimum_checkpoint_interval>1"
        "</minimum_checkpoint_interval>");
    stub(
        "{\"vm\": {\"cpu_share\": 0.02}, \"faults\": [{\"match\": \"^snapshot .* take\", "
        "\"code\": \"VBOX_E_FILE_ERROR\", \"message\": \"Could not write the snapshot\"}]}");
    Outcome o = run_job({"--checkpoint-period", "1"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log,
                         " ERROR: Checkpoint maintenance failed, rescheduling task for a "
                         "later time. ("))
        << o.log;
    EXPECT_TRUE(contains(o.client,
                         "temporary exit delay 86400 reason \"VM job unmanageable, "
                         "restarting later.\""))
        << o.client;
    // The error number is left open and the pattern stops after the fate of the VM, so the test
    // does not depend on how the error is turned into a number.
    EXPECT_TRUE(ere_match(ending_of(o.log),
                          "^the checkpoint's snapshot failed \\(error -?[0-9]+\\); its VM is kept "
                          "powered off",
                          false))
        << o.log;
    EXPECT_FALSE(removed());
    EXPECT_EQ(state(), "poweroff");
}

// The limits are a percentage of CPU time and two rates in bytes per second. The buffer of 2048
// characters is well above the length of the text; snprintf would cut a longer one short and leave
// broken XML.
std::string init_data_with_prefs(double cpu_limit, double down, double up) {
    char buf[2048];
    snprintf(buf, sizeof(buf),
             "<app_init_data>\n<result_name>norla_job_0</result_name>\n<shm_key>-1</shm_key>\n"
             "<wu_name>norla_job_0</wu_name>\n<slot>2</slot>\n"
             "<checkpoint_period>120</checkpoint_period>\n<ncpus>1</ncpus>\n"
             "<global_preferences>\n<cpu_usage_limit>%f</cpu_usage_limit>\n"
             "<max_bytes_sec_down>%f</max_bytes_sec_down>\n"
             "<max_bytes_sec_up>%f</max_bytes_sec_up>\n</global_preferences>\n"
             "</app_init_data>\n",
             cpu_limit, down, up);
    return buf;
}

TEST_F(Supervision, PreferencesBecomeCpuAndNetworkLimits) {
    image();
    job("<job_duration>30</job_duration><enable_network/>");
    // 102400 bytes per second are the 100KB of the log, divided by 1024. The upload rate of 0 sets
    // no limit, so the download rate decides; the second set turns this around, and 51200 upwards
    // gives 50KB.
    spit(root_ + "/init_data.xml", init_data_with_prefs(50, 102400, 0));
    // The user changes the preferences while the job runs.
    std::thread change([this] {
        // After the first preferences were applied, well before the re-read
        // request.
        for (int i = 0;
             i < 1500 && !contains(slurp(slot_ + "/stderr.txt"), "Checkpoint Interval is now");
             i++) {
            // At most 1500 waits of 200 ms, about 300 s, so the thread ends even if the loop never
            // starts.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        spit(slot_ + "/init_data.xml.new", init_data_with_prefs(25, 0, 51200));
        // The file is written under another name and then renamed, which replaces the old one in a
        // single step. The wrapper can read the old preferences or the new ones, but never a
        // half-written file.
        rename((slot_ + "/init_data.xml.new").c_str(), (slot_ + "/init_data.xml").c_str());
    });
    Outcome o = run_job(
        {"--init-data", root_ + "/init_data.xml", "--mark", kLoopStarted, "--at", "@4:reread"});
    // The thread has to be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the whole program.
    change.join();
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log, " Setting CPU throttle for VM. (50%)\n")) << o.log;
    EXPECT_TRUE(contains(o.log, " Setting network throttle for VM. (100KB)\n")) << o.log;
    EXPECT_TRUE(contains(o.log, " Checkpoint Interval is now 120 seconds.\n")) << o.log;
    // Once for the first pass of the loop and once for the re-read. A third would mean that
    // unchanged preferences were applied again.
    EXPECT_EQ(count_of(o.log, " Preference change detected\n"), 2) << o.log;
    EXPECT_TRUE(contains(o.log, " Setting CPU throttle for VM. (25%)\n")) << o.log;
    EXPECT_TRUE(contains(o.log, " Setting network throttle for VM. (50KB)\n")) << o.log;
    EXPECT_TRUE(contains(replay(), "cpuexecutioncap 25")) << replay();
}

TEST_F(Supervision, NetworkSuspensionFollowsTheHeartbeat) {
    image();
    job("<job_duration>30</job_duration><enable_network/>");
    Outcome o =
        run_job({"--mark", kLoopStarted, "--at", "@2:network_off", "--at", "@8:network_on"});
    EXPECT_EQ(o.status, 0) << explain(o);
    size_t off = o.log.find(" Disabling network access for VM.\n");
    // The search starts at the disabling line, so an earlier enabling cannot pass for the one that
    // follows the suspension. If the first line is missing, the search starts at 0 and the check
    // on off reports the failure.
    size_t on =
        o.log.find(" Enabling network access for VM.\n", off == std::string::npos ? 0 : off);
    EXPECT_NE(off, std::string::npos) << o.log;
    EXPECT_NE(on, std::string::npos) << o.log;
    // The running VM's settings are locked: its card's link is switched.
    EXPECT_TRUE(contains(replay(), "setlinkstate1 off")) << replay();
    EXPECT_TRUE(contains(replay(), "setlinkstate1 on")) << replay();
    EXPECT_FALSE(contains(o.log, "Error in disable network")) << o.log;
    EXPECT_FALSE(contains(o.log, "Error in enable network")) << o.log;
}

TEST_F(Supervision, TrickleUpsCarryTheElapsedTime) {
    image();
    job("<job_duration>20</job_duration>");
    // The interval goes to the wrapper itself, in the second list, and not to the client. Twenty
    // seconds have room for about six reports; asking for two leaves slack on a slow machine.
    Outcome o = run_job({}, {"--trickle", "3"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.log, " Feature: Enabling trickle-ups (Interval: 3.000000)\n")) << o.log;
    EXPECT_GE(count_of(o.log, " Status Report: Trickle-Up Event.\n"), 2) << o.log;
    EXPECT_TRUE(contains(o.client, "<variety>cpu_time</variety>")) << o.client;
    EXPECT_TRUE(ere_match(o.client, "<cpu_time>[0-9]+\\.[0-9]{6}</cpu_time>", false)) << o.client;
}

TEST_F(Supervision, KilledWrapperContinuesFromItsCheckpoint) {
    image();
    int offset = known_checkpoint_offset();
    // The first checkpoint waits for the offset as well as for the interval, so the duration is
    // built on the offset. The 40 s on top leave time for the checkpoint, the kill 4 s later and
    // the rest of the job.
    job("<job_duration>" + std::to_string(offset + 40) +
        "</job_duration><minimum_checkpoint_interval>2</minimum_checkpoint_interval>");
    stub("{\"vm\": {\"cpu_share\": 0.05}}");
    // First run: killed a while after its first checkpoint.
    Outcome first = run_job(
        {"--checkpoint-period", "1", "--mark", " Checkpoint completed.", "--at", "@4:kill"});
    // 128 plus the signal number, that is 137, is the usual way to report a death by signal. It
    // shows that the wrapper had no chance to tidy up.
    EXPECT_EQ(first.status, 128 + SIGKILL) << explain(first);
    ASSERT_TRUE(contains(first.log, " Checkpoint completed.\n")) << first.log;
    double elapsed = 0, cpu = 0;
    int pf = 0, rd = 0;
    // All four fields have to be read, or the comparisons below would use the zeros they were set
    // to.
    ASSERT_EQ(sscanf(slurp(slot_ + "/vbox_checkpoint.txt").c_str(), "%lf %lf %d %d", &elapsed, &cpu,
                     &pf, &rd),
              4);
    // No checkpoint may come before the offset plus the minimum interval of 2 s, so a smaller
    // elapsed time would mean that one was taken too early.
    EXPECT_GE(elapsed, offset + 2.0);
    EXPECT_GT(cpu, 0.0);

    // Second run: restores the snapshot and finishes the job.
    Outcome second = run_job({"--checkpoint-period", "1"});
    EXPECT_EQ(second.status, 0) << explain(second);
    EXPECT_TRUE(contains(second.log, " Restore from previously saved snapshot.\n")) << second.log;
    // Counted over both runs: the VM was created by the first, and the second has to restore it
    // instead of beginning again.
    EXPECT_EQ(count_of(replay(), "createvm"), 1) << replay();
    // The job ends after the remaining time, not after the whole duration.
    EXPECT_TRUE(removed());
}

}  // namespace
}  // namespace e2e
