// The job description file, vbox_job.xml.
#pragma once

#include <string>
#include <vector>

#include "support/xml_reader.h"
#include "machine/job_options.h"

// Reads vbox_job.xml, or the named job file (following a soft-link file) into job, in place: each
// option found replaces its value, the list options are appended to.
// 0; -108 when the file cannot be opened; -112 when the root is not vbox_job,
// the end tag never comes, or memory_size_mb is not a whole number.
// Unknown tags and stray text are reported with the log prefix and skipped.
int parse_job_file(VBOX_JOB& job, const char* file_name = "vbox_job.xml");

// A complaint about one element or text of the job file, as the job checker
// keeps it instead of logging it.
struct JOB_FILE_NOTE {
    int line = 0;
    std::string text;        // the log line's text, without prefix and newline
    std::string tag;         // the start tag a complaint is about when the reader did not take it
    bool in_port_forward = false;
};

// As above, but the complaints about single elements (unexpected tags and
// text, mismatched end tags, dropped port forwards) go into `notes` with
// their lines instead of the log; the lines that refuse the file are logged
// as ever. The job is read the same either way.
int parse_job_file(VBOX_JOB& job, const char* file_name, std::vector<JOB_FILE_NOTE>* notes);

// The job file's <hypervisor> value, read without a word to the log (the
// machine is chosen before the log starts; parse_job_file checks the value
// later): "" when the file, the element or its value is missing.
std::string read_job_hypervisor(const char* file_name = "vbox_job.xml");

// Any such value read ahead: the first <option> of the file's root, "" as above.
std::string read_job_value(const char* option, const char* file_name = "vbox_job.xml");

// "x86_64" or "aarch64": the guest architectures a job file may name.
bool is_guest_architecture(const std::string& name);

// Reads one "port_forward" element (xp's current tag is its start tag)
// through its end tag and appends its nports forwards to job.port_forwards.
// 0, or -112 when a port is missing (nothing is added) or the input ends.
int parse_port_forward(VBOX_JOB& job, XML_READER& xp);
