// The wrapper as a person meets it: its command line, a start outside a
// slot, a job tried by hand without the client, and the endings that name
// their cause (a missing disk image, a missing VBoxManage).
#include <dirent.h>

#include <thread>

#include "e2e_job.h"
#include "text_match.h"

namespace e2e {
namespace {

using CommandLine = Job;

// The names in a directory, "." and ".." left out.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

TEST_F(CommandLine, RequestsAndAStartOutsideASlotTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--help"}, 0, "Usage: vmcorral [--trickle SECONDS]"},
        {{"-h"}, 0, "VMCORRAL_COMMAND_DEADLINE"},
        {{"--nthreads", "2", "--help"}, 0, "VMCORRAL_POLL_EVERY_PASS"},
        {{"--version"}, 0, "vmcorral 7.3.26086\nTested with VirtualBox 7.2.22 (without running "
                           "VMs) and 7.0.14 (with running VMs).\n"},
        {{"--register_only", "--version", "--help"}, 0, "vmcorral 7.3.26086\n"},
        // "--help" as the value of a value option is that value.
        {{"--trickle", "--help"}, 2, "is not a job's slot"},
        {{}, 2, "is not a job's slot: it holds neither init_data.xml nor vbox_job.xml."},
        {{"--unknown-option"}, 2, "Start vmcorral in a slot directory"},
    };
    std::string dir = root_ + "/elsewhere";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> argv = {wrapper_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out = root_ + "/out.txt";
        int status = run_command(argv, out, dir);
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(contains(slurp(out), c.says)) << slurp(out);
        EXPECT_EQ(entries(dir), std::vector<std::string>{}) << "no file is made";
    }
    EXPECT_EQ(registered_vms(), "");
    EXPECT_FALSE(exists(home_ + "/vboxstub-state.json")) << "VirtualBox is not asked";
}

TEST_F(CommandLine, DiskImageProblemsEndTheRunBeforeAnyVm) {
    struct Case {
        const char* name;
        const char* present;  // the image made in the slot, nullptr: none
        bool as_directory;
        std::vector<std::string> wrapper_args;
        const char* line;
    } cases[] = {
        {"no image", nullptr, false, {},
         " ERROR: the disk image 'vm_image.vdi' cannot be used: No such file or directory.\n"},
        {"a directory", "vm_image.vdi", true, {},
         " ERROR: the disk image 'vm_image.vdi' cannot be used: not a regular file.\n"},
        {"another image than the one named", "vm_image.vdi", false, {"--vmimage", "3"},
         " ERROR: the disk image 'vm_image_3.vdi' cannot be used: No such file or directory.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        job("<os_name>Linux26</os_name>");
        if (c.present && c.as_directory) {
            ASSERT_EQ(mkdir((slot_ + "/" + c.present).c_str(), 0755), 0);
        } else if (c.present) {
            image(c.present);
        }
        Outcome o = run_job({}, c.wrapper_args);
        EXPECT_EQ(o.status, 256 - 163) << explain(o);
        EXPECT_TRUE(contains(o.log, c.line)) << o.log;
        EXPECT_TRUE(contains(o.log, " called norla_finish(-163)\n")) << o.log;
        EXPECT_FALSE(contains(slurp(slot_ + "/vbox_replay.txt"), "createvm"));
        EXPECT_EQ(registered_vms(), "");
        EXPECT_FALSE(exists(slot_ + "/norla_temporary_exit"));
    }
}

// A job restarted after its image went away: the VM of the earlier run
// cannot go on without it and is removed.
TEST_F(CommandLine, ImageGoneOnARestartRemovesTheVm) {
    image();
    job("<os_name>Linux26</os_name>");
    Outcome first = run_job({"--mark", "Checkpoint Interval is now", "--at", "@1:quit"});
    ASSERT_EQ(first.status, 0) << explain(first);
    ASSERT_TRUE(contains(registered_vms(), default_vm_name())) << explain(first);
    unlink((slot_ + "/vm_image.vdi").c_str());
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 256 - 163) << explain(o);
    EXPECT_TRUE(contains(o.log, " ERROR: the disk image 'vm_image.vdi' cannot be used")) << o.log;
    EXPECT_EQ(registered_vms(), "");
}

TEST_F(CommandLine, WithoutVBoxManageTheLogSaysSoOnce) {
    image();
    job("");
    path_ = "/usr/bin:/bin";
    Outcome o = run_job({});
    EXPECT_EQ(o.status, 0) << explain(o);
    size_t said = o.log.find(" VBoxManage not found on PATH\n");
    EXPECT_NE(said, std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("not found on PATH", said + 20), std::string::npos) << o.log;
    EXPECT_FALSE(contains(o.log, "popen failed")) << o.log;
    EXPECT_TRUE(contains(o.log, " Could not detect VM Hypervisor.")) << o.log;
    EXPECT_TRUE(exists(slot_ + "/norla_temporary_exit"));
}

// What the host's CPU offers a 64-bit guest, as the wrapper reads it when
// no client describes the host.
bool host_accelerates() {
    std::string info = slurp("/proc/cpuinfo");
    size_t flags = info.find("\nflags");
    if (flags == std::string::npos) return false;
    std::string line = info.substr(flags + 1, info.find('\n', flags + 1) - flags - 1) + " ";
    return (contains(line, " vmx ") || contains(line, " svm ")) && !contains(line, " hypervisor ");
}

// Tried by hand in a slot with only the job description and the image, as
// the README shows: a 32-bit guest on one CPU runs to its end; a 64-bit one
// runs where the host's CPU can accelerate it and otherwise ends at once,
// its half-built VM removed and its image kept for another try.
TEST_F(CommandLine, AJobRunsByHandWithoutTheClient) {
    stub("{\"vm\": {\"lifetime\": 3, \"cpu_share\": 0.02}}");
    struct Case {
        const char* os;
        bool runs;
    } cases[] = {{"Linux26", true}, {"Linux26_64", host_accelerates()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.os);
        TearDown();
        SetUp();
        stub("{\"vm\": {\"lifetime\": 3, \"cpu_share\": 0.02}}");
        image();
        job(std::string("<os_name>") + c.os + "</os_name><memory_size_mb>64</memory_size_mb>");
        int status = run_command({wrapper_binary()}, root_ + "/out.txt", slot_);
        std::string log = slurp(slot_ + "/stderr.txt");
        EXPECT_EQ(status, 0) << log;
        EXPECT_TRUE(contains(log, " Detected: Standalone run, ")) << log;
        EXPECT_FALSE(contains(log, "Legacy fallback configuration")) << log;
        EXPECT_EQ(registered_vms(), "");
        if (c.runs) {
            EXPECT_TRUE(contains(log, " Virtual machine exited.\n")) << log;
            EXPECT_TRUE(exists(slot_ + "/norla_finish_called")) << log;
        } else {
            EXPECT_TRUE(contains(log, " VM type requires acceleration")) << log;
            EXPECT_TRUE(exists(slot_ + "/norla_temporary_exit")) << log;
            EXPECT_TRUE(exists(slot_ + "/vm_image.vdi")) << "the image stays for another try";
        }
    }
}

// A run by hand asks for a window; a VirtualBox without a GUI front end
// refuses it as 7.0.14 built headless does, or as Debian's 7.2 without its
// Qt package does. The job starts headless instead, says so once, and runs
// to its end. A fresh image in that directory afterwards is a new job,
// while a restart of the ended one without an image still finishes it.
TEST_F(CommandLine, ARunByHandWithoutAGuiFrontEndStartsHeadless) {
    for (const char* gui : {"false", "\"missing\""}) {
        SCOPED_TRACE(gui);
        TearDown();
        SetUp();
        stub(std::string("{\"gui_frontend\": ") + gui +
             ", \"vm\": {\"lifetime\": 3, \"cpu_share\": 0.02}}");
        image();
        job("<os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>");
        const std::string out = root_ + "/out.txt";
        EXPECT_EQ(run_command({wrapper_binary()}, out, slot_), 0) << slurp(out);
        std::string log = slurp(slot_ + "/stderr.txt");
        EXPECT_EQ(count_of(log, " VirtualBox on this host has no GUI front end; starting the VM "
                                "headless.\n"),
                  1)
            << log;
        EXPECT_TRUE(contains(log, " Virtual machine exited.\n")) << log;
        EXPECT_FALSE(contains(log, "The job ended earlier")) << log;
        std::string replay = slurp(slot_ + "/vbox_replay.txt");
        EXPECT_EQ(count_of(replay, "startvm "), 2) << replay;
        EXPECT_EQ(count_of(replay, " --type headless"), 1) << replay;
        EXPECT_EQ(registered_vms(), "");

        // The same directory with a fresh copy of the image: a new job.
        image();
        size_t logged = log.size();
        EXPECT_EQ(run_command({wrapper_binary()}, out, slot_), 0) << slurp(out);
        log = slurp(slot_ + "/stderr.txt").substr(logged);
        EXPECT_TRUE(contains(log, " The slot holds the completion record of another job; "
                                  "removing it.\n"))
            << log;
        EXPECT_TRUE(contains(log, " Virtual machine exited.\n")) << log;
        EXPECT_FALSE(contains(log, "The job ended earlier")) << log;

        // Started again without an image, the ended job stays ended.
        logged += log.size();
        EXPECT_FALSE(exists(slot_ + "/vm_image.vdi"));
        EXPECT_EQ(run_command({wrapper_binary()}, out, slot_), 0) << slurp(out);
        log = slurp(slot_ + "/stderr.txt").substr(logged);
        EXPECT_TRUE(contains(log, " The job ended earlier with status 0; finishing the removal"))
            << log;
        EXPECT_FALSE(contains(log, " Starting VM.")) << log;
    }
}

// Two jobs run by hand at once in two directories on one VirtualBox home:
// each has a VM of its own, and neither touches the other's VM or image.
TEST_F(CommandLine, TwoRunsByHandInTwoDirectoriesKeepApart) {
    stub("{\"vm\": {\"lifetime\": 4, \"cpu_share\": 0.02}}");
    const std::vector<std::string> dirs = {root_ + "/job_a", root_ + "/job_b"};
    for (const std::string& d : dirs) {
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        spit(d + "/vm_image.vdi", std::string(4096, '\0'));
        spit(d + "/vbox_job.xml",
             "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>\n"
             "</vbox_job>\n");
    }
    int status[2] = {-1, -1};
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; i++) {
        runs.emplace_back([&, i] {
            status[i] = run_command({wrapper_binary()}, dirs[i] + ".out", dirs[i]);
        });
    }
    for (std::thread& t : runs) t.join();
    std::string names[2];
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(dirs[i]);
        std::string log = slurp(dirs[i] + "/stderr.txt");
        EXPECT_EQ(status[i], 0) << log;
        EXPECT_TRUE(contains(log, " Virtual machine exited.\n")) << log;
        EXPECT_FALSE(contains(log, "half-built")) << log;
        std::string created = slurp(dirs[i] + "/vbox_replay.txt");
        std::vector<std::string> name;
        ASSERT_TRUE(ere_match(created, "createvm --name \"(norla_standalone_[0-9a-f]{8})\"", false,
                              &name))
            << created;
        names[i] = name[0];
    }
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(registered_vms(), "");
}

}  // namespace
}  // namespace e2e
