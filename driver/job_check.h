// "guestpilot --check-job": a job file looked at before it is shipped.
//
// The file is read with the same parser and name rules as a job, so every
// warning a job would log is written (on standard error, in the log's own
// form); the options in effect are printed on standard output; and the tool
// of the chosen hypervisor is looked for on the PATH and asked its version.
// Nothing is written anywhere and no machine is touched.
#pragma once

#include <string>

struct VBOX_JOB;

enum JOB_CHECK_STATUS {
    JOB_CHECK_USABLE = 0,        // the file is fine (warnings may have been written)
    JOB_CHECK_REFUSED = 1,       // a job would end at once: the file is missing or refused
    JOB_CHECK_NO_HYPERVISOR = 2  // the hypervisor's tool is missing or unusable on this host
};

// The whole check; returns the process's exit status (a JOB_CHECK_STATUS).
// `hypervisor` and `acceleration` are the command line's --hypervisor and
// --acceleration ("" when not given): they hold over the job file's, as in a job.
// Every warning names the line of the element it concerns.
int check_job_file(const std::string& file_name, const std::string& hypervisor = "",
                   const std::string& acceleration = "");

// The options in effect, one "name  value" line each.
std::string describe_job_options(const VBOX_JOB& job);

// Where `program` is on `search_path` (a PATH-style list): the first
// executable regular file of that name; "" when there is none.
std::string find_on_path(const std::string& program, const std::string& search_path);

// Runs `path --version` (no shell) and gives its output, at most 64 KB, and
// whether it exited with 0. A tool that does not answer in `limit` seconds is
// killed and counts as failed.
bool ask_version(const std::string& path, std::string& output, double limit = 30);

// The processor feature note for a 64-bit guest ("_64" in os_name) on a host
// whose flags show neither VT-x (vmx) nor AMD-V (svm); "" otherwise.
std::string acceleration_note(const VBOX_JOB& job, const std::string& cpu_flags);
