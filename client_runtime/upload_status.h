// The timer thread's side of upload statuses. Internal to the runtime.
#pragma once

#include <string>
#include <vector>

// Reads every "kavro_ufs_" file of the slot and appends {logical name,
// status} to the upload-status list (again on every announcement; the files
// stay). Unreadable or unparsable files are logged and skipped.
void handle_upload_file_status();

// Parses the first line of a status file: true with the number after
// "<status>" (decimal, 0x hexadecimal or leading-0 octal; text that is no
// number gives 0); false when the element is missing or the number is out of range.
bool parse_upload_status_line(const char* line, int& status);
