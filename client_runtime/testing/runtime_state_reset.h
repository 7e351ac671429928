// Puts the runtime's process-wide state back to a freshly constructed one, for
// tests (no runtime thread may run and no lock may be held). The state is made
// anew in place, so a field added later cannot be forgotten here.
#pragma once

#include <new>

#include "client_runtime/client_status.h"
#include "client_runtime/runtime_state.h"

inline void reset_runtime_state_for_tests() {
    RUNTIME_STATE& rs = runtime_state();
    rs.~RUNTIME_STATE();
    new (&rs) RUNTIME_STATE();
    kavro_status = CLIENT_STATUS();
}
