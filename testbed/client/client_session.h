// One run of the stand-in: prepare the slot, create the segment, start the
// program, play the client until the program ends or the time limit, stop
// it; the report is written as the run goes and once more, whole, at the end.
#pragma once

#include "testbed/client/client_options.h"

// Ends the current run early, as the time limit would (for signal handlers:
// only sets a flag).
void request_client_stop();

// 0 when the run was played and its report written; 1 when the slot, the
// segment, the script or the program could not be set up (a report is still
// written when the slot exists); the program's own outcome is in the report.
int run_client_session(const CLIENT_OPTIONS& options);
