// Proxy settings: reader and writer of the "proxy_info" element.

#include "proxy_info.h"

#include "error_numbers.h"
#include "record_reader.h"

void PROXY_INFO::clear() {
    present = false;
    use_http_proxy = use_http_auth = use_socks_proxy = false;
    http_server_name[0] = 0;
    http_user_name[0] = 0;
    http_user_passwd[0] = 0;
    socks_server_name[0] = 0;
    socks5_user_name[0] = 0;
    socks5_user_passwd[0] = 0;
    no_proxy[0] = 0;
    autodetect_server_name[0] = 0;
    autodetect_protocol = 0;
    http_server_port = 80;
    socks_server_port = 80;
    autodetect_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    static const char* const known[] = {"use_http_proxy",
                                        "use_socks_proxy",
                                        "use_http_auth",
                                        "socks_server_name",
                                        "socks_server_port",
                                        "http_server_name",
                                        "http_server_port",
                                        "socks5_user_name",
                                        "socks5_user_passwd",
                                        "http_user_name",
                                        "http_user_passwd",
                                        "no_proxy",
                                        nullptr};
    clear();
    http_server_port = socks_server_port = autodetect_port = 0;
    while (!xp.fetch_tag()) {
        bool is_tag = xp.item_is_tag;
        if (!is_tag) continue;
        if (xp.tag_is("/proxy_info")) {
            present = http_server_name[0] || socks_server_name[0];
            return 0;
        }
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        if (xp.parse_str("socks_server_name", socks_server_name, sizeof(socks_server_name)))
            continue;
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (xp.parse_str("http_server_name", http_server_name, sizeof(http_server_name))) continue;
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (xp.parse_str("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
        if (xp.parse_str("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd)))
            continue;
        if (xp.parse_str("http_user_name", http_user_name, sizeof(http_user_name))) continue;
        if (xp.parse_str("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
        if (xp.parse_str("no_proxy", no_proxy, sizeof(no_proxy))) continue;
        pass_over_item(xp, is_tag, known, false, "PROXY_INFO::parse");
    }
    return ERR_XML_PARSE;
}

int PROXY_INFO::parse_config(XML_PARSER& xp) {
    int retval = parse(xp);
    if (retval) return retval;
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

int PROXY_INFO::write(MIOFILE& out) {
    char s5un[2048], s5up[2048], hun[2048], hup[2048];
    xml_escape(socks5_user_name, s5un, sizeof(s5un));
    xml_escape(socks5_user_passwd, s5up, sizeof(s5up));
    xml_escape(http_user_name, hun, sizeof(hun));
    xml_escape(http_user_passwd, hup, sizeof(hup));
    out.printf(
        "<proxy_info>\n"
        "%s%s%s"
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        use_http_proxy ? "    <use_http_proxy/>\n" : "",
        use_socks_proxy ? "    <use_socks_proxy/>\n" : "",
        use_http_auth ? "    <use_http_auth/>\n" : "", socks_server_name, socks_server_port,
        http_server_name, http_server_port, s5un, s5up, hun, hup, no_proxy);
    if (autodetect_server_name[0]) {
        out.printf(
            "    <autodetect_protocol>%d</autodetect_protocol>\n"
            "    <autodetect_server_name>%s</autodetect_server_name>\n"
            "    <autodetect_port>%d</autodetect_port>\n",
            autodetect_protocol, autodetect_server_name, autodetect_port);
    }
    out.printf("</proxy_info>\n");
    return 0;
}
