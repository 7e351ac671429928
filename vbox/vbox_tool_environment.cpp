#include "vbox/vbox_tool_environment.h"

#include <cstring>

namespace {

// The value of NAME in a NAME=VALUE entry, or nullptr when the entry is another name.
const char* value_of(const char* entry, const char* name) {
    size_t n = strlen(name);
    if (strncmp(entry, name, n) == 0 && entry[n] == '=') return entry + n + 1;
    return nullptr;
}

}  // namespace

std::vector<std::string> vbox_tool_environment(char* const* environment) {
    // An empty LC_ALL is not in force (the C library ignores it), so only a
    // non-empty one takes over LC_CTYPE.
    std::string lc_all;
    for (char* const* e = environment; e && *e; ++e) {
        if (const char* v = value_of(*e, "LC_ALL")) lc_all = v;
    }
    std::vector<std::string> result;
    for (char* const* e = environment; e && *e; ++e) {
        const char* entry = *e;
        if (value_of(entry, "LC_ALL") || value_of(entry, "LC_MESSAGES")) continue;
        if (!lc_all.empty() && value_of(entry, "LC_CTYPE")) continue;
        result.emplace_back(entry);
    }
    if (!lc_all.empty()) result.push_back("LC_CTYPE=" + lc_all);
    result.push_back("LC_MESSAGES=C");
    return result;
}
