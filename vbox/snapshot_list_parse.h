// Which snapshots a `snapshot "<vm>" list` listing asks to delete, and in
// what order.
#pragma once

#include <string>
#include <vector>

// The text after "(UUID: " up to the next ")" (or to the end of `text`).
// Returns false, with `uuid` unchanged, when `text` holds no "(UUID: ".
bool find_uuid_group(const std::string& text, std::string& uuid);

// Walks the listing line by line from the last line to the first and returns
// the UUIDs to delete in that order: every line with a "(UUID: " group, except
// the current snapshot's line (marked "*") unless `delete_active` is set. A
// line that says the machine "does not have any snapshots" ends the walk.
// The last line counts whether or not a line feed ends it.
std::vector<std::string> snapshots_to_delete(const std::string& listing, bool delete_active);
