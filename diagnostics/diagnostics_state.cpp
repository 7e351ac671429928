/*
 * Holds the single diagnostics state and gives other modules access to parts of it. The text
 * getters return pointers into that state, so a later start or setter changes what they show.
 */
#include "diagnostics/diagnostics_state.h"

#include "diagnostics/diagnostics.h"
#include "support/bounded_string.h"

DIAGNOSTICS_STATE& diagnostics_state() {
    // Constructed on first use, so diagnostics work from static initialisers
    // too; never destroyed, so a late signal still finds it.
    static DIAGNOSTICS_STATE* state = new DIAGNOSTICS_STATE;
    return *state;
}

const char* kavro_diagnostics_kavro_dir() { return diagnostics_state().kavro_dir; }
const char* kavro_diagnostics_install_dir() { return diagnostics_state().install_dir; }
const char* kavro_diagnostics_symstore() { return diagnostics_state().symstore; }
bool kavro_diagnostics_proxy_used() { return diagnostics_state().proxy_used; }
const char* kavro_diagnostics_proxy_address() { return diagnostics_state().proxy_address; }

// The first non-empty text wins: later calls, and a null text, change nothing yet still return 0.
// A new start clears the field, so it can be set again.
int kavro_set_symstore(const char* text) {
    DIAGNOSTICS_STATE& s = diagnostics_state();
    if (s.symstore[0] == '\0' && text) copy_bounded(s.symstore, text, sizeof s.symstore);
    return 0;
}

void kavro_set_aborted_by_client() { diagnostics_state().aborted_by_client = true; }
bool kavro_aborted_by_client() { return diagnostics_state().aborted_by_client; }
