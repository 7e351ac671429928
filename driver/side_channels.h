// The guest's side channels: its progress file, the trickle trigger files, the
// periodic trickle-up and the completion trigger in "shared".
//
// All names come from the job file and have passed restrict_job_names_to_slot.
// Failures are logged with the wrapper's prefix and otherwise ignored.
#pragma once

#include <cstddef>
#include <string>

#include "driver/driver_state.h"

class CLIENT_LINK;
struct DRIVER_JOB;
struct MACHINE_CONFIG;

// Reads the progress file (fraction_done_filename, relative to the slot): of the
// lines in its last 32 bytes, the last one that starts with a number gives the
// fraction, limited to 0..1; no such line gives 0 ("nan" and "inf" are not
// numbers here). A missing file leaves `fraction_done` unchanged, and so does
// anything but a regular file reached without a symbolic link (the guest
// writes this file and could point a link anywhere).
void read_fraction_done(double& fraction_done, const MACHINE_CONFIG& config);
// The same, read only when the file's identity, size or times differ from
// what `seen` holds of the last read (one stat a pass otherwise), or once
// more to confirm a read; `seen` is updated.
void read_fraction_done(double& fraction_done, const MACHINE_CONFIG& config, PROGRESS_FILE_SEEN& seen);

// The largest trickle trigger file that is sent; a larger one is dropped.
constexpr size_t TRICKLE_TRIGGER_LIMIT = 1024 * 1024;

// The name in the shared folder a trigger file is moved to while its text waits for
// the client: ".<name>.queued".
std::string trickle_trigger_aside_name(const std::string& name);

// For each trigger name whose file "<shared_folder>/<name>" exists (the
// folder as the machine's shared_folder_path() names it): moves it aside
// (trickle_trigger_aside_name) and queues its whole text as a trickle-up of
// that variety (trickle_queue.h); the aside file is deleted once that was
// handed over, so a run that ends before finds it again, and the guest may
// write the trigger anew at once: that is the next trickle-up, read once the
// one before was handed over. A file that cannot be moved aside (a folder of
// that name there) is read in place and deleted at the hand-over. A file that
// cannot be read is deleted at once, so a broken trigger is reported once. A
// file larger than TRICKLE_TRIGGER_LIMIT is not read: it is logged as dropped
// and deleted. A symbolic link in a trigger's place (or the aside place) is
// not followed: it is logged and the link itself deleted. A folder or FIFO of
// that name is left alone.
void check_trickle_triggers(const MACHINE_CONFIG& config, const std::string& shared_folder, DRIVER_STATE& state,
                            CLIENT_LINK& client);

// How long the job's end waits at most for the client to collect the last
// trickle-ups, in seconds.
constexpr int LAST_TRICKLE_UP_WAIT = 30;

// At the job's end, before the machine is removed: looks at the trigger
// files once more (they are otherwise looked at every tenth pass) and hands
// over every trickle-up that waits, giving the client up to
// LAST_TRICKLE_UP_WAIT seconds to collect them one after the other (and the
// last one too, which a client may otherwise miss once the program is gone).
// What is still waiting then, or once the client is lost, is logged.
void hand_over_last_trickle_ups(const MACHINE_CONFIG& config, const std::string& shared_folder, DRIVER_STATE& state,
                                CLIENT_LINK& client);

// Queues the "cpu_time" trickle-up once trickle_period seconds of elapsed time
// have passed since the last one (a period of 0 or less: never), and hands
// over what waits.
void check_trickle_period(DRIVER_STATE& state, CLIENT_LINK& client);

// Notes when "<shared folder>/<completion_trigger_file>" first appears (any entry of
// that name; a link is not followed); more than 60 s
// later the job is cleaned up and finished with 0. Returns true when it
// finished the job (the caller then stops).
bool check_completion_trigger(DRIVER_JOB& job);

// The text that goes to the guest over the floppy channel: the whole of
// init_data.xml, or with enable_cern_dataformat the six KAVRO_ lines.
std::string floppy_user_data(const struct APP_INIT_DATA& aid, const MACHINE_CONFIG& config);
