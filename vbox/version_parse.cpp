#include "vbox/version_parse.h"

#include <cctype>

#include "support/int_scan.h"

namespace {

std::string without_line_ends(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') result += c;
    return result;
}

}  // namespace

// Some hosts print warnings ahead of the version ("WARNING: Environment
// variable LOGNAME ...", the kernel-module warning), which would make every
// "%d.%d.%d" comparison fail; the version is the last line that starts with a
// digit. A one-line output gives the same text either way.
std::string version_from_output(const std::string& output) {
    std::string found;
    bool have_line = false;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (isdigit(static_cast<unsigned char>(output[start]))) {
            found = without_line_ends(output.substr(start, end - start));
            have_line = true;
        }
        start = end + 1;
    }
    return have_line ? found : without_line_ends(output);
}

bool parse_version_numbers(const std::string& version, int& major, int& minor, int& release) {
    // The pattern "%d.%d.%d" at the start of the text.
    int a = 0, b = 0, c = 0;
    const char* p = version.c_str();
    if (!scan_int(p, a) || *p++ != '.') return false;
    if (!scan_int(p, b) || *p++ != '.') return false;
    if (!scan_int(p, c)) return false;
    major = a;
    minor = b;
    release = c;
    return true;
}

bool version_is_newer(const std::string& version, int major, int minor, int release) {
    int a = 0, b = 0, c = 0;
    if (!parse_version_numbers(version, a, b, c)) return false;
    if (a != major) return a > major;
    if (b != minor) return b > minor;
    return c > release;
}
