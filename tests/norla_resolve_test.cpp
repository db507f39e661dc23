/*
 * Checks that a file whose first line is a complete soft_link element resolves to the text inside
 * that element, while other files resolve to their own path. The test writes samples into a fresh
 * temporary directory, runs the buffer form and the string form over one table, and removes the
 * directory at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "error_numbers.h"
#include "norla_resolve.h"

TEST(ResolveFilename, Cases) {
    char tmpl[] = "/tmp/vmc_resolve_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    auto path = [&](const char* name) { return dir + "/" + name; };
    auto write = [&](const char* name, const std::string& text) {
        FILE* f = fopen(path(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    };
    write("plain", "<vbox_job></vbox_job>\n");
    write("soft", "<soft_link>../projects/x/job_1.xml</soft_link>\n");
    write("padded", "  <soft_link>\n  a&amp;b  </soft_link>\n");
    write("later", "first line\n<soft_link>nope</soft_link>\n");
    write("unclosed", "<soft_link>nope\n");
    write("long", "<soft_link>" + std::string(40, 'p') + "</soft_link>\n");
    write("empty", "");
    // The target of this link would resolve to ../projects/x/job_1.xml, so following the link
    // would show up as a wrong result.
    ASSERT_EQ(symlink(path("soft").c_str(), path("symlink").c_str()), 0);

    struct Case {
        const char* name;
        int len;
        std::string want;  // relative to the directory unless absolute
    };
    const Case cases[] = {
        {"missing", 1024, path("missing")},
        {"plain", 1024, path("plain")},
        {"soft", 1024, "../projects/x/job_1.xml"},
        // The first line holds only "<soft_link>": its text ends there.
        {"padded", 1024, path("padded")},
        {"later", 1024, path("later")},
        {"unclosed", 1024, path("unclosed")},
        {"empty", 1024, path("empty")},
        // Cut to the output, then trimmed.
        {"long", 11, std::string(10, 'p')},
        // A symbolic link is returned unchanged, not read.
        {"symlink", 1024, path("symlink")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string logical = path(c.name);
        char buf[1024];
        // A file that is missing or holds no link still gives 0, with its own path as the output.
        EXPECT_EQ(norla_resolve_filename(logical.c_str(), buf, c.len), 0);
        EXPECT_EQ(std::string(buf), c.want);
        std::string s;
        EXPECT_EQ(norla_resolve_filename_s(logical.c_str(), s), 0);
        // The string form takes no length, so the ten characters expected for the long case do not
        // apply to it.
        if (c.len == 1024) {
            EXPECT_EQ(s, c.want);
        }
    }

    write("padded2", "<soft_link>  a&amp;b  </soft_link>\n");
    std::string s;
    EXPECT_EQ(norla_resolve_filename_s(path("padded2").c_str(), s), 0);
    EXPECT_EQ(s, "a&b");

    // A null path must leave the earlier content of either output in place.
    char keep[8] = "kept";
    EXPECT_EQ(norla_resolve_filename(nullptr, keep, sizeof(keep)), ERR_NULL);
    EXPECT_STREQ(keep, "kept");
    s = "kept";
    EXPECT_EQ(norla_resolve_filename_s(nullptr, s), ERR_NULL);
    EXPECT_EQ(s, "kept");

    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}
