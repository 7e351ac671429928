// What the job checker says beyond the job's own complaints: the option a
// misspelt element was probably meant to be, and values that a job reads
// without a word but that do not mean what was written (a number it cannot
// read, a negative interval, a memory size no host has). A job reads the
// file exactly as before; only --check-job says these things.
#pragma once

#include <string>
#include <vector>

#include "driver/job_file.h"
#include "driver/job_file_tags.h"

struct VBOX_JOB;

// The option (or, inside port_forward, the field) that `tag` is a slip of:
// the same name in another case or with "-" for "_", or one within two
// edits of it. "" when none is that close, or `tag` is a name already.
std::string closest_option_name(const std::string& tag, bool in_port_forward);

// One warning per element whose value a job turns into a default or that
// makes no sense, with the element's line; `job` is the file as a job reads it
// (for the value in effect).
std::vector<JOB_FILE_NOTE> value_warnings(const std::vector<JOB_FILE_ELEMENT>& elements, const VBOX_JOB& job);
