// One job's log read and classified: how its last run ended, and the facts
// the log tells (hypervisor, the host's processor, run time, last checkpoint).
#pragma once

#include <string>
#include <vector>

struct JOB_OUTCOME {
    std::string log;              // where the job's log is (its folder, or the file given)
    std::string job_class;        // a class of the table, "crash:SIGNAL", "killed" or "unknown"
    std::string description;      // what the class means
    std::string status;           // the N of the last "called kavro_finish(N)" or
                                  // "called kavro_temporary_exit(N)"; "" when the run had none
    std::string hypervisor;       // e.g. "VirtualBox 6.1.50r161033"; "" when never detected
    std::vector<std::string> cpu; // processor facts, e.g. "no-vt-x/amd-v"
    double elapsed = 0;           // seconds from the first to the last line of each run, summed
    int runs = 0;                 // runs of guestpilot in the log
    std::string last_checkpoint;  // date and time of the last checkpoint; "" when none
};

// Classifies the text of a job's log: its cycled part (stderr.old) first,
// then stderr.txt.
JOB_OUTCOME classify_log(const std::string& text);

// Reads one job: a folder (its stderr.old and stderr.txt), or a log file
// (stderr.txt or stderr.old also take the other one beside them). false when
// nothing could be read.
bool read_job(const std::string& path, JOB_OUTCOME& outcome);

// The jobs among `paths`: a folder is searched through for folders holding a
// stderr.txt or stderr.old; a file is a job of its own (a stderr.txt or
// stderr.old stands for its folder). Sorted, without repeats. Paths that
// cannot be read are named in `errors`.
std::vector<std::string> find_jobs(const std::vector<std::string>& paths, std::vector<std::string>& errors);
