// A stop (SIGTERM, SIGINT) before the monitoring loop.
//
// The loop leaves on a stop as on a quit request. Before it, the job ends as
// soon as the stop is seen: nothing more is made or started, and the
// temporary exit (which gives up the slot lock and leaves the 86400 s marker)
// asks the client to start the job again. A machine already started (during
// the online wait) is powered off first, as the loop's quit does.
#pragma once

struct DRIVER_JOB;

// Ends the job when a stop was received and nothing is started; true then.
bool leave_if_stopped_before_start(DRIVER_JOB& job);

// The same once the machine is started: powered off, then the temporary exit.
bool leave_if_stopped_after_start(DRIVER_JOB& job);

// Lets the machine's launch ask, between its steps, whether to stop before
// the start (MACHINE_CONFIG::stop_requested).
void let_launch_ask_for_stops(DRIVER_JOB& job);
