// Thin helpers over sockets and name resolution, with the runtime's error
// codes. Sockets made here are close-on-exec, so the programs the wrapper
// starts never inherit them.
#ifndef NORLA_NETWORK_H
#define NORLA_NETWORK_H

#include <sys/socket.h>

// A stream socket of `af` (AF_INET, AF_INET6) in `sock`. 0, or -153 after
// printing the system error.
int norla_socket(int& sock, int af = AF_INET);

// Sets (or clears) the socket's non-blocking flag. 0, or -154.
int norla_socket_asynch(int sock, bool asynch);

int norla_close_socket(int sock);

// The socket's pending error number (SO_ERROR).
int get_socket_error(int fd);

// First IPv4 stream address of `hostname` in `ip_addr`. 0, or the resolver's
// code after printing it. The release build, linked statically, resolves
// only "localhost" (127.0.0.1).
int resolve_hostname(const char* hostname, sockaddr_storage& ip_addr);

// A dotted IPv4 or a textual IPv6 address is stored as it is (family and
// address only; port and length stay as they were); anything else is resolved.
int resolve_hostname_or_ip_addr(const char* hostname, sockaddr_storage& ip_addr);

// 127.0.0.1 or ::1.
bool is_localhost(sockaddr_storage& s);

// Same family and same address bytes; an IPv4 address never equals an IPv6
// one, mapped or not.
bool same_ip_addr(sockaddr_storage& s1, sockaddr_storage& s2);

// Text for the last name-resolution error. The returned text may live in a
// static buffer that the next call overwrites.
const char* socket_error_str();

void reset_dns();

#endif
