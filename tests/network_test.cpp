#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

sockaddr_storage addr(const char* text) {
    sockaddr_storage s;
    memset(&s, 0, sizeof(s));
    EXPECT_EQ(resolve_hostname_or_ip_addr(text, s), 0) << text;
    return s;
}

TEST(Network, LiteralAddressesAndLocalhost) {
    struct Case {
        const char* text;
        int family;
        bool local;
    } cases[] = {
        {"127.0.0.1", AF_INET, true},
        {"127.0.0.2", AF_INET, false},
        {"10.1.2.3", AF_INET, false},
        {"::1", AF_INET6, true},
        {"::2", AF_INET6, false},
        {"fe80::1", AF_INET6, false},
        {"::ffff:127.0.0.1", AF_INET6, false},
    };
    for (const Case& c : cases) {
        sockaddr_storage s = addr(c.text);
        EXPECT_EQ(s.ss_family, c.family) << c.text;
        EXPECT_EQ(is_localhost(s), c.local) << c.text;
    }
    // A cleared structure has family 0, neither IPv4 nor IPv6.
    sockaddr_storage none;
    memset(&none, 0, sizeof(none));
    EXPECT_FALSE(is_localhost(none));
}

TEST(Network, LiteralLeavesPortAlone) {
    sockaddr_storage s;
    memset(&s, 0, sizeof(s));
    ((sockaddr_in*)&s)->sin_port = htons(4242);
    ASSERT_EQ(resolve_hostname_or_ip_addr("192.168.0.1", s), 0);
    // The resolver fills in family and address without clearing the structure, so a caller may set
    // the port first.
    EXPECT_EQ(ntohs(((sockaddr_in*)&s)->sin_port), 4242);
}

TEST(Network, SameAddress) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.2", false},
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"127.0.0.1", "::ffff:127.0.0.1", false},
    };
    for (const Case& c : cases) {
        sockaddr_storage a = addr(c.a), b = addr(c.b);
        EXPECT_EQ(same_ip_addr(a, b), c.same) << c.a << " " << c.b;
    }
}

TEST(Network, SocketIsCloseOnExecAndTogglesBlocking) {
    int fd = -1;
    ASSERT_EQ(norla_socket(fd, AF_INET), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(norla_socket_asynch(fd, true), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(norla_socket_asynch(fd, false), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(get_socket_error(fd), 0);
    EXPECT_EQ(norla_close_socket(fd), 0);
    // The socket is closed by now, so the mode switch must report an error.
    EXPECT_EQ(norla_socket_asynch(fd, true), -154);
    int bad = 0;
    EXPECT_EQ(norla_socket(bad, 12345), -153);
}

// A name that does not resolve and an address that needs no resolving, on
// any host: neither depends on the host's files (/etc/hosts, resolv.conf),
// which a minimal system may lack. The failure's line names the resolver's
// reason, not errno, which the resolver leaves as it was.
TEST(Network, ResolverErrors) {
    sockaddr_storage s;
    memset(&s, 0, sizeof(s));
    errno = 0;
    testing::internal::CaptureStderr();
    // The reserved .invalid domain never resolves, with or without a network.
    int code = resolve_hostname("no-such-host.invalid", s);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(code, 0);
    EXPECT_GT(strlen(socket_error_str()), 0u);
    // The resolver's own text, or, in the build without a name service, that.
    const std::string resolver_text =
        std::string("getaddrinfo: ") + (code == EAI_SYSTEM ? "" : gai_strerror(code));
    EXPECT_TRUE(said.rfind(resolver_text, 0) == 0 ||
                said == "resolve_hostname: no-such-host.invalid: no name service in this build\n")
        << said;
    EXPECT_EQ(said.find("Success"), std::string::npos) << said;

    memset(&s, 0, sizeof(s));
    ASSERT_EQ(resolve_hostname("127.0.0.1", s), 0);
    EXPECT_EQ(s.ss_family, AF_INET);
    EXPECT_TRUE(is_localhost(s));
}

}  // namespace
