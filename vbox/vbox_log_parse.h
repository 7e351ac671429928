// Reading VBox.log text: line time stamps and the guest's own log lines.
// (The hypervisor's process id is read by vm_process_id_parse.h.)
#pragma once

#include <string>
#include <vector>

// Time stamp at the start of a VBox.log line: "%d:%d:%d.%d".
struct VBOX_TIMESTAMP {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int fraction = 0;  // the digits after the point, read as one integer
};

// Field-by-field ordering: true when `a` is greater at the first field that differs.
bool is_timestamp_newer(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b);

// Reads the time stamp at the start of `line`; false when it cannot be read.
bool parse_log_timestamp(const std::string& line, VBOX_TIMESTAMP& stamp);

// `log` without what the guest wrote: each line cut where "Guest Log:" begins
// (the host's own words come before it). A guest may print anything, error
// names included, which must not read as the hypervisor's.
std::string host_part_of_log(const std::string& log);

// The guest lines ("Guest Log:") of `log` newer than `last`, in order, each
// as its text from "Guest Log:" on; `last` advances to the newest echoed.
// A final line without a line feed is not examined.
std::vector<std::string> take_new_guest_lines(const std::string& log, VBOX_TIMESTAMP& last);
// The same over the lines of `log` that begin at or after `from` (a line
// start); `scanned_to` is set to where the first line not examined begins
// (the unfinished last line, or the end).
std::vector<std::string> take_new_guest_lines(const std::string& log, size_t from, VBOX_TIMESTAMP& last,
                                              size_t& scanned_to);
