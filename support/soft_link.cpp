/*
 * Follows one-line link files from logical names to physical paths, and derives project directory
 * names from URLs. Both resolvers first put the name itself into the result and replace it only
 * once find_element_text succeeds, so the returns in between leave the fallback in place. A link
 * is followed once; its target is not resolved in turn.
 */
#include "support/soft_link.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/bounded_string.h"
#include "support/error_codes.h"
#include "support/file_util.h"
#include "support/xml_find.h"

namespace {

// fgets stores at most 511 characters, so the element has to fit in them with both its tags.
constexpr int FIRST_LINE_SIZE = 512;

// Reads the first line of a soft-link file; false when it cannot be read.
bool read_link_line(const char* name, char* line, int size) {
    FILE* f = kavro_fopen(name, "r");
    if (!f) return false;
    bool ok = fgets(line, size, f) != nullptr;
    fclose(f);
    return ok;
}

}  // namespace

int kavro_resolve_filename(const char* name, char* result, int size) {
    if (!name) return ERR_NULL_POINTER;
    if (!result || size <= 0) return 0;
    copy_bounded(result, name, static_cast<size_t>(size));
    // An open would go through the symbolic link and read its target's first line instead.
    if (is_symbolic_link(name)) return 0;
    char line[FIRST_LINE_SIZE];
    if (!read_link_line(name, line, sizeof line)) return 0;
    if (!strstr(line, "<soft_link>")) return 0;
    std::vector<char> target(static_cast<size_t>(size));
    if (find_element_text(line, "<soft_link>", target.data(), size)) copy_bounded(result, target.data(), size);
    return 0;
}

int kavro_resolve_filename(const char* name, std::string& result) {
    if (!name) return ERR_NULL_POINTER;
    result = name;
    if (is_symbolic_link(name)) return 0;
    char line[FIRST_LINE_SIZE];
    if (!read_link_line(name, line, sizeof line)) return 0;
    if (!strstr(line, "<soft_link>")) return 0;
    std::string target;
    if (find_element_text(line, "<soft_link>", target)) result = target;
    return 0;
}

void kavro_project_dir_name(const char* url, char* result, int size) {
    if (!result || size <= 0) return;
    if (!url) url = "";
    const char* start = strstr(url, "://");
    start = start ? start + 3 : url;
    std::string name;
    for (const char* p = start; *p; ++p) {
        // isalnum takes the values of unsigned char; passing it a negative char would be
        // undefined.
        unsigned char c = static_cast<unsigned char>(*p);
        name += (isalnum(c) || c == '-' || c == '.' || c == '_') ? static_cast<char>(c) : '_';
    }
    // Only one goes: "host.org/x//" becomes "host.org_x__" and then "host.org_x_".
    if (!name.empty() && name.back() == '_') name.pop_back();
    std::string dir = "projects/" + name;
    copy_bounded(result, dir.c_str(), static_cast<size_t>(size));
}
