// The hypervisor's process id from the machine log (`VBox.log`).
#pragma once

#include <string>

// Finds "Process ID: " in the log and reads the decimal number that follows it
// on that line (white space around it is allowed). Returns 0 and sets `pid`,
// or -161 (not found) with `pid` unchanged when the line is missing, empty or
// not a positive number.
int parse_vm_process_id(const std::string& vm_log, int& pid);
