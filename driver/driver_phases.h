// The program's phases, in their fixed order.
#pragma once

// Scans the command line, starts the runtime, writes the start-up lines, draws
// the checkpoint offset, runs the start-up checks, prepares and launches the
// machine, and supervises it until the job ends (which ends the process).
int run_guestpilot(int argc, const char* const* argv);

// Starts the client runtime the way the driver needs it: slot lock, client
// watch and control messages on; status reports and the client's suspend,
// quit and abort left to the driver.
int start_client_runtime();
