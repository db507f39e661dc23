// The client's proxy configuration (HTTP and SOCKS proxies, their credentials,
// the hosts that bypass them), carried in the init data as "proxy_info".
// parse() is called right after fetch_tag() delivered "proxy_info" and reads
// through "/proxy_info"; write() prints the same element.
#ifndef NORLA_PROXY_INFO_H
#define NORLA_PROXY_INFO_H

#include "miofile.h"
#include "parse.h"

struct PROXY_INFO {
    bool present;  // a proxy server is named; set by parse()
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];  // as delivered
    int autodetect_protocol;
    char autodetect_server_name[256];  // empty if detection found none
    int autodetect_port;

    PROXY_INFO() { clear(); }
    // Strings empty, flags false, autodetect_protocol 0, the three ports 80.
    void clear();
    // Zeroes every field (ports included), then reads the element. A value
    // too long for its field keeps its first 255 characters. 0, or -112 if
    // the input ends or an item overflows first (present is then not set).
    int parse(XML_PARSER& xp);
    // parse(), then switches on each proxy and the HTTP authentication whose
    // server or user name was given. 0 or parse()'s error.
    int parse_config(XML_PARSER& xp);
    // Credentials are escaped, server names and no_proxy are not. Returns 0.
    int write(MIOFILE& out);
};

#endif
