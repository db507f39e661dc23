// The runtime as the client sees it: the test application, linked with the
// runtime, runs under the client stand-in in a real slot, and the tests read
// what the client printed, the status messages it received and the files the
// job left in the slot.
#include "norla_api.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "text_match.h"
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Starts the client program over the test application in a fresh temporary slot and judges the
// runtime by what the run leaves behind. A test builds a Job, may put files into its slot, and
// calls run, which blocks until the client has ended; only then do the exit code, the captured
// output, the status log and the slot's files hold results. Small text helpers search and split
// these, so the checks depend on the exact wording of the lines that the client, the application
// and the runtime print. Event times and run lengths are in seconds, and the limits on them leave
// a margin for a slow machine.
extern char** environ;

namespace {

// The directories are joined to the names by literal concatenation, so both macros must expand to
// string literals at compile time.
const char* kClient = VMC_TOOLS_BIN_DIR "/norla_client";
const char* kApp = VMC_BINARY_DIR "/tests/helpers/norla_test_app";

// A file that cannot be opened gives an empty string, just as an empty file does. A test that must
// tell the two apart needs Job::slot_has.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
    return n;
}

// One job: a temporary directory holding the slot, the client's output and
// its status log.
struct Job {
    std::string dir, slot;
    std::string out;         // the client's stdout (and the app's)
    std::string status_log;  // every status message, each followed by "----\n"
    int code = -1;           // the client's exit status: the job's

    Job() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/norla_api_test_XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
        slot = dir + "/slot";
        mkdir(slot.c_str(), 0771);
    }
    // The directory is removed only while the current test has no failure, so the logs of a failed
    // run stay for inspection. In a test that loops over cases, one failure also keeps the
    // directories of the later cases.
    ~Job() {
        if (!dir.empty() && !::testing::Test::HasFailure()) {
            std::string cmd = "rm -rf '" + dir + "'";
            // The quotes keep the path one shell word. The empty branch merely uses up the result
            // of system, since a cleanup that fails must not fail the test.
            if (system(cmd.c_str())) {
            }
        }
    }

    std::string slot_file(const char* name) const { return read_file(slot + "/" + name); }
    // Tells presence regardless of content, which matters for markers such as norla_finish_called
    // that are expected to be empty.
    bool slot_has(const char* name) const {
        struct stat st;
        return stat((slot + "/" + name).c_str(), &st) == 0;
    }
    std::string log() const { return slot_file("stderr.txt"); }

    // Runs the client with `client_args` over the test application with
    // `app_args`; waits for it.
    void run(std::vector<std::string> client_args, std::vector<std::string> app_args,
             double timeout = 90) {
        // The client's own options come first, then "--", then the application's path and its
        // arguments. The timeout is cut to whole seconds, so 0.5 would be passed as 0.
        std::vector<std::string> args = {kClient,        "--slot",
                                         slot,           "--lines",
                                         "--status-log", dir + "/status.log",
                                         "--timeout",    std::to_string((int)timeout)};
        args.insert(args.end(), client_args.begin(), client_args.end());
        args.push_back("--");
        args.push_back(kApp);
        args.insert(args.end(), app_args.begin(), app_args.end());
        // argv only points into the strings of args, so args must not be changed or resized from
        // here until the spawn. posix_spawn needs the closing null pointer to find the end of the
        // list.
        std::vector<char*> argv;
        for (std::string& s : args) argv.push_back(&s[0]);
        argv.push_back(nullptr);

        std::string out_path = dir + "/out.txt";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // File actions run in the order they were added: descriptor 1 must be open on the file
        // before it is duplicated to 2. Both then share one file offset, so output and error text
        // follow each other instead of overwriting one another.
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid;
        int err = posix_spawn(&pid, kClient, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // posix_spawn returns its error number directly. A failed ASSERT leaves only this method,
        // not the calling test, so the caller goes on with code still at -1 and its own checks
        // fail as well.
        ASSERT_EQ(err, 0) << "cannot start " << kClient;
        int status = 0;
        // A signal may interrupt the wait. Without the retry, status would still be 0, which
        // decodes as a normal exit with code 0.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A client killed by a signal gives -1, which differs from every exit code the tests
        // expect.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        out = read_file(out_path);
        status_log = read_file(dir + "/status.log");
    }

    std::string context() const {
        return "--- client output:\n" + out + "--- stderr.txt:\n" + log();
    }
};

// Elapsed and wall seconds from the app's last line.
void done_times(const std::string& out, double& elapsed, double& wall) {
    // Without the line both values stay -1 and their difference is 0, so a test that asks for a
    // minimum gap between wall and elapsed time fails instead of passing by accident.
    elapsed = wall = -1;
    size_t p = out.find("app: done elapsed ");
    if (p != std::string::npos)
        sscanf(out.c_str() + p, "app: done elapsed %lf wall %lf", &elapsed, &wall);
}

// The 27 is the length of the searched text, so atoi starts at the number. A missing line gives
// -1, which would satisfy an upper limit; a test that sets one needs another check that the
// application reached its end.
int loops_while_suspended(const std::string& out) {
    size_t p = out.find("app: loops while suspended ");
    return p == std::string::npos ? -1 : atoi(out.c_str() + p + 27);
}

// Splits at the separator, whose length is the 5 added to start. Text after the last separator is
// dropped, so a message without its end is not returned: "a\n----\nb" gives only "a\n".
std::vector<std::string> status_messages(const std::string& log) {
    std::vector<std::string> msgs;
    size_t start = 0, p;
    while ((p = log.find("----\n", start)) != std::string::npos) {
        msgs.push_back(log.substr(start, p - start));
        start = p + 5;
    }
    return msgs;
}

// The timer thread's messages scale the fraction into the client's range,
// and the last one, sent while norla_finish waits, carries the whole
// fraction: also to a client that has not yet read the message before it
// (a slow client, or one that a loaded machine holds up), which leaves the
// channel full when the finish begins.
TEST(NorlaRuntime, TimerThreadStatusMessagesScaleTheFraction) {
    struct Case {
        const char* name;
        std::vector<std::string> client_args;
    } cases[] = {
        {"client reading ten times a second", {}},
        {"client reading only once the finish began", {"--hold-status", "called norla_finish"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        // The CPU time of 100 must come back as the checkpoint time 1.000000e+02 and as the lower
        // limit of the current CPU time. The range 0.5 to 0.75 bounds each fraction in the log.
        std::vector<std::string> client_args = {"--fraction-range", "0.5:0.75", "--wu-cpu-time",
                                                "100"};
        client_args.insert(client_args.end(), c.client_args.begin(), c.client_args.end());
        job.run(client_args, {"--fraction", "--run", "3"});
        EXPECT_EQ(job.code, 0) << job.context();
        std::vector<std::string> msgs = status_messages(job.status_log);
        // This has to be an ASSERT, since msgs.back() below is undefined on an empty list. Two
        // messages are the least that shows both a report during the run and the final one.
        ASSERT_GE(msgs.size(), 2u) << job.context();
        const std::string shape(
            "<current_cpu_time>([0-9]\\.[0-9]{6}e[+-][0-9]{2})</current_cpu_time>\n"
            "<checkpoint_cpu_time>1\\.000000e\\+02</checkpoint_cpu_time>\n"
            "<fraction_done>([0-9]\\.[0-9]{6}e[+-][0-9]{2})</fraction_done>\n");
        for (const std::string& m : msgs) {
            std::vector<std::string> match;
            // Only the current CPU time and the fraction are captured, as the checkpoint time is
            // fixed in the pattern. The result holds just these two groups, without the whole
            // match in front, so index 0 is the CPU time and index 1 the fraction.
            ASSERT_TRUE(ere_match(m, shape, true, &match)) << m;
            ASSERT_EQ(match.size(), 2u);
            EXPECT_GE(atof(match[0].c_str()), 100.0) << m;
            double f = atof(match[1].c_str());
            EXPECT_GE(f, 0.5) << m;
            EXPECT_LE(f, 0.75) << m;
        }
        // The last message comes from norla_finish with the whole fraction done.
        EXPECT_TRUE(has(msgs.back(), "<fraction_done>7.500000e-01</fraction_done>"))
            << job.status_log;
        EXPECT_TRUE(has(job.out, "norla_client: status fraction")) << job.out;
        EXPECT_TRUE(has(job.out, "norla_client: exit status 0"));
        EXPECT_TRUE(has(job.out, "norla_client: finish marker present"));
        // A missing file would read as empty too; the check above for the client's "finish marker
        // present" line is what shows that the file exists.
        EXPECT_TRUE(job.slot_file("norla_finish_called").empty());
        EXPECT_TRUE(has(job.log(), "called norla_finish(0)"));
        EXPECT_FALSE(job.slot_has("norla_lockfile"));
    }
}

TEST(NorlaRuntime, ApplicationStatusReportsAndFullChannel) {
    Job job;
    // The timer thread's messages would not carry the process id and traffic elements that the
    // pattern below demands, so the run passes "--status-msgs 0" and expects the log to hold the
    // application's own reports only.
    job.run({"--fraction-range", "0.5:0.75"},
            {"--status-msgs", "0", "--report-twice", "--report-status", "--run", "3"});
    EXPECT_EQ(job.code, 0) << job.context();
    std::vector<std::string> msgs = status_messages(job.status_log);
    ASSERT_GE(msgs.size(), 2u) << job.context();
    const std::string shape(
        "<current_cpu_time>[0-9]\\.[0-9]{6}e[+-][0-9]{2}</current_cpu_time>\n"
        "<checkpoint_cpu_time>0\\.000000e\\+00</checkpoint_cpu_time>\n"
        "<fraction_done>[0-9]\\.[0-9]{6}e[+-][0-9]{2}</fraction_done>\n"
        "<other_pid>4242</other_pid>\n"
        "<bytes_sent>1000\\.000000</bytes_sent>\n"
        "<bytes_received>2000\\.000000</bytes_received>\n");
    // The second of two quick reports found the channel still full and was
    // dropped; the first arrived as it was, without the optional elements and
    // with its fraction unscaled although this run covers 0.5 to 0.75.
    EXPECT_TRUE(has(job.out, "app: two reports 0 -103")) << job.out;
    // Compared literally because each value is known: 1.5, 1 and 0.25. Had the fraction been
    // mapped linearly into 0.5 to 0.75, it would have arrived as 0.5 + 0.25 * 0.25 = 0.5625.
    EXPECT_EQ(msgs.front(),
              "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
    // The first report lacks the optional elements and would not fit the pattern. The emptiness
    // check keeps the loop from passing with nothing to look at.
    msgs.erase(msgs.begin());
    ASSERT_FALSE(msgs.empty());
    for (const std::string& m : msgs) EXPECT_TRUE(ere_match(m, shape)) << m;
    EXPECT_TRUE(has(job.out, "app: report 0"));
}

// A huge traffic count makes a long element; it arrives whole, and the
// element after it is not run into it.
TEST(NorlaRuntime, LongStatusElementsArriveWhole) {
    Job job;
    job.run({}, {"--network-usage", "1e250:5", "--run", "2"});
    EXPECT_EQ(job.code, 0) << job.context();
    std::vector<std::string> msgs = status_messages(job.status_log);
    ASSERT_FALSE(msgs.empty()) << job.context();
    for (const std::string& m : msgs) {
        // The number alone takes 250 + 1 + 6 = 257 characters. The fraction is optional in the
        // pattern because this run is given no "--fraction". Each [^<]* stops at the next tag, so
        // a match cannot stretch over a damaged element.
        EXPECT_TRUE(ere_match(m,
                              "<current_cpu_time>[^<]*</current_cpu_time>\n"
                              "<checkpoint_cpu_time>[^<]*</checkpoint_cpu_time>\n"
                              "(<fraction_done>[^<]*</fraction_done>\n)?"
                              "<bytes_sent>[0-9]{250}\\.[0-9]{6}</bytes_sent>\n"
                              "<bytes_received>5\\.000000</bytes_received>\n"))
            << m;
    }
}

// With the runtime acting on control, a quit, an abort or a lost client
// ends the job from the timer thread; what the application had written
// into an open stream still reaches its file.
TEST(NorlaRuntime, EndingsFromTheTimerThreadFlushOpenStreams) {
    struct Case {
        const char* name;
        std::vector<std::string> client;
        int code;
    } cases[] = {
        {"quit", {"--at", "1:quit"}, 0},
        {"abort", {"--at", "1:abort"}, 194},
        {"client lost", {"--client-pid", "dead"}, 0},
    };
    for (const Case& c : cases) {
        Job job;
        // The application is asked to run for 60 seconds, so an event after one second finds it in
        // the middle of its work with the result file still open.
        job.run(c.client, {"--result-file", "result.txt", "--run", "60"});
        EXPECT_EQ(job.code, c.code) << c.name << "\n" << job.context();
        // The exact comparison catches a lost line as well as one written twice.
        EXPECT_EQ(job.slot_file("result.txt"), "result line\n") << c.name << "\n" << job.context();
    }
}

// A stream the application holds locked cannot be flushed; the quit still
// ends the job.
TEST(NorlaRuntime, StreamHeldByTheApplicationDoesNotBlockTheExit) {
    Job job;
    // The client's limit of 30 seconds is shorter than the 60 seconds of work. An exit stuck on
    // the locked stream would therefore show up as a timeout line and not as a normal end of the
    // application.
    job.run({"--at", "1:quit"},
            {"--result-file", "result.txt", "--hold-result-file", "--run", "60"}, 30);
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_FALSE(has(job.out, "timeout after")) << job.out;
}

TEST(NorlaRuntime, StandaloneWithoutInitData) {
    Job job;
    // Init data, shared memory and heartbeat are all missing. The calls must still succeed: a
    // status report returns 0, the graphics address simply reaches no client, and the finish
    // marker is written as usual.
    job.run({"--no-init-data", "--no-shmem", "--no-heartbeat"},
            {"--run", "1", "--report-status", "--graphics", "http://x/"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_TRUE(has(job.out, "app: init 0 standalone 1")) << job.out;
    EXPECT_TRUE(has(job.out, "app: report 0"));
    EXPECT_TRUE(has(job.log(), " Can't open init data file - running in standalone mode\n"));
    EXPECT_FALSE(has(job.out, "web graphics url"));
    EXPECT_TRUE(job.slot_has("norla_finish_called"));
}

TEST(NorlaRuntime, SharedMemoryThatCannotBeAttachedMeansStandalone) {
    Job job;
    // The init data names the file, but the client made a System V segment.
    job.run({"--no-shmem"}, {"--run", "1"});
    EXPECT_EQ(job.code, 0) << job.context();
    // A failed attach is not an error for the caller: initialization still returns 0, and only the
    // standalone flag and the log line tell of it.
    EXPECT_TRUE(has(job.out, "app: init 0 standalone 1")) << job.out;
    EXPECT_TRUE(has(job.log(), " Can't set up shared mem: -1. Will run in standalone mode.\n"));
}

TEST(NorlaRuntime, SystemVSegment) {
    Job job;
    // The low 24 bits of the process id make the key differ between test processes running side by
    // side. The fixed top part keeps it positive and never 0, which is IPC_PRIVATE. Process 4242
    // (0x1092) gets 0x4e001092, passed in decimal as 1308627090.
    std::string key = std::to_string(0x4e000000 + (getpid() & 0xffffff));
    job.run({"--shm-key", key}, {"--run", "2"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_TRUE(has(job.out, "app: init 0 standalone 0")) << job.context();
    EXPECT_FALSE(status_messages(job.status_log).empty()) << job.context();
}

TEST(NorlaRuntime, SuspendHoldsTheWorkerWhenTheRuntimeActs) {
    Job job;
    job.run({"--at", "1:suspend", "--at", "4:resume"}, {"--run", "2.5"});
    EXPECT_EQ(job.code, 0) << job.context();
    double elapsed, wall;
    done_times(job.out, elapsed, wall);
    // Elapsed time leaves out the suspension, so 2.5 seconds of it mean that the job did its full
    // work after the resume. The suspension lasts from second 1 to second 4; the gap below asks
    // for 2 of these 3 seconds.
    EXPECT_GE(elapsed, 2.5) << job.out;
    // Held for most of the three suspended seconds; no loop ran meanwhile.
    EXPECT_GE(wall - elapsed, 2.0) << job.out;
    // A few loops are allowed because the worker can still be running for a moment after the
    // suspension is recorded. The elapsed check above fails if the application never printed its
    // closing lines, which this upper limit alone would not notice.
    EXPECT_LE(loops_while_suspended(job.out), 3) << job.out;
    // No status while suspended: at most one message in the suspended span.
    EXPECT_TRUE(has(job.out, "norla_client: sent suspend"));
}

TEST(NorlaRuntime, SuspendIsOnlyRecordedWhenTheApplicationActs) {
    Job job;
    // The schedule is the same as in the test before, but with act-on-control at 0 the runtime
    // only sets the flag. The loop count must therefore go the other way: at least 10 here, at
    // most 3 there.
    job.run({"--at", "1:suspend", "--at", "4:resume"}, {"--act-on-control", "0", "--run", "2.5"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_TRUE(has(job.out, "app: suspended 1")) << job.out;
    EXPECT_TRUE(has(job.out, "app: suspended 0")) << job.out;
    // The worker went on running (and elapsed time stood still).
    EXPECT_GE(loops_while_suspended(job.out), 10) << job.out;
    double elapsed, wall;
    done_times(job.out, elapsed, wall);
    EXPECT_GE(wall - elapsed, 2.0) << job.out;
}

TEST(NorlaRuntime, SuspendAndResumeInOneMessageLeavesTheJobRunning) {
    Job job;
    job.run({"--at", "1:control:<suspend/><resume/>"}, {"--act-on-control", "0", "--run", "2.5"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_FALSE(has(job.out, "app: suspended 1")) << job.out;
    // Exactly 0 also shows that the application got as far as printing its count, since a missing
    // line gives -1.
    EXPECT_EQ(loops_while_suspended(job.out), 0) << job.out;
}

TEST(NorlaRuntime, QuitAndAbort) {
    // The columns together tell who ended the job. When the runtime acts, the application prints
    // nothing and no finish marker appears. When the application acts, it prints its line, and
    // only its quit leaves the marker. The exit code is the same either way: 0 for a quit, 194 for
    // an abort.
    struct Case {
        const char* name;
        const char* event;
        const char* act;
        int code;
        const char* app_line;  // printed only when the application acted
        bool marker;
    } cases[] = {
        {"quit, runtime acts", "1:quit", "1", 0, nullptr, false},
        {"abort, runtime acts", "1:abort", "1", 194, nullptr, false},
        {"quit, application acts", "1:quit", "0", 0, "app: saw quit", true},
        {"abort, application acts", "1:abort", "0", 194, "app: saw abort", false},
    };
    for (const Case& c : cases) {
        Job job;
        job.run({"--at", c.event}, {"--act-on-control", c.act, "--run", "30"});
        EXPECT_EQ(job.code, c.code) << c.name << "\n" << job.context();
        // The closing line would mean that the job had worked through its 30 seconds instead of
        // being ended by the event.
        EXPECT_FALSE(has(job.out, "app: done")) << c.name;
        if (c.app_line) {
            EXPECT_TRUE(has(job.out, c.app_line)) << c.name << "\n" << job.out;
        } else {
            EXPECT_FALSE(has(job.out, "app: saw")) << c.name << "\n" << job.out;
        }
        EXPECT_EQ(job.slot_has("norla_finish_called"), c.marker) << c.name;
        EXPECT_FALSE(job.slot_has("norla_lockfile")) << c.name;
        if (c.code == 194 && !c.app_line) {
            // The runtime printed a backtrace of the process on its way out.
            EXPECT_GT(job.log().size(), 100u) << c.name << "\n" << job.log();
        }
    }
}

// The section lasts from 0.5 to 2.5 seconds and each first event comes at second 1, inside it. The
// line at the section's end must appear in every case, as the request may take effect only there;
// the line after it appears only if the process lives on.
TEST(NorlaRuntime, ControlInsideACriticalSectionWaitsForItsEnd) {
    struct Case {
        const char* name;
        std::vector<std::string> events;
        int code;
        bool after;  // the application went on after the critical section
    } cases[] = {
        {"quit", {"--at", "1:quit"}, 0, false},
        {"abort", {"--at", "1:abort"}, 194, false},
        {"suspend then resume", {"--at", "1:suspend", "--at", "4.5:resume"}, 0, true},
    };
    for (const Case& c : cases) {
        Job job;
        job.run(c.events, {"--critical", "0.5:2.5", "--run", "3.5"});
        EXPECT_EQ(job.code, c.code) << c.name << "\n" << job.context();
        EXPECT_TRUE(has(job.out, "app: critical section ends")) << c.name << "\n" << job.out;
        EXPECT_EQ(has(job.out, "app: after critical section"), c.after) << c.name << "\n"
                                                                        << job.out;
        if (c.after) {
            // Suspended from the end of the critical section to the resume.
            double elapsed, wall;
            done_times(job.out, elapsed, wall);
            // The worker is held from 2.5 to 4.5, about 2 seconds, of which the check asks for 1.
            EXPECT_GE(wall - elapsed, 1.0) << c.name << "\n" << job.out;
        }
    }
}

TEST(NorlaRuntime, QuitDuringCriticalSectionEndsEvenWhenTheApplicationActs) {
    // With act_on_control off the end of the critical section still carries
    // out the quit, before the application looks at norla_status again.
    Job job;
    job.run({"--at", "1:quit"}, {"--act-on-control", "0", "--critical", "0.5:2.5", "--run", "30"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_TRUE(has(job.out, "app: critical section ends")) << job.out;
    EXPECT_FALSE(has(job.out, "app: after critical section")) << job.out;
    EXPECT_FALSE(has(job.out, "app: saw quit")) << job.out;
    // An application that quits by itself leaves this marker, as the table in QuitAndAbort shows.
    // Its absence confirms that the end of the section stopped the process.
    EXPECT_FALSE(job.slot_has("norla_finish_called"));
}

TEST(NorlaRuntime, AlarmOnlyWhenTheRuntimeActsOnControl) {
    // The worker's 0.1-second alarm serves only a runtime that suspends,
    // quits and aborts by itself; an application that acts on norla_status
    // is not woken for nothing, and still quits when asked.
    const struct {
        const char* act_on_control;
        const char* alarm;
    } cases[] = {{"1", "app: alarm armed"}, {"0", "app: alarm off"}};
    for (const auto& c : cases) {
        Job job;
        job.run({"--at", "1:quit"},
                {"--act-on-control", c.act_on_control, "--show-alarm", "--run", "30"});
        EXPECT_EQ(job.code, 0) << c.act_on_control << "\n" << job.context();
        // Both rows must end with code 0 after the quit, so the alarm line is the only thing that
        // tells them apart.
        EXPECT_TRUE(has(job.out, c.alarm)) << c.act_on_control << "\n" << job.out;
        EXPECT_FALSE(has(job.out, "timeout after")) << job.out;
    }
}

// An application that must act on a quit or abort itself (the wrapper
// powers its VM off first) ends its checkpoint's critical section with
// norla_try_checkpoint_completed: a request that came during the section
// is handed back instead of ending the process, and without one the
// section ends and the application goes on.
TEST(NorlaRuntime, TryCheckpointCompletedHandsBackAPendingRequest) {
    struct Case {
        const char* name;
        std::vector<std::string> events;
        int code;
        bool request;
    } cases[] = {
        {"quit", {"--at", "2:quit"}, 0, true},
        {"abort", {"--at", "2:abort"}, 194, true},
        {"none", {}, 0, false},
    };
    for (const Case& c : cases) {
        Job job;
        std::vector<std::string> client = {"--checkpoint-period", "1"};
        client.insert(client.end(), c.events.begin(), c.events.end());
        // The checkpoint falls due after a second and holds its section for
        // three: the request comes inside it.
        job.run(client, {"--act-on-control", "0", "--try-checkpoint", "3", "--run", "6"});
        EXPECT_EQ(job.code, c.code) << c.name << "\n" << job.context();
        EXPECT_TRUE(has(job.out, "app: checkpoint at")) << c.name << "\n" << job.out;
        // The two lines exclude each other: a pending request is handed back and the checkpoint is
        // not reported as completed, or there is none and the section ends normally.
        EXPECT_EQ(has(job.out, "app: request at checkpoint"), c.request) << c.name << "\n"
                                                                         << job.out;
        EXPECT_EQ(has(job.out, "app: checkpoint completed"), !c.request) << c.name << "\n"
                                                                         << job.out;
        // The application ended the job itself.
        if (c.request) {
            // A nonzero code stands for the abort row here, since the quit row expects 0.
            EXPECT_TRUE(has(job.out, c.code ? "app: saw abort" : "app: saw quit")) << job.out;
        }
    }
}

TEST(NorlaRuntime, QuitWhileSuspendedEndsTheJob) {
    Job job;
    // A suspended job gains no elapsed time and would never reach its 30 seconds. If the quit
    // waited for a resume, the client's limit of 20 seconds would end the run with a timeout line.
    job.run({"--at", "1:suspend", "--at", "2:quit"}, {"--run", "30"}, 20);
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_FALSE(has(job.out, "timeout after")) << job.out;
}

TEST(NorlaRuntime, HeartbeatContentsAndOtherRequests) {
    Job job;
    // The last event comes at second 2 and the job runs for 3, which leaves the application a
    // second to see and print it. Suspending the network must not stop the job.
    job.run(
        {"--wss", "123.5", "--at", "1:network_off", "--at", "2:network_on", "--at", "1.5:reread"},
        {"--act-on-control", "0", "--run", "3"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_TRUE(has(job.out, "app: wss 123.5")) << job.out;
    EXPECT_TRUE(has(job.out, "app: network suspended 1")) << job.out;
    EXPECT_TRUE(has(job.out, "app: network suspended 0")) << job.out;
    EXPECT_TRUE(has(job.out, "app: reread requested")) << job.out;
}

TEST(NorlaRuntime, InfiniteWssIsIgnored) {
    Job job;
    job.run({"--wss", "inf"}, {"--act-on-control", "0", "--run", "2"});
    EXPECT_EQ(job.code, 0) << job.context();
    // The search text has no number, so any printed value fails the test; a finite size is printed
    // as in the test above.
    EXPECT_FALSE(has(job.out, "app: wss")) << job.out;
}

TEST(NorlaRuntimeSlow, MissingHeartbeatEndsTheJob) {
    Job job;
    // The 120 seconds of work exceed the client's default limit of 90, so the job cannot finish
    // normally. The runtime has to end it after its 30 seconds without a heartbeat.
    job.run({"--no-heartbeat"}, {"--run", "120"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_FALSE(has(job.out, "app: done"));
    EXPECT_TRUE(has(job.log(), " No heartbeat from client for 30 sec - exiting\n")) << job.log();
    EXPECT_TRUE(has(job.log(), " timer handler: client dead, exiting\n")) << job.log();
    EXPECT_FALSE(job.slot_has("norla_finish_called"));
}

TEST(NorlaRuntimeSlow, MissingHeartbeatIsReportedToTheApplication) {
    Job job;
    // The heartbeat stops at second 2 and the loss is noticed some 30 seconds later. Here the
    // runtime only reports it; the application answers with a temporary exit of its own, whose
    // delay and reason the client reads back.
    job.run({"--at", "2:heartbeat_off"}, {"--act-on-control", "0", "--run", "120"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_TRUE(has(job.out, "app: saw client lost")) << job.out;
    EXPECT_TRUE(has(job.out, "norla_client: temporary exit delay 300 reason \"client lost\"\n"))
        << job.out;
}

TEST(NorlaRuntimeSlow, DeadClientProcessIsNoticed) {
    Job job;
    // Only the process id is wrong and the heartbeat is not switched off. The log line must name
    // the vanished process, not a missing heartbeat.
    job.run({"--client-pid", "dead"}, {"--run", "120"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_FALSE(has(job.out, "app: done"));
    EXPECT_TRUE(has(job.log(), " NORLA client no longer exists - exiting\n")) << job.log();
}

TEST(NorlaRuntimeSlow, LiveClientProcessNeedsNoHeartbeat) {
    Job job;
    // The 33 seconds reach just past the 30-second heartbeat limit, so a runtime that still
    // insisted on heartbeats would end the job before its closing line.
    job.run({"--client-pid", "self", "--no-heartbeat"}, {"--run", "33"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_TRUE(has(job.out, "app: done")) << job.out;
    EXPECT_FALSE(has(job.log(), "exiting")) << job.log();
}

// The larger of the client's period and the application's minimum decides. Period 2 with minimum 0
// makes checkpoints due near 2 and 4 within 5.5 seconds, hence at least two. Period 1 with minimum
// 3 makes one due near 3, and the next would fall after the end. The limits of 1.5 and 2.5 allow
// half a second of slack.
TEST(NorlaRuntime, CheckpointCountdown) {
    struct Case {
        const char* name;
        const char* period;
        const char* min;
        double first_at_least;
        int at_least;
    } cases[] = {
        {"client period", "2", "0", 1.5, 2},
        {"application minimum is larger", "1", "3", 2.5, 1},
    };
    for (const Case& c : cases) {
        Job job;
        job.run({"--checkpoint-period", c.period},
                {"--checkpoint", "--min-checkpoint", c.min, "--run", "5.5"});
        EXPECT_EQ(job.code, 0) << c.name << "\n" << job.context();
        int n = count_of(job.out, "app: checkpoint at ");
        EXPECT_GE(n, c.at_least) << c.name << "\n" << job.out;
        size_t p = job.out.find("app: checkpoint at ");
        ASSERT_NE(p, std::string::npos) << c.name;
        // The 19 is the length of the searched text, so atof reads the time right after it.
        EXPECT_GE(atof(job.out.c_str() + p + 19), c.first_at_least) << c.name << "\n" << job.out;
    }
}

TEST(NorlaRuntime, TrickleUpFileAndNotice) {
    Job job;
    job.run({}, {"--trickle-up", "1:my_variety:<x>hello</x>", "--run", "3"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_TRUE(has(job.out, "app: trickle up 0")) << job.out;
    // The variety goes on a line of its own and the text follows as given, without a newline at
    // the end.
    EXPECT_EQ(job.slot_file("trickle_up.xml"), "<variety>my_variety</variety>\n<x>hello</x>");
    // Exactly one notice: the client must not be told again of the same trickle while the job runs
    // on.
    EXPECT_EQ(count_of(job.out, "norla_client: trickle notice: have_new_trickle_up\n"), 1)
        << job.out;
    // The client prints the file's newline as a backslash and an n, which keeps the content on one
    // output line.
    EXPECT_TRUE(
        has(job.out, "norla_client: trickle up: <variety>my_variety</variety>\\n<x>hello</x>"))
        << job.out;
}

TEST(NorlaRuntime, TrickleUpRefusedWhenOff) {
    Job job;
    job.run({}, {"--trickle-up-enabled", "0", "--trickle-up", "0.5:v:text", "--run", "2"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_TRUE(has(job.out, "app: trickle up -191")) << job.out;
    // The refusal has to come before anything is written, so neither the file nor a notice to the
    // client may exist.
    EXPECT_FALSE(job.slot_has("trickle_up.xml"));
    EXPECT_FALSE(has(job.out, "trickle notice"));
}

TEST(NorlaRuntime, UploadRequestAndStatus) {
    Job job;
    job.run({"--upload-status", "-127"}, {"--upload", "result.zip", "--run", "4"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_TRUE(has(job.out, "app: upload request 0")) << job.out;
    // The application gets -161 while no status is there, and later the client's own -127, passed
    // through unchanged.
    EXPECT_TRUE(has(job.out, "app: upload status -161")) << job.out;
    EXPECT_TRUE(has(job.out, "norla_client: upload request result.zip")) << job.out;
    EXPECT_TRUE(has(job.out, "app: upload status -127")) << job.out;
}

TEST(NorlaRuntime, UploadStatusFilesThatCannotBeParsed) {
    Job job;
    // Each stream is a temporary that is flushed and closed at the end of its statement, so both
    // files are complete before the client starts.
    std::ofstream(job.slot + "/norla_ufs_bad.zip") << "no status here\n";
    std::ofstream(job.slot + "/norla_ufs_hex.zip") << "<status>0x10</status>\n";
    job.run({"--at", "1:upload_status"}, {"--upload", "hex.zip", "--run", "3"});
    EXPECT_EQ(job.code, 0) << job.context();
    // The status 0x10 is read as hexadecimal and arrives as 16. The file without a status is
    // logged with its content and does not keep the other one from being handled.
    EXPECT_TRUE(has(job.out, "app: upload status 16")) << job.out;
    EXPECT_TRUE(has(job.log(), " handle_upload_file_status: can't parse no status here\n"))
        << job.log();
}

TEST(NorlaRuntime, TrickleDownFiles) {
    Job job;
    std::ofstream(job.slot + "/early_trickle_down_1") << "x";
    job.run({"--at", "1:trickle_down"}, {"--trickle-down-files", "--run", "2"});
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_TRUE(has(job.out, "app: trickle down early_trickle_down_1")) << job.out;
}

TEST(NorlaRuntime, GraphicsAddresses) {
    Job job;
    job.run({}, {"--graphics", "http://localhost:8080/", "--remote-desktop", "localhost:5901",
                 "--run", "3"});
    EXPECT_EQ(job.code, 0) << job.context();
    // Matching up to the newline shows that the address arrived whole, with nothing added behind
    // it.
    EXPECT_TRUE(has(job.out, "norla_client: web graphics url http://localhost:8080/\n")) << job.out;
    EXPECT_TRUE(has(job.out, "norla_client: remote desktop addr localhost:5901\n")) << job.out;
}

// A temporary exit ends with code 0 just like a finished job, so the finish marker is what
// separates them; "--finish 1" leaves no marker either. The option "300:disk full:1" becomes three
// lines: delay, reason and the word notice. Parts that are not given leave out their lines, so
// "86400" writes only the delay.
TEST(NorlaRuntime, EndingsAndTheirFiles) {
    struct Case {
        const char* name;
        std::vector<std::string> app;
        int code;
        bool marker;
        const char* temp_file;  // null: none
        const char* client_line;
    } cases[] = {
        {"finish 0", {"--finish", "0"}, 0, true, nullptr, "norla_client: no temporary exit\n"},
        {"finish 1", {"--finish", "1"}, 1, false, nullptr, "norla_client: no finish marker\n"},
        {"temporary exit with reason and notice",
         {"--temporary-exit", "300:disk full:1"},
         0,
         false,
         "300\ndisk full\nnotice\n",
         "norla_client: temporary exit delay 300 reason \"disk full\" notice\n"},
        {"temporary exit without reason",
         {"--temporary-exit", "86400"},
         0,
         false,
         "86400\n",
         "norla_client: temporary exit delay 86400\n"},
    };
    for (const Case& c : cases) {
        Job job;
        std::vector<std::string> app = c.app;
        app.push_back("--run");
        app.push_back("0.5");
        job.run({}, app);
        EXPECT_EQ(job.code, c.code) << c.name << "\n" << job.context();
        EXPECT_EQ(job.slot_has("norla_finish_called"), c.marker) << c.name;
        if (c.temp_file) {
            EXPECT_EQ(job.slot_file("norla_temporary_exit"), c.temp_file) << c.name;
        } else {
            EXPECT_FALSE(job.slot_has("norla_temporary_exit")) << c.name;
        }
        EXPECT_TRUE(has(job.out, c.client_line)) << c.name << "\n" << job.out;
        EXPECT_FALSE(job.slot_has("norla_lockfile")) << c.name;
    }
}

TEST(NorlaRuntime, DescendantsAreKilledWithTheJob) {
    Job job;
    job.run({}, {"--manage-descendants", "1", "--child", "--run", "1"});
    EXPECT_EQ(job.code, 0) << job.context();
    size_t p = job.out.find("app: child ");
    ASSERT_NE(p, std::string::npos) << job.out;
    pid_t child = atoi(job.out.c_str() + p + 11);
    // kill treats 0 and negative numbers as process groups, so a number that failed to parse must
    // not reach it.
    ASSERT_GT(child, 0);
    bool gone = false;
    // Signal 0 sends nothing and only asks whether the process exists. A killed process still
    // counts as existing until it is reaped, so the test polls for up to 100 * 50 ms = 5 seconds.
    for (int i = 0; i < 100 && !gone; i++) {
        gone = kill(child, 0) != 0;
        if (!gone) usleep(50000);
    }
    EXPECT_TRUE(gone) << "child " << child << " survived the job";
}

TEST(NorlaRuntime, ForkModeRelaysControl) {
    struct Case {
        const char* name;
        std::vector<std::string> events;
        int code;
    } cases[] = {
        {"child runs to its end", {}, 0},
        {"quit", {"--at", "1:quit"}, 0},
        {"abort", {"--at", "1:abort"}, 194},
    };
    for (const Case& c : cases) {
        Job job;
        // The worker runs in a forked child, yet the client must see the same exit codes as
        // without the fork: 0 for the normal end and for a quit, 194 for an abort.
        job.run(c.events, {"--fork", "1", "--run", "2", "--finish", "0"});
        EXPECT_EQ(job.code, c.code) << c.name << "\n" << job.context();
    }
}

// The slot lock held by another process: two attempts 35 s apart, then a
// temporary exit asking for a restart in 600 s.
TEST(NorlaRuntimeSlow, LockHeldElsewhereEndsInATemporaryExit) {
    Job job;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The lock needs a process of its own: fcntl locks never conflict within one process, and a
    // forked child does not inherit them. The child therefore takes the lock itself and then stays
    // in pause with the file open, as closing it would release the lock. It leaves by _exit so
    // that it does not run the parent's exit handlers or remove the Job's directory.
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open((job.slot + "/norla_lockfile").c_str(), O_WRONLY | O_CREAT, 0664);
        struct flock fl;
        memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &fl)) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that fails closes the last one and
    // read returns 0, which fails the ASSERT, instead of blocking forever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // May start only after the byte has arrived, when the lock is surely held. Otherwise the
    // application could get the lock first and run normally.
    job.run({}, {"--run", "1"});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(job.code, 0) << job.context();
    EXPECT_EQ(job.slot_file("norla_temporary_exit"), "600\nWaiting to acquire lock\n");
    EXPECT_EQ(count_of(job.log(), " Can't acquire lockfile (-154) - waiting 35s\n"), 1)
        << job.log();
    EXPECT_EQ(count_of(job.log(), " Can't acquire lockfile (-154) - exiting\n"), 1) << job.log();
    // The application's first line is missing because the process ends while still waiting for the
    // lock.
    EXPECT_FALSE(has(job.out, "app: init")) << job.out;
    // The other process's lock file stays.
    EXPECT_TRUE(job.slot_has("norla_lockfile"));
}

TEST(NorlaPrefix, FormatAndTruncation) {
    char buf[256];
    norla_msg_prefix(buf, sizeof(buf));
    const std::string shape("[0-9]{2}:[0-9]{2}:[0-9]{2} \\(" + std::to_string(getpid()) + "\\):");
    EXPECT_TRUE(ere_match(std::string(buf), shape)) << buf;
    char small[6];
    // Filled with a nonzero character so that strlen gives 5 only if the call itself writes the
    // terminator into the sixth byte.
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(norla_msg_prefix(small, sizeof(small)), small);
    EXPECT_EQ(strlen(small), 5u);
    // The first five characters are the hour and minute, such as 12:34 from 12:34:56, so a second
    // that passes between the two calls makes no difference.
    EXPECT_EQ(std::string(small, 5), std::string(buf, 5));
}

}  // namespace
