// What the runtime does on the application's behalf, chosen at start-up.
#pragma once

struct RUNTIME_OPTIONS {
    // Take "kavro_lockfile" at start-up, release it at exit, and leave
    // "kavro_finish_called" when the job finishes with status 0.
    int holds_slot_lock;
    // Read the heartbeat channel and notice a lost client.
    int watch_client;
    // Read the control channel.
    int accept_control_messages;
    // The timer thread sends a status report once a second.
    int report_status;
    // The runtime itself suspends, quits and aborts the worker when asked.
    int enforce_control_messages;
    // Fork at start-up: the parent only supervises, the child computes.
    int fork_worker;
    // Stop, continue and terminate descendant processes along with this one.
    int manage_descendants;
};

// The options of kavro_init: everything but forking and descendants.
inline RUNTIME_OPTIONS kavro_init_preset() { return RUNTIME_OPTIONS{1, 1, 1, 1, 1, 0, 0}; }
// The options of kavro_init_forked.
inline RUNTIME_OPTIONS kavro_init_forked_preset() { return RUNTIME_OPTIONS{1, 1, 1, 1, 1, 1, 0}; }
// An application that reports its own status and acts on kavro_status itself:
// the lock, the client watch and control messages only.
inline RUNTIME_OPTIONS self_managed_preset() { return RUNTIME_OPTIONS{1, 1, 1, 0, 0, 0, 0}; }
