// Getting the slot ready for the machine: the shared directory and the files
// copied into it, the machine's and images' names, the CPU count, and the
// state of an earlier run.
#pragma once

#include <string>

#include "driver/driver_state.h"

struct APP_INIT_DATA;
struct DRIVER_JOB;
struct MACHINE_CONFIG;

// With enable_shared_directory: makes the folder shared with the guest
// (`shared_folder`, as the machine's shared_folder_path() names it) and copies
// each copy_to_shared file of the slot into it unless an entry of that name is
// already there (a symbolic link included). Problems are logged only.
void prepare_shared_directory(const MACHINE_CONFIG& config, const std::string& shared_folder);

// Copies the slot file `source` to `destination` in the shared folder with the source's
// permissions, creating the destination afresh: an existing entry, a symbolic
// link (even a dangling one) among them, is never opened, so nothing outside
// the slot is written. 0, -108 when either file cannot be opened, -105 when
// the copy could not be completed (the partial copy is removed).
int copy_into_shared(const char* source, const char* destination);

// The machine name ("kavro_" and the first 16 hex digits of the MD5 digest of
// the result name, or "kavro_standalone"), its description and the image names.
void choose_machine_names(MACHINE_CONFIG& config, const APP_INIT_DATA& aid, bool standalone, int disk_image_index);

// The virtual CPU count as decimal text: the requested thread count rounded up
// when given, else the client's ncpus rounded up, when either is above 1;
// otherwise "1".
std::string choose_cpu_count(double ncpus, double requested_threads);

// Reads the state file into the driver state (and the configuration's two ports).
void load_saved_state(MACHINE_CONFIG& config, DRIVER_STATE& state);

// All of the above, in order, then hands the configuration to the machine; a
// job whose saved elapsed time already exceeds a non-zero job_duration ends
// here with exit status 197, before the machine is touched and without
// telling the runtime (false is returned after that exit).
bool prepare_machine(DRIVER_JOB& job);
