// A wall clock set back during the job (NTP after a resume, a user's
// correction): the wrapper's waits and the runtime's timer thread run on
// the monotonic clock, so the client is still obeyed. The step comes from a
// library preloaded into the wrapper only (tests/shims/clock_step.cpp).
#include "e2e_job.h"

namespace e2e {
namespace {

using Clock = Job;

const char* kLoopStarted = "Checkpoint Interval is now";

std::string shim_path() {
    return std::string(VMC_BINARY_DIR) + "/tests/shims/clock_step.so";
}

// The wrapper's wall clock is set back an hour a second after its start,
// before the loop runs; the client then suspends, resumes and quits.
TEST_F(Clock, SetBackAnHourTheClientIsStillObeyed) {
#if defined(__APPLE__)
    GTEST_SKIP() << "the clock is moved by a preloaded library, a Linux facility";
#else
    if (!exists(shim_path())) {
        if (getenv("CI") && std::string(getenv("CI")) == "true") FAIL() << shim_path();
        GTEST_SKIP() << "no " << shim_path();
    }
    image();
    job("<job_duration>120</job_duration>");
    env_.push_back("LD_PRELOAD=" + shim_path());
    env_.push_back("VMC_CLOCK_STEP_AFTER=1");
    env_.push_back("VMC_CLOCK_STEP_BY=-3600");
    // The sanitizers' runtime wants to come first; the shim comes before it.
    const char* asan = getenv("ASAN_OPTIONS");
    env_.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                   "verify_asan_link_order=0");
    // Without the monotonic waits the timer thread sleeps an hour and the
    // client has to kill the wrapper at its deadline.
    Outcome o = run_job({"--timeout", "120", "--mark", kLoopStarted, "--at", "@2:suspend", "--at",
                         "@5:resume", "--at", "@8:quit"});
    EXPECT_EQ(o.status, 0) << explain(o);
    EXPECT_TRUE(contains(o.client, "temporary exit delay 86400")) << o.client;
    std::string replay = slurp(slot_ + "/vbox_replay.txt");
    size_t pause = replay.find("\" pause");
    size_t resume = replay.find("\" resume", pause == std::string::npos ? 0 : pause);
    size_t poweroff = replay.find("\" poweroff", resume == std::string::npos ? 0 : resume);
    EXPECT_NE(pause, std::string::npos) << replay;
    EXPECT_NE(resume, std::string::npos) << replay;
    EXPECT_NE(poweroff, std::string::npos) << replay;
    // Kept for the restart, and nothing left running.
    EXPECT_TRUE(contains(registered_vms(), default_vm_name()));
    EXPECT_EQ(running_vm_processes(), 0);
#endif
}

}  // namespace
}  // namespace e2e
