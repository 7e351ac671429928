// The result codes a machine's launch hands to the driver's launch table,
// beyond the platform's own (support/error_codes.h: ERR_EXEC -148,
// ERR_PROCESS_NOT_EXITED -149, ERR_INVALID_PARAMETER -178, ERR_FOPEN -108).
#pragma once

#include "support/error_codes.h"

// The query whether the machine is registered timed out: the hypervisor's
// service is stuck, and the client should clean up before a new try.
constexpr int MACHINE_REGISTRATION_TIMEOUT = -1000;

// The hypervisor's service went away while restoring the checkpoint
// (E_RPC_SERVER_UNAVAILABLE, as a signed 32-bit result).
constexpr int MACHINE_SERVICE_UNAVAILABLE = static_cast<int>(0x800706BA);

// The hypervisor's tool was killed by a signal while it started the machine,
// and the machine is not running. The cause lies outside the job.
constexpr int VM_START_INTERRUPTED = -1001;

// launch did not start the machine because the program was told to stop:
// config.stop_requested said so once the machine was made or registered, or
// the launch watch (machine.h) said the client asked the job to end during a
// long step of the launch, which was undone. Nothing was started.
constexpr int MACHINE_LAUNCH_STOPPED = -1010;

// No free TCP port on the host for the machine's forward or remote desktop:
// a passing state of the host, never the job's fault.
constexpr int MACHINE_NO_FREE_PORT = -1002;
