#include "vbox/vm_state_parse.h"

bool parse_machinereadable_value(const std::string& output, const std::string& key, std::string& value) {
    const std::string opening = key + "=\"";
    size_t at = 0;
    while ((at = output.find(opening, at)) != std::string::npos) {
        if (at == 0 || output[at - 1] == '\n') {
            size_t begin = at + opening.size();
            size_t end = output.find('"', begin);
            if (end == std::string::npos) end = output.size();
            value = output.substr(begin, end - begin);
            return true;
        }
        at += opening.size();
    }
    return false;
}

bool parse_vm_state(const std::string& output, std::string& state) {
    return parse_machinereadable_value(output, "VMState", state);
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
