// The token reader and its typed readers over any document, from memory and
// from a FILE (two different character sources).
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/mio_stream.h"
#include "support/xml_reader.h"

namespace {

void check_terminated(const char* buf, size_t size) {
    fuzz_require(memchr(buf, 0, size) != nullptr, "buffer left unterminated");
}

// Offers the element just started to one reader, chosen by the tag text so
// that every reader meets every kind of content.
void read_current(XML_READER& xp, unsigned choice) {
    char name[XML_READER::TAG_BUFFER_SIZE];
    strcpy(name, xp.current_tag);
    int i = 0;
    unsigned u = 0;
    unsigned long ul = 0;
    unsigned long long ull = 0;
    double d = 0;
    bool b = false;
    char text[16];
    std::string s;
    bool taken = false;
    switch (choice % 10) {
        case 0: taken = xp.read_int(name, i); break;
        case 1: taken = xp.read_uint(name, u); break;
        case 2: taken = xp.read_uint(name, ul); break;
        case 3: taken = xp.read_ulonglong(name, ull); break;
        case 4: taken = xp.read_double(name, d); break;
        case 5: taken = xp.read_bool(name, b); break;
        case 6:
            taken = xp.read_text(name, text, sizeof text);
            if (taken) check_terminated(text, sizeof text);
            break;
        case 7: taken = xp.read_string(name, s); break;
        case 8: xp.skip_element(name, false, "fuzz"); break;
        case 9: xp.element_as_text(s); break;
    }
    (void)taken;
    check_terminated(xp.current_tag, sizeof xp.current_tag);
}

void walk(XML_READER& xp, unsigned salt) {
    // Only a tag writes the attribute text (always terminated); text leaves it.
    char attr[64] = {};
    if (salt & 1) xp.expect_root("root");
    for (int tokens = 0; tokens < 100000; ++tokens) {
        if (xp.next_tag(attr, sizeof attr)) return;
        fuzz_require(strlen(xp.current_tag) <= 4095, "tag longer than its buffer");
        if (!xp.token_is_tag) continue;
        check_terminated(attr, sizeof attr);
        unsigned h = salt;
        for (const char* p = xp.current_tag; *p; ++p) h = h * 31 + static_cast<unsigned char>(*p);
        read_current(xp, h);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const unsigned salt = fuzz_take_byte(data, size);
    if (salt & 0x80) {
        FILE* f = fuzz_memory_file(data, size);
        {
            MIO_STREAM in;
            in.attach_file(f);
            XML_READER xp(in);
            walk(xp, salt);
        }
        fclose(f);
    } else {
        const std::string text = fuzz_text(data, size);
        MIO_STREAM in;
        in.attach_text(text.c_str());
        XML_READER xp(in);
        walk(xp, salt);
    }
    return 0;
}
