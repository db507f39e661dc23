#include "network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "error_numbers.h"

namespace {
// The resolver's last result, for socket_error_str().
int last_resolver_error = 0;
}  // namespace

int norla_socket(int& fd, int af) {
    fd = socket(af, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("socket");
        return ERR_SOCKET;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int norla_socket_asynch(int fd, bool asynch) {
    // The current flags are read first so that only O_NONBLOCK changes and the other status flags
    // survive.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return ERR_FCNTL;
    if (asynch) {
        flags |= O_NONBLOCK;
    } else {
        flags &= ~O_NONBLOCK;
    }
    if (fcntl(fd, F_SETFL, flags) < 0) return ERR_FCNTL;
    return 0;
}

int norla_close_socket(int sock) {
    return close(sock);
}

int get_socket_error(int fd) {
    int n = 0;
    socklen_t len = sizeof(n);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &n, &len);
    return n;
}

#if defined(VMC_NO_NAME_SERVICE)
// A statically linked program cannot load the C library's name-service
// modules safely (they must be of the very C library version it was built
// with), so it resolves no names but "localhost"; an IPv4 address in
// dotted form is taken as it is, as the resolver takes it.
int resolve_hostname(const char* hostname, sockaddr_storage& ip_addr) {
    last_resolver_error = EAI_NONAME;
    in_addr a4;
    if (hostname && inet_pton(AF_INET, hostname, &a4) == 1) {
        last_resolver_error = 0;
        sockaddr_in* sin = (sockaddr_in*)&ip_addr;
        sin->sin_family = AF_INET;
        sin->sin_addr = a4;
        return 0;
    }
    if (!hostname || strcmp(hostname, "localhost") != 0) {
        fprintf(stderr, "resolve_hostname: %s: no name service in this build\n",
                hostname ? hostname : "(null)");
        return last_resolver_error;
    }
    last_resolver_error = 0;
    sockaddr_in* sin = (sockaddr_in*)&ip_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0x7f000001);
    return 0;
}
#else
int resolve_hostname(const char* hostname, sockaddr_storage& ip_addr) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int retval = getaddrinfo(hostname, nullptr, &hints, &res);
    last_resolver_error = retval;
    if (retval) {
        // The resolver's code says what failed; errno means something only
        // for EAI_SYSTEM.
        fprintf(stderr, "getaddrinfo: %s\n",
                retval == EAI_SYSTEM ? strerror(errno) : gai_strerror(retval));
        return retval;
    }
    size_t len = res->ai_addrlen;
    if (len > sizeof(ip_addr)) len = sizeof(ip_addr);
    memcpy(&ip_addr, res->ai_addr, len);
    freeaddrinfo(res);
    return 0;
}
#endif

int resolve_hostname_or_ip_addr(const char* hostname, sockaddr_storage& ip_addr) {
    in_addr a4;
    if (inet_pton(AF_INET, hostname, &a4) == 1) {
        sockaddr_in* sin = (sockaddr_in*)&ip_addr;
        sin->sin_family = AF_INET;
        sin->sin_addr = a4;
        return 0;
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, hostname, &a6) == 1) {
        sockaddr_in6* sin6 = (sockaddr_in6*)&ip_addr;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = a6;
        return 0;
    }
    return resolve_hostname(hostname, ip_addr);
}

bool is_localhost(sockaddr_storage& s) {
    if (s.ss_family == AF_INET6) {
        char buf[INET6_ADDRSTRLEN];
        const sockaddr_in6* sin6 = (const sockaddr_in6*)&s;
        if (!inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf))) return false;
        return !strcmp(buf, "::1");
    }
    if (s.ss_family == AF_INET) {
        const sockaddr_in* sin = (const sockaddr_in*)&s;
        return ntohl(sin->sin_addr.s_addr) == 0x7f000001;
    }
    return false;
}

bool same_ip_addr(sockaddr_storage& s1, sockaddr_storage& s2) {
    if (s1.ss_family != s2.ss_family) return false;
    if (s1.ss_family == AF_INET6) {
        const sockaddr_in6* a = (const sockaddr_in6*)&s1;
        const sockaddr_in6* b = (const sockaddr_in6*)&s2;
        return !memcmp(&a->sin6_addr, &b->sin6_addr, 16);
    }
    if (s1.ss_family == AF_INET) {
        const sockaddr_in* a = (const sockaddr_in*)&s1;
        const sockaddr_in* b = (const sockaddr_in*)&s2;
        return !memcmp(&a->sin_addr, &b->sin_addr, 4);
    }
    // Other families never match, so two zeroed structures are not equal.
    return false;
}

const char* socket_error_str() {
    static char buf[80];
    switch (last_resolver_error) {
        case EAI_NONAME:
            return "host not found";
        case EAI_AGAIN:
            return "host not found or server failure";
        case EAI_FAIL:
            return "a nonrecoverable error occurred";
#ifdef EAI_NODATA
        case EAI_NODATA:
            return "valid name, no data record of requested type";
#endif
        case EAI_SYSTEM:
            // For EAI_SYSTEM the cause is in errno, which is read now, not when the lookup failed.
            snprintf(buf, sizeof(buf), "network internal error %d", errno);
            return buf;
        default:
            snprintf(buf, sizeof(buf), "error %d", last_resolver_error);
            return buf;
    }
}

void reset_dns() {}
