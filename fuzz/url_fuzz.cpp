// Project URLs: splitting, the canonical form, percent coding both ways and
// the project directory name. Escaping then unescaping gives the text back.
#include <cctype>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/soft_link.h"
#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const std::string text = fuzz_text(data, size);
    const char* c = text.c_str();

    URL_PARTS parts;
    split_url(c, parts);
    for (const char* field : {parts.user, parts.password, parts.host, parts.path}) {
        fuzz_require(memchr(field, 0, 256) != nullptr, "URL part not terminated");
    }
    is_valid_project_url(c);

    std::string canonical = c;
    canonical_project_url(canonical);
    char small[32];
    snprintf(small, sizeof small, "%s", c);
    canonical_project_url(small, sizeof small);
    fuzz_require(memchr(small, 0, sizeof small) != nullptr, "canonical URL not terminated");

    // The string forms work in a bounded buffer: the round trip must hold
    // whenever the escaped form came out whole.
    std::string escaped = percent_escape(std::string(c));
    size_t whole_length = 0;
    for (const char* p = c; *p; ++p) whole_length += isalnum(static_cast<unsigned char>(*p)) ? 1 : 3;
    if (escaped.size() == whole_length) {
        std::string back = escaped;
        percent_unescape(back);
        fuzz_require(back == c, "percent escape then unescape changed the text");
    }
    percent_escape(c, small, sizeof small);
    fuzz_require(strlen(small) < sizeof small, "percent escape overran");

    std::string unescaped = c;
    percent_unescape(unescaped);

    char dir[64];
    kavro_project_dir_name(c, dir, sizeof dir);
    fuzz_require(strlen(dir) < sizeof dir, "project directory name overran");
    fuzz_require(strchr(dir + strlen("projects/"), '/') == nullptr || strlen(dir) < strlen("projects/"),
                 "project directory name holds a slash");
    return 0;
}
