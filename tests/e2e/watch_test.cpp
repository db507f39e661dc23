// How the supervision loop follows the VM's state end to end: each kind of
// change (the VM process ending, the guest powering off, crashing or meeting
// a guru meditation, another client pausing or resuming the VM) is acted on
// within 2 s, while a VM that goes on running is asked about its state far
// less often than once a pass, and the operator's switch brings back a query
// on every pass without changing anything else the wrapper sends.
#include "e2e_job.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "text_match.h"
#include "vbox.h"

namespace e2e {
namespace {

const char* kLoopStarted = "Checkpoint Interval is now";
const char* kEveryPass = "VMCORRAL_POLL_EVERY_PASS";

double seconds_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Notes the moment each of its probes first holds while a job runs, looking
// every 20 ms.
class Watcher {
  public:
    ~Watcher() { stop(); }

    void watch(const std::string& name, std::function<bool()> probe) {
        probes_.push_back({name, std::move(probe), -1});
    }

    void start() {
        thread_ = std::thread([this] {
            while (!done_) {
                for (Probe& p : probes_) {
                    if (first(p.name) < 0 && p.probe()) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        p.first = seconds_now();
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }

    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // When the probe first held, -1 if it never did.
    double first(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Probe& p : probes_) {
            if (p.name == name) return p.first;
        }
        return -1;
    }

  private:
    struct Probe {
        std::string name;
        std::function<bool()> probe;
        double first;
    };
    std::vector<Probe> probes_;
    std::mutex mutex_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class Watch : public Job {
  public:
    // Also for the cases' own steps.
    using Job::vbox;

    std::string vm_log() { return slurp(slot_ + "/" + default_vm_name() + "/Logs/VBox.log"); }
    std::string wrapper_log() { return slurp(slot_ + "/stderr.txt"); }

    // The VM process, once its log names it.
    int vm_pid() {
        std::vector<std::string> m;
        if (!ere_match(vm_log(), "Process ID: ([0-9]+)\n", false, &m)) return 0;
        return atoi(m[0].c_str());
    }

    bool vm_process_gone(int pid) {
        if (pid <= 0) return false;
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty()) return true;
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
    }

    // Waits up to 120 s for the wrapper's log to hold `text`.
    bool wait_for_log(const std::string& text) {
        for (int i = 0; i < 1200; i++) {
            if (contains(wrapper_log(), text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

  protected:
    // Every VBoxManage run of the wrapper is appended to a file (its
    // arguments, one line per run) by a shim in front of the stand-in.
    void count_vboxmanage_runs() {
        std::string bin = root_ + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        spit(bin + "/VBoxManage", "#!/bin/sh\necho \"$*\" >>'" + runs_file() + "'\nexec '" +
                                      std::string(VMC_TOOLS_DIR) + "/VBoxManage' \"$@\"\n");
        ASSERT_EQ(chmod((bin + "/VBoxManage").c_str(), 0755), 0);
        path_ = bin + ":" + path_;
    }
    std::string runs_file() const { return root_ + "/vboxmanage_runs.txt"; }
};

// One kind of change: how it is brought about, how the test sees that it
// happened, and the wrapper's line that shows that it noticed.
struct Change {
    const char* name;
    const char* stub;                 // the stand-in's configuration
    const char* job;                  // the job description's body
    std::vector<std::string> client;  // the client's schedule
    // What the test does itself once the loop runs (may be empty); returns
    // when it has done it.
    std::function<void(Watch&)> act;
    // True once the change has happened (polled every 20 ms).
    std::function<bool(Watch&)> happened;
    const char* noticed;  // the wrapper's line
    int status;           // the job's exit status
};

std::ostream& operator<<(std::ostream& out, const Change& c) {
    return out << c.name;
}

class WatchChange : public Watch, public ::testing::WithParamInterface<Change> {};

const char* kRunning = "{\"vm\": {\"lifetime\": null, \"cpu_share\": 0.02}}";

const Change kChanges[] = {
    {"vm_process_killed",
     kRunning,
     "<job_duration>60</job_duration>",
     {},
     [](Watch& t) {
         std::this_thread::sleep_for(std::chrono::seconds(3));
         kill(t.vm_pid(), SIGKILL);
     },
     [](Watch& t) { return t.vm_process_gone(t.vm_pid()); },
     "VM state change detected. (old = 'running', new = 'aborted')",
     194},
    {"vm_process_aborts",
     "{\"vm\": {\"lifetime\": 8, \"end\": \"aborted\", \"cpu_share\": 0.02}}",
     "<job_duration>60</job_duration>",
     {},
     nullptr,
     [](Watch& t) { return t.vm_process_gone(t.vm_pid()); },
     "VM state change detected. (old = 'running', new = 'aborted')",
     194},
    {"guest_powers_off",
     "{\"vm\": {\"lifetime\": 8, \"cpu_share\": 0.02}}",
     "",
     {},
     nullptr,
     [](Watch& t) {
         return contains(t.vm_log(), "Console: Machine state changed to 'PoweredOff'");
     },
     "VM state change detected. (old = 'running', new = 'poweroff')",
     0},
    {"guru_meditation",
     "{\"vm\": {\"lifetime\": 8, \"end\": \"gurumeditation\", \"cpu_share\": 0.02}}",
     "<job_duration>60</job_duration>",
     {},
     [](Watch& t) {
         // A stuck VM counts as down, so the wrapper does not power it off
         // before it removes it, and the removal waits for its lock: once
         // noticed, the test powers it off itself to keep the job short.
         t.wait_for_log("new = 'gurumeditation'");
         t.vbox({"controlvm", default_vm_name(), "poweroff"});
     },
     [](Watch& t) { return contains(t.vm_log(), "Console: Machine state changed to 'Stuck'"); },
     "VM state change detected. (old = 'running', new = 'gurumeditation')",
     194},
    {"paused_by_another_client",
     kRunning,
     "<job_duration>12</job_duration>",
     {},
     [](Watch& t) {
         std::this_thread::sleep_for(std::chrono::seconds(3));
         t.vbox({"controlvm", default_vm_name(), "pause"});
     },
     [](Watch& t) { return contains(t.vm_log(), "Console: Machine state changed to 'Paused'"); },
     "VM state change detected. (old = 'running', new = 'paused')",
     0},
    {"resumed_by_another_client",
     kRunning,
     "<job_duration>10</job_duration>",
     {"--mark", kLoopStarted, "--at", "@1:suspend", "--at", "@12:resume"},
     [](Watch& t) {
         // Once the wrapper has paused the VM for the client, and has
         // seen it paused.
         t.wait_for_log("(old = 'running', new = 'paused')");
         std::this_thread::sleep_for(std::chrono::seconds(3));
         t.vbox({"controlvm", default_vm_name(), "resume"});
     },
     [](Watch& t) {
         return count_of(t.vm_log(), "Console: Machine state changed to 'Running'") >= 2;
     },
     "VM state change detected. (old = 'paused', new = 'running')",
     0},
};

TEST_P(WatchChange, IsNoticedWithinTwoSeconds) {
    const Change& c = GetParam();
    image();
    job(c.job);
    stub(c.stub);
    Watcher w;
    w.watch("happened", [&] { return c.happened(*this); });
    w.watch("noticed", [&] { return contains(wrapper_log(), c.noticed); });
    w.start();
    std::thread actor([&] {
        if (c.act && wait_for_log(kLoopStarted)) c.act(*this);
    });
    std::vector<std::string> client = c.client;
    Outcome o = run_job(client);
    actor.join();
    w.stop();
    EXPECT_EQ(o.status, c.status) << explain(o);
    double happened = w.first("happened"), noticed = w.first("noticed");
    ASSERT_GT(happened, 0) << explain(o) << "\nVM log:\n" << vm_log();
    ASSERT_GT(noticed, 0) << explain(o);
    EXPECT_LE(noticed - happened, 2.0) << explain(o);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WatchChange, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& i) { return i.param.name; });

// The state queries of one job, and its other commands in order.
struct Runs {
    int state_queries = 0;
    std::vector<std::string> others;
};

Runs runs_of(const std::string& text) {
    Runs r;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (contains(line, "showvminfo ") && contains(line, "--machinereadable")) {
            r.state_queries++;
        } else {
            r.others.push_back(line);
        }
    }
    return r;
}

TEST_F(Watch, RunningVmIsAskedRarelyAndTheSwitchRestoresEveryPass) {
    count_vboxmanage_runs();
    image();
    const int duration = 14;
    job("<job_duration>" + std::to_string(duration) + "</job_duration>");

    Outcome adaptive = run_job({});
    EXPECT_EQ(adaptive.status, 0) << explain(adaptive);
    Runs a = runs_of(slurp(runs_file()));
    unlink(runs_file().c_str());

    // The same job again, from a fresh slot (the first one's slot holds the
    // record of how that job ended).
    env_.push_back(std::string(kEveryPass) + "=1");
    const std::string first_slot = slot_;
    slot_ = root_ + "/slot2";
    ASSERT_EQ(mkdir(slot_.c_str(), 0755), 0);
    image();
    job("<job_duration>" + std::to_string(duration) + "</job_duration>");
    Outcome every = run_job({});
    EXPECT_EQ(every.status, 0) << explain(every);
    std::string second = slurp(runs_file());
    for (size_t p = second.find(slot_); p != std::string::npos; p = second.find(slot_, p)) {
        second.replace(p, slot_.size(), first_slot);
    }
    Runs e = runs_of(second);

    // At least one query a pass with the switch; without it, the passes
    // after a start or a command of ours, and nothing while the VM just
    // runs.
    EXPECT_GE(e.state_queries, duration) << slurp(runs_file());
    EXPECT_LE(a.state_queries, 10) << explain(adaptive);
    EXPECT_LT(a.state_queries * 2, e.state_queries);
    // Everything else goes to VirtualBox as before, in the same order.
    EXPECT_EQ(a.others, e.others);
}

// A VM that just runs is reconciled by the service's listing of its running
// VMs, which names it: no state query for that.
TEST_F(Watch, SteadyReconcileAsksOnlyForTheListOfRunningVms) {
    count_vboxmanage_runs();
    env_.push_back("VMCORRAL_STATE_RECONCILE_SECONDS=3");
    image();
    job("<job_duration>16</job_duration>");
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    Runs r = runs_of(slurp(runs_file()));
    int listings = 0;
    for (const std::string& line : r.others) listings += contains(line, "list runningvms");
    EXPECT_GE(listings, 2) << slurp(runs_file());
    EXPECT_LE(r.state_queries, 10) << slurp(runs_file());
}

TEST_F(Watch, ChangeTheLogDoesNotTellOfIsFoundByTheReconciliation) {
    // From some moment on VirtualBox says that the VM is off (the state
    // query, and the listing of running VMs leaves it out), while its
    // process runs on and its log says nothing: the periodic reconcile
    // finds it all the same, at the operator's period.
    const double period = 6;
    env_.push_back("VMCORRAL_STATE_RECONCILE_SECONDS=" + std::to_string((int)period));
    image();
    job("<job_duration>60</job_duration>");
    Watcher w;
    w.watch("noticed", [&] {
        return contains(wrapper_log(),
                        "VM state change detected. (old = 'running', new = 'poweroff')");
    });
    w.start();
    double changed = -1;
    std::thread actor([&] {
        if (!wait_for_log(kLoopStarted)) return;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        spit(home_ + "/stub.json.new",
             "{\"vm\": {\"lifetime\": null, \"cpu_share\": 0.02}, \"faults\": [{\"match\": "
             "\"^showvminfo \", \"stdout\": \"VMState=\\\"poweroff\\\"\\n\"}, "
             "{\"match\": \"^list runningvms\", \"stdout\": \"\"}]}");
        rename((home_ + "/stub.json.new").c_str(), (home_ + "/stub.json").c_str());
        changed = seconds_now();
    });
    std::thread stopper([&] {
        // The wrapper takes the VM for off and would wait for its lock to
        // remove it: the test powers it off once the change was seen.
        if (wait_for_log("(old = 'running', new = 'poweroff')")) {
            vbox({"controlvm", default_vm_name(), "poweroff"});
        }
    });
    Outcome o = run_job({});
    actor.join();
    stopper.join();
    w.stop();
    EXPECT_EQ(o.status, 194) << explain(o);
    ASSERT_GT(changed, 0) << explain(o);
    double noticed = w.first("noticed");
    ASSERT_GT(noticed, 0) << explain(o);
    EXPECT_LE(noticed - changed, period + 3) << explain(o);
}

}  // namespace
}  // namespace e2e
