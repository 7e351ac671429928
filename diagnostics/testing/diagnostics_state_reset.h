// Puts the diagnostics' process-wide state back to a freshly constructed one,
// for tests. The state is made anew in place, so a field added later cannot
// be forgotten here.
#pragma once

#include <new>

#include "diagnostics/diagnostics_state.h"

inline void reset_diagnostics_state_for_tests() {
    DIAGNOSTICS_STATE& s = diagnostics_state();
    s.~DIAGNOSTICS_STATE();
    new (&s) DIAGNOSTICS_STATE();
}
