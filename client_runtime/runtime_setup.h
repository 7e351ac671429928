// The steps of start-up before the timer starts, shared by the normal start
// and the fork-mode supervisor. Internal to the runtime.
#pragma once

#include "client_runtime/runtime_options.h"

// The default diagnostics flags of the runtime: append standard error to the
// slot's "stderr.txt", trace lines to standard error.
constexpr int RUNTIME_DIAGNOSTICS_FLAGS = 0x227;

// Diagnostics (unless done already), kavro_status, the slot lock, the init
// data, the segment or standalone mode, the CPU times, the checkpoint
// countdown and the heartbeat deadline, for the options already copied into
// the runtime state. 0 or the diagnostics' status.
int setup_runtime();

// The slot lock: one retry after 35 s, then a temporary exit.
void acquire_slot_lock();

// The fork-mode start: forks; returns 0 in the child (whose options are
// reduced to computing only), never returns in the supervising parent unless
// its start-up fails (then the child is killed and the status returned).
int start_fork_mode();
