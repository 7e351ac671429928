// Which names from the job file may be used in the slot.
//
// The job file names files that the program copies, reads and deletes. None of
// them may reach outside the slot: copy and trigger names are plain file names
// (in the slot or in "shared"), and the progress file is a path below the slot.
#pragma once

#include <functional>
#include <string>

struct VBOX_JOB;

// A file name of its own: not empty, no "/", and neither "." nor "..".
bool is_plain_file_name(const std::string& name);

// A relative path that stays below the slot: not empty, not absolute, and no
// ".." component ("shared/progress" is fine, "../x" and "a/../../x" are not).
bool is_slot_relative_path(const std::string& path);

// Drops what the job file may not name: empty copy and trigger names silently,
// and every name that fails the rules above with a line on standard error.
// A refused completion trigger or progress file name becomes empty (none).
void restrict_job_names_to_slot(VBOX_JOB& job);

// As above, with each refused name handed to `report` (the option, the name
// and the line the log would have, without prefix and newline) instead.
using REFUSED_NAME_REPORT = std::function<void(const char* option, const std::string& name, const std::string& text)>;
void restrict_job_names_to_slot(VBOX_JOB& job, const REFUSED_NAME_REPORT& report);
