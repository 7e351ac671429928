/*
 * Extracts quoted values from key="value" lines, maps a state name to controller flags, and
 * detects state changes in log text. Each text search looks for a fixed marker and then checks
 * what precedes it on its line, moving on to the next match when that check fails. The functions
 * keep no state between calls, so a caller following a growing log has to pass the offset it has
 * already looked at.
 */
#include "vbox/vm_state_parse.h"

bool parse_machinereadable_value(const std::string& output, const std::string& key, std::string& value) {
    // The equals sign and quote belong to the search text, so VMState does not match
    // VMStateFile="..." and cableconnected1 does not match cableconnected10="...".
    const std::string opening = key + "=\"";
    size_t at = 0;
    while ((at = output.find(opening, at)) != std::string::npos) {
        if (at == 0 || output[at - 1] == '\n') {
            size_t begin = at + opening.size();
            size_t end = output.find('"', begin);
            // Without a closing quote the value runs to the end of the output, and the call still
            // succeeds.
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
    // All flags start false, so a name that matches no row, such as "poweroff" or "Running" with a
    // capital, returns with known false.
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

bool has_state_change_line(const std::string& log_text, size_t from) {
    static const std::string marker = "Console: Machine state changed to '";
    // Backs up 34 characters, one less than the marker's 35, so a marker cut by the previous look
    // is found while one that ended before `from` is not. With from = 63 the search starts at 29
    // and skips a marker at 16.
    size_t at = from >= marker.size() ? from - marker.size() + 1 : 0;
    while ((at = log_text.find(marker, at)) != std::string::npos) {
        // Before the marker on its line: one time stamp and one blank.
        size_t line_start = 0;
        // With at = 0, at - 1 would wrap around and rfind would search the whole text.
        if (at > 0) {
            size_t line_feed = log_text.rfind('\n', at - 1);
            if (line_feed != std::string::npos) line_start = line_feed + 1;
        }
        // The first blank or tab of the line must be the one right before the marker. A guest line
        // has its first blank after the time stamp, with more words before the marker, so it
        // fails. The stamp's own format is not checked.
        if (at - line_start >= 2 && log_text[at - 1] == ' ' &&
            log_text.find_first_of(" \t", line_start) == at - 1) {
            return true;
        }
        at += marker.size();
    }
    return false;
}
