/*
 * Exercises the XML pull parser from single items up to whole elements. Tests fetch an item with
 * fetch_tag, which returns true at the end of input, and then hand the current start tag to a
 * typed reader, a skip or a copy that consumes the rest of the element. What each call leaves
 * unread matters as much as its result, so several tests fetch again afterwards. Tables of small
 * documents pin down the size limits and malformed input, and the last test feeds truncated and
 * random bytes through all the operations.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

namespace {

// A parser over an in-memory document. The document is kept as a string so
// that NUL characters inside it reach the parser.
struct Doc {
    // Declared before the reader and the parser, so it is built first and destroyed last; they
    // work on its characters and must not outlive it.
    std::string text;
    MIOFILE mf;
    XML_PARSER xp;
    // The reader is given the member's characters, not those of the parameter, which has been
    // moved from and ends with the constructor.
    explicit Doc(std::string t) : text(std::move(t)), xp(&mf) { mf.init_buf_read(text.c_str()); }
};

// Every item up to the end of input, tags marked with a leading "T:" and
// other items with "X:"; the last entry says how the input ended.
std::vector<std::string> items(const std::string& text) {
    Doc d(text);
    std::vector<std::string> out;
    // The bound keeps a parser that stops making progress from hanging the test. In that case no
    // "END" entry is added and the comparison fails.
    for (int guard = 0; guard < 1000; guard++) {
        if (d.xp.fetch_tag()) {
            out.push_back("END");
            break;
        }
        out.push_back(std::string(d.xp.item_is_tag ? "T:" : "X:") + d.xp.current_tag);
    }
    return out;
}

}  // namespace

TEST(XmlParser, Items) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
    };
    std::string name300(300, 'n');
    // The long rows mark the limits. A tag or text of 4,095 characters is delivered and one of
    // 4,096 ends the input at once, without the items behind it. For CDATA the three characters of
    // the marker count too, so 4,084 pass and 4,085 do not. Whatever is accepted shows up in
    // current_tag as its first 246 characters.
    const Case cases[] = {
        {"<r><x>1</x></r>", {"T:r", "T:x", "X:1", "T:/x", "T:/r", "END"}},
        {"<!-- before --><r>\n <!-- between -->\n<!----><x/></r>", {"T:r", "T:x/", "T:/r", "END"}},
        // "<!-->" does not close the comment: the ">" after "!--" is content.
        {"<!-->x--><r>", {"T:r", "END"}},
        // A long comment is skipped in fixed space.
        {"<!--" + std::string(5000, '-') + "x" + std::string(100, 'y') + "--><r>", {"T:r", "END"}},
        {"<!-- never closed <r>", {"END"}},
        {"<a b=\"1/2\" c='3'>", {"T:a/", "END"}},
        {"<a x='y' />", {"T:a/", "END"}},
        {"< a>", {"T:", "END"}},
        {"<![CDATA[ raw <x> &amp; ]]><r>", {"X:raw <x> &amp;", "T:r", "END"}},
        // The "]]>" marker itself must fit in the stored text.
        {"<![CDATA[" + std::string(4085, 'c') + "]]><r>", {"END"}},
        {"<![CDATA[" + std::string(4084, 'c') + "]]><r>",
         {"X:" + std::string(246, 'c'), "T:r", "END"}},
        {"<" + name300 + ">", {"T:" + name300.substr(0, 246), "END"}},
        {"<" + std::string(4095, 't') + ">", {"T:" + std::string(246, 't'), "END"}},
        {"<" + std::string(4096, 't') + ">", {"END"}},
        {"<r>" + std::string(4095, 'x') + "<s>",
         {"T:r", "X:" + std::string(246, 'x'), "T:s", "END"}},
        {"<r>" + std::string(4096, 'x') + "<s>", {"T:r", "END"}},
        // Text after the last tag is never delivered.
        {"<r>tail", {"T:r", "END"}},
        {std::string("<r>\0<s>", 7), {"T:r", "END"}},
        {"<r>\xff\xfe</r>", {"T:r", "X:\xff\xfe", "T:/r", "END"}},
        {"", {"END"}},
        {"<", {"END"}},
        {"  \n\t", {"END"}},
    };
    for (const Case& c : cases) {
        // Shortened so that a failure in one of the rows of several thousand characters stays
        // readable.
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(items(c.text), c.want);
    }
}

TEST(XmlParser, FileModeMatchesMemoryMode) {
    const std::string text = "<?xml version=\"1.0\"?>\n<r>\n <a> 5 </a>\n<b>x&lt;y</b>\n</r>\n";
    // The cast drops const only to fit the signature of fmemopen; mode "r" never writes to the
    // string.
    FILE* f = fmemopen((void*)text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // Passes over the XML declaration and consumes the start tag of r, so the next fetch yields a.
    ASSERT_TRUE(xp.parse_start("r"));
    int a = 0;
    std::string b;
    // Each reader works on the start tag fetched last and consumes the end tag as well, so one
    // fetch per element is enough.
    ASSERT_FALSE(xp.fetch_tag());
    EXPECT_TRUE(xp.parse_int("a", a));
    ASSERT_FALSE(xp.fetch_tag());
    EXPECT_TRUE(xp.parse_string("b", b));
    ASSERT_FALSE(xp.fetch_tag());
    EXPECT_TRUE(xp.tag_is("/r"));
    // Only a newline follows the end tag of r, and white space alone is not an item, so this is
    // the end of input.
    EXPECT_TRUE(xp.fetch_tag());
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, "x<y");
    fclose(f);
}

TEST(XmlParser, AttributesGoToTheirBuffer) {
    Doc d("<venue name=\"home\"  x=\"1\">");
    char attr[256];
    // The name stays alone in current_tag, and the attribute text is copied as written, with its
    // quotes and the double blank.
    ASSERT_FALSE(d.xp.fetch_tag(attr, sizeof(attr)));
    EXPECT_STREQ(d.xp.current_tag, "venue");
    EXPECT_STREQ(attr, "name=\"home\"  x=\"1\"");

    Doc small("<v abcdefgh>");
    // Room for three characters and the terminating NUL, so "abcdefgh" is cut to "abc" while the
    // tag itself is still parsed in full.
    char cut[4];
    ASSERT_FALSE(small.xp.fetch_tag(cut, sizeof(cut)));
    EXPECT_STREQ(small.xp.current_tag, "v");
    EXPECT_STREQ(cut, "abc");
}

// Selects the parse method that a row of the table below is run through.
enum Reader { INT, DBL, ULONG, ULL, BOOL, STR, STRING };

TEST(XmlParser, ValueReaders) {
    struct Case {
        const char* text;
        Reader reader;
        bool ok;
        const char* value;  // the value read, as text
    };
    // The rows fix rules that are easy to break. Integers follow C prefixes, so 0x1F is 31 and 010
    // is 8, and blanks around a number are accepted but trailing characters are not. 2147483648 is
    // one more than a 32-bit int holds. An empty pair of tags reads as 0 or as empty text but is
    // no boolean, whereas the self-closed form is true as a boolean, empty as text and an error as
    // a number.
    const Case cases[] = {
        {"<a>5</a>", INT, true, "5"},
        {"<a> 5 </a>", INT, true, "5"},
        {"<a>5 6</a>", INT, false, ""},
        {"<a>5x</a>", INT, false, ""},
        {"<a>0x1F</a>", INT, true, "31"},
        {"<a>010</a>", INT, true, "8"},
        {"<a>-7</a>", INT, true, "-7"},
        {"<a>2147483648</a>", INT, false, ""},
        {"<a>99999999999999999999</a>", INT, false, ""},
        {"<a>5</b>", INT, false, ""},
        {"<a>5", INT, false, ""},
        {"<a></a>", INT, true, "0"},
        {"<a></a>", DBL, true, "0"},
        {"<a></a>", STR, true, ""},
        {"<a></a>", STRING, true, ""},
        {"<a></a>", BOOL, false, ""},
        {"<a/>", STR, true, ""},
        {"<a/>", STRING, true, ""},
        {"<a/>", BOOL, true, "1"},
        {"<a />", BOOL, true, "1"},
        {"<a/>", INT, false, ""},
        {"<a>1.5e3</a>", DBL, true, "1500"},
        {"<a>1e999</a>", DBL, false, ""},
        {"<a>4294967296</a>", ULONG, true, "4294967296"},
        {"<a>18446744073709551615</a>", ULL, true, "18446744073709551615"},
        {"<a>18446744073709551616</a>", ULL, false, ""},
        {"<a>1</a>", BOOL, true, "1"},
        {"<a>0x10</a>", BOOL, true, "1"},
        {"<a>0</a>", BOOL, true, "0"},
        {"<a>true</a>", BOOL, false, ""},
        {"<a>1<b/></a>", BOOL, false, ""},
        {"<a>x &amp; y</a>", STR, true, "x & y"},
        {"<a>x &amp; y</a>", STRING, true, "x & y"},
        {"<a><![CDATA[x &amp; <y>]]></a>", STRING, true, "x &amp; <y>"},
        {"<a>\n  text  \n</a>", STRING, true, "text"},
        {"<a>one<b>two</b></a>", STRING, false, ""},
        {"<b>5</b>", INT, false, ""},
        {"<b>5</b>", STRING, false, ""},
        {"<b/>", STRING, false, ""},
        {"<ab/>", BOOL, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        // The readers do not fetch the start tag themselves; they compare the name they are given
        // with the tag that is already current.
        ASSERT_FALSE(d.xp.fetch_tag());
        bool ok = false;
        std::string got;
        switch (c.reader) {
            case INT: {
                // A value that no row expects, so a reader that writes before it has checked
                // everything is noticed.
                int v = 12345;
                ok = d.xp.parse_int("a", v);
                got = std::to_string(v);
                if (!ok) {
                    EXPECT_EQ(v, 12345);  // untouched on failure
                }
                break;
            }
            case DBL: {
                double v = -1;
                ok = d.xp.parse_double("a", v);
                char buf[64];
                // Prints 1500 without decimals, where std::to_string would give 1500.000000 and
                // not match the table.
                snprintf(buf, sizeof(buf), "%g", v);
                got = buf;
                if (!ok) {
                    EXPECT_EQ(v, -1);
                }
                break;
            }
            case ULONG: {
                unsigned long v = 0;
                ok = d.xp.parse_ulong("a", v);
                got = std::to_string(v);
                break;
            }
            case ULL: {
                unsigned long long v = 0;
                ok = d.xp.parse_ulonglong("a", v);
                got = std::to_string(v);
                break;
            }
            case BOOL: {
                bool v = false;
                ok = d.xp.parse_bool("a", v);
                got = v ? "1" : "0";
                break;
            }
            case STR: {
                char buf[256] = "";
                ok = d.xp.parse_str("a", buf, sizeof(buf));
                got = buf;
                break;
            }
            case STRING: {
                // Also proves that success overwrites the old content: the rows with an empty
                // value expect "" and not this text.
                std::string v = "untouched";
                ok = d.xp.parse_string("a", v);
                got = v;
                if (!ok) {
                    EXPECT_EQ(v, "untouched");
                }
                break;
            }
        }
        EXPECT_EQ(ok, c.ok);
        // Rows that must fail carry "" only as a filler, so their value is not compared.
        if (c.ok) {
            EXPECT_EQ(got, c.value);
        }
    }
}

TEST(XmlParser, OverlongValueLeavesTheRestAsItems) {
    Doc d("<a>abcdefghijkl</a><b>2</b>");
    ASSERT_FALSE(d.xp.fetch_tag());
    // Holds nine of the twelve characters and a NUL. The tenth, "j", is read before the overflow
    // is noticed and is lost, so the input goes on at "kl".
    char buf[10];
    EXPECT_FALSE(d.xp.parse_str("a", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "abcdefghi");
    ASSERT_FALSE(d.xp.fetch_tag());
    EXPECT_FALSE(d.xp.item_is_tag);
    EXPECT_STREQ(d.xp.current_tag, "kl");
    ASSERT_FALSE(d.xp.fetch_tag());
    EXPECT_TRUE(d.xp.tag_is("/a"));
    // After the end tag of a, the parser is in step again and the next element reads normally.
    ASSERT_FALSE(d.xp.fetch_tag());
    int b = 0;
    EXPECT_TRUE(d.xp.parse_int("b", b));
    EXPECT_EQ(b, 2);

    // A number of 256 characters or more does not fit its buffer.
    Doc n("<a>" + std::string(255, '1') + "</a>");
    ASSERT_FALSE(n.xp.fetch_tag());
    int i = 0;
    EXPECT_FALSE(n.xp.parse_int("a", i));
}

TEST(XmlParser, ParseStart) {
    struct Case {
        const char* text;
        bool ok;
    };
    // At most one XML declaration is accepted, and comments may stand around it. The next item has
    // to be the plain start tag with the given name, so text, a second declaration, another name
    // or the self-closed form all fail.
    const Case cases[] = {
        {"<vbox_job>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vbox_job>", true},
        {"<!-- c -->\n<vbox_job>", true},
        {"<?xml version=\"1.0\"?><!-- c --><vbox_job>", true},
        {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><vbox_job>", false},
        {"<?xml version=\"1.0\"?>text<vbox_job>", false},
        {"text<vbox_job>", false},
        {"<other>", false},
        {"<vbox_job/>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        EXPECT_EQ(d.xp.parse_start("vbox_job"), c.ok);
    }
}

TEST(XmlParser, SkipUnexpected) {
    struct Case {
        std::string text;  // input after the start tag of x
        const char* tag;
        const char* next;  // the item fetched after the skip
    };
    // The skip ends at the end tag that belongs to x itself. An x nested inside y does not end it,
    // nor does "</x>" within a comment or CDATA, and a stray "</y>" is passed over. A self-closed
    // tag or an end tag has no content, so nothing is consumed for "x/" and "/x".
    const Case cases[] = {
        {"<y><x></x></y> </x><z/>", "x", "z/"},
        {"<y/>text<!-- </x> --><![CDATA[</x>]]></x><z/>", "x", "z/"},
        {"</y></x><z/>", "x", "z/"},
        {"<z/>", "x/", "z/"},
        {"<z/>", "/x", "z/"},
        {"<y>", "x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Doc d(c.text);
        d.xp.skip_unexpected(c.tag, false, "test");
        // A null next stands for an element that is never closed: the skip runs to the end of
        // input and the following fetch must report that.
        if (c.next) {
            ASSERT_FALSE(d.xp.fetch_tag());
            EXPECT_STREQ(d.xp.current_tag, c.next);
        } else {
            EXPECT_TRUE(d.xp.fetch_tag());
        }
    }

    Doc v("</x>");
    // The capture has to start before the call. The document holds just the end tag, so the one
    // message is all that can be written.
    testing::internal::CaptureStderr();
    v.xp.skip_unexpected("x", true, "parse_job_file");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<x>' in parse_job_file; skipping\n");
}

// Found by fuzzing the reader loop: one frame per nested element used to
// exhaust the stack.
TEST(XmlParser, SkipDeeplyNestedElement) {
    std::string text;
    // None of these elements is closed, so the nesting reaches 300,000 levels before the input
    // ends.
    for (int i = 0; i < 300000; i++) text += "<d>";
    Doc d(text);
    d.xp.skip_unexpected("x", false, "test");
    EXPECT_TRUE(d.xp.fetch_tag());
}

TEST(XmlParser, CopyElement) {
    struct Case {
        std::string text;  // input from the start tag on
        int result;
        const char* out;
    };
    // The copy is put together from parsed items: blanks between tags disappear and entities stay
    // escaped. On failure the output may already hold the start tag, so callers must go by the
    // result. In the long rows 1,019 characters and the four of "</f>" make 1,023, which fits; one
    // more does not. A null out means that the copy equals the input.
    const Case cases[] = {
        {"<f> <g>1</g> </f>", 0, "<f><g>1</g></f>"},
        {"<f>a &amp; b</f>", 0, "<f>a &amp; b</f>"},
        {"<f/>", 0, "<f/>"},
        {"</f>", ERR_XML_PARSE, ""},
        {"<f> <g>1</g>", ERR_XML_PARSE, "<f>"},
        // 1,023 characters are read at most, the closing text included.
        {"<f>" + std::string(1019, 'x') + "</f>", 0, nullptr},
        {"<f>" + std::string(1020, 'x') + "</f>", ERR_XML_PARSE, "<f>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        Doc d(c.text);
        // The copy begins with the tag that is already current, so the element's start tag has to
        // be fetched first.
        ASSERT_FALSE(d.xp.fetch_tag());
        std::string out;
        EXPECT_EQ(d.xp.copy_element(out), c.result);
        EXPECT_EQ(out, c.out ? std::string(c.out) : c.text);
    }
}

TEST(XmlUnescape, Entities) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A numeric reference drops everything up to the next semicolon, so "&#65 is A; ok" gives "A
    // ok"; with no semicolon only the digits are used. The number is reduced to one byte: 321 is
    // 256 + 65 and gives "A". A zero ends the text. Named entities need their semicolon, and
    // unknown ones stay as they are. Replaced text is not scanned again, so "&amp;lt;" ends as
    // "&lt;".
    const Case cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},
        {"&#65;BC", "ABC"},
        {"&#65 is A; ok", "A ok"},
        {"&#65", "A"},
        {"&#65x", "Ax"},
        {"&#321;", "A"},
        {"&#233;", "\xe9"},
        {"&#0;after", ""},
        {"&quox;", "&quox;"},
        {"a & b", "a & b"},
        {"&quot", "&quot"},
        {"&apos", "&apos"},
        {"&#99999999999999999999;z", std::string("\xff", 1) + "z"},
        {"&", "&"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // The buffer is exactly as long as the input and its NUL, so a write past the end can be
        // seen by a sanitizer.
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back(0);
        xml_unescape(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.out);
        std::string s = c.in;
        xml_unescape(s);
        EXPECT_EQ(s, c.out);
    }
}

// Random bytes and every truncation of typical documents, through a reader
// that exercises every operation. Nothing may crash or overrun (run under
// the sanitizer build).
TEST(XmlParser, SurvivesArbitraryInput) {
    const std::vector<std::string> samples = {
        "<?xml version=\"1.0\"?>\n<vbox_job>\n<os_name>Linux26_64</os_name>\n"
        "<memory_size_mb>2048</memory_size_mb>\n<job_duration>7200</job_duration>\n"
        "<enable_network/>\n<copy_to_shared>a &amp; b</copy_to_shared>\n"
        "<!-- comment --><x y=\"1\"><z>2</z></x><![CDATA[raw]]>\n</vbox_job>\n",
        "<app_init_data><global_preferences><venue name=\"home\"><a>1</a></venue>"
        "</global_preferences><host_info><p_ncpus>4</p_ncpus><m_nbytes>1e9</m_nbytes>"
        "</host_info></app_init_data>",
    };
    auto exercise = [](const std::string& text) {
        Doc d(text);
        d.xp.parse_start("vbox_job");
        char attr[256];
        // The limit of 200 items bounds the work per document. The buffer form of fetch_tag is
        // used so that attribute copying is exercised too.
        for (int n = 0; n < 200 && !d.xp.fetch_tag(attr, sizeof(attr)); n++) {
            int i;
            double x;
            bool b;
            char small[8];
            std::string s;
            // Rotating by item number sends different items to different operations, and each one
            // starts where the previous one stopped, even after a failure.
            switch (n % 7) {
                case 0:
                    // Giving back the current name gets the call past the name check, so the
                    // reader goes on to the value.
                    d.xp.parse_int(d.xp.current_tag, i);
                    break;
                case 1:
                    d.xp.parse_double(d.xp.current_tag, x);
                    break;
                case 2:
                    d.xp.parse_bool(d.xp.current_tag, b);
                    break;
                case 3:
                    // Eight bytes make any value of more than seven characters take the overflow
                    // path.
                    d.xp.parse_str(d.xp.current_tag, small, sizeof(small));
                    break;
                case 4:
                    d.xp.parse_string(d.xp.current_tag, s);
                    break;
                case 5:
                    d.xp.skip_unexpected(d.xp.current_tag, false, "fuzz");
                    break;
                case 6:
                    d.xp.copy_element(s);
                    break;
            }
        }
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        xml_unescape(buf.data());
    };
    for (const std::string& s : samples) {
        // The upper bound is inclusive, so the run goes from the empty document to the complete
        // one.
        for (size_t len = 0; len <= s.size(); len++) exercise(s.substr(0, len));
    }
    // The fixed seed and plain remainders give the same bytes on every run and with every standard
    // library, so a failure can be repeated.
    std::mt19937 rng(20261222);
    const char alphabet[] = "<>/!-[]CDAT&#;?x \n\"=0123456789\xff";
    for (int round = 0; round < 3000; round++) {
        std::string text;
        size_t len = rng() % 600;
        for (size_t i = 0; i < len; i++) {
            // Three of four characters come from the markup alphabet, to get past the first checks
            // of the parser; the others are arbitrary bytes. The subtraction leaves out the NUL
            // that ends the alphabet.
            text += (rng() % 4) ? alphabet[rng() % (sizeof(alphabet) - 1)] : (char)(rng() % 256);
        }
        // Also splice random bytes into a real document.
        std::string mutated = samples[round % samples.size()];
        // Bytes are replaced and never inserted, so the length stays the same. The same place may
        // be hit twice.
        for (int k = 0; k < 5; k++) mutated[rng() % mutated.size()] = (char)(rng() % 256);
        exercise(text);
        exercise(mutated);
    }
}
