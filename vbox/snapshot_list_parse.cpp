/*
 * Picks snapshot UUIDs out of a listing by text search, from the bottom up so that a child is
 * listed before its parent.
 */
#include "vbox/snapshot_list_parse.h"

bool find_uuid_group(const std::string& text, std::string& uuid) {
    static const char key[] = "(UUID: ";
    size_t at = text.find(key);
    if (at == std::string::npos) return false;
    size_t begin = at + sizeof(key) - 1;
    size_t end = text.find(')', begin);
    if (end == std::string::npos) end = text.size();
    uuid = text.substr(begin, end - begin);
    return true;
}

std::vector<std::string> snapshots_to_delete(const std::string& listing, bool delete_active) {
    std::vector<std::string> uuids;
    size_t end = listing.size();
    // Bottom-up: each pass takes the line that ends at `end`.
    while (true) {
        // Here `end` is the line feed closing this line, or the size at first. At 0, end - 1 would
        // wrap and search the whole text again. "a\nb\n" gives "", "b", "a".
        size_t begin = (end == 0) ? std::string::npos : listing.rfind('\n', end - 1);
        size_t line_start = (begin == std::string::npos) ? 0 : begin + 1;
        std::string line = listing.substr(line_start, end - line_start);
        if (line.find("does not have any snapshots") != std::string::npos) break;
        std::string uuid;
        bool current = line.find('*') != std::string::npos;
        if ((delete_active || !current) && find_uuid_group(line, uuid)) uuids.push_back(uuid);
        if (begin == std::string::npos) break;
        end = begin;
    }
    return uuids;
}
