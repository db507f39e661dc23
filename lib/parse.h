// The XML pull parser and the XML text helpers. A record reader takes the
// record's start tag, then loops: fetch_tag(); the end tag ends the record;
// else each field's parse_* is tried with its bare element name, and the
// first that returns true has consumed the value and its end tag. Buffers
// are fixed and their limits are part of the behaviour: items are cut or
// refused, never overrun.
#ifndef NORLA_PARSE_H
#define NORLA_PARSE_H

#include <cstdio>
#include <string>

#include "miofile.h"

// Scan results of XML_PARSER's scanning operations.
#define XML_SCAN_COMMENT 1   // a comment was read and discarded
#define XML_SCAN_EOF 2       // end of input (EOF or a NUL character)
#define XML_SCAN_CDATA 3     // the content of a CDATA section
#define XML_SCAN_TAG 4       // a tag
#define XML_SCAN_TEXT 5      // a run of character data
#define XML_SCAN_OVERFLOW 6  // the item did not fit in the buffer

// Names longer than this are cut by fetch_tag.
#define XML_TAG_MAX_KEPT 246

class XML_PARSER {
  public:
    // The item last read by fetch_tag: a tag name ("/name" for an end tag,
    // "name/" for a self-closing one), a text run or CDATA content.
    char current_tag[4096];
    bool item_is_tag;
    MIOFILE* input;

    explicit XML_PARSER(MIOFILE* in);

    // Next tag, text run or CDATA section into buf (whitespace stripped),
    // skipping whitespace and comments. Text runs are not unescaped; text
    // after the last tag ends with XML_SCAN_EOF.
    int get_aux(char* buf, int len, char* attr_buf, int attr_len);
    // One tag after its "<": at most tag_len - 1 characters of name, the
    // rest after the first blank into attr_buf (cut silently). Hands over
    // to scan_comment / scan_cdata for "<!--" and "<![CDATA[".
    int scan_tag(char* tag_buf, int tag_len, char* attr_buf = nullptr, int attr_len = 0);
    // Discards a comment up to its "-->", in fixed space.
    int scan_comment();
    // CDATA content, raw, into buf (at most len - 1 characters). Content
    // that does not fit loses its "]]>" and the scan runs to end of input.
    int scan_cdata(char* buf, int len);

    // Reads the next item into current_tag. True means end of input or an
    // item too long for current_tag: the record reader then fails.
    bool fetch_tag(char* attr_buf = nullptr, int attr_len = 0);
    bool tag_is(const char* name) const;

    // Reads the document's first tag (after an optional XML declaration)
    // and says whether it is `name`.
    bool parse_start(const char* name);

    // The value readers: true only when current_tag is the start tag of
    // `name` and the value is followed directly by "/name". On false the
    // input has moved past whatever was read. Destinations of the number
    // readers are written only on success.
    bool parse_str(const char* name, char* buf, int len);
    bool parse_string(const char* name, std::string& s);
    bool parse_int(const char* name, int& i);
    bool parse_double(const char* name, double& x);
    bool parse_ulong(const char* name, unsigned long& x);
    bool parse_ulonglong(const char* name, unsigned long long& x);
    // "<name/>" is true; otherwise an integer (strtol base 0), non-zero true.
    bool parse_bool(const char* name, bool& b);
    bool parse_str_aux(const char* name, char* buf, int len);

    // Skips the rest of the element whose start tag `tag` was just read,
    // nested elements included. With verbose, logs the tag and `where`.
    void skip_unexpected(const char* tag, bool verbose, const char* where);
    // Copies the element whose start tag is in current_tag as text
    // ("<t>content</t>", content at most 1023 characters). 0 or
    // ERR_XML_PARSE.
    int copy_element(std::string& out);

  private:
    template <typename T, typename CONV>
    bool parse_number(const char* name, T& out, CONV conv);
};

// Replaces the entities &lt; &gt; &quot; &apos; &amp; and &#N; in place;
// anything else after "&" is kept. The result is never longer.
void xml_unescape(char* s);
void xml_unescape(std::string& s);

// ---- XML as plain text: substring search, first occurrence wins ----

// Value of the first `tag` (passed whole, as "<name>") in text: up to
// out_len - 1 characters, whitespace-stripped and unescaped.
bool parse_str(const char* text, const char* tag, char* out, int out_len);
bool parse_str(const char* text, const char* tag, std::string& out);
// `name` bare. "<name/>" / "<name />" give true; "<name>N" gives N != 0.
// False when the name is absent or the number is out of range.
bool parse_bool(const char* text, const char* name, bool& b);
// Text between the two double quotes after `attr`; empty when missing.
// Not unescaped.
void parse_attr(const char* text, const char* attr, char* out, int out_len);
// The contents of <venue name="venue">, or text with every venue element
// removed when there is none of that name.
void extract_venue(const char* text, const char* venue, char* out, int out_len);
// One line of the text at p, without its newline; null (p unchanged) when
// no newline follows.
char* sgets(char* out, int out_len, char*& p);

// Escapes & < as entities, bytes 128..255 and tab/newline/CR as "&#N;",
// drops other control characters. Writes at most out_len - 2 characters and
// never splits an escape. out_len must be 9 or more.
void xml_escape(const char* in, char* out, int out_len);
// Only bytes 128..255 become "&#N;". Same limits.
void non_ascii_escape(const char* in, char* out, int out_len);

// Called after the start tag was read. A heap copy "<name>\n...</name>\n"
// of the element: everything up to the end tag, however long its lines; a
// line that holds the end tag keeps what stands before it (unless blank,
// and then on a line of its own), and what follows the tag stays unread in
// f. 0, ERR_MALLOC or ERR_XML_PARSE (no end tag).
int dup_element(FILE* f, const char* name, char** out);
// Heap copy of the lines before the one holding end_tag.
int dup_element_contents(FILE* f, const char* end_tag, char** out);
// The lines before the one holding end_tag into out. A line that does not
// fit is skipped and the result is ERR_XML_PARSE.
int copy_element_contents(FILE* f, const char* end_tag, char* out, int out_len);
int copy_element_contents(FILE* f, const char* end_tag, std::string& out);
// Over a MIOFILE a line that does not fit ends the copy with ERR_XML_PARSE.
int copy_element_contents(MIOFILE& in, const char* end_tag, char* out, int out_len);
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out);
// Skips the element whose start tag is in `line` (which may be cut).
int skip_unrecognized(char* line, MIOFILE& in);
// 0 or ERR_FWRITE.
int copy_stream(FILE* in, FILE* out);

// In-place edits; the caller's buffer must have room for the result. What
// follows the edited place is carried over through 4,096 bytes, so at most
// 4,095 characters of it survive.
void replace_element_contents(char* text, const char* start, const char* end, const char* repl);
bool remove_element(char* text, const char* start, const char* end);
bool str_replace(char* text, const char* old, const char* repl);
// Appends s to the heap string p; 0, or ERR_MALLOC with p set to null.
int strcatdup(char*& p, char* s);

#endif
