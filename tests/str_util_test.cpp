#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "error_numbers.h"
#include "str_util.h"

namespace {

TEST(StripWhitespace, BufferAndStringForms) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {" \t x y \n", "x y"},
        {"   \t\r\n\v\f", ""},
        {"", ""},
        {"x", "x"},
        {"caf\xc3\xa9 \xa0", "caf\xc3\xa9 \xa0"},  // a byte >= 128 is kept
        {"\xa0  x ", "\xa0  x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char buf[64];
        strcpy(buf, c.in);
        strip_whitespace(buf);
        EXPECT_STREQ(buf, c.out);
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(s, c.out);
    }
}

TEST(StrcpyOverlap, ClosesAGapInPlace) {
    char buf[] = "abcXXXdef";
    strcpy_overlap(buf + 3, buf + 6);
    EXPECT_STREQ(buf, "abcdef");
}

TEST(StringSubstitute, ReplacesAndStopsBeforeTheEnd) {
    const struct {
        const char* in;
        int out_len;
        const char* old;
        const char* repl;
        const char* out;
        int result;
    } cases[] = {
        {"aXb", 10, "X", "YY", "aYYb", 0},
        {"aXb", 4, "X", "YY", "a", ERR_BUFFER_OVERFLOW},
        {"XXX", 20, "X", "", "", 0},
        {"abab", 20, "ab", "c", "cc", 0},
        {"abc", 20, "", "Q", "abc", 0},  // an empty pattern replaces nothing
        {"abc", 1, "x", "y", "", ERR_BUFFER_OVERFLOW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " / " + std::to_string(c.out_len));
        char out[32];
        memset(out, 'Z', sizeof(out));
        EXPECT_EQ(string_substitute(c.in, out, c.out_len, c.old, c.repl), c.result);
        EXPECT_STREQ(out, c.out);
        EXPECT_LT((int)strlen(out), c.out_len);
    }
}

TEST(StripTranslation, LeavesTheWordBare) {
    char buf[] = "_(\"Hello\") and _(\"World\")";
    strip_translation(buf);
    EXPECT_STREQ(buf, "Hello and World");
}

TEST(LfTerminate, AppendsANewlineOnlyWhenMissing) {
    for (const char* in : {"", "abc", "abc\n"}) {
        SCOPED_TRACE(in);
        char* p = lf_terminate(strdup(in));
        size_t n = strlen(p);
        ASSERT_GT(n, 0u);
        EXPECT_EQ(p[n - 1], '\n');
        EXPECT_EQ(n, strlen(in) + (in[0] && in[strlen(in) - 1] == '\n' ? 0 : 1));
        free(p);
    }
}

TEST(ParseCommandLine, SplitsOnWhitespaceAndQuotes) {
    const struct {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"a bb\tccc", {"a", "bb", "ccc"}},
        {"  --nthreads 2  ", {"--nthreads", "2"}},
        {"x \"two words\" 'single q' y", {"x", "two words", "single q", "y"}},
        {"\"unterminated rest", {"unterminated rest"}},
        {"'it\"s' z", {"it\"s", "z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        char line[128];
        strcpy(line, c.line);
        char* argv[16];
        int argc = parse_command_line(line, argv);
        ASSERT_EQ(argc, (int)c.args.size());
        for (int i = 0; i < argc; i++) EXPECT_EQ(argv[i], c.args[i]);
        EXPECT_EQ(argv[argc], nullptr);
    }
}

TEST(Norlaerror, TextsAndFallback) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {404, "HTTP file not found"},
        {504, "HTTP gateway timeout"},
        {-100, "select() failed"},
        {-112, "unexpected XML tag or syntax"},
        {-139, "gets()/fgets() failedj"},
        {-161, "not found"},
        {-225, "file name is empty or has '..'"},
        {-235, "a /proc entry was not parsed correctly"},
        {-135, "Error -135"},
        {-220, "Error -220"},
        {-236, "Error -236"},
        {1, "Error 1"},
        {405, "Error 405"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(norlaerror(c.code), c.text) << c.code;
    }
}

TEST(Norlaerror, EveryCodeOfTheTableHasItsText) {
#define CHECK_ENTRY(name, value, text) EXPECT_STREQ(norlaerror(name), text);
    NORLA_ERROR_TABLE(CHECK_ENTRY)
#undef CHECK_ENTRY
}

TEST(Durations, TimediffFormatAndHmsf) {
    const struct {
        double d;
        const char* text;
    } cases[] = {
        {59.9, "00:00:59"},         {0, "00:00:00"},     {3600, "01:00:00"}, {3599, "00:59:59"},
        {90061, "1 days 01:01:01"}, {86399, "23:59:59"}, {-59, "00:00:-59"}, {-61, "00:-1:-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(timediff_format(c.d), c.text) << c.d;

    char buf[32];
    secs_to_hmsf(3661.25, buf);
    EXPECT_STREQ(buf, "1h01m01s25");
    secs_to_hmsf(0, buf);
    EXPECT_STREQ(buf, "0h00m00s00");
}

TEST(Durations, NdaysToString) {
    const struct {
        double days;
        int smallest;
        const char* text;
    } cases[] = {
        {1.5, 0, "1 days 12 hr 0.00 sec "},
        {1.5, 3, "1.50 days "},
        {0.5, 3, "0.50 day "},
        {1.5, 2, "1 days 12.00 hr "},
        {730.5, 4, "2.000 yr "},
        {1.5, -1, "1 days 12 hr "},
        {0, 1, "0.00 min "},
        {800.5, 5, "2 yr "},
        {1.5, 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char buf[256];
        EXPECT_EQ(ndays_to_string(c.days, c.smallest, buf), 0);
        EXPECT_STREQ(buf, c.text);
    }
    char buf[256];
    EXPECT_EQ(ndays_to_string(-1, 0, buf), ERR_NULL);
    EXPECT_EQ(ndays_to_string(1, 0, nullptr), ERR_NULL);
    // A huge count is cut to the buffer, not written past it.
    char big[300];
    memset(big, 'Z', sizeof(big));
    EXPECT_EQ(ndays_to_string(1e300, 4, big), 0);
    EXPECT_EQ(strlen(big), 255u);
    EXPECT_EQ(big[256], 'Z');
}

TEST(Sizes, NbytesToString) {
    const struct {
        double n, total;
        const char* text;
    } cases[] = {
        {1536, 0, "1.50 KB"},
        {512, 2048, "0.50/2.00 KB"},
        {100, 0, "100 bytes"},
        {100, 1000, "100/1000 bytes"},
        {3 * 1048576.0, 0, "3.00 MB"},
        {1073741824.0, 0, "1.00 GB"},
        {1099511627776.0 * 2, 0, "2.00 TB"},
        {1048576, 1099511627776.0, "0.00/1.00 TB"},
    };
    for (const auto& c : cases) {
        char buf[64];
        nbytes_to_string(c.n, c.total, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.text);
    }
    char small[5];
    nbytes_to_string(1536, 0, small, sizeof(small));
    EXPECT_STREQ(small, "1.50");
}

TEST(Times, LocalTimeForms) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_STREQ(time_to_string(0), "---");
    EXPECT_STREQ(time_to_string(86400 * 365 + 3661.9), "01-Jan-1971 01:01:01");
    EXPECT_STREQ(precision_time_to_string(1000000000.25), "2001-09-09 01:46:40.2500");
    char buf[15];
    mysql_timestamp(1000000000.7, buf);
    EXPECT_STREQ(buf, "20010909014640");
    unsetenv("TZ");
    tzset();
}

TEST(StateNames, IndexesAndFallbacks) {
    EXPECT_STREQ(network_status_string(3), "reference site lookup pending");
    EXPECT_STREQ(network_status_string(4), "unknown");
    EXPECT_STREQ(rpc_reason_string(0), "Unknown reason");
    EXPECT_STREQ(suspend_reason_string(4100), "GUI not active");
    EXPECT_STREQ(suspend_reason_string(64), "unknown reason");
    EXPECT_STREQ(active_task_state_string(10), "COPY_PENDING");
    EXPECT_STREQ(active_task_state_string(-1), "Unknown");
    EXPECT_STREQ(result_client_state_string(7), "upload failed");
    EXPECT_STREQ(batch_state_string(5), "unknown");
}

TEST(Urls, ParseUrl) {
    const struct {
        const char* url;
        int protocol;
        const char *user, *passwd, *host;
        int port;
        const char* path;
    } cases[] = {
        {"http://joe:secret@proxy.example:8080/a/b", 1, "joe", "secret", "proxy.example", 8080,
         "a/b"},
        {"https://host.example", 2, "", "", "host.example", 443, ""},
        {"socks://u@s.example:1080", 3, "u", "", "s.example", 1080, ""},
        {"host.example/x", 0, "", "", "host.example", 80, "x"},
        {"http://h/p:1", 1, "", "", "h", 80, "p:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        PARSED_URL u;
        parse_url(c.url, u);
        EXPECT_EQ(u.protocol, c.protocol);
        EXPECT_STREQ(u.user, c.user);
        EXPECT_STREQ(u.passwd, c.passwd);
        EXPECT_STREQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_STREQ(u.path, c.path);
    }
    // Over-long parts are cut to their fields.
    std::string long_url = "http://" + std::string(600, 'h');
    PARSED_URL u;
    parse_url(long_url.c_str(), u);
    EXPECT_EQ(strlen(u.host), 255u);
}

TEST(Urls, EscapeAndUnescape) {
    char out[64];
    escape_url("a b/c~1", out, sizeof(out));
    EXPECT_STREQ(out, "a%20b%2Fc%7E1");
    escape_url("\xe9", out, sizeof(out));
    EXPECT_STREQ(out, "%E9");
    // Output stops before an item that would bring it to out_len - 3.
    escape_url("a b", out, 7);
    EXPECT_STREQ(out, "a");
    escape_url("abcdefgh", out, 7);
    EXPECT_STREQ(out, "abc");

    char s[64] = "a%20b%2fc%7E%4";
    unescape_url(s, sizeof(s));
    EXPECT_STREQ(s, "a b/c~%4");
    char t[64] = "abcdef";
    unescape_url(t, 4);
    EXPECT_STREQ(t, "abc");

    std::string str = "x y&z";
    escape_url(str);
    EXPECT_EQ(str, "x%20y%26z");
    unescape_url(str);
    EXPECT_EQ(str, "x y&z");
}

TEST(Urls, ReadableAndProjectNames) {
    const struct {
        const char* url;
        const char* readable;
        const char* project;
    } cases[] = {
        {"http://p.q/r/", "p.q_r_", "p.q_r"},
        {"https://a-b.c_d/x?y=1", "a-b.c_d_x_y_1", "a-b.c_d_x_y_1"},
        {"plain/", "plain_", "plain"},
    };
    for (const auto& c : cases) {
        char out[64];
        escape_url_readable(c.url, out);
        EXPECT_STREQ(out, c.readable);
        escape_project_url(c.url, out);
        EXPECT_STREQ(out, c.project);
    }
}

TEST(Urls, CanonicalizeMasterUrl) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"HTTPS://a.b//c", "https://a.b/c/"},   {"a.b", "http://a.b/"},
        {"http://a.b/", "http://a.b/"},         {"ftp://x///y", "http://x/y/"},
        {"http://a.b////c//", "http://a.b/c/"},
    };
    for (const auto& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        canonicalize_master_url(buf, sizeof(buf));
        EXPECT_STREQ(buf, c.out) << c.in;
        std::string s = c.in;
        canonicalize_master_url(s);
        EXPECT_EQ(s, c.out);
    }
    char small[10] = "a.b/cdefg";
    canonicalize_master_url(small, sizeof(small));
    EXPECT_STREQ(small, "http://a.");
}

TEST(Urls, ValidMasterUrl) {
    const struct {
        const char* url;
        bool valid;
    } cases[] = {
        {"http://p.q/r/", true}, {"https://p.q/", true},  {"http://p.q", false},
        {"http://.q/", false},   {"http://p./", false},   {"ftp://p.q/", false},
        {"http://pq/", false},   {"http://p.q/r", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_master_url(c.url), c.valid) << c.url;
}

TEST(Urls, C2x) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"0", "00"}, {"10", "0A"}, {"255", "FF"}, {"256", "256"}, {"x", "x"}};
    for (const auto& c : cases) {
        char buf[8];
        strcpy(buf, c.in);
        c2x(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(BoundedCopies, CutAndTerminate) {
    char buf[4];
    EXPECT_EQ(norla_strlcpy(buf, "abcdef", sizeof(buf)), 6u);
    EXPECT_STREQ(buf, "abc");
    strcpy(buf, "a");
    EXPECT_EQ(norla_strlcat(buf, "bcdef", sizeof(buf)), 6u);
    EXPECT_STREQ(buf, "abc");
}

}  // namespace
