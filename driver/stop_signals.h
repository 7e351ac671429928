// SIGTERM and SIGINT (a client that terminates its apps, an operator's
// Ctrl-C): the handler only records the signal; the driver then leaves the
// way a quit request leaves (machine powered off but registered, state file
// kept, a temporary exit that gives up the slot lock), so the next start
// carries on where this one stopped.
#pragma once

// Installs the recording handler for SIGTERM and SIGINT (a signal this
// process was started with ignored stays ignored).
void install_stop_signal_handlers();

// The first stop signal received, or 0.
int stop_signal_received();

// For tests: forget a received signal.
void clear_stop_signal();
