// Trickle-ups waiting for the client.
//
// The runtime hands a trickle-up over as the one file "trickle_up.xml", which
// the client removes when it collects it; a second write before that would
// replace the first. So the driver queues its trickle-ups and writes the next
// one only once the file is gone. Without a client nobody collects the file:
// there each trickle-up is written at once and replaces the last.
#pragma once

#include <string>

#include "driver/driver_state.h"

class CLIENT_LINK;

// The slot file through which a trickle-up reaches the client.
extern const char* const TRICKLE_UP_FILE;

// Queues a trickle-up. `trigger_path` names the trigger file it came from
// (deleted once it was handed over), empty for the periodic one. Only one
// periodic trickle-up waits at a time: a newer one replaces its text, since it
// carries the later elapsed time.
void queue_trickle_up(DRIVER_STATE& state, const std::string& variety, const std::string& text,
                      const std::string& trigger_path);

// Whether the trigger file at `path` already waits in the queue.
bool trickle_trigger_queued(const DRIVER_STATE& state, const std::string& path);

// Whether a trickle-up still waits: queued, or handed over as
// "trickle_up.xml" and not yet collected by the client.
bool trickle_ups_waiting(const DRIVER_STATE& state, CLIENT_LINK& client);

// Hands over queued trickle-ups in order while the client has taken the last
// one, and logs each with the usual lines. A "trickle_up.xml" that an
// earlier run of the program left behind is written again first, so the
// client is told about it (its announcement died with that run).
void hand_over_trickle_ups(DRIVER_STATE& state, CLIENT_LINK& client);
