// Reading what the client sends: control requests and heartbeats, and
// deciding that the client is gone. Internal to the runtime; called by the
// timer tick and by the fork-mode supervisor.
#pragma once

// What acting on a control message asks of its caller.
enum class CONTROL_OUTCOME { keep_running, exit_quit, exit_abort };

// Acts on every request tag in the message (the control lock is held by the
// caller). With enforcement and no critical section open, a quit or an abort
// asks the caller to hand the exit (0 or 194) to the worker.
CONTROL_OUTCOME handle_control_message(const char* message);

// Takes a heartbeat message if one waits and records what it carries.
void handle_heartbeat_message();

// True when the client's process is gone (probed every 100 ticks when the
// init data named it) or, without a process id, when no heartbeat came for
// 300 ticks; writes the reason.
bool client_is_gone();
