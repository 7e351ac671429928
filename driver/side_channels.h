// The guest's side channels: its progress file, the trickle trigger files, the
// periodic trickle-up and the completion trigger in "shared".
//
// All names come from the job file and have passed restrict_job_names_to_slot.
// Failures are logged with the wrapper's prefix and otherwise ignored.
#pragma once

#include <string>

#include "driver/driver_state.h"

class VBOX_MACHINE;
class JOB_ACTIONS;

// Reads the progress file (fraction_done_filename, relative to the slot): of the
// lines in its last 32 bytes, the last one that starts with a number gives the
// fraction, limited to 0..1; no such line gives 0. A missing file leaves
// `fraction_done` unchanged.
void read_fraction_done(double& fraction_done, const VBOX_MACHINE& vm);

// For each trigger name whose file "shared/<name>" exists: sends its whole text
// as a trickle-up of that variety, then deletes the file (also when reading or
// sending failed, so a broken trigger is reported once).
void check_trickle_triggers(const VBOX_MACHINE& vm, JOB_ACTIONS& actions);

// Sends the "cpu_time" trickle-up once trickle_period seconds of elapsed time
// have passed since the last one.
void check_trickle_period(DRIVER_STATE& state, JOB_ACTIONS& actions);

// Notes when "shared/<completion_trigger_file>" first appears; more than 60 s
// later the job is cleaned up and finished with 0. Returns true when it
// finished the job (the caller then stops).
bool check_completion_trigger(VBOX_MACHINE& vm, DRIVER_STATE& state, JOB_ACTIONS& actions);

// The text that goes to the guest over the floppy channel: the whole of
// init_data.xml, or with enable_cern_dataformat the six KAVRO_ lines.
std::string floppy_user_data(const struct APP_INIT_DATA& aid, const VBOX_MACHINE& vm);
