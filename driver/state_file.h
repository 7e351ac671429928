// The wrapper state file vbox_checkpoint.txt: what carries a job from one run
// of the program to the next. One line, "%f %f %d %d\n": elapsed seconds, CPU
// seconds, the web forward's host port and the remote desktop port. A job that
// has ended adds " finished=STATUS" to the line before its clean-up begins, so
// a run killed during the clean-up is finished by the next start instead of
// being run again. Readers that know only the four values ignore the rest of
// the line, and a line without the word reads as a job still running.
#pragma once

struct DRIVER_JOB;
struct MACHINE_CONFIG;
struct MACHINE_STATUS;

struct STATE_FILE_VALUES {
    double elapsed_time = 0;
    double cpu_time = 0;
    int pf_host_port = 0;
    int remote_desktop_port = 0;
    // The job has ended with finish_status; only its clean-up may remain.
    bool finished = false;
    int finish_status = 0;
};

extern const char* const STATE_FILE_NAME;  // "vbox_checkpoint.txt"

// Reads the four values of `path` (and the end, when recorded). Returns true
// and fills `values` only when all four were read; otherwise `values` is left
// all zero and false is returned.
bool read_state_file(const char* path, STATE_FILE_VALUES& values);

// Replaces `path` atomically: the line goes into a temporary file beside it,
// which is flushed to disk and then renamed over `path`, so a crash leaves the
// old file or the new one, never an empty or partial one. Returns 0, or -105
// when the new file could not be written completely (the old one then stays).
int write_state_file(const char* path, const STATE_FILE_VALUES& values);

// The driver's two operations on vbox_checkpoint.txt in the slot. read_checkpoint
// sets both times and the configuration's pf_host_port and remote_desktop_port:
// to the file's values, or to 0 when there is no complete state file (so the job
// file's pf_host_port never survives it). write_checkpoint saves the two times
// with the machine's two ports as its status shows them and returns 0, or logs
// the failure and returns -105 (the old file then stays as it was).
void read_checkpoint(double& elapsed_time, double& cpu_time, MACHINE_CONFIG& config);
int write_checkpoint(double elapsed_time, double cpu_time, const MACHINE_STATUS& machine);

// Records that the job has ended with `status` (the times and the machine's
// ports as write_checkpoint saves them), before the clean-up removes the
// machine and its disk. 0, or -105 after a log line (the end then goes on).
int write_job_end(double elapsed_time, double cpu_time, const MACHINE_STATUS& machine, int status);
// write_job_end with the job's own times and machine: the step before every
// clean-up that ends a job.
void record_job_end(DRIVER_JOB& job, int status);
// True, with the status, when the state file in the slot records an end.
bool read_job_end(int& status);

// The reason of the temporary exit of a job whose state cannot be saved.
extern const char* const STATE_NOT_SAVED_REASON;
// Logs why (with the result of write_checkpoint) before that exit.
void log_state_not_saved(int retval);
