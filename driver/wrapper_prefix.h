// The wrapper's log-line prefix as a temporary, for one log statement:
//     fprintf(stderr, "%s Virtual machine exited.\n", WRAPPER_PREFIX().text);
// The temporary lives until the end of the statement.
#pragma once

#include "vbox/vbox_msg_prefix.h"

struct WRAPPER_PREFIX {
    char text[256];
    WRAPPER_PREFIX() { vbox_msg_prefix(text, sizeof(text)); }
};
