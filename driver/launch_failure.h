// What a failed launch means: final or temporary, what the user is told, and
// the code or reason handed to the client.
#pragma once

class MACHINE;

struct LAUNCH_FAILURE {
    bool is_final = true;
    bool clean_up = true;         // final failures clean the machine up first
    bool dump_logs = false;       // the unexplained failure also prints the logs
    const char* text = nullptr;   // shown to the user; none for some rows
    int code = 0;                 // final: the status to finish with
    const char* reason = nullptr; // temporary: the reason for the client
};

// The first matching row: the launch codes of its own
// (MACHINE_REGISTRATION_TIMEOUT, ERR_PROCESS_NOT_EXITED, VM_START_INTERRUPTED,
// ERR_INVALID_PARAMETER, MACHINE_SERVICE_UNAVAILABLE), then the machine's
// failure facts (which the caller has refreshed after the failed start), then
// the session-lock result; anything else is final with the result itself and
// a dump of the logs.
LAUNCH_FAILURE classify_launch_failure(int result, MACHINE& machine);
