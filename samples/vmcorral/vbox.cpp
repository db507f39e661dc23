// The VM record, with the command builder and the reading of VBoxManage's
// result codes. The runner is in vbox_runner.cpp, the host checks in
// vbox_host.cpp.
#include "vbox.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "error_numbers.h"
#include "floppyio.h"
#include "norla_api.h"
#include "util.h"
#include "vmcorral.h"

// ---------------------------------------------------------------- commands

void VBOX_COMMAND::literal_char(char c) {
    if (c == '"') {
        in_quotes_ = !in_quotes_;
        have_current_ = true;
    } else if (c == ' ' && !in_quotes_) {
        if (have_current_) {
            args_.push_back(current_);
            current_.clear();
            have_current_ = false;
        }
    } else {
        current_ += c;
        have_current_ = true;
    }
}

VBOX_COMMAND& VBOX_COMMAND::operator<<(const char* literal) {
    text_ += literal;
    for (const char* p = literal; *p; p++) literal_char(*p);
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::operator<<(const std::string& value) {
    text_ += value;
    current_ += value;
    have_current_ = true;
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::operator<<(int value) {
    return *this << std::to_string(value);
}

void VBOX_COMMAND::prepend(const char* literal) {
    VBOX_COMMAND head(literal);
    std::vector<std::string> front = head.args();
    args_.insert(args_.begin(), front.begin(), front.end());
    text_ = head.text_ + text_;
}

std::vector<std::string> VBOX_COMMAND::args() const {
    std::vector<std::string> all = args_;
    if (have_current_) all.push_back(current_);
    return all;
}

// The code in "(0x...)" at `open`, read up to the next ")" (or the end) as
// VirtualBox prints it (unsigned) into the 32-bit int; false when the text
// there is no hexadecimal number.
static bool read_code_at(const std::string& output, size_t open, int& code) {
    size_t close = output.find(')', open);
    std::string text =
        output.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    char* end = nullptr;
    errno = 0;
    unsigned long value = strtoul(text.c_str(), &end, 16);
    if (end == text.c_str() || errno != 0) return false;
    code = (int)(unsigned int)value;
    return true;
}

int vbox_result_code(const std::string& output) {
    int retval = 0;
    // The failure's own code stands in its "Details: code NAME (0x...)"
    // line; the message before it may hold another number in the same
    // form, such as the VM process's "exit code 1 (0x1)".
    size_t details = output.find("Details: code ");
    size_t open = std::string::npos;
    if (details != std::string::npos) {
        size_t eol = output.find('\n', details);
        open = output.find("(0x", details);
        if (open > eol || !read_code_at(output, open, retval)) open = std::string::npos;
    }
    if (open == std::string::npos) {
        open = output.find("(0x");
        if (open != std::string::npos && !read_code_at(output, open, retval)) retval = 0;
    }
    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
        retval = VBOX_E_RPC_UNAVAILABLE;
    }
    return retval;
}

// ------------------------------------------------------------------ record

VBOX_VM::VBOX_VM()
    : floppy_channel(nullptr),
      guest_log_hours(0),
      guest_log_minutes(0),
      guest_log_seconds(0),
      guest_log_fraction(0),
      vm_disk_controller_type("ide"),
      vm_disk_controller_model("PIIX4"),
      job_duration(0),
      current_cpu_time(0),
      minimum_checkpoint_interval(600.0),
      suspended(false),
      network_suspended(false),
      online(false),
      saving(false),
      restoring(false),
      crashed(false),
      enable_tabo_dataformat(false),
      enable_shared_directory(false),
      enable_floppyio(false),
      enable_remotedesktop(false),
      enable_network(false),
      register_only(false),
      pf_host_port(0),
      pf_guest_port(0),
      rd_host_port(0),
      headless(true),
      vm_pid(0),
      created_by_run(false) {}

VBOX_VM::~VBOX_VM() {
    delete floppy_channel;
    floppy_channel = nullptr;
}

bool VBOX_VM::is_virtualbox_error_recoverable(int retval) {
    return retval == VBOX_E_SESSION_LOCKED && !invalid_state_not_lock;
}

bool vbox_output_tells_session_lock(const std::string& output) {
    static const char* const lock_texts[] = {
        "is already locked for a session",  // commands that take a write lock
        "is already locked by a session",   // startvm on a VM that is starting or running
        "while it is locked",               // unregistervm
    };
    for (const char* text : lock_texts) {
        if (output.find(text) != std::string::npos) return true;
    }
    return false;
}

void VBOX_VM::dumphypervisorstatusreports() {}

bool VBOX_VM::get_slot_directory(std::string& dir) {
    char buf[256];
    if (!getcwd(buf, sizeof(buf))) buf[0] = '\0';
    dir = buf;
    return !dir.empty();
}
