#include "vbox/vm_process_id_parse.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "support/error_codes.h"

int parse_vm_process_id(const std::string& vm_log, int& pid) {
    static const char key[] = "Process ID: ";
    size_t at = vm_log.find(key);
    if (at == std::string::npos) return ERR_NOT_FOUND;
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
        if (value > INT_MAX) return ERR_NOT_FOUND;
    }
    // Process id 0 would turn a later signal into one for our own process group.
    if (value == 0) return ERR_NOT_FOUND;
    pid = static_cast<int>(value);
    return 0;
}
