/*
 * Scans a cpuinfo-style file line by line, splits each line at its first colon and returns the
 * cleaned value of the first key that is exactly "flags".
 */
#include "driver/host_cpu_flags.h"

#include <cctype>
#include <cstdio>
#include <memory>

namespace {

// One line without its line feed; false at the end of the file.
bool read_line(FILE* f, std::string& line) {
    line.clear();
    int c;
    while ((c = getc(f)) != EOF && c != '\n') line += static_cast<char>(c);
    // A last line without a line feed still counts, and a blank line in the middle returns true
    // with empty text.
    return c != EOF || !line.empty();
}

}  // namespace

std::string read_host_cpu_flags(const char* cpuinfo_path) {
    // Close-on-exec, like every file this program opens.
    std::unique_ptr<FILE, int (*)(FILE*)> in(fopen(cpuinfo_path, "re"), fclose);
    if (!in) return std::string();
    std::string line;
    while (read_line(in.get(), line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Drops the blanks before the colon: for "flags\t\t:" the colon is at 7 and key_end is 4,
        // so five characters are compared. "vmx flags" fails the comparison.
        size_t key_end = line.find_last_not_of(" \t", colon == 0 ? std::string::npos : colon - 1);
        if (colon == 0 || key_end == std::string::npos || line.compare(0, key_end + 1, "flags") != 0) continue;
        std::string flags = line.substr(colon + 1);
        size_t first = flags.find_first_not_of(" \t\r");
        if (first == std::string::npos) return std::string();
        size_t last = flags.find_last_not_of(" \t\r");
        flags = flags.substr(first, last - first + 1);
        for (char& c : flags) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return flags;
    }
    return std::string();
}
