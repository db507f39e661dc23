/*
 * Checks how a job description and a command line become settings, and what is logged on the way.
 * A job case writes vbox_job.xml into a fresh working directory, runs the parser with stderr
 * captured, and compares the return code, the settings flattened to one line, the copy list and
 * the log messages. The log helpers strip the time and process prefix first, because it changes
 * from run to run, and fail the test if a line lacks it. The prefix writer itself is tested at the
 * end with the same helper.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "error_numbers.h"
#include "vbox.h"
#include "vmcorral.h"

namespace {

// A fresh slot directory as the working directory, for one test.
class Slot : public testing::Test {
  protected:
    std::string dir;
    // Filled before the change of directory; TearDown needs it to leave the slot.
    std::string old_cwd;

    // The parser opens vbox_job.xml by its relative name, so each test gets a working directory in
    // which no such file exists yet.
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        old_cwd = cwd;
        char tmpl[] = "/tmp/vmc_slot_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    // Leaves the directory before deleting it, so the next test does not start from a working
    // directory that is gone.
    void TearDown() override {
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // A failed assertion here ends this helper and marks the test as failed, but does not stop the
    // caller. The file is closed before returning, so the parser sees the full text.
    static void write(const char* name, const std::string& text) {
        FILE* f = fopen(name, "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
};

// Length of the log prefix "YYYY-MM-DD HH:MM:SS (pid):" at the start of
// line, 0 when there is none.
size_t prefix_length(const std::string& line) {
    // A d stands for one digit and other characters for themselves. The shape is 21 characters
    // long; a process number of two digits and the closing "):" make a prefix of 25.
    const char* shape = "dddd-dd-dd dd:dd:dd (";
    size_t i = 0;
    for (; shape[i]; i++) {
        // A line shorter than the shape has no prefix, and going on would read past its end.
        if (i >= line.size()) return 0;
        // isdigit is undefined for negative values, which a plain char can hold, hence the cast.
        bool ok = shape[i] == 'd' ? isdigit((unsigned char)line[i]) != 0 : line[i] == shape[i];
        if (!ok) return 0;
    }
    // Where the process number starts. If the position has not moved after the digits, the
    // parentheses are empty and the prefix is not valid.
    size_t digits = i;
    while (i < line.size() && isdigit((unsigned char)line[i])) i++;
    if (i == digits || line.compare(i, 2, "):") != 0) return 0;
    return i + 2;
}

// The log lines without their prefixes and the blank after them; every line
// must carry one.
std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t nl = log.find('\n', pos);
        // Text after the last newline counts as a line too, so an unterminated message is not
        // lost.
        std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        size_t n = prefix_length(line);
        // A check that does not stop the loop: a line without a prefix fails the test but is still
        // listed whole, so the comparison shows what was written.
        EXPECT_TRUE(n > 0 && line.compare(n, 1, " ") == 0) << line;
        out.push_back(n ? line.substr(n + 1) : line);
        // The unterminated line was the last one; nl + 1 would wrap round to 0 and start over.
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

// What the job description set, in one comparable line.
std::string settings(const VBOX_VM& vm) {
    char nums[256];
    // The buffers hold numbers and flags alone. Text settings are joined as strings below, so the
    // case with a 5000-character os_name is not cut. %g drops trailing zeros, which gives 600 and
    // 1200.5 as the tables write them.
    snprintf(nums, sizeof(nums), " dur=%g ckpt=%g ", vm.job_duration,
             vm.minimum_checkpoint_interval);
    char flags[256];
    snprintf(flags, sizeof(flags), " tabo=%d net=%d shared=%d floppy=%d rd=%d guest=%d host=%d",
             vm.enable_tabo_dataformat, vm.enable_network, vm.enable_shared_directory,
             vm.enable_floppyio, vm.enable_remotedesktop, vm.pf_guest_port, vm.pf_host_port);
    return "type=" + vm.vm_disk_controller_type + " model=" + vm.vm_disk_controller_model +
           " os=" + vm.os_name + " mem=" + vm.memory_size_mb + nums +
           "fd=" + vm.fraction_done_filename + flags;
}

// The line for a VM on which nothing was set. It is also the expected outcome where a file is
// refused before any setting was read, or where all its values were refused.
const char* DEFAULTS =
    "type=ide model=PIIX4 os= mem= dur=0 ckpt=600 fd= tabo=0 net=0 shared=0 floppy=0 rd=0 "
    "guest=0 host=0";

}  // namespace

using JobFile = Slot;

TEST_F(JobFile, Descriptions) {
    // The settings line is compared in full, so a case also fails when an element changes a
    // setting it has nothing to do with.
    struct Case {
        const char* name;
        std::string text;
        // An error code does not mean that the VM is untouched: in "missing closing tag" the
        // network setting read before the end stays on.
        int result;
        std::string settings;
        // Order and repeats are kept: x.txt, y.txt, x.txt comes out as three entries, while for a
        // single setting such as os_name the last one wins.
        std::vector<std::string> copy_list;
        // Messages in the order they are written. A bad value costs one message and leaves the
        // setting as it was, and parsing goes on with a result of 0; only damage to the file as a
        // whole gives ERR_XML_PARSE.
        std::vector<std::string> log;
    };
    // Edges shown here: 65535 is taken as a port and 65536 refused, a memory size of 0 or "2048MB"
    // is refused, and a checkpoint interval of 0 is allowed. An unknown item of 5000 characters
    // exceeds the 4095 limit and ends the parse, while a text setting of that length is read.
    const Case cases[] = {
        {"empty job keeps every default", "<vbox_job></vbox_job>", 0, DEFAULTS, {}, {}},
        {"every setting",
         "<?xml version=\"1.0\"?>\n<vbox_job>\n"
         "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
         "  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
         "  <os_name>Linux26_64</os_name>\n"
         "  <memory_size_mb> 2048 </memory_size_mb>\n"
         "  <job_duration>7200</job_duration>\n"
         "  <minimum_checkpoint_interval>1200.5</minimum_checkpoint_interval>\n"
         "  <fraction_done_filename>progress &amp; more</fraction_done_filename>\n"
         "  <enable_tabo_dataformat>1</enable_tabo_dataformat>\n"
         "  <enable_network/>\n  <enable_shared_directory />\n"
         "  <enable_floppyio>0x10</enable_floppyio>\n"
         "  <enable_remotedesktop>1</enable_remotedesktop>\n"
         "  <pf_guest_port>80</pf_guest_port>\n  <pf_host_port>8080</pf_host_port>\n"
         "</vbox_job>\n",
         0,
         "type=sata model=IntelAHCI os=Linux26_64 mem=2048 dur=7200 ckpt=1200.5 "
         "fd=progress & more tabo=1 net=1 shared=1 floppy=1 rd=1 guest=80 host=8080",
         {},
         {}},
        {"booleans empty and zero",
         "<vbox_job><enable_floppyio/><enable_network>1</enable_network>"
         "<enable_network>0</enable_network></vbox_job>",
         0,
         "type=ide model=PIIX4 os= mem= dur=0 ckpt=600 fd= tabo=0 net=0 shared=0 floppy=1 "
         "rd=0 guest=0 host=0",
         {},
         {}},
        {"repeated elements",
         "<vbox_job><os_name>A</os_name><os_name>B</os_name>"
         "<copy_to_shared>x.txt</copy_to_shared><copy_to_shared>y.txt</copy_to_shared>"
         "<copy_to_shared>x.txt</copy_to_shared></vbox_job>",
         0,
         "type=ide model=PIIX4 os=B mem= dur=0 ckpt=600 fd= tabo=0 net=0 shared=0 floppy=0 "
         "rd=0 guest=0 host=0",
         {"x.txt", "y.txt", "x.txt"},
         {}},
        {"unknown element with content",
         "<vbox_job><foo>1</foo><!-- note --><os_name>L</os_name></vbox_job>",
         0,
         "type=ide model=PIIX4 os=L mem= dur=0 ckpt=600 fd= tabo=0 net=0 shared=0 floppy=0 "
         "rd=0 guest=0 host=0",
         {},
         {"parse_job_file(): unexpected tag foo", "parse_job_file(): unexpected text 1",
          "parse_job_file(): unexpected tag /foo"}},
        // The reader consumed the text; the start and end tags are left.
        {"malformed value is logged and skipped",
         "<vbox_job><job_duration>soon</job_duration><pf_host_port>1</pf_host_port></vbox_job>",
         0,
         "type=ide model=PIIX4 os= mem= dur=0 ckpt=600 fd= tabo=0 net=0 shared=0 floppy=0 "
         "rd=0 guest=0 host=1",
         {},
         {"parse_job_file(): vbox_job.xml, line 1: element <job_duration> not well formed, "
          "ignored",
          "parse_job_file(): unexpected tag /job_duration"}},
        // Where a file is not well formed, the log says where.
        {"a broken element on a later line",
         "<vbox_job>\n  <memory_size_mb>512</memory_size_mb>\n  <os_name>Linux26<os_name>\n"
         "</vbox_job>\n",
         0,
         "type=ide model=PIIX4 os= mem=512 dur=0 ckpt=600 fd= tabo=0 net=0 shared=0 floppy=0 "
         "rd=0 guest=0 host=0",
         {},
         {"parse_job_file(): vbox_job.xml, line 3: element <os_name> not well formed, ignored"}},
        // Values that parse but cannot be right are refused the same way.
        {"numbers out of range are refused",
         "<vbox_job><job_duration>nan</job_duration><job_duration>inf</job_duration>"
         "<job_duration>-5</job_duration><memory_size_mb>1e10</memory_size_mb>"
         "<memory_size_mb>-512</memory_size_mb><memory_size_mb>0</memory_size_mb>"
         "<memory_size_mb>99999999999</memory_size_mb><memory_size_mb>nan</memory_size_mb>"
         "<pf_guest_port>-1</pf_guest_port><pf_host_port>65536</pf_host_port></vbox_job>",
         0,
         DEFAULTS,
         {},
         {"parse_job_file(): value of job_duration out of range, ignored",
          "parse_job_file(): value of job_duration out of range, ignored",
          "parse_job_file(): value of job_duration out of range, ignored",
          "parse_job_file(): value of memory_size_mb out of range, ignored",
          "parse_job_file(): value of memory_size_mb out of range, ignored",
          "parse_job_file(): value of memory_size_mb out of range, ignored",
          "parse_job_file(): value of memory_size_mb out of range, ignored",
          "parse_job_file(): value of memory_size_mb out of range, ignored",
          "parse_job_file(): value of pf_guest_port out of range, ignored",
          "parse_job_file(): value of pf_host_port out of range, ignored"}},
        {"a refused value keeps the one before",
         "<vbox_job><job_duration>60</job_duration><job_duration>-inf</job_duration>"
         "<memory_size_mb>512</memory_size_mb><memory_size_mb>2048MB</memory_size_mb>"
         "<pf_guest_port>65535</pf_guest_port><pf_guest_port>70000</pf_guest_port>"
         "<pf_host_port>0</pf_host_port></vbox_job>",
         0,
         "type=ide model=PIIX4 os= mem=512 dur=60 ckpt=600 fd= tabo=0 net=0 shared=0 floppy=0 "
         "rd=0 guest=65535 host=0",
         {},
         {"parse_job_file(): value of job_duration out of range, ignored",
          "parse_job_file(): value of memory_size_mb out of range, ignored",
          "parse_job_file(): value of pf_guest_port out of range, ignored"}},
        // NaN would never fall due: no checkpoint would ever be taken.
        {"checkpoint interval NaN or negative is refused",
         "<vbox_job><minimum_checkpoint_interval>nan</minimum_checkpoint_interval>"
         "<minimum_checkpoint_interval>-1</minimum_checkpoint_interval>"
         "<minimum_checkpoint_interval>inf</minimum_checkpoint_interval></vbox_job>",
         0,
         DEFAULTS,
         {},
         {"parse_job_file(): value of minimum_checkpoint_interval out of range, ignored",
          "parse_job_file(): value of minimum_checkpoint_interval out of range, ignored",
          "parse_job_file(): value of minimum_checkpoint_interval out of range, ignored"}},
        {"checkpoint interval 0 is taken",
         "<vbox_job><minimum_checkpoint_interval>0</minimum_checkpoint_interval></vbox_job>",
         0,
         "type=ide model=PIIX4 os= mem= dur=0 ckpt=0 fd= tabo=0 net=0 shared=0 floppy=0 "
         "rd=0 guest=0 host=0",
         {},
         {}},
        {"nothing after the closing tag is read",
         "<vbox_job><os_name>A</os_name></vbox_job><os_name>B</os_name><<<",
         0,
         "type=ide model=PIIX4 os=A mem= dur=0 ckpt=600 fd= tabo=0 net=0 shared=0 floppy=0 "
         "rd=0 guest=0 host=0",
         {},
         {}},
        {"missing closing tag",
         "<vbox_job><enable_network/>\n",
         ERR_XML_PARSE,
         "type=ide model=PIIX4 os= mem= dur=0 ckpt=600 fd= tabo=0 net=1 shared=0 floppy=0 "
         "rd=0 guest=0 host=0",
         {},
         {"parse_job_file(): vbox_job.xml, line 2: not well formed: it ends before "
          "</vbox_job>"}},
        {"wrong root",
         "<job><os_name>A</os_name></job>",
         ERR_XML_PARSE,
         DEFAULTS,
         {},
         {"parse_job_file(): vbox_job.xml, line 1: not well formed: its first element is not "
          "<vbox_job>"}},
        {"text before the root",
         "hello<vbox_job></vbox_job>",
         ERR_XML_PARSE,
         DEFAULTS,
         {},
         {"parse_job_file(): vbox_job.xml, line 1: not well formed: its first element is not "
          "<vbox_job>"}},
        {"empty file",
         "",
         ERR_XML_PARSE,
         DEFAULTS,
         {},
         {"parse_job_file(): vbox_job.xml, line 1: not well formed: its first element is not "
          "<vbox_job>"}},
        // Text values have a buffer of their own, far larger than an item's.
        {"long text value",
         "<vbox_job><os_name>" + std::string(5000, 'x') + "</os_name></vbox_job>",
         0,
         "type=ide model=PIIX4 os=" + std::string(5000, 'x') +
             " mem= dur=0 ckpt=600 fd= tabo=0 net=0 shared=0 floppy=0 rd=0 guest=0 host=0",
         {},
         {}},
        {"item longer than the buffer",
         "<vbox_job><foo>" + std::string(5000, 'x') + "</foo></vbox_job>",
         ERR_XML_PARSE,
         DEFAULTS,
         {},
         {"parse_job_file(): unexpected tag foo",
          "parse_job_file(): vbox_job.xml, line 1: not well formed: an item longer than 4095 "
          "characters"}},
        {"tag longer than the buffer",
         "<vbox_job>\n<" + std::string(5000, 't') + "></vbox_job>",
         ERR_XML_PARSE,
         DEFAULTS,
         {},
         {"parse_job_file(): vbox_job.xml, line 2: not well formed: an item longer than 4095 "
          "characters"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the file of the case before, so the cases can share one slot.
        write("vbox_job.xml", c.text);
        // VM and list are new for each case; otherwise settings or copy entries would carry over
        // and hide a missing default.
        VBOX_VM vm;
        std::vector<std::string> copy_list;
        testing::internal::CaptureStderr();
        int r = parse_job_file(vm, copy_list);
        // Capturing has to end before the checks, so that their own output does not get into the
        // log.
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(settings(vm), c.settings);
        EXPECT_EQ(copy_list, c.copy_list);
        EXPECT_EQ(messages(log), c.log);
    }
}

TEST_F(JobFile, MissingFile) {
    VBOX_VM vm;
    std::vector<std::string> copy_list;
    testing::internal::CaptureStderr();
    // The slot is new and empty, so the job file is absent. This gives an error of its own, apart
    // from that of a file which exists but cannot be parsed.
    EXPECT_EQ(parse_job_file(vm, copy_list), ERR_FOPEN);
    EXPECT_EQ(messages(testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"can't open job file vbox_job.xml"});
}

TEST_F(JobFile, SoftLinkAndSymbolicLink) {
    write("real_job.xml", "<vbox_job><os_name>Soft</os_name></vbox_job>");
    // A soft link is an ordinary file whose text names another one. The blanks around the name
    // must be trimmed, or the opening would fail.
    write("vbox_job.xml", "<soft_link>  real_job.xml </soft_link>\n");
    VBOX_VM vm;
    std::vector<std::string> copy_list;
    EXPECT_EQ(parse_job_file(vm, copy_list), 0);
    EXPECT_EQ(vm.os_name, "Soft");

    // A soft link to nothing names the missing target.
    write("vbox_job.xml", "<soft_link>gone.xml</soft_link>\n");
    // The message has to name gone.xml and not vbox_job.xml, since that is the file a user must
    // look for.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_job_file(vm, copy_list), ERR_FOPEN);
    EXPECT_EQ(messages(testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"can't open job file gone.xml"});

    // The soft link file has to go first, as symlink does not replace an existing name.
    ASSERT_EQ(unlink("vbox_job.xml"), 0);
    write("sym_target.xml", "<vbox_job><os_name>Sym</os_name></vbox_job>");
    ASSERT_EQ(symlink("sym_target.xml", "vbox_job.xml"), 0);
    // A new VM, so that "Soft" from the first parse cannot be mistaken for a result of this one.
    VBOX_VM vm2;
    EXPECT_EQ(parse_job_file(vm2, copy_list), 0);
    EXPECT_EQ(vm2.os_name, "Sym");
}

TEST(CommandLine, Scan) {
    // The arguments and the outcome expected in full, so that an option changing another's value
    // is noticed. The zeros are what stays when an option is not given or its value is refused.
    struct Case {
        std::vector<const char*> argv;
        double trickle;
        double nthreads;
        int vm_image;
        bool register_only;
    };
    // A repeated option takes the last good value: 1 then 7 gives 7, but 3 followed by a number
    // too large for int stays 3. In the --bogus case "--register_only" is used up as the value of
    // --nthreads, which gives 0 threads and leaves the flag off.
    const Case cases[] = {
        {{"vmcorral"}, 0, 0, 0, false},
        {{"vmcorral", "--trickle", "3600"}, 3600, 0, 0, false},
        {{"vmcorral", "--trickle", "0"}, 0, 0, 0, false},
        {{"vmcorral", "--nthreads", "2.5", "--vmimage", "3", "--register_only"}, 0, 2.5, 3, true},
        {{"vmcorral", "--vmimage", "1", "--vmimage", "7"}, 0, 0, 7, false},
        // Unknown arguments are ignored; a value is consumed even if it
        // looks like an option.
        {{"vmcorral", "--bogus", "--nthreads", "--register_only"}, 0, 0, 0, false},
        // A value option given last has no value and is ignored.
        {{"vmcorral", "--nthreads", "4", "--trickle"}, 0, 4, 0, false},
        {{"vmcorral", "--vmimage"}, 0, 0, 0, false},
        {{"vmcorral", "--register_only", "--nthreads"}, 0, 0, 0, true},
        // An image number is a whole number within int's range; anything
        // else is refused and leaves the number before it.
        {{"vmcorral", "--vmimage", "3", "--vmimage", "4294967299"}, 0, 0, 3, false},
        {{"vmcorral", "--vmimage", "2x"}, 0, 0, 0, false},
        {{"vmcorral", "--vmimage", "-4"}, 0, 0, 0, false},
        {{"vmcorral", "--vmimage", ""}, 0, 0, 0, false},
        {{"vmcorral", "--vmimage", "2147483647"}, 0, 0, 2147483647, false},
    };
    for (const Case& c : cases) {
        // The arguments joined into one line, so that a failure shows which command line it
        // belongs to.
        std::string shown;
        for (const char* a : c.argv) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        std::vector<char*> argv;
        for (const char* a : c.argv) argv.push_back((char*)a);
        // Ends the array with a null pointer, as main's argv does. The count passed below comes
        // from c.argv and leaves it out.
        argv.push_back(nullptr);
        VMCORRAL_ARGS args;
        VBOX_VM vm;
        scan_command_line((int)c.argv.size(), argv.data(), args, vm);
        EXPECT_EQ(args.trickle_period, c.trickle);
        EXPECT_EQ(args.nthreads, c.nthreads);
        EXPECT_EQ(args.vm_image, c.vm_image);
        // This flag is stored in the VM, while the other three options go to args; hence both are
        // passed to the scan.
        EXPECT_EQ(vm.register_only, c.register_only);
    }
}

TEST(MsgPrefix, FormatAndCut) {
    char buf[256];
    // The function returns the caller's buffer, so a call can stand directly among the arguments
    // of a print.
    EXPECT_EQ(vmcorral_msg_prefix(buf, sizeof(buf)), buf);
    std::string prefix = buf;
    // The text is the prefix and nothing more: the blank before a message is left to the caller.
    EXPECT_EQ(prefix_length(prefix), prefix.size()) << buf;
    // The time stamp takes 19 characters and a blank follows, so the parenthesis is at index 20.
    EXPECT_EQ(prefix.substr(20), "(" + std::to_string(getpid()) + "):");
    // Room for ten characters and the terminator, far less than a whole prefix needs.
    char small[11];
    // The fill leaves no zero byte in the buffer, so the end that strlen finds must have been
    // written by the call.
    memset(small, 'Z', sizeof(small));
    vmcorral_msg_prefix(small, sizeof(small));
    EXPECT_EQ(strlen(small), 10u);
    // The first ten characters are the date part, so a second passing between the two calls makes
    // no difference.
    EXPECT_EQ(std::string(small), std::string(buf).substr(0, 10));
}
