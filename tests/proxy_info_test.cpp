// Proxy settings: the reader's zeroing and switches, the configuration
// variant, the writer's exact text and the escaping of credentials.

#include "proxy_info.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "error_numbers.h"
#include "record_test_util.h"

namespace {

// One input with its expected return code. The check runs after failed parses too, so a case can
// also pin down what was stored before the error.
struct ProxyCase {
    const char* name;
    std::string text;
    int result;
    std::function<void(const PROXY_INFO&)> check;
};

TEST(ProxyInfo, ParseCases) {
    // Longer than the 255 characters that are kept. The case using it captures by reference, so
    // the string has to outlive the table.
    const std::string long_name(300, 'h');
    const ProxyCase cases[] = {
        {"a lone switch", "<proxy_info><use_http_proxy/></proxy_info>", 0,
         [](const PROXY_INFO& p) {
             EXPECT_TRUE(p.use_http_proxy);
             // A switch on its own does not make the settings present; in the cases below a server
             // name does. Ports that are not given end up 0, unlike the 80 that clear() sets.
             EXPECT_FALSE(p.present);
             EXPECT_EQ(0, p.http_server_port);
             EXPECT_EQ(0, p.socks_server_port);
         }},
        {"a server name alone",
         "<proxy_info><http_server_name>proxyhost</http_server_name>"
         "</proxy_info>",
         0,
         [](const PROXY_INFO& p) {
             EXPECT_TRUE(p.present);
             // Plain parse takes switches only from their own elements. Deriving them from the
             // server name is left to parse_config, tested further down.
             EXPECT_FALSE(p.use_http_proxy);
             EXPECT_STREQ("proxyhost", p.http_server_name);
         }},
        {"a SOCKS server with numeric switches",
         "<proxy_info><use_socks_proxy>1</use_socks_proxy><use_http_auth>0</use_http_auth>"
         "<socks_server_name>s</socks_server_name><socks_server_port>1080</socks_server_port>"
         "<socks5_user_name>u</socks5_user_name><no_proxy>a,b</no_proxy></proxy_info>",
         0,
         [](const PROXY_INFO& p) {
             EXPECT_TRUE(p.present);
             EXPECT_TRUE(p.use_socks_proxy);
             // A switch may carry a number instead of being an empty tag, and then the value
             // decides: 1 turns it on, 0 leaves it off even though the element is there.
             EXPECT_FALSE(p.use_http_auth);
             EXPECT_EQ(1080, p.socks_server_port);
             EXPECT_STREQ("u", p.socks5_user_name);
             EXPECT_STREQ("a,b", p.no_proxy);
         }},
        {"a server name too long keeps 255 characters",
         "<proxy_info><http_server_name>" + long_name +
             "</http_server_name>"
             "<http_server_port>8080</http_server_port></proxy_info>",
         0,
         [&](const PROXY_INFO& p) {
             // The 300-character name is cut to its first 255, and the surplus does not disturb
             // the parser: the port that follows is still read.
             EXPECT_EQ(long_name.substr(0, 255), p.http_server_name);
             EXPECT_EQ(8080, p.http_server_port);
         }},
        {"detection results and unknown elements are not read",
         "<proxy_info><autodetect_server_name>w</autodetect_server_name><x><no_proxy>n"
         "</no_proxy></x><autodetect_port>1</autodetect_port></proxy_info>",
         0,
         [](const PROXY_INFO& p) {
             EXPECT_STREQ("", p.autodetect_server_name);
             EXPECT_EQ(0, p.autodetect_port);
             // The no_proxy here is nested in an unknown element, which is skipped with its
             // contents, so the inner value must not leak into the record.
             EXPECT_STREQ("", p.no_proxy);
         }},
        {"missing end tag leaves present alone",
         "<proxy_info><http_server_name>p</http_server_name>", ERR_XML_PARSE,
         [](const PROXY_INFO& p) {
             // Fields are stored as they are met, so the name survives the error. Yet present
             // stays false, where the same kind of element in a closed record sets it: callers
             // cannot take a filled field as proof of a complete record.
             EXPECT_STREQ("p", p.http_server_name);
             EXPECT_FALSE(p.present);
         }},
    };
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        PROXY_INFO p;
        EXPECT_EQ(c.result, parse_record(c.text, [&](XML_PARSER& xp) { return p.parse(xp); }));
        if (c.check) c.check(p);
    }
}

TEST(ProxyInfo, ConfigurationSwitchesFollowTheData) {
    PROXY_INFO p;
    ASSERT_EQ(0, parse_record("<proxy_info><http_server_name>proxyhost</http_server_name>"
                              "<http_user_name>alice</http_user_name></proxy_info>",
                              [&](XML_PARSER& xp) { return p.parse_config(xp); }));
    // The text holds no switches at all. The server name turns on use_http_proxy, the user name
    // turns on use_http_auth, and SOCKS stays off for lack of a server name.
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_EQ(ERR_XML_PARSE, parse_record("<proxy_info><socks_server_name>s</socks_server_name>",
                                          [&](XML_PARSER& xp) { return p.parse_config(xp); }));
    // The end tag is missing, so the SOCKS name that was read does not turn its switch on.
    EXPECT_FALSE(p.use_socks_proxy);
}

// The whole text is compared, so element order and indentation count. Empty strings are still
// written as empty elements, whereas switches that are off and the detection fields are left out
// entirely.
TEST(ProxyInfo, WriteAfterClear) {
    PROXY_INFO p;
    p.clear();
    EXPECT_EQ(
        "<proxy_info>\n"
        "    <socks_server_name></socks_server_name>\n"
        "    <socks_server_port>80</socks_server_port>\n"
        "    <http_server_name></http_server_name>\n"
        "    <http_server_port>80</http_server_port>\n"
        "    <socks5_user_name></socks5_user_name>\n"
        "    <socks5_user_passwd></socks5_user_passwd>\n"
        "    <http_user_name></http_user_name>\n"
        "    <http_user_passwd></http_user_passwd>\n"
        "    <no_proxy></no_proxy>\n"
        "</proxy_info>\n",
        write_record([&](MIOFILE& out) { p.write(out); }));
}

TEST(ProxyInfo, CredentialsAreEscapedAndComeBackTheSame) {
    PROXY_INFO p;
    p.use_http_proxy = p.use_socks_proxy = p.use_http_auth = true;
    strcpy(p.http_server_name, "proxy.example.org");
    strcpy(p.http_user_name, "a&b");
    // The last letters hold a two-byte UTF-8 character, C3 B6. The writer escapes byte by byte,
    // giving &#195;&#182; (0xC3 = 195, 0xB6 = 182), not one reference for the character. Of the
    // markup characters, < and & are escaped while > is written as it is.
    strcpy(p.http_user_passwd, "p<ss&w\xc3\xb6rd");
    strcpy(p.socks5_user_passwd, "<&>");
    strcpy(p.autodetect_server_name, "wpad");
    p.autodetect_protocol = 1;
    p.autodetect_port = 8080;
    std::string text = write_record([&](MIOFILE& out) { p.write(out); });
    // Position 0 ties the match to the start of the text, so the switches must come first and in
    // this order.
    EXPECT_EQ(0u, text.find("<proxy_info>\n    <use_http_proxy/>\n    <use_socks_proxy/>\n"
                            "    <use_http_auth/>\n    <socks_server_name>"));
    EXPECT_TRUE(contains(text, "<http_user_passwd>p&lt;ss&amp;w&#195;&#182;rd</http_user_passwd>"));
    EXPECT_TRUE(contains(text, "<socks5_user_passwd>&lt;&amp;></socks5_user_passwd>"));
    // Including the closing tag pins the detection fields to the end of the record. They are
    // written but not read by parse, so the round trip below does not compare them.
    EXPECT_TRUE(contains(text,
                         "    <autodetect_protocol>1</autodetect_protocol>\n"
                         "    <autodetect_server_name>wpad</autodetect_server_name>\n"
                         "    <autodetect_port>8080</autodetect_port>\n</proxy_info>\n"));
    PROXY_INFO back;
    ASSERT_EQ(0, parse_record(text, [&](XML_PARSER& xp) { return back.parse(xp); }));
    EXPECT_STREQ(p.http_user_name, back.http_user_name);
    // The reader has to turn the two numeric references back into the original bytes for this to
    // match.
    EXPECT_STREQ(p.http_user_passwd, back.http_user_passwd);
    EXPECT_STREQ(p.socks5_user_passwd, back.socks5_user_passwd);
    EXPECT_TRUE(back.use_http_proxy && back.use_socks_proxy && back.use_http_auth);
    // No element for present was written; the reader works it out again from the server name.
    EXPECT_TRUE(back.present);
}

}  // namespace
