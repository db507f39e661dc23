/*
 * Checks the XML text helpers: finding values and attributes, escaping, copying element contents
 * out of a stream, editing a buffer in place and copying one stream to another. Tables of cases
 * run in loops, and SCOPED_TRACE puts the input in the message when one fails. FILE input comes
 * from memory through Stream, while MIOFILE input reads a string handed to init_buf_read. Several
 * tests reuse one output buffer for successive calls, so a result may also show that the earlier
 * text was replaced.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

namespace {

// A read stream over a text, closed by the destructor.
struct Stream {
    std::string text;
    // Reads the bytes of text in place, so text must stay unchanged while f is open. A copied
    // Stream would share f and close it twice.
    FILE* f;
    explicit Stream(std::string t) : text(std::move(t)) {
        f = fmemopen((void*)text.data(), text.size(), "r");
    }
    ~Stream() { fclose(f); }
};

}  // namespace

TEST(XmlText, ParseStr) {
    struct Case {
        const char* text;
        const char* tag;
        // Passed as the buffer size in place of the real 256, to force truncation: 4 leaves room
        // for "abc" and the terminator.
        int out_len;
        bool ok;
        const char* out;
    };
    // A tag may lack its '>': with "<a" the value begins after the next '>', which is why "<a"
    // alone, having none, is not found. A missing end tag also counts as not found, but an empty
    // element is found.
    const Case cases[] = {
        {"<a> x &amp; y </a>", "<a>", 256, true, "x & y"},
        // The first occurrence wins, even inside a longer name.
        {"<ab>1</ab><a>2</a>", "<a", 256, true, "1"},
        {"<a>abcdef</a>", "<a>", 4, true, "abc"},
        {"<b>1</b>", "<a>", 256, false, ""},
        {"<a", "<a", 256, false, ""},
        {"<a>open", "<a>", 256, false, ""},
        {"<a></a>", "<a>", 256, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char out[256] = "";
        EXPECT_EQ(parse_str(c.text, c.tag, out, c.out_len), c.ok);
        if (c.ok) {
            EXPECT_STREQ(out, c.out);
        }
    }
    // The std::string form must leave its argument alone when the tag is missing, so a caller can
    // preset a default.
    std::string s = "untouched";
    EXPECT_FALSE(parse_str("<b>1</b>", "<a>", s));
    EXPECT_EQ(s, "untouched");
    EXPECT_TRUE(parse_str("<a>&lt;v&gt;</a>", "<a>", s));
    EXPECT_EQ(s, "<v>");
}

TEST(XmlText, ParseBool) {
    struct Case {
        const char* text;
        bool found;
        bool value;
    };
    // The value is read as a number with an optional base prefix: 0x10 is nonzero, hence true,
    // where plain decimal reading would stop at 0. Text that is no number counts as found and
    // false, but a number too large to hold counts as not found.
    const Case cases[] = {
        {"<x/>", true, true},
        {"<x />", true, true},
        {"<x>1</x>", true, true},
        {"<x> 0x10</x>", true, true},
        {"<x>0</x>", true, false},
        {"<y>1</y>", false, false},
        {"<x>junk</x>", true, false},
        {"x only", false, false},
        {"<x>99999999999999999999</x>", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as the opposite of the expected value, so a call that reports success without
        // writing b fails the check.
        bool b = !c.value;
        EXPECT_EQ(parse_bool(c.text, "x", b), c.found);
        if (c.found) {
            EXPECT_EQ(b, c.value);
        }
    }
}

TEST(XmlText, AttrVenueAndLines) {
    char out[64];
    parse_attr("<venue name=\"home\">", "name", out, sizeof(out));
    EXPECT_STREQ(out, "home");
    // Without a closing quote the result is empty, and the "home" left by the previous call must
    // be gone.
    parse_attr("<venue name=\"home", "name", out, sizeof(out));
    EXPECT_STREQ(out, "");
    // Attribute values are not unescaped: a size of 4 keeps the first three raw characters of
    // "a&amp;b", which are "a&a".
    parse_attr("<v name=\"a&amp;b\">", "name", out, 4);
    EXPECT_STREQ(out, "a&a");

    const char* prefs =
        "<a>1</a><venue name=\"home\"><a>2</a></venue><venue name=\"work\"><a>3</a></venue><b/>";
    char buf[256];
    extract_venue(prefs, "work", buf, sizeof(buf));
    EXPECT_STREQ(buf, "<a>3</a>");
    // An unknown venue yields the text outside the venue elements, here the parts before and after
    // both of them. With an unclosed venue, as in the next call, only the text before it remains.
    extract_venue(prefs, "school", buf, sizeof(buf));
    EXPECT_STREQ(buf, "<a>1</a><b/>");
    extract_venue("<a>1</a><venue name=\"x\"><a>", "y", buf, sizeof(buf));
    EXPECT_STREQ(buf, "<a>1</a>");

    char text[] = "one\ntwo";
    char* p = text;
    char line[16];
    EXPECT_STREQ(sgets(line, sizeof(line), p), "one");
    // A last line without a line feed is not returned, and p stays at its start.
    EXPECT_EQ(sgets(line, sizeof(line), p), nullptr);
    EXPECT_STREQ(p, "two");
}

TEST(XmlText, Escape) {
    struct Case {
        std::string in;
        int out_len;
        std::string xml;
        std::string non_ascii;
    };
    // With out_len 16 the limit is 8: nine 'p' are written before the count exceeds it, but only
    // two "&amp;", since one makes 5 and two make 10. Control bytes other than tab, line feed and
    // carriage return are dropped by xml_escape and kept by non_ascii_escape.
    const Case cases[] = {
        {"a<b & c", 256, "a&lt;b &amp; c", "a<b & c"},
        {"\t\n\r", 256, "&#9;&#10;&#13;", "\t\n\r"},
        {"\x01x\x1f", 256, "x", "\x01x\x1f"},
        {"> \" '", 256, "> \" '", "> \" '"},
        {"caf\xc3\xa9", 256, "caf&#195;&#169;", "caf&#195;&#169;"},
        // Stops once more than out_len - 8 characters are written.
        {std::string(40, 'p'), 16, std::string(9, 'p'), std::string(9, 'p')},
        {std::string(40, '&'), 16, "&amp;&amp;", "&&&&&&&&&"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[256];
        // Nonzero filler, so the comparison succeeds only if xml_escape writes its own terminator.
        memset(out, 'Z', sizeof(out));
        xml_escape(c.in.c_str(), out, c.out_len);
        EXPECT_EQ(std::string(out), c.xml);
        // The longest overshoot comes from a six-character reference such as "&#195;" begun at the
        // limit: for 16 that is 8 + 6 = 14, which still leaves room for the terminator.
        EXPECT_LE((int)strlen(out), c.out_len - 2);
        non_ascii_escape(c.in.c_str(), out, c.out_len);
        EXPECT_EQ(std::string(out), c.non_ascii);
    }
    // Escaping then unescaping gives the bytes back.
    char out[256];
    xml_escape("x\xc3\xa9<&>", out, sizeof(out));
    xml_unescape(out);
    EXPECT_STREQ(out, "x\xc3\xa9<&>");
}

TEST(XmlText, DupElement) {
    // The start tag counts as already read, so the input lacks it and dup_element puts it back on
    // a line of its own.
    Stream s("  <y>1</y>\n</x>\nafter\n");
    char* out = nullptr;
    ASSERT_EQ(dup_element(s.f, "x", &out), 0);
    EXPECT_STREQ(out, "<x>\n  <y>1</y>\n</x>\n");
    free(out);
    Stream missing("  <y>1</y>\n");
    EXPECT_EQ(dup_element(missing.f, "x", &out), ERR_XML_PARSE);

    // Long lines, and content beside the end tag, are kept whole; what
    // follows the end tag is left to the caller.
    const std::string long_value(600, 'v');
    // The end tag comes out on its own line, with a line feed added when the content lacks one,
    // and blanks alone before it are dropped. An end tag broken by a line feed is ordinary
    // content.
    struct Case {
        std::string in;
        std::string out;
        std::string rest;
    } cases[] = {
        {"<a>1</a></x>\n", "<x>\n<a>1</a>\n</x>\n", "\n"},
        {"</x>", "<x>\n</x>\n", ""},
        {"  \t</x>\n", "<x>\n</x>\n", "\n"},
        {"<a>" + long_value + "</a></x><next/>\n", "<x>\n<a>" + long_value + "</a>\n</x>\n",
         "<next/>\n"},
        // The end tag straddling the old 255-character pieces.
        {std::string(252, 'p') + "</x>\n", "<x>\n" + std::string(252, 'p') + "\n</x>\n", "\n"},
        {std::string(253, 'p') + "\n" + std::string(300, 'q') + "\n</x>",
         "<x>\n" + std::string(253, 'p') + "\n" + std::string(300, 'q') + "\n</x>\n", ""},
        {"</x\n>\n</x>", "<x>\n</x\n>\n</x>\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Stream in(c.in);
        out = nullptr;
        ASSERT_EQ(dup_element(in.f, "x", &out), 0);
        EXPECT_EQ(std::string(out), c.out);
        free(out);
        std::string rest;
        // ch is an int so that EOF stays distinct from any byte value.
        for (int ch; (ch = getc(in.f)) != EOF;) rest += (char)ch;
        EXPECT_EQ(rest, c.rest);
    }

    Stream contents("a\nb\n</x>\n");
    ASSERT_EQ(dup_element_contents(contents.f, "</x>", &out), 0);
    EXPECT_STREQ(out, "a\nb\n");
    free(out);
    // An end tag on the first line gives an allocated empty string, which the caller must still
    // free.
    Stream first("</x>\n");
    ASSERT_EQ(dup_element_contents(first.f, "</x>", &out), 0);
    EXPECT_STREQ(out, "");
    free(out);
    Stream none("a\n");
    EXPECT_EQ(dup_element_contents(none.f, "</x>", &out), ERR_XML_PARSE);
}

TEST(XmlText, CopyElementContents) {
    struct Case {
        std::string text;
        int out_len;
        int file_result;  // FILE with a buffer
        int mio_result;   // MIOFILE with a buffer
        const char* out;  // what the FILE form leaves
    };
    // A line of n characters needs n + 2 of room. With 10, "ab\n" leaves 7: "abcd\n" needs 5 + 2 =
    // 7 and fits, while "abcdef\n" needs 9 and does not. The FILE form then still copies "c\n" but
    // reports an error.
    const Case cases[] = {
        {"a\nb\n</x>\nc\n", 256, 0, 0, "a\nb\n"},
        {"a\n", 256, ERR_XML_PARSE, ERR_XML_PARSE, "a\n"},
        // "abcdef\n" needs a room of 9: skipped by the FILE form, fatal
        // for the MIOFILE form.
        {"ab\nabcdef\nc\n</x>\n", 10, ERR_XML_PARSE, ERR_XML_PARSE, "ab\nc\n"},
        {"ab\nabcd\n</x>\n", 10, 0, 0, "ab\nabcd\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char out[256];
        Stream s(c.text);
        EXPECT_EQ(copy_element_contents(s.f, "</x>", out, c.out_len), c.file_result);
        // Checked after failures too: the lines copied before the error stay in the buffer.
        EXPECT_STREQ(out, c.out);
        MIOFILE mf;
        mf.init_buf_read(c.text.c_str());
        EXPECT_EQ(copy_element_contents(mf, "</x>", out, c.out_len), c.mio_result);
    }

    // The std::string form for a FILE finds the end tag in the middle of a line, with no line
    // feeds needed.
    Stream chars("a<b></x>zrest");
    std::string out;
    EXPECT_EQ(copy_element_contents(chars.f, "</x>", out), 0);
    EXPECT_EQ(out, "a<b>");
    EXPECT_EQ(fgetc(chars.f), 'r');  // the character after the end tag is dropped

    MIOFILE mf;
    mf.init_buf_read("l1\nl2\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_element_contents(mf, "</x>", out), ERR_XML_PARSE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "copy_element_contents(): no end tag\n");
    // The text read before the input ran out is kept, and it replaces the "a<b>" of the earlier
    // call.
    EXPECT_EQ(out, "l1\nl2\n");
}

TEST(XmlText, SkipUnrecognized) {
    struct Case {
        const char* line;
        const char* rest;
        int result;
        const char* next;  // the next line left in the input
    };
    // The line has already been read, so an element complete on it takes nothing from the input.
    // An open "<x>" consumes lines through "</x>", or all of them when it is missing. A line that
    // is no tag, or lacks '>', fails without reading on.
    const Case cases[] = {
        {"<x>1</x>\n", "a\n", 0, "a\n"},         {"<x/>\n", "a\n", 0, "a\n"},
        {"text\n", "a\n", ERR_XML_PARSE, "a\n"}, {"<x\n", "a\n", ERR_XML_PARSE, "a\n"},
        {"<x>\n", "<y>\n</x>\nb\n", 0, "b\n"},   {"<x>\n", "<y>\n", ERR_XML_PARSE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char line[256];
        strcpy(line, c.line);
        MIOFILE mf;
        mf.init_buf_read(c.rest);
        EXPECT_EQ(skip_unrecognized(line, mf), c.result);
        char buf[256];
        char* got = mf.fgets(buf, sizeof(buf));
        if (c.next) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.next);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
}

TEST(XmlText, InPlaceEdits) {
    char text[256] = "p<a>1</a>q";
    EXPECT_TRUE(remove_element(text, "<a>", "</a>"));
    EXPECT_STREQ(text, "pq");
    EXPECT_FALSE(remove_element(text, "<a>", "</a>"));
    EXPECT_STREQ(text, "pq");

    // The edit grows the text in place, here by two characters, so the array must have spare room.
    char doc[256] = "<r><v>old</v></r>";
    replace_element_contents(doc, "<v>", "</v>", "newer");
    EXPECT_STREQ(doc, "<r><v>newer</v></r>");
    replace_element_contents(doc, "<w>", "</w>", "x");
    EXPECT_STREQ(doc, "<r><v>newer</v></r>");

    EXPECT_TRUE(str_replace(doc, "newer", "n"));
    EXPECT_STREQ(doc, "<r><v>n</v></r>");
    EXPECT_FALSE(str_replace(doc, "zzz", "n"));

    // What follows the edit survives only up to 4,095 characters.
    std::string big = "<v>x</v>" + std::string(5000, 'y');
    std::vector<char> buf(big.begin(), big.end());
    // The vector was filled without a terminator; the added zeros supply it.
    buf.resize(6000, 0);
    replace_element_contents(buf.data(), "<v>", "</v>", "z");
    // "<v>" is 3 characters and "z" is 1; of the 5,004 that follow the old contents, "</v>"
    // included, 4,095 remain.
    EXPECT_EQ(strlen(buf.data()), 3 + 1 + 4095u);

    // strdup gives three bytes and "abcd" needs five, so strcatdup has to get more memory and p
    // may point elsewhere afterwards. Only the final p is freed.
    char* p = strdup("ab");
    char more[] = "cd";
    EXPECT_EQ(strcatdup(p, more), 0);
    EXPECT_STREQ(p, "abcd");
    free(p);
}

TEST(XmlText, CopyStream) {
    std::string text(3000, 'q');
    Stream in(text);
    char* outbuf = nullptr;
    size_t outlen = 0;
    FILE* out = open_memstream(&outbuf, &outlen);
    EXPECT_EQ(copy_stream(in.f, out), 0);
    // outbuf and outlen are valid only after a flush or close, and the buffer then belongs to the
    // caller.
    fclose(out);
    EXPECT_EQ(std::string(outbuf, outlen), text);
    free(outbuf);

    Stream again(text);
    // A stream opened only for reading makes the write fail whatever the input holds.
    FILE* ro = fopen("/dev/null", "r");
    EXPECT_EQ(copy_stream(again.f, ro), ERR_FWRITE);
    fclose(ro);
}
