// The host-wide port lease: its file, the pick under the lock, and many
// processes leasing at once from one VirtualBox home.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vbox_ports.h"

namespace {

// Reads through the stream buffer until it ends, so it also works on /proc files, which report no
// size. A path that cannot be opened gives an empty string and no error; the tests that rely on
// the content check it themselves.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole file. The stream is closed on return, so the bytes are there for the next
// reader, and binary mode keeps damaged content exactly as given.
void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Each test gets a VirtualBox home of its own, so its lease file and lock start out absent and
// tests cannot see each other's ports.
class PortLease : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vmc_ports_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + home + "'";
        // A failed removal is only printed; it does not fail the test.
        if (system(cmd.c_str()) != 0) perror("rm");
    }

    // A VM's settings file, which is what keeps its leases alive.
    std::string vm_settings(const std::string& vm) {
        // For "norla_a" this gives home/norla_a/norla_a.vbox. Tests that check leases ending
        // delete this file or count on it staying.
        std::string dir = home + "/" + vm;
        mkdir(dir.c_str(), 0755);
        std::string path = dir + "/" + vm + ".vbox";
        spit(path, "<VirtualBox/>\n");
        return path;
    }

    std::string home;
};

TEST(PortLeaseFile, ReadsWhatItWritesAndSkipsDamagedLines) {
    std::vector<PORT_LEASE> leases = {{40001, PORT_KIND_FORWARD, "norla_a", "/s/a b/norla_a.vbox"},
                                      {40002, PORT_KIND_DESKTOP, "norla_a", "/s/a b/norla_a.vbox"}};
    // The settings path comes last on the line because it may hold spaces: "/s/a b/norla_a.vbox"
    // has to come back whole, not cut at "/s/a".
    std::string text = format_port_leases(leases);
    EXPECT_EQ(text,
              "40001 forward norla_a /s/a b/norla_a.vbox\n40002 desktop norla_a /s/a b/norla_a.vbox\n");
    std::vector<PORT_LEASE> back = parse_port_leases(text);
    // Fatal on a wrong count, since the lines below index into the vector.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].port, 40001);
    EXPECT_EQ(back[1].kind, PORT_KIND_DESKTOP);
    EXPECT_EQ(back[1].settings, "/s/a b/norla_a.vbox");

    // Each row gives a file's text and how many leases survive it. Ports must lie in 1 to 65535,
    // the path must be absolute, and a line counts only with its line end: in the last row "4000"
    // could be the start of a longer number, so it is dropped and the two full lines stay.
    struct Case {
        const char* text;
        size_t kept;
    } cases[] = {
        {"", 0},
        {"40001 forward norla_a /s/a.vbox", 0},  // cut short: no line end
        {"0 forward norla_a /s/a.vbox\n", 0},
        {"65536 forward norla_a /s/a.vbox\n", 0},
        {"4x001 forward norla_a /s/a.vbox\n", 0},
        {"40001 forward norla_a\n", 0},
        {"40001 forward norla_a relative.vbox\n", 0},
        {"\x01\xff garbage\n\n40001 forward norla_a /s/a.vbox\n", 1},
        {"40001 forward norla_a /s/a.vbox\n40002 desktop norla_b /s/b.vbox\n4000", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_port_leases(c.text).size(), c.kept) << c.text;
    }
}

// The last argument of lease_port is the port the caller would like, 0 for no wish. A wish is met
// only if no other VM holds a lease on that port.
TEST_F(PortLease, NoTwoVmsGetOnePort) {
    std::string a = vm_settings("norla_a"), b = vm_settings("norla_b");
    int pa = lease_port(home, "norla_a", a, PORT_KIND_FORWARD, 0);
    ASSERT_GT(pa, 0);
    // The port is free again once bound and let go, but leased to a.
    int pb = lease_port(home, "norla_b", b, PORT_KIND_FORWARD, pa);
    ASSERT_GT(pb, 0);
    EXPECT_NE(pb, pa);
    // A VM that asks again for its own port keeps it, and holds one lease of
    // each kind.
    EXPECT_EQ(lease_port(home, "norla_a", a, PORT_KIND_FORWARD, pa), pa);
    int rd = lease_port(home, "norla_a", a, PORT_KIND_DESKTOP, 0);
    ASSERT_GT(rd, 0);
    EXPECT_NE(rd, pa);
    EXPECT_NE(rd, pb);
    // Three, not four: norla_a's forward and desktop leases and norla_b's forward one. Asking
    // again for pa must replace the old entry rather than add a second.
    EXPECT_EQ(read_port_leases(home).size(), 3u);
}

TEST_F(PortLease, ABoundPortIsNotHandedOut) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below tells which one it took.
    ASSERT_EQ(bind(fd, (struct sockaddr*)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd, (struct sockaddr*)&addr, &len), 0);
    int busy = ntohs(addr.sin_port);
    int p = lease_port(home, "norla_a", vm_settings("norla_a"), PORT_KIND_FORWARD, busy);
    // The listener has to stay open until lease_port has returned, or the port would be free to
    // hand out. It is closed before the assertion, which may leave the function.
    close(fd);
    ASSERT_GT(p, 0);
    EXPECT_NE(p, busy);
}

// A port whose only connections are in TIME_WAIT: the side bound to the
// port closed first, as VirtualBox's NAT and remote-desktop listeners do
// when the VM is powered off under a browser's or viewer's connection.
// Returns the port, 0 when it could not be arranged.
int port_in_time_wait() {
    int on = 1;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr*)&addr, &len) != 0) {
        close(listener);
        return 0;
    }
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen backlog, so connect returns before
    // accept is called and one thread can play both sides.
    bool connected = connect(client, (struct sockaddr*)&addr, sizeof addr) == 0;
    int served = connected ? accept(listener, nullptr, nullptr) : -1;
    // The listener goes first, so that nothing but the accepted connection is left on the port.
    close(listener);
    if (served >= 0) close(served);  // the port's side closes first
    char c;
    // The read blocks until the served side's close arrives. Without it the client might close
    // first, and TIME_WAIT would then fall on the client's own port instead of the listener's.
    if (connected) (void)read(client, &c, 1);  // sees the end, then closes
    close(client);
    return served >= 0 ? ntohs(addr.sin_port) : 0;
}

TEST_F(PortLease, PortWithOnlyTimeWaitConnectionsIsKept) {
    int port = port_in_time_wait();
    ASSERT_GT(port, 0);
    // The kernel's own listing shows the connection waiting on that port
    // (state 06), once the last segments have crossed.
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string tcp, state;
    // Polls up to 100 times, 50 ms apart, so about five seconds at most. A port missing from the
    // listing ends the test at once.
    for (int i = 0; i < 100 && state != "06"; i++) {
        if (i) usleep(50000);
        tcp = slurp("/proc/net/tcp");
        size_t at = tcp.find(local);
        ASSERT_NE(at, std::string::npos) << tcp;
        // Skips two spaces from the match, one after the local address and one after the remote,
        // and takes the two digits that follow. In "0100007F:9C41 0100007F:D431 06" that is "06".
        state = tcp.substr(tcp.find(' ', tcp.find(' ', at) + 1) + 1, 2);
    }
    ASSERT_EQ(state, "06") << tcp;

    // A plain bind to such a port fails on Linux, while one with SO_REUSEADDR succeeds. Both the
    // probe and the full lease must therefore accept the port, or a VM restarted soon after
    // power-off would lose it.
    EXPECT_EQ(probe_port(port), port);
    EXPECT_EQ(lease_port(home, "norla_a", vm_settings("norla_a"), PORT_KIND_FORWARD, port), port);
}

TEST(VmPortSettings, ReadsTheRuleAndTheRemoteDesktopAsVirtualBoxShowsThem) {
    struct Case {
        const char* name;
        const char* text;
        int forward, desktop;
        bool desktop_on;
    } cases[] = {
        // 7.0 and 7.2: the setting in vrdeports, vrdeport -1 while stopped.
        {"stopped", "name=\"norla_a\"\nForwarding(0)=\"vmcorral,tcp,127.0.0.1,40001,,80\"\n"
                    "vrde=\"on\"\nvrdeport=-1\nvrdeports=\"40002\"\nvrdeaddress=\"\"\n",
         40001, 40002, true},
        {"running", "Forwarding(0)=\"vmcorral,tcp,127.0.0.1,40001,,80\"\nvrde=\"on\"\n"
                    "vrdeport=40002\nvrdeports=\"40002\"\n",
         40001, 40002, true},
        {"older, setting in vrdeport", "vrde=\"on\"\nvrdeport=40002\n", 0, 40002, true},
        {"other rules first", "Forwarding(0)=\"ssh,tcp,,2222,,22\"\n"
                              "Forwarding(1)=\"vmcorral,tcp,127.0.0.1,40003,,8080\"\nvrde=\"off\"\n",
         40003, 0, false},
        {"desktop off keeps no port", "vrde=\"off\"\nvrdeport=40002\n", 0, 0, false},
        {"none", "name=\"norla_a\"\nnic1=\"nat\"\n", 0, 0, false},
        {"damaged rule", "Forwarding(0)=\"vmcorral,tcp,127.0.0.1\"\n", 0, 0, false},
        {"windows line ends", "Forwarding(0)=\"vmcorral,tcp,127.0.0.1,40001,,80\"\r\n"
                              "vrde=\"on\"\r\nvrdeport=-1\r\nvrdeports=\"40002\"\r\n",
         40001, 40002, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VM_PORT_SETTINGS ports = parse_vm_port_settings(c.text);
        EXPECT_EQ(ports.forward, c.forward);
        EXPECT_EQ(ports.desktop, c.desktop);
        EXPECT_EQ(ports.desktop_on, c.desktop_on);
    }
}

TEST_F(PortLease, LeasesEndWithTheirVm) {
    std::string a = vm_settings("norla_a"), b = vm_settings("norla_b");
    int pa = lease_port(home, "norla_a", a, PORT_KIND_FORWARD, 0);
    int pb = lease_port(home, "norla_b", b, PORT_KIND_FORWARD, 0);
    ASSERT_GT(pa, 0);
    ASSERT_GT(pb, 0);
    // Removed by its job: its lease goes.
    EXPECT_EQ(release_ports(home, "norla_a"), 0);
    std::vector<PORT_LEASE> left = read_port_leases(home);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].vm, "norla_b");
    // Its settings file gone (removed elsewhere, or its slot cleared): its
    // port is free for another VM at the next lease.
    unlink(b.c_str());
    // Getting exactly pb shows that the dead lease no longer blocks the port; the count below
    // shows that it was also dropped from the file.
    EXPECT_EQ(lease_port(home, "norla_c", vm_settings("norla_c"), PORT_KIND_FORWARD, pb), pb);
    left = read_port_leases(home);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].vm, "norla_c");
}

TEST_F(PortLease, DamagedFileCostsOnlyItsDamagedLeases) {
    std::string a = vm_settings("norla_a");
    int pa = lease_port(home, "norla_a", a, PORT_KIND_FORWARD, 0);
    ASSERT_GT(pa, 0);
    std::string good = slurp(home + "/vmcorral_ports.txt");
    // Damage on both sides of the good lease: a garbage line before it and an unfinished "12"
    // after it.
    spit(home + "/vmcorral_ports.txt", "\x7f\x45\x4c\x46 not a lease\n" + good + "12");
    // Asking for pa tests that the good lease still protects its port despite the damage around
    // it.
    int pb = lease_port(home, "norla_b", vm_settings("norla_b"), PORT_KIND_FORWARD, pa);
    ASSERT_GT(pb, 0);
    EXPECT_NE(pb, pa);
    std::string text = slurp(home + "/vmcorral_ports.txt");
    // The next lease rewrites the file: both damaged parts are gone, the good line is unchanged,
    // and the new lease follows it on a line of its own.
    EXPECT_EQ(text, good + std::to_string(pb) + " forward norla_b " + home +
                        "/norla_b/norla_b.vbox\n");
}

TEST_F(PortLease, LockIsNotHeldAfterTheLease) {
    ASSERT_GT(lease_port(home, "norla_a", vm_settings("norla_a"), PORT_KIND_FORWARD, 0), 0);
    // fcntl locks are per process: a child asks without waiting.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open((home + "/vmcorral_ports.lock").c_str(), O_RDWR);
        // Zero start and length cover the whole file. F_SETLK fails at once if another process
        // holds the lock, and the child reports that as exit status 1. The parent could not test
        // this itself, as its own lock would never conflict with its request.
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PortLease, ManyProcessesAtOnceGetDistinctPorts) {
    const int kProcs = 12;
    std::vector<std::string> settings;
    // The settings files are made before any fork, so every lease has its file from the start and
    // no child can take another's for ended.
    for (int i = 0; i < kProcs; i++) settings.push_back(vm_settings("norla_" + std::to_string(i)));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            std::string vm = "norla_" + std::to_string(i);
            // A braced list is evaluated left to right, so the forward lease is taken before the
            // desktop one.
            int ports[2] = {lease_port(home, vm, settings[i], PORT_KIND_FORWARD, 0),
                            lease_port(home, vm, settings[i], PORT_KIND_DESKTOP, 0)};
            // Two ints are far below PIPE_BUF, so each write is atomic and pairs from different
            // children cannot mix. Failed leases are sent too and caught by the parent's check;
            // _exit keeps the child out of the test framework's own shutdown.
            _exit(write(fds[1], ports, sizeof ports) == (ssize_t)sizeof ports ? 0 : 1);
        }
        kids.push_back(pid);
    }
    // The parent's copy of the write end must be closed, or the read loop would never see the end
    // of the pipe after the last child exits.
    close(fds[1]);
    std::set<int> seen;
    int ports[2];
    int got = 0;
    while (read(fds[0], ports, sizeof ports) == (ssize_t)sizeof ports) {
        for (int p : ports) {
            EXPECT_GT(p, 0);
            // insert reports false in second when the port is already in the set, which covers
            // repeats between children and between one child's two kinds.
            EXPECT_TRUE(seen.insert(p).second) << "port " << p << " handed out twice";
        }
        got++;
    }
    close(fds[0]);
    for (pid_t pid : kids) waitpid(pid, nullptr, 0);
    EXPECT_EQ(got, kProcs);
    // 12 processes with two kinds each make 24 leases. Fewer would mean that one process's rewrite
    // of the file had lost another's lease.
    EXPECT_EQ(read_port_leases(home).size(), (size_t)(2 * kProcs));
}

}  // namespace
