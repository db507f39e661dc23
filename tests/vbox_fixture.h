// A slot for controller tests: a fresh temporary directory as the working
// directory, a private bin directory first on PATH whose VBoxManage is the
// test's choice, VBOX_USER_HOME inside the slot, and the retry sleeps
// recorded instead of slept.
#ifndef VMC_TESTS_VBOX_FIXTURE_H
#define VMC_TESTS_VBOX_FIXTURE_H

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "procinfo.h"
#include "util.h"
#include "vbox.h"

class VboxSlotTest : public ::testing::Test {
  protected:
    static std::vector<double>& sleeps() {
        static std::vector<double> s;
        return s;
    }
    static void record_sleep(double seconds) { sleeps().push_back(seconds); }

    void SetUp() override {
        char tmpl[] = "/tmp/vmc_vbox_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        slot = dir + "/slot";
        bin = dir + "/bin";
        mkdir(slot.c_str(), 0755);
        mkdir(bin.c_str(), 0755);
        mkdir((slot + "/vbox_home").c_str(), 0755);
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir(slot.c_str()), 0);
        const char* path = getenv("PATH");
        old_path = path ? path : "";
        setenv("PATH", (bin + ":" + old_path).c_str(), 1);
        setenv("VBOX_USER_HOME", (slot + "/vbox_home").c_str(), 1);
        unsetenv("VBM_FAKE_OUTPUT");
        unsetenv("VBM_FAKE_ERROR");
        sleeps().clear();
        vbox_retry_sleep = record_sleep;
        vbox_command_deadline = VBOX_COMMAND_DEADLINE;
    }

    void TearDown() override {
        vbox_command_deadline = VBOX_COMMAND_DEADLINE;
        unsetenv("VBM_FAKE_OUTPUT");
        unsetenv("VBM_FAKE_ERROR");
        setenv("PATH", old_path.c_str(), 1);
        if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_cwd;
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
    }

    // VBoxManage becomes the fake tool of the test helpers.
    void use_fake_tool() {
        std::string target = std::string(VMC_BINARY_DIR) + "/tests/helpers/vbm_fake";
        ASSERT_EQ(symlink(target.c_str(), (bin + "/VBoxManage").c_str()), 0);
    }

    // VBoxManage becomes the VirtualBox stand-in of tools/, when it exists.
    bool use_standin_tool() {
        std::string target = std::string(VMC_TOOLS_DIR) + "/VBoxManage";
        if (access(target.c_str(), X_OK) != 0) return false;
        return symlink(target.c_str(), (bin + "/VBoxManage").c_str()) == 0;
    }

    // The fake tool prints these, whatever the command.
    static void fake_prints(const std::string& out, const std::string& err = "") {
        setenv("VBM_FAKE_OUTPUT", out.c_str(), 1);
        if (err.empty()) {
            unsetenv("VBM_FAKE_ERROR");
        } else {
            setenv("VBM_FAKE_ERROR", err.c_str(), 1);
        }
    }

    static std::string read_file(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    static void write_file(const std::string& path, const std::string& text) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }

    // Command lines run so far, from the replay file.
    static std::vector<std::string> replayed() {
        std::vector<std::string> lines;
        std::istringstream in(read_file("vbox_replay.txt"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static size_t count(const std::string& text, const std::string& needle) {
        size_t n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
            n++;
        return n;
    }

    std::string dir, slot, bin, old_cwd, old_path;
};

// A slot with a VM record whose process is a child of the test: a sleeper
// started under a name of the test's choice. The controller's waits for a
// process's end are shortened: a signalled process still takes a moment to
// end, more so on a loaded machine.
class VmProcessTest : public VboxSlotTest {
  protected:
    static void short_wait(double) { usleep(50000); }

    void SetUp() override {
        VboxSlotTest::SetUp();
        vbox_wait_sleep = short_wait;
        vm.health.own_end_exit_grace = vm.health.silent_exit_grace = 0.2;
    }
    void TearDown() override {
        for (pid_t p : children_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        vbox_wait_sleep = norla_sleep;
        VboxSlotTest::TearDown();
    }

    // A sleeping child started as `name` (a link to sleep in the test's bin).
    pid_t start_as(const std::string& name) {
        std::string program = bin + "/" + name;
        if (access(program.c_str(), X_OK) != 0) {
            EXPECT_EQ(symlink("/bin/sleep", program.c_str()), 0);
        }
        pid_t pid = fork();
        if (pid == 0) {
            execl(program.c_str(), program.c_str(), "60", (char*)nullptr);
            _exit(127);
        }
        children_.push_back(pid);
        // Until exec is done the child is still this test's program.
        std::string line;
        for (int i = 0;
             i < 200 && !(process_command_line(pid, line) && line.find(name) != std::string::npos);
             i++) {
            usleep(10000);
        }
        return pid;
    }

    bool reaped_or_gone(pid_t pid) { return !process_is_running(pid); }

    VBOX_VM vm;
    std::vector<pid_t> children_;
};

#endif
