/*
 * Reads the process id that follows a fixed key in a machine log, either from text in memory or
 * from a file. The file reader only locates the key and gathers its line block by block, then
 * hands that line to the text parser, so both give one meaning to a valid number. The first key
 * found decides, even when what follows it is not a number.
 */
#include "vbox/vm_process_id_parse.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "support/error_codes.h"
#include "support/file_util.h"

int parse_vm_process_id(const std::string& vm_log, int& pid) {
    static const char key[] = "Process ID: ";
    size_t at = vm_log.find(key);
    if (at == std::string::npos) return ERR_NOT_FOUND;
    // sizeof counts the terminating zero, so the number starts 12 characters after the key's first
    // one.
    size_t begin = at + sizeof(key) - 1;
    size_t end = vm_log.find('\n', begin);
    if (end == std::string::npos) end = vm_log.size();
    while (begin < end && isspace(static_cast<unsigned char>(vm_log[begin]))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(vm_log[end - 1]))) --end;
    if (begin == end) return ERR_NOT_FOUND;
    // 64 bits even on the 32-bit build, where a long could overflow before
    // the range check below sees it.
    long long value = 0;
    for (size_t i = begin; i < end; ++i) {
        if (!isdigit(static_cast<unsigned char>(vm_log[i]))) return ERR_NOT_FOUND;
        value = value * 10 + (vm_log[i] - '0');
        // Checking after each digit keeps value small enough that the next multiplication cannot
        // overflow: 99999999999 is refused at its tenth digit.
        if (value > INT_MAX) return ERR_NOT_FOUND;
    }
    // Process id 0 would turn a later signal into one for our own process group.
    if (value == 0) return ERR_NOT_FOUND;
    // The only write to pid, which is why every failing return leaves the caller's value alone.
    pid = static_cast<int>(value);
    return 0;
}

int find_vm_process_id(const std::string& log_path, int& pid) {
    static const char key[] = "Process ID: ";
    const size_t key_length = sizeof(key) - 1;
    const size_t longest_line = 4096;
    FILE* f = kavro_fopen(log_path.c_str(), "r");
    if (!f) return ERR_NOT_FOUND;
    std::string window;
    char block[65536];
    size_t n;
    int result = ERR_NOT_FOUND;
    while ((n = fread(block, 1, sizeof block, f)) > 0) {
        // At most 11 bytes are left over from earlier blocks here, so the window stays near one
        // block in size however long the log is.
        window.append(block, n);
        size_t at = window.find(key);
        if (at == std::string::npos) {
            // Keep just enough to find a key cut by the block boundary.
            if (window.size() >= key_length) window.erase(0, window.size() - (key_length - 1));
            continue;
        }
        std::string line = window.substr(at);
        // The block with the key may end before its line does. Reading on stops at a line feed, at
        // the end of the file, or once the line is over the limit, so a file without line feeds is
        // not loaded whole.
        while (line.find('\n') == std::string::npos && line.size() <= key_length + longest_line &&
               (n = fread(block, 1, sizeof block, f)) > 0) {
            line.append(block, n);
        }
        size_t line_feed = line.find('\n');
        if (line_feed != std::string::npos) line.resize(line_feed + 1);
        // The extra 1 is for the line feed, which makes the limit 12 + 4096 + 1 = 4109. The key
        // followed by 5000 blanks, a digit and a line feed is 5014 long, so it is not parsed.
        if (line.size() <= key_length + longest_line + 1) result = parse_vm_process_id(line, pid);
        break;
    }
    fclose(f);
    return result;
}
