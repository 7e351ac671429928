// XML_READER: the token reader every parser of the system drives.
//
// No document tree, no namespaces, no validation. A parser calls next_tag and
// offers current_tag to the typed readers (read_int, read_text, ...); each
// returns false at once, consuming nothing, unless current_tag is its name, and
// true when it consumed the whole element and stored the value:
//
//   MIO_STREAM in; in.attach_file(f);
//   XML_READER xp(in);
//   if (!xp.expect_root("app_init_data")) return ERR_XML_PARSE;
//   while (!xp.next_tag()) {
//       if (!xp.token_is_tag) continue;             // stray text
//       if (xp.tag_is("/app_init_data")) return 0;
//       if (xp.read_int("slot", slot)) continue;
//       if (xp.read_text("app_name", app_name, sizeof app_name)) continue;
//       xp.skip_element(xp.current_tag, false, "parse_init_data_file");
//   }
//   return ERR_XML_PARSE;                             // no closing tag
//
// Tokens: a tag is its name without the brackets ("/name" for an end tag);
// every "/" in a tag is kept, so <a/>, <a /> and <a href="p/q"> all give "a/".
// Text between tags is trimmed. Comments are skipped; CDATA comes back as raw
// text. Characters 0 and -1 end the input (so a NUL byte, and in memory input
// the byte 0xFF, end it). Over-long tokens are errors, never silently cut.
//
// While a reader exists over a FILE stream it holds the FILE's lock (flockfile)
// so characters are read without per-character locking; the FILE may still be
// read directly by the same thread (read_element_with_tags). Destroy the reader
// before closing the FILE: its destructor unlocks the FILE.
#pragma once

#include <string>

#include "support/mio_stream.h"

// What one read of a token gave.
enum class XML_TOKEN {
    TOKEN_TAG,
    TOKEN_TEXT,
    TOKEN_CDATA,
    TOKEN_END_OF_INPUT,
    TOKEN_OVERFLOW,
};

class XML_READER {
public:
    static constexpr int TAG_BUFFER_SIZE = 4096;
    // next_tag cuts longer tags to this many characters.
    static constexpr int TAG_KEEP_LENGTH = 246;
    // Buffer of the numeric readers, of expect_root and of each end tag read.
    static constexpr int VALUE_BUFFER_SIZE = 256;
    // Buffer of read_string.
    static constexpr int STRING_BUFFER_SIZE = 262144;

    char current_tag[TAG_BUFFER_SIZE];
    // True when the last token read by next_tag or expect_root was a tag.
    bool token_is_tag;
    MIO_STREAM* stream;  // not owned

    explicit XML_READER(MIO_STREAM& in);
    ~XML_READER();
    XML_READER(const XML_READER&) = delete;
    XML_READER& operator=(const XML_READER&) = delete;

    // Reads the next token into current_tag (4096 bytes; a tag longer than 246
    // characters is cut to 246) and sets token_is_tag. Attribute text of a tag
    // goes to attr (size attr_size, cut silently) when given. Returns true at
    // end of input or when the token did not fit (overflow), false when a
    // token was read.
    bool next_tag(char* attr = nullptr, int attr_size = 0);

    bool tag_is(const char* name) const;

    // Reads the document's first tag, passing over an XML declaration, and
    // tells whether it is `name`. False when the document begins with text or
    // ends first. current_tag is left unchanged.
    bool expect_root(const char* name);

    // Typed readers: the element's text must convert whole (base 0: "0x10" is
    // 16, "010" is octal 8, "08" fails) and without a range error. An element
    // with nothing between its tags stores 0 and returns true. On false the
    // value is untouched.
    bool read_int(const char* name, int& value);
    // 32-bit unsigned range, as strtoul on the platform's 32-bit build.
    bool read_uint(const char* name, unsigned int& value);
    bool read_uint(const char* name, unsigned long& value);
    bool read_ulonglong(const char* name, unsigned long long& value);
    bool read_double(const char* name, double& value);
    // <name/> stores true; <name>N</name> stores N != 0; <name></name> is
    // consumed but returns false.
    bool read_bool(const char* name, bool& value);
    // Text elements: <name/> and <name></name> store the empty text. Plain
    // text is XML-unescaped, CDATA stored raw. read_text reads straight into
    // buf (size bytes; size - 1 characters at most) and may have overwritten
    // it when it returns false. read_string takes up to 262,143 characters and
    // leaves value untouched on false.
    bool read_text(const char* name, char* buf, int size);
    bool read_string(const char* name, std::string& value);

    // Consumes the rest of the element whose start tag `tag` was just read,
    // nested elements included; returns at once for an end tag or an empty
    // element. With verbose, first logs
    // "Unrecognized XML tag '<tag>' in <where>; skipping". End of input ends
    // the skip quietly.
    void skip_element(const char* tag, bool verbose, const char* where);

    // The whole current element, tags included, as one text: "<tag/>" for an
    // empty element, else "<tag>" + trimmed content + "</tag>". The content is
    // read into a 1024-byte window: -112 when it does not fit or the input
    // ends first, and -112 when current_tag is an end tag. 0 on success.
    int element_as_text(std::string& out);

    // The tokenizer itself: one token into buf (size bytes), attribute text
    // into attr when given. Comments are skipped. Exposed for parsers that
    // need their own buffer.
    XML_TOKEN next_token(char* buf, int size, char* attr = nullptr, int attr_size = 0);

private:
    XML_TOKEN read_tag(char* buf, int size, char* attr, int attr_size, bool& was_comment);
    XML_TOKEN read_cdata(char* buf, int size);
    bool skip_comment();
    bool read_end_tag(const char* end_tag);
    template <class T>
    bool read_number(const char* name, T& value, bool (*convert)(const char*, T&));
    FILE* locked_file_;
};
