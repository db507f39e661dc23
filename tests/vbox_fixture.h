// A slot for controller tests: a fresh temporary directory as the working
// directory, a private bin directory first on PATH whose VBoxManage is the
// test's choice, VBOX_USER_HOME inside the slot, and the retry sleeps
// recorded instead of slept.
#ifndef VMC_TESTS_VBOX_FIXTURE_H
#define VMC_TESTS_VBOX_FIXTURE_H

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

#endif
