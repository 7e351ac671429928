#include "vbox/vm_state_parse.h"

#include <cstring>

bool parse_vm_state(const std::string& output, std::string& state) {
    static const char key[] = "VMState=\"";
    const size_t key_length = sizeof(key) - 1;
    size_t at = 0;
    while ((at = output.find(key, at)) != std::string::npos) {
        if (at == 0 || output[at - 1] == '\n') {
            size_t begin = at + key_length;
            size_t end = output.find('"', begin);
            if (end == std::string::npos) end = output.size();
            state = output.substr(begin, end - begin);
            return true;
        }
        at += key_length;
    }
    return false;
}

VM_STATE_FLAGS vm_state_flags(const std::string& state) {
    struct ROW {
        const char* name;
        bool online, suspended, saving, restoring, crashed;
    };
    static const ROW table[] = {
        {"running", true, false, false, false, false},
        {"paused", true, true, false, false, false},
        {"starting", true, false, false, false, false},
        {"stopping", true, false, false, false, false},
        {"saving", true, false, true, false, false},
        {"restoring", true, false, false, true, false},
        {"livesnapshotting", true, false, false, false, false},
        {"deletingsnapshotlive", true, false, false, false, false},
        {"deletingsnapshotlivepaused", true, false, false, false, false},
        {"aborted", false, false, false, false, true},
        {"gurumeditation", false, false, false, false, true},
    };
    VM_STATE_FLAGS flags;
    for (const ROW& row : table) {
        if (state == row.name) {
            flags.online = row.online;
            flags.suspended = row.suspended;
            flags.saving = row.saving;
            flags.restoring = row.restoring;
            flags.crashed = row.crashed;
            flags.known = true;
            break;
        }
    }
    return flags;
}
