// The host-wide port lease: see vbox_ports.h.
#include "vbox_ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.h"
#include "vmcorral_state.h"

namespace {

const char LEASE_FILE[] = "/vmcorral_ports.txt";
// The lock sits on a file of its own: a process loses its fcntl locks on a file as soon as it
// closes any descriptor of it, so reading and closing a locked lease file would drop the lock
// before the new leases are written.
const char LOCK_FILE[] = "/vmcorral_ports.lock";

// System-chosen ports tried before giving up: each is free when bound, and
// only one held by another VM is passed over.
const int PICK_ATTEMPTS = 64;

// The lease file's lock, held from construction to destruction. fcntl
// locks belong to the process, and the wrapper takes this one from a
// single thread only.
class LeaseLock {
  public:
    explicit LeaseLock(const std::string& home) {
        std::string path = home + LOCK_FILE;
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        // Start and length stay zero, which locks the whole file, even an empty one.
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        int rc;
        // Waits until the other holder lets go; a signal only interrupts the wait, which then goes
        // on.
        while ((rc = fcntl(fd_, F_SETLKW, &fl)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            // Leaves -1 behind, so that held() reports the failure and the destructor has nothing
            // to close.
            close(fd_);
            fd_ = -1;
        }
    }
    ~LeaseLock() {
        if (fd_ >= 0) close(fd_);  // closing the descriptor drops the lock
    }
    LeaseLock(const LeaseLock&) = delete;
    LeaseLock& operator=(const LeaseLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A file that cannot be opened reads as empty text, hence as no leases, so the first lease in a
// home needs no setup.
std::string slurp_file(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool held_by_other(const std::vector<PORT_LEASE>& leases, int port, const std::string& vm) {
    for (const PORT_LEASE& l : leases) {
        // The VM's own leases do not count, so it can ask again for the port it already has.
        if (l.port == port && l.vm != vm) return true;
    }
    return false;
}

// The leases whose VM still exists: its settings file is still there.
std::vector<PORT_LEASE> live_leases(const std::vector<PORT_LEASE>& leases) {
    std::vector<PORT_LEASE> live;
    for (const PORT_LEASE& l : leases) {
        if (file_exists(l.settings)) live.push_back(l);
    }
    return live;
}

bool store(const std::string& home, const std::vector<PORT_LEASE>& leases) {
    std::string path = home + LEASE_FILE;
    return write_state_file(path.c_str(), format_port_leases(leases));
}

}  // namespace

int probe_port(int port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return ERR_BIND;
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    // VirtualBox's listeners bind with SO_REUSEADDR: a port that holds only
    // connections in TIME_WAIT (a browser or viewer that just let go, a VM
    // just powered off) is theirs to bind again, and so it is free here.
    if (port) {
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((unsigned short)port);
    int bound = ERR_BIND;
    if (bind(sock, (struct sockaddr*)&addr, sizeof(addr)) == 0) {
        socklen_t len = sizeof(addr);
        if (getsockname(sock, (struct sockaddr*)&addr, &len) == 0) bound = ntohs(addr.sin_port);
    }
    close(sock);
    return bound;
}

std::vector<PORT_LEASE> parse_port_leases(const std::string& text) {
    std::vector<PORT_LEASE> leases;
    size_t start = 0;
    while (start < text.size()) {
        size_t eol = text.find('\n', start);
        // A last line without its end was cut short: it is not a lease.
        if (eol == std::string::npos) break;
        std::string line = text.substr(start, eol - start);
        start = eol + 1;
        size_t a = line.find(' ');
        // A failed search carries npos through to c, so one test catches any line with too few
        // blanks. In "5000 forward vm1 /a b/vm1.vbox" the blanks are at 4, 12 and 16, and
        // everything from 17 on is the path.
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
        if (c == std::string::npos || c + 1 >= line.size()) continue;
        std::string port = line.substr(0, a);
        char* end = nullptr;
        long value = strtol(port.c_str(), &end, 10);
        // Trailing characters as in "80x" stop strtol early, and a number too large for a long
        // comes back as LONG_MAX or LONG_MIN, outside the range.
        if (port.empty() || *end || value < 1 || value > 65535) continue;
        PORT_LEASE l;
        l.port = (int)value;
        l.kind = line.substr(a + 1, b - a - 1);
        l.vm = line.substr(b + 1, c - b - 1);
        l.settings = line.substr(c + 1);
        // Two blanks in a row give an empty field. The path has at least one character here, as
        // the check on c made sure.
        if (l.kind.empty() || l.vm.empty() || l.settings[0] != '/') continue;
        leases.push_back(l);
    }
    return leases;
}

std::string format_port_leases(const std::vector<PORT_LEASE>& leases) {
    std::string text;
    for (const PORT_LEASE& l : leases) {
        // Fields are written unescaped, so kind and VM name must hold no blank and no field a line
        // break, or parsing would split them elsewhere.
        text += std::to_string(l.port) + " " + l.kind + " " + l.vm + " " + l.settings + "\n";
    }
    return text;
}

// Takes no lock itself and keeps leases whose settings file is gone; the functions below lock
// first and filter with live_leases.
std::vector<PORT_LEASE> read_port_leases(const std::string& home) {
    return parse_port_leases(slurp_file(home + LEASE_FILE));
}

int lease_port(const std::string& home, const std::string& vm, const std::string& settings,
               const char* kind, int wanted) {
    // Held until return, so reading, picking and storing are one step to other wrappers.
    LeaseLock lock(home);
    if (!lock.held()) return ERR_FOPEN;
    std::vector<PORT_LEASE> leases = live_leases(read_port_leases(home));

    int port = 0;
    // Comparing with the result also turns down numbers out of range: 70000 is cut to 4464 for the
    // bind, which does not match.
    if (wanted > 0 && !held_by_other(leases, wanted, vm) && probe_port(wanted) == wanted) {
        port = wanted;
    }
    for (int attempt = 0; !port && attempt < PICK_ATTEMPTS; attempt++) {
        int picked = probe_port(0);
        // A failed bind ends the search at once; only a port leased to another VM is worth another
        // try.
        if (picked < 0) return picked;
        if (!held_by_other(leases, picked, vm)) port = picked;
    }
    if (!port) return ERR_BIND;

    std::vector<PORT_LEASE> kept;
    for (const PORT_LEASE& l : leases) {
        // The VM's lease of the other kind stays.
        if (!(l.vm == vm && l.kind == kind)) kept.push_back(l);
    }
    PORT_LEASE mine;
    mine.port = port;
    mine.kind = kind;
    mine.vm = vm;
    mine.settings = settings;
    kept.push_back(mine);
    // A port whose lease was not written is not handed out, since other wrappers could not see it.
    if (!store(home, kept)) return ERR_FOPEN;
    return port;
}

// The value of `key=` on a line of its own, without its quotes; empty when
// there is none.
static std::string machinereadable_value(const std::string& text, const std::string& key) {
    std::string at_line_start = "\n" + key + "=";
    size_t p = text.compare(0, key.size() + 1, key + "=") == 0 ? 0 : text.find(at_line_start);
    if (p == std::string::npos) return "";
    p = text.find('=', p) + 1;
    size_t eol = text.find('\n', p);
    std::string value = text.substr(p, eol == std::string::npos ? std::string::npos : eol - p);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// A whole decimal port number (1..65535), or 0.
static int port_number(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    return (*end || value < 1 || value > 65535) ? 0 : (int)value;
}

VM_PORT_SETTINGS parse_vm_port_settings(const std::string& machinereadable) {
    VM_PORT_SETTINGS ports;
    // Rules read "name,protocol,host address,host port,guest address,guest
    // port"; the forwarding rules of every adapter are numbered in a row.
    for (int i = 0;; i++) {
        std::string rule = machinereadable_value(machinereadable, "Forwarding(" + std::to_string(i) + ")");
        if (rule.empty()) break;
        if (rule.compare(0, 9, "vmcorral,") != 0) continue;
        size_t a = rule.find(',', 9), b = a == std::string::npos ? a : rule.find(',', a + 1);
        size_t c = b == std::string::npos ? b : rule.find(',', b + 1);
        if (c != std::string::npos) ports.forward = port_number(rule.substr(b + 1, c - b - 1));
        break;
    }
    ports.desktop_on = machinereadable_value(machinereadable, "vrde") == "on";
    if (ports.desktop_on) {
        // "vrdeports" holds the setting; "vrdeport" the port in use while the
        // VM runs (-1 while it does not), or, in older versions, the setting.
        ports.desktop = port_number(machinereadable_value(machinereadable, "vrdeports"));
        if (!ports.desktop) ports.desktop = port_number(machinereadable_value(machinereadable, "vrdeport"));
    }
    return ports;
}

int release_ports(const std::string& home, const std::string& vm) {
    LeaseLock lock(home);
    if (!lock.held()) return ERR_FOPEN;
    std::vector<PORT_LEASE> all = read_port_leases(home);
    std::vector<PORT_LEASE> kept;
    for (const PORT_LEASE& l : live_leases(all)) {
        if (l.vm != vm) kept.push_back(l);
    }
    // Compared with the unfiltered list, so leases of vanished VMs also cause a rewrite, even when
    // this VM had none; with nothing dropped the file is left alone.
    if (kept.size() == all.size()) return 0;
    return store(home, kept) ? 0 : ERR_FOPEN;
}
