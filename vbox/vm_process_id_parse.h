// The hypervisor's process id from the machine log (`VBox.log`).
#pragma once

#include <string>

// Finds "Process ID: " in the log and reads the decimal number that follows it
// on that line (white space around it is allowed). Returns 0 and sets `pid`,
// or -161 (not found) with `pid` unchanged when the line is missing, empty or
// not a positive number.
int parse_vm_process_id(const std::string& vm_log, int& pid);

// The same for a log file, read block by block: a log of any size costs a
// few blocks of memory. A process-id line longer than 4096 characters counts
// as not found. -161 also when the file cannot be read.
int find_vm_process_id(const std::string& log_path, int& pid);
