// Launching the prepared machine and handing it over to the monitoring loop.
#pragma once

struct DRIVER_JOB;
struct LAUNCH_FAILURE;

// Starts the machine (restoring its checkpoint when the state file holds CPU
// time), classifies a failed start into a final or temporary end of the job,
// reports the machine's process id, waits up to 300 s for it to come online,
// hands over the floppy data and the addresses, saves the state file and asks
// the first pass of the loop to apply the preferences. Returns true when the
// machine is running; false after the job was ended here.
bool launch_machine(DRIVER_JOB& job);

// Ends the job after a failed launch as `failure` says.
void end_failed_launch(const LAUNCH_FAILURE& failure, DRIVER_JOB& job);

// Polls until the machine is online and not restoring, or 300 s have passed.
// Returns false (after powering it off and asking for a temporary exit) when the
// deadline has passed by the time the wait ends.
bool wait_until_online(DRIVER_JOB& job);
