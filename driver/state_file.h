// The wrapper state file vbox_checkpoint.txt: what carries a job from one run
// of the program to the next. One line, "%f %f %d %d\n": elapsed seconds, CPU
// seconds, the web forward's host port and the remote desktop port.
#pragma once

struct MACHINE_CONFIG;
struct MACHINE_STATUS;

struct STATE_FILE_VALUES {
    double elapsed_time = 0;
    double cpu_time = 0;
    int pf_host_port = 0;
    int remote_desktop_port = 0;
};

extern const char* const STATE_FILE_NAME;  // "vbox_checkpoint.txt"

// Reads the four values of `path`. Returns true and fills `values` only when all
// four were read; otherwise `values` is left all zero and false is returned.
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
// with the machine's two ports as its status shows them; a failure is logged and
// otherwise ignored.
void read_checkpoint(double& elapsed_time, double& cpu_time, MACHINE_CONFIG& config);
void write_checkpoint(double elapsed_time, double cpu_time, const MACHINE_STATUS& machine);
