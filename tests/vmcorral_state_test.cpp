// The wrapper's slot files, throttles and guest hand-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app_ipc.h"
#include "error_numbers.h"
#include "floppyio.h"
#include "md5_file.h"
#include "vbox.h"
#include "vmcorral_driver.h"
#include "text_match.h"
#include "vmcorral_state.h"

namespace {

// A path that cannot be opened gives an empty string, just as an empty file does, so tests that
// care about absence ask access() instead.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole file. The stream is closed when it goes out of scope, so the text is in the
// file before the caller's next line runs.
void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Runs each test in a fresh slot directory of its own.
class SlotTest : public ::testing::Test {
  protected:
    // The code under test opens its files by relative names, so the new directory must become the
    // working directory. The old one is read before the chdir, because TearDown has to find its
    // way back.
    void SetUp() override {
        char tmpl[] = "/tmp/vmc_state_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    // Steps out of the slot before deleting it, so that the process is not left in a directory
    // that no longer exists and the next test's getcwd works.
    void TearDown() override {
        ASSERT_EQ(chdir(old_cwd_), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Absolute path of the slot. Tests also build names beside it, such as dir_ + "_outside";
    // those lie outside the directory, so rm -rf does not reach them and the test must delete them
    // itself.
    std::string dir_;
    char old_cwd_[4096];
};

using CheckpointTest = SlotTest;
using RecordTest = SlotTest;

// The creation record vouches for one VM's name only, and is gone once
// forgotten.
TEST_F(RecordTest, CreationRecordNamesTheVm) {
    EXPECT_FALSE(is_vm_creation_recorded("norla_a"));
    record_vm_created("norla_a");
    EXPECT_EQ(slurp(VM_CREATED_FILENAME), "norla_a\n");
    EXPECT_TRUE(is_vm_creation_recorded("norla_a"));
    EXPECT_FALSE(is_vm_creation_recorded("norla_b"));
    // A name that is merely the beginning of the recorded one does not match: the comparison
    // covers the whole name.
    EXPECT_FALSE(is_vm_creation_recorded("norla_"));
    forget_vm_created();
    EXPECT_FALSE(is_vm_creation_recorded("norla_a"));
    // Every part of the record is no record at all.
    for (size_t n = 0; n < strlen("norla_a\n"); n++) {
        // Takes the first n bytes of the record, from none up to 7. At n = 7 the name is complete
        // and just the newline is absent, and that still counts as no record: the newline marks
        // the write as finished.
        spit(VM_CREATED_FILENAME, std::string("norla_a\n", n));
        EXPECT_FALSE(is_vm_creation_recorded("norla_a")) << n;
    }
}

TEST_F(RecordTest, CompletionRecordKeepsTheStatus) {
    const JOB_IDENTITY job{"wu_17_0", "norla_a"};
    // A value that none of the records below holds, so a status left unfilled would show.
    int status = 99;
    EXPECT_EQ(read_job_completed(job, status), COMPLETION_RECORD::none);
    // Zero, a positive and a negative code, and one with the top bit set: 0x80004005 as a 32-bit
    // int is -2147467259, and it must come back with its sign.
    for (int recorded : {0, 194, -148, (int)0x80004005}) {
        record_job_completed(recorded, job);
        // No temporary file may stay behind once the record has been written.
        EXPECT_FALSE(access(JOB_COMPLETED_FILENAME ".tmp", F_OK) == 0);
        ASSERT_EQ(read_job_completed(job, status), COMPLETION_RECORD::this_job) << recorded;
        EXPECT_EQ(status, recorded);
    }
    EXPECT_EQ(slurp(JOB_COMPLETED_FILENAME), "vm_name=norla_a\nresult_name=wu_17_0\nstatus=" +
                                                 std::to_string((int)0x80004005) + "\n");
    // A truncated record, or one that is not a number, is none of this job.
    record_job_completed(194, job);
    const std::string whole = slurp(JOB_COMPLETED_FILENAME);
    // Starts at 1 because the empty file is in the list below. The longest prefix ends in
    // "status=194" without its newline; a cut after "status=1" looks like a number too, so the
    // newline is what proves that the digits are whole.
    for (size_t n = 1; n < whole.size(); n++) {
        spit(JOB_COMPLETED_FILENAME, whole.substr(0, n));
        // Set again for each prefix, to show that an unreadable record leaves the caller's status
        // alone.
        status = 7;
        EXPECT_EQ(read_job_completed(job, status), COMPLETION_RECORD::unreadable) << n;
        EXPECT_EQ(status, 7);
    }
    // In turn: nothing, no number, a number with a tail, one too large for int, a bare newline, an
    // empty status, and records lacking the result name or the VM name. A present but broken
    // record is reported as unreadable and not as none, so a caller can tell the two apart.
    for (const char* bad : {"", "x\n", "12x\n", "99999999999\n", "\n",
                            "vm_name=norla_a\nresult_name=wu_17_0\nstatus=\n",
                            "vm_name=norla_a\nstatus=0\n", "result_name=wu_17_0\nstatus=0\n"}) {
        spit(JOB_COMPLETED_FILENAME, bad);
        status = 7;
        EXPECT_EQ(read_job_completed(job, status), COMPLETION_RECORD::unreadable) << bad;
        EXPECT_EQ(status, 7);
    }
    forget_job_completed();
    EXPECT_EQ(read_job_completed(job, status), COMPLETION_RECORD::none);
}

// A record names its job: another result or another VM is another job's;
// the status alone, as older wrappers wrote it, names none.
TEST_F(RecordTest, CompletionRecordNamesItsJob) {
    // One record on disk and the job that asks for it; both the result name and the VM name have
    // to agree for this_job.
    struct Case {
        JOB_IDENTITY recorded, reader;
        COMPLETION_RECORD expected;
    };
    // The names holding a newline would, if written and split naively, add a status=0 line of
    // their own. The last case asks as plain "wu" and must not be taken for that job.
    const Case cases[] = {
        {{"wu_1", "norla_a"}, {"wu_1", "norla_a"}, COMPLETION_RECORD::this_job},
        {{"wu_1", "norla_a"}, {"wu_2", "norla_a"}, COMPLETION_RECORD::other_job},
        {{"wu_1", "norla_a"}, {"wu_1", "norla_b"}, COMPLETION_RECORD::other_job},
        {{"", "norla_standalone"}, {"", "norla_standalone"}, COMPLETION_RECORD::this_job},
        {{"", "norla_standalone"}, {"wu_1", "norla_standalone"}, COMPLETION_RECORD::other_job},
        // Whatever the client's name holds, it is compared whole.
        {{"wu\nstatus=0", "norla_a"}, {"wu\nstatus=0", "norla_a"}, COMPLETION_RECORD::this_job},
        {{"wu\nstatus=0", "norla_a"}, {"wu", "norla_a"}, COMPLETION_RECORD::other_job},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded.result_name + " / " + c.reader.result_name);
        // Overwrites the record of the case before, so no cleanup is needed between cases.
        record_job_completed(-148, c.recorded);
        int status = 7;
        EXPECT_EQ(read_job_completed(c.reader, status), c.expected);
        // The status is handed out for the reader's own job and left at 7 for another's, so a
        // foreign result cannot slip in as this job's.
        EXPECT_EQ(status, c.expected == COMPLETION_RECORD::this_job ? -148 : 7);
    }
    // A bare number names no job, so it gets a verdict of its own. The status is still delivered,
    // and the caller decides what to do with it.
    spit(JOB_COMPLETED_FILENAME, "194\n");
    int status = 7;
    EXPECT_EQ(read_job_completed({"wu_1", "norla_a"}, status), COMPLETION_RECORD::status_only);
    EXPECT_EQ(status, 194);
}

// A run by hand names its disk image: the record is its job's while the
// recorded image is there or gone. An image put where the record says that
// the removal took it is a new job's; any other image the record does not
// show to be the recorded file (another file, the file written since, or a
// record of an older wrapper that named device and inode only) is kept
// apart from the ended job's VM.
TEST_F(RecordTest, RunByHandRecordNamesItsDiskImage) {
    spit("vm_image.vdi", "image");
    const std::string image = disk_image_identity("vm_image.vdi");
    ASSERT_TRUE(ere_match(image, "^[0-9]+:[0-9]+:5:[0-9]+\\.[0-9]{9}$", false)) << image;
    EXPECT_EQ(disk_image_identity("no_such_image.vdi"), "");
    const std::string device_and_inode = image.substr(0, image.find(':', image.find(':') + 1));
    // The same file written again in place: its inode stays, its change
    // time does not (waited for, where the clock of the file system is
    // coarse).
    std::string rewritten;
    for (int i = 0; i < 200 && (rewritten.empty() || rewritten == image); i++) {
        usleep(10000);
        spit("vm_image.vdi", "image");
        rewritten = disk_image_identity("vm_image.vdi");
    }
    ASSERT_NE(rewritten, image);
    EXPECT_EQ(rewritten.substr(0, device_and_inode.size()), device_and_inode);
    auto job = [](const std::string& disk_image) {
        JOB_IDENTITY j{"", "norla_standalone_0a1b2c3d"};
        j.names_disk_image = true;
        j.disk_image = disk_image;
        return j;
    };
    record_job_completed(-148, job(image));
    EXPECT_EQ(slurp(JOB_COMPLETED_FILENAME), "vm_name=norla_standalone_0a1b2c3d\ndisk_image=" +
                                                 image + "\nresult_name=\nstatus=-148\n");
    struct Case {
        const char* what;
        std::string recorded, present;
        COMPLETION_RECORD expected;
    };
    const Case cases[] = {
        {"the image the job ran with", image, image, COMPLETION_RECORD::this_job},
        {"the image taken by an unfinished removal", image, "", COMPLETION_RECORD::this_job},
        {"another image", image, "1:2:5:7.000000000", COMPLETION_RECORD::other_image},
        {"the image written again at its inode", image, rewritten, COMPLETION_RECORD::other_image},
        {"an older record of device and inode", device_and_inode, rewritten,
         COMPLETION_RECORD::other_image},
        {"an older record, the image gone", device_and_inode, "", COMPLETION_RECORD::this_job},
        {"the removal finished, no image", "", "", COMPLETION_RECORD::this_job},
        {"the removal finished, a fresh image", "", image, COMPLETION_RECORD::other_job},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        record_job_completed(194, job(c.recorded));
        int status = 7;
        EXPECT_EQ(read_job_completed(job(c.present), status), c.expected);
        EXPECT_EQ(status, c.expected == COMPLETION_RECORD::other_job ? 7 : 194);
    }
    // Another directory's VM is another job whatever its image.
    record_job_completed(194, job(image));
    int status = 7;
    JOB_IDENTITY elsewhere = job(image);
    elsewhere.vm_name = "norla_standalone_99999999";
    EXPECT_EQ(read_job_completed(elsewhere, status), COMPLETION_RECORD::other_job);
    // A record of an older wrapper, naming no image, still names its job,
    // but cannot show that an image present is the one it ended with.
    spit(JOB_COMPLETED_FILENAME, "vm_name=norla_standalone\nresult_name=\nstatus=0\n");
    JOB_IDENTITY older = job(image);
    older.vm_name = "norla_standalone";
    EXPECT_EQ(read_job_completed(older, status), COMPLETION_RECORD::other_image);
    EXPECT_EQ(status, 0);
    status = 7;
    EXPECT_EQ(read_job_completed(JOB_IDENTITY{"", "norla_standalone"}, status),
              COMPLETION_RECORD::this_job);
    EXPECT_EQ(status, 0);
    for (const char* bad :
         {"vm_name=norla_a\ndisk_image=1:2\nstatus=0\n", "vm_name=norla_a\ndisk_image=1:2"}) {
        spit(JOB_COMPLETED_FILENAME, bad);
        EXPECT_EQ(read_job_completed(older, status), COMPLETION_RECORD::unreadable) << bad;
    }
}

TEST_F(CheckpointTest, WritesOneLineAndReadsItBack) {
    VBOX_VM vm;
    vm.pf_host_port = 52111;
    vm.rd_host_port = 0;
    // The line holds elapsed time, CPU time, forwarded port and remote desktop port, in that
    // order. Times are written with six decimals, and a port of 0 is written out too, so the file
    // has four fields even without remote desktop.
    write_checkpoint(1234.5, 1100.25, vm);
    EXPECT_EQ(slurp(CHECKPOINT_FILENAME), "1234.500000 1100.250000 52111 0\n");
    EXPECT_FALSE(access(CHECKPOINT_FILENAME ".tmp", F_OK) == 0);

    VBOX_VM back;
    // Starts nonzero to show that a stored 0 replaces it.
    back.rd_host_port = 7;
    double elapsed = -1, cpu = -1;
    read_checkpoint(elapsed, cpu, back);
    EXPECT_DOUBLE_EQ(elapsed, 1234.5);
    EXPECT_DOUBLE_EQ(cpu, 1100.25);
    EXPECT_EQ(back.pf_host_port, 52111);
    EXPECT_EQ(back.rd_host_port, 0);
}

TEST_F(CheckpointTest, MissingOrIncompleteFileStartsFromZeroAndKeepsJobPort) {
    VBOX_VM vm;
    vm.pf_host_port = 8080;  // from the job description
    vm.rd_host_port = 5;
    // Starting at -1 separates "set to zero" from "not touched": without a checkpoint both times
    // must be written as 0.
    double elapsed = -1, cpu = -1;
    read_checkpoint(elapsed, cpu, vm);
    EXPECT_EQ(elapsed, 0);
    EXPECT_EQ(cpu, 0);
    // The two ports are treated differently. The remote desktop port is cleared, while the
    // forwarded port keeps the value it had before the call.
    EXPECT_EQ(vm.rd_host_port, 0);
    EXPECT_EQ(vm.pf_host_port, 8080);

    // Every truncated prefix of a real checkpoint falls back cleanly.
    const std::string line = "1234.500000 1100.250000 52111 6000\n";
    // The prefixes run from the empty file to the line without its newline (34 characters).
    for (size_t n = 0; n < line.size(); n++) {
        std::string prefix = line.substr(0, n);
        spit(CHECKPOINT_FILENAME, prefix);
        // A fresh VM for each prefix, so a port read from a longer or shorter one cannot carry
        // over.
        VBOX_VM v;
        v.pf_host_port = 8080;
        read_checkpoint(elapsed, cpu, v);
        std::istringstream tokens(prefix);
        std::string token;
        int ntokens = 0;
        while (tokens >> token) ntokens++;
        // Completeness here goes by the number of fields. With 29 characters the line ends after
        // 52111 and has three tokens; from 31 on the fourth number has begun, so the first three
        // are whole and the forwarded port is taken from the file.
        bool complete = ntokens == 4;
        if (complete) {
            EXPECT_EQ(v.pf_host_port, 52111) << "prefix '" << prefix << "'";
        } else {
            EXPECT_EQ(elapsed, 0) << "prefix '" << prefix << "'";
            EXPECT_EQ(cpu, 0) << "prefix '" << prefix << "'";
            EXPECT_EQ(v.pf_host_port, 8080) << "prefix '" << prefix << "'";
        }
    }
}

TEST_F(CheckpointTest, ValuesOutOfRangeAreAnIncompleteCheckpoint) {
    // Each line has four fields with one bad value among them: a time that is NaN, infinite or
    // negative, or a port below 0, above 65535 or too long for a 64-bit integer. One bad field
    // discards the whole line, including the good values beside it.
    const char* lines[] = {
        "nan 1.000000 0 0\n",
        "inf 1.000000 0 0\n",
        "-1.000000 1.000000 0 0\n",
        "1.000000 nan 0 0\n",
        "1.000000 -inf 0 0\n",
        "1.000000 -0.500000 0 0\n",
        "1.000000 1.000000 -1 0\n",
        "1.000000 1.000000 0 65536\n",
        "1.000000 1.000000 99999999999999999999 0\n",
    };
    for (const char* line : lines) {
        spit(CHECKPOINT_FILENAME, line);
        VBOX_VM vm;
        vm.pf_host_port = 8080;
        vm.rd_host_port = 5;
        double elapsed = -1, cpu = -1;
        // The log is captured around the single call and fetched before the checks, so that it
        // holds what read_checkpoint wrote and nothing else.
        testing::internal::CaptureStderr();
        read_checkpoint(elapsed, cpu, vm);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(elapsed, 0) << line;
        EXPECT_EQ(cpu, 0) << line;
        EXPECT_EQ(vm.pf_host_port, 8080) << line;
        EXPECT_EQ(vm.rd_host_port, 0) << line;
        // The search begins with the blank that follows the time and process prefix, as that
        // prefix differs from run to run.
        EXPECT_NE(log.find(" Checkpoint file holds values out of range; starting from the "
                           "beginning.\n"),
                  std::string::npos)
            << line << log;
    }
    // The ends of the ranges are good values.
    spit(CHECKPOINT_FILENAME, "0.000000 0.000000 65535 65535\n");
    VBOX_VM vm;
    double elapsed = -1, cpu = -1;
    testing::internal::CaptureStderr();
    read_checkpoint(elapsed, cpu, vm);
    // An accepted checkpoint is silent. 65535 passes for both ports while 65536 above is refused,
    // and times of zero are valid.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(vm.pf_host_port, 65535);
    EXPECT_EQ(vm.rd_host_port, 65535);
}

using FractionDoneTest = SlotTest;

TEST_F(FractionDoneTest, LastNumberOfTheTailClampedToOne) {
    // The file's text and the fraction expected from it. The last usable number counts, cut to the
    // range 0 to 1: 1.7 gives 1, -0.2 gives 0, and infinities go to the ends. NaN is passed over
    // in favour of the number before it. In the fifth case 0.5 stands 40 bytes before the end,
    // outside the 32-byte tail, so the result is 0.
    struct Case {
        const char* content;
        double expected;
    } cases[] = {
        {"0.1\n0.25\n0.3\n", 0.3},
        {"0.25\n0.3\ndone\n", 0.3},
        {"0.3\n-0.2\n", 0.0},
        {"0.9\n1.7\n", 1.0},
        {"0.5\nno numbers in the last thirty-two bytes\n", 0.0},
        {"0.4\nnan\n", 0.4},
        {"nan\n", 0.0},
        {"-nan\n0.2\nNAN(1)\n", 0.2},
        {"0.4\ninf\n", 1.0},
        {"0.4\n-inf\n", 0.0},
    };
    VBOX_VM vm;
    vm.fraction_done_filename = "progress.txt";
    for (const Case& c : cases) {
        spit("progress.txt", c.content);
        // Not an expected result of any case, so a 0.0 below proves that the function stored it. A
        // file with no usable number yields 0.
        double fraction = 0.77;
        read_fraction_done(fraction, vm);
        EXPECT_DOUBLE_EQ(fraction, c.expected) << c.content;
    }
    // A file that is not there is different from one without numbers: the last known fraction
    // stays as it was.
    unlink("progress.txt");
    double fraction = 0.42;
    read_fraction_done(fraction, vm);
    EXPECT_DOUBLE_EQ(fraction, 0.42);
}

using PortFilesTest = SlotTest;

TEST_F(PortFilesTest, WrittenOnlyWhenThereIsAPort) {
    APP_INIT_DATA aid;
    VBOX_VM vm;
    // Having no port to forward is not an error, so the call returns 0 while writing nothing.
    EXPECT_EQ(set_port_forwarding_info(aid, vm), 0);
    set_remote_desktop_info(aid, vm);
    EXPECT_NE(access(PORT_FORWARD_FILENAME, F_OK), 0);
    EXPECT_NE(access(REMOTE_DESKTOP_FILENAME, F_OK), 0);

    vm.pf_host_port = 52111;
    vm.pf_guest_port = 80;
    vm.rd_host_port = 52222;
    // Ports are set but the network is still off. The forwarding file needs both; the remote
    // desktop file needs just its port and is written in this round.
    set_port_forwarding_info(aid, vm);
    set_remote_desktop_info(aid, vm);
    EXPECT_NE(access(PORT_FORWARD_FILENAME, F_OK), 0) << "no rule without network access";
    vm.enable_network = true;
    set_port_forwarding_info(aid, vm);
    EXPECT_EQ(slurp(PORT_FORWARD_FILENAME),
              "<port_forwarding>\n  <rule>\n    <host_port>52111</host_port>\n"
              "    <guest_port>80</guest_port>\n  </rule>\n</port_forwarding>\n");
    EXPECT_EQ(slurp(REMOTE_DESKTOP_FILENAME),
              "<remote_desktop>\n  <host_port>52222</host_port>\n</remote_desktop>\n");
}

// A VBoxManage that only writes its arguments down, one run a line.
class FakeVBoxManageTest : public SlotTest {
  protected:
    // The base SetUp goes first: it creates dir_ and makes it the working directory, and the
    // script below is written there.
    void SetUp() override {
        SlotTest::SetUp();
        // Statistics answer from the files rx and tx, when they exist.
        spit("VBoxManage",
             "#!/bin/sh\n"
             "d=\"$(dirname \"$0\")\"\n"
             "echo \"$*\" >> \"$d/commands.log\"\n"
             "case \"$*\" in\n"
             "*ReceiveBytes*) f=\"$d/rx\";;\n"
             "*TransmitBytes*) f=\"$d/tx\";;\n"
             "*) exit 0;;\n"
             "esac\n"
             "[ -f \"$f\" ] || { echo 'VBoxManage: error: busy (0x80bb0001)' >&2; exit 1; }\n"
             "for v in $(cat \"$f\"); do\n"
             "  echo \"<Counter c=\\\"$v\\\" unit=\\\"bytes\\\" "
             "name=\\\"/Devices/x/ReceiveBytes\\\"/>\"\n"
             "done\n");
        // spit creates a plain file without execute permission, and the shell or exec would refuse
        // to run it.
        chmod("VBoxManage", 0755);
        // Failed commands are retried; the pauses between tries are not what
        // these tests are about.
        vbox_retry_sleep = [](double) {};
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null.
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        // The slot comes first in the search path, so a lookup by bare name finds the fake before
        // any installed VBoxManage.
        setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    }
    // PATH is put back before the slot goes away, so that later tests do not search a deleted
    // directory.
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        SlotTest::TearDown();
    }
    // Reading also empties the log: each call returns the runs since the call before it, and an
    // empty string means that no command was run.
    std::string commands() {
        std::string s = slurp("commands.log");
        unlink("commands.log");
        return s;
    }
    std::string old_path_;
};

TEST_F(FakeVBoxManageTest, PreferencesBecomeCpuCapAndBandwidth) {
    // A CPU limit of 0 means no limit and becomes 100; other values are truncated and held within
    // 1 to 100, so 75.9 gives 75 and 0.5 gives 1. The bandwidth is the smaller of the nonzero
    // rates in units of 1024 bytes: 102400 down and 51200 up give 50K. A rate below one unit
    // becomes 1K, since rounding it to 0 would lose the limit.
    struct Case {
        double cpu_limit, down, up;
        const char* cpu_arg;
        const char* net_arg;  // nullptr: no bandwidth command
    } cases[] = {
        {0, 0, 0, "cpuexecutioncap 100", nullptr},
        {0.5, 102400, 0, "cpuexecutioncap 1", "--limit 100K"},
        {75.9, 0, 51200, "cpuexecutioncap 75", "--limit 50K"},
        {50, 102400, 51200, "cpuexecutioncap 50", "--limit 50K"},
        {50, 51200, 102400, "cpuexecutioncap 50", "--limit 50K"},
        // Out of range: clamped to the ends, never converted as they are.
        {1e300, 1e300, 0, "cpuexecutioncap 100", "--limit 2147483647K"},
        {150, 500, 0, "cpuexecutioncap 100", "--limit 1K"},
        {std::nan(""), 1023, 2048, "cpuexecutioncap 1", "--limit 1K"},
        {-5, 0, 1, "cpuexecutioncap 1", "--limit 1K"},
        {HUGE_VAL, HUGE_VAL, 0, "cpuexecutioncap 100", "--limit 2147483647K"},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA aid;
        aid.global_preferences.cpu_usage_limit = c.cpu_limit;
        aid.global_preferences.max_bytes_sec_down = c.down;
        aid.global_preferences.max_bytes_sec_up = c.up;
        VBOX_VM vm;
        vm.vm_name = "vm1";
        vm.vbox_version = "6.1.50r161033";
        set_throttles(aid, vm);
        std::string log = commands();
        EXPECT_NE(log.find(c.cpu_arg), std::string::npos) << log;
        if (c.net_arg) {
            EXPECT_NE(log.find(c.net_arg), std::string::npos) << log;
        } else {
            // With both rates 0 the command must be absent altogether, not sent with some default.
            EXPECT_EQ(log.find("bandwidthctl"), std::string::npos) << log;
        }
    }
}

TEST_F(FakeVBoxManageTest, TrafficIsQueriedEverySixHundredPasses) {
    VBOX_VM vm;
    vm.vm_name = "vm1";
    spit("rx", "1000 4000");
    spit("tx", "300 200");
    TRAFFIC_METER meter;
    // Starting at 1 makes this one pass short of a query, so no command may have been run and the
    // changed flag is still clear.
    for (int i = 1; i < TRAFFIC_QUERY_PASSES; i++) meter.tick(vm);
    EXPECT_EQ(commands(), "");
    EXPECT_FALSE(meter.changed);
    // The pass that completes the count. It asks for both directions, and each total is the sum
    // over the adapters: 300 + 200 sent, 1000 + 4000 received.
    meter.tick(vm);
    std::string log = commands();
    EXPECT_NE(log.find("debugvm vm1 statistics --pattern /Devices/*/TransmitBytes"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("/Devices/*/ReceiveBytes"), std::string::npos) << log;
    EXPECT_TRUE(meter.changed);
    EXPECT_EQ(meter.bytes_sent, 500);
    EXPECT_EQ(meter.bytes_received, 5000);

    // Unchanged totals, then a failed query: nothing new to report, the last
    // totals stay.
    meter.changed = false;
    for (int i = 0; i < TRAFFIC_QUERY_PASSES; i++) meter.tick(vm);
    EXPECT_FALSE(meter.changed);
    // Without rx the fake fails the receive query while the send query still works. The two
    // directions are independent: 900 is taken over and 5000 stays.
    unlink("rx");
    spit("tx", "900");
    for (int i = 0; i < TRAFFIC_QUERY_PASSES; i++) meter.tick(vm);
    EXPECT_TRUE(meter.changed);
    EXPECT_EQ(meter.bytes_sent, 900);
    EXPECT_EQ(meter.bytes_received, 5000);
}

using FloppyHandOffTest = SlotTest;

TEST_F(FloppyHandOffTest, AssignmentFormHasSixLines) {
    APP_INIT_DATA aid;
    // The name fields are character arrays inside APP_INIT_DATA, so the text is copied in.
    strcpy(aid.user_name, "alice");
    strcpy(aid.authenticator, "abc123");
    aid.userid = 17;
    aid.hostid = 42;
    aid.user_total_credit = 0;
    aid.host_total_credit = 0.1;
    // Credits are printed with up to 17 significant digits, enough to read the same double back.
    // 0.1 has no exact binary form and shows as 0.10000000000000001, while 0 stays a plain 0.
    EXPECT_EQ(floppy_assignments(aid),
              "NORLA_USERNAME=alice\nNORLA_AUTHENTICATOR=abc123\nNORLA_USERID=17\n"
              "NORLA_HOSTID=42\nNORLA_USER_TOTAL_CREDIT=0\n"
              "NORLA_HOST_TOTAL_CREDIT=0.10000000000000001\n");
}

TEST_F(FloppyHandOffTest, InitDataFileIsCutToTheChannelSize) {
    // 20000 bytes are more than the channel takes, so the cut at 14334 is really exercised.
    std::string init_data(20000, 'x');
    for (size_t i = 0; i < init_data.size(); i += 100) init_data[i] = '\n';
    spit("init_data.xml", init_data);
    APP_INIT_DATA aid;
    VBOX_VM vm;
    vm.enable_floppyio = true;
    vm.floppy_channel = new FloppyIO("vm_floppy.img");
    set_floppy_image(aid, vm);
    std::string image = slurp("vm_floppy.img");
    // The image may be longer than the data, so just a lower bound is asserted. It comes before
    // the comparison because a short image would make the next check meaningless.
    ASSERT_GE(image.size(), 14334u);
    EXPECT_EQ(image.substr(0, 14334), init_data.substr(0, 14334));
}

TEST_F(FloppyHandOffTest, NothingHappensWithoutTheFloppy) {
    APP_INIT_DATA aid;
    VBOX_VM vm;
    // The data to hand over exists, so it is the floppy setting alone that keeps the image from
    // being made.
    spit("init_data.xml", "<app_init_data/>");
    set_floppy_image(aid, vm);
    EXPECT_NE(access("vm_floppy.img", F_OK), 0);
}

TEST(DriverDecisions, CpuCount) {
    // A thread count of 0 means none was asked for and the host's CPU count is used; otherwise the
    // request wins, even above the host's count (1 and 2 give 2). Fractions round up, so 2.5 gives
    // 3, and the result is never below 1.
    struct Case {
        double ncpus, nthreads;
        int expected;
    } cases[] = {{4, 0, 4},
                 {4, 2.5, 3},
                 {1, 0, 1},
                 {0.5, 0.5, 1},
                 {1, 2, 2},
                 {2.2, 0, 3},
                 // Beyond int's range, or no number at all: never converted
                 // as they stand.
                 {1e10, 0, INT_MAX},
                 {1, 1e10, INT_MAX},
                 {4, -1e10, 1},
                 {4, std::nan(""), 1},
                 {HUGE_VAL, 0, INT_MAX}};
    for (const Case& c : cases) {
        EXPECT_EQ(vm_cpu_count_for(c.ncpus, c.nthreads), c.expected)
            << c.ncpus << " " << c.nthreads;
    }
}

TEST(DriverDecisions, RefusedVirtualBoxVersions) {
    // The accepted 4.2.16 lies between the refused 4.2.6 and 4.2.18, so neither a single lower
    // bound nor a test for "4.2" would do; the full number has to be compared.
    EXPECT_FALSE(is_incompatible_virtualbox_version("4.2.16r86992"));
    EXPECT_TRUE(is_incompatible_virtualbox_version("4.2.6r82870"));
    EXPECT_TRUE(is_incompatible_virtualbox_version("4.2.18r88780"));
    EXPECT_TRUE(is_incompatible_virtualbox_version("4.3.0_OSEr89960"));
    EXPECT_FALSE(is_incompatible_virtualbox_version("6.1.50r161033"));
}

TEST(DriverDecisions, CheckpointOffsetIsFixedByAnImageAtTheEpoch) {
    // The two calls differ in the current time alone. Equal results show that the time is ignored
    // when the first argument is true.
    int a = checkpoint_offset_for(true, 0, 1700000000);
    int b = checkpoint_offset_for(true, 0, 1800000000);
    EXPECT_EQ(a, b);
    // Repeats the calculation with the generator seeded by 0: a random fraction scaled to 100000,
    // then reduced modulo 600. This pins the formula and the seed, not merely the range.
    srand(0);
    EXPECT_EQ(a, (int)(rand() / 2147483647.0 * 100000.0) % 600);
    for (long now = 1700000000; now < 1700000100; now++) {
        // With the flag false the offset comes from elsewhere, so only its range is checked, over
        // a hundred consecutive times.
        int off = checkpoint_offset_for(false, 0, now);
        EXPECT_GE(off, 0);
        EXPECT_LT(off, 600);
    }
}

using SharedCopyTest = SlotTest;

// The guest can write "shared/" and plant links there; the slot's own
// entries may be links too. No copy may read or write through one.
TEST_F(SharedCopyTest, NeverFollowsALink) {
    // Lies beside the slot, not in it, so it stands for files that a copy must not touch. TearDown
    // does not remove it; the end of the test does.
    const std::string outside_dir = dir_ + "_outside";
    ASSERT_EQ(mkdir(outside_dir.c_str(), 0755), 0);
    const std::string outside = outside_dir + "/file";
    spit(outside, "outside\n");
    spit("input.dat", "input\n");
    ASSERT_EQ(mkdir("shared", 0755), 0);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    spit("sub/deep.dat", "deep\n");

    // The cases run in order and share the directory: "target already copied" depends on the copy
    // made by the case before it. An empty `copied` means that the target is not examined.
    struct Case {
        const char* name;
        std::string entry;
        std::vector<std::pair<std::string, std::string>> links;  // path, target
        int result;
        std::string copied;  // what shared/<entry> holds after, as a file
    } cases[] = {
        {"plain copy", "input.dat", {}, 0, "input\n"},
        {"target already copied", "input.dat", {}, SHARED_TARGET_EXISTS, "input\n"},
        {"target is a link to an outside file",
         "input.dat",
         {{"shared/input.dat", outside}},
         ERR_FOPEN,
         ""},
        {"target is a dangling link",
         "input.dat",
         {{"shared/input.dat", outside + ".new"}},
         ERR_FOPEN,
         ""},
        {"source is a link", "link.dat", {{"link.dat", outside}}, ERR_FOPEN, ""},
        {"directory on the target side is a link",
         "sub/deep.dat",
         {{"shared/sub", outside_dir}},
         ERR_FOPEN,
         ""},
        {"directory on the source side is a link",
         "lsub/deep.dat",
         {{"lsub", dir_ + "/sub"}},
         ERR_FOPEN,
         ""},
        {"source missing", "missing.dat", {}, ERR_FOPEN, ""},
        {"source is a directory", "sub", {}, ERR_FOPEN, ""},
        {"entry leaving the slot", "../x", {}, ERR_FOPEN, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& l : c.links) {
            // symlink fails if the name is taken, and the first case has left shared/input.dat.
            // The result is ignored because there is often nothing to remove.
            unlink(l.first.c_str());  // a copy an earlier case made
            ASSERT_EQ(symlink(l.second.c_str(), l.first.c_str()), 0);
        }
        EXPECT_EQ(copy_into_shared(c.entry), c.result);
        struct stat sb;
        std::string target = "shared/" + c.entry;
        if (!c.copied.empty()) {
            // lstat looks at the entry itself. stat would follow a link and report the regular
            // file behind it.
            ASSERT_EQ(lstat(target.c_str(), &sb), 0);
            EXPECT_TRUE(S_ISREG(sb.st_mode));
            EXPECT_EQ(slurp(target), c.copied);
        }
        // Removes the planted links, not what they point to, so the next case starts without them.
        for (const auto& l : c.links) unlink(l.first.c_str());
        // Checked after each case: the outside file is unchanged, no file came into being through
        // the dangling link, and none was written through the linked directory.
        EXPECT_EQ(slurp(outside), "outside\n");
        EXPECT_NE(access((outside + ".new").c_str(), F_OK), 0);
        EXPECT_NE(access((outside_dir + "/deep.dat").c_str(), F_OK), 0);
    }
    // The copy keeps the source's permission bits.
    chmod("sub/deep.dat", 0640);
    // shared/sub was a link in an earlier case and has been removed; now a real directory takes
    // its place, and the same entry that was refused is copied.
    ASSERT_EQ(mkdir("shared/sub", 0755), 0);
    EXPECT_EQ(copy_into_shared("sub/deep.dat"), 0);
    struct stat sb;
    ASSERT_EQ(stat("shared/sub/deep.dat", &sb), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    EXPECT_EQ(slurp("shared/sub/deep.dat"), "deep\n");
    // The file goes first because rmdir takes empty directories only.
    unlink(outside.c_str());
    rmdir(outside_dir.c_str());
}

// copy_into_shared in a child process whose files may grow to `limit`
// bytes (SIGXFSZ ignored, so a write past it fails instead of killing);
// returns its result, or INT_MIN when the child did not end normally.
static int copy_with_file_size_limit(const std::string& entry, rlim_t limit) {
    // A lowered hard limit cannot be raised again by an ordinary process, so it is set in a child
    // and the test process keeps its own.
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(100);
        // _exit ends the child without running the test program's exit handlers or flushing its
        // copied buffers. The result is reduced to 0 or 1 because an exit status carries just
        // eight bits.
        _exit(copy_into_shared(entry) == 0 ? 0 : 1);
    }
    int status = 0;
    // A signal may interrupt the wait; the child is still running then, so the wait is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 1 becomes -1 for a failed copy and 100 becomes -100 for a failed setrlimit, so
    // the caller can tell the expected failure from a broken setup.
    return WIFEXITED(status) ? -WEXITSTATUS(status) : INT_MIN;
}

// A copy cut short (here by a full disk or a file-size limit, as by a kill)
// leaves nothing under the target's name, so the next start copies again;
// what an interrupted copy left under the temporary name is replaced.
TEST_F(SharedCopyTest, ACopyCutShortLeavesNoTarget) {
    // 8 MiB against the limit of 4 MiB below: the copy gets well under way before a write fails.
    const std::string input(8 << 20, 'x');
    spit("input.dat", input);
    ASSERT_EQ(mkdir("shared", 0755), 0);
    const std::string part = std::string("shared/input.dat") + SHARED_PART_SUFFIX;

    EXPECT_EQ(copy_with_file_size_limit("input.dat", 4 << 20), -1);
    EXPECT_NE(access("shared/input.dat", F_OK), 0);
    // A copy that fails but can still run its own cleanup removes the part file too.
    EXPECT_NE(access(part.c_str(), F_OK), 0);

    // Only a part copy from a start that was killed mid-copy.
    spit(part, std::string(4 << 20, 'x'));
    // The leftover part is neither resumed nor taken for the finished file: the whole input is
    // there afterwards, and the part name is gone.
    EXPECT_EQ(copy_into_shared("input.dat"), 0);
    EXPECT_EQ(slurp("shared/input.dat"), input);
    EXPECT_NE(access(part.c_str(), F_OK), 0);
    // Once the copy is complete under its final name, a further start reports that and leaves it
    // alone.
    EXPECT_EQ(copy_into_shared("input.dat"), SHARED_TARGET_EXISTS);

    // A link planted under the temporary name is removed, not written
    // through.
    const std::string outside = dir_ + "_outside_file";
    spit(outside, "outside\n");
    spit("other.dat", "other\n");
    const std::string other_part = std::string("shared/other.dat") + SHARED_PART_SUFFIX;
    ASSERT_EQ(symlink(outside.c_str(), other_part.c_str()), 0);
    EXPECT_EQ(copy_into_shared("other.dat"), 0);
    EXPECT_EQ(slurp("shared/other.dat"), "other\n");
    // Had the copy opened the part name as it stood, its text would have ended up here.
    EXPECT_EQ(slurp(outside), "outside\n");
    unlink(outside.c_str());
}

TEST(DriverDecisions, SharedEntriesStayInsideTheSlot) {
    EXPECT_TRUE(is_safe_shared_entry("input.dat"));
    EXPECT_TRUE(is_safe_shared_entry("sub/input.dat"));
    // Two dots are refused as a whole path component, not as the start of a longer name.
    EXPECT_TRUE(is_safe_shared_entry("..hidden"));
    EXPECT_FALSE(is_safe_shared_entry(""));
    EXPECT_FALSE(is_safe_shared_entry("/etc/passwd"));
    EXPECT_FALSE(is_safe_shared_entry("../other_slot/file"));
    // Refused although it begins inside the slot, as the second ".." climbs out of it. The empty
    // name and absolute paths are refused as well.
    EXPECT_FALSE(is_safe_shared_entry("a/../../b"));
    EXPECT_FALSE(is_safe_shared_entry(".."));
}

TEST(DriverDecisions, NamesForClientAndStandaloneRuns) {
    APP_INIT_DATA aid;
    strcpy(aid.result_name, "wu_12345_0");
    aid.slot = 2;
    VBOX_VM vm;
    vm.enable_floppyio = true;
    set_vm_names(vm, aid, false, 3);
    EXPECT_EQ(vm.vm_base_name, "norla_0b170c2855a64274");
    EXPECT_EQ(vm.vm_description, "wu_12345_0");
    EXPECT_EQ(vm.image_filename, "vm_image_3.vdi");
    EXPECT_EQ(vm.floppy_image_filename, "vm_floppy_2.img");

    // By hand the image number names the image as well, and each numbered
    // image of a directory has a VM of its own.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const std::string here = cwd;
    struct Case {
        int vmimage;
        const char* image;
        std::string named_after;
    };
    const Case cases[] = {{0, "vm_image.vdi", here},
                          {3, "vm_image_3.vdi", here + "/vm_image_3.vdi"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vmimage);
        VBOX_VM alone;
        alone.enable_floppyio = true;
        testing::internal::CaptureStderr();
        set_vm_names(alone, aid, true, c.vmimage);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(alone.vm_base_name, standalone_vm_name(c.named_after));
        EXPECT_EQ(alone.vm_description, "standalone");
        EXPECT_EQ(alone.image_filename, c.image);
        EXPECT_EQ(alone.floppy_image_filename, "vm_floppy.img");
    }
}

// A run by hand's VM is named after its directory: two directories never
// share one. A directory where an older wrapper made "norla_standalone",
// and its folder is still there, keeps that name for the job in flight.
TEST_F(RecordTest, RunByHandVmIsNamedAfterItsDirectory) {
    const std::string a = standalone_vm_name("/home/ann/job");
    EXPECT_EQ(a, "norla_standalone_" + md5_string(std::string("/home/ann/job")).substr(0, 8));
    EXPECT_NE(a, standalone_vm_name("/home/ann/job2"));
    EXPECT_EQ(a, standalone_vm_name("/home/ann/job"));
    record_vm_created("norla_standalone");
    EXPECT_EQ(standalone_vm_name("/home/ann/job"), a) << "that VM was removed with its folder";
    ASSERT_EQ(mkdir("norla_standalone", 0755), 0);
    EXPECT_EQ(standalone_vm_name("/home/ann/job"), "norla_standalone");
    record_vm_created(a);
    EXPECT_EQ(standalone_vm_name("/home/ann/job"), a);
}

}  // namespace
