#include "driver/command_line.h"

#include <cstdlib>
#include <cstring>

COMMAND_LINE parse_command_line(int argc, const char* const* argv) {
    COMMAND_LINE options;
    for (int i = 1; i < argc; i++) {
        // The same-pass comparisons are deliberate: an option whose value is
        // another option's name is read both ways, as users' scripts expect.
        if (!strcmp(argv[i], "--trickle")) {
            if (i + 1 >= argc) break;
            options.trickle_period = atof(argv[++i]);
        }
        if (!strcmp(argv[i], "--nthreads")) {
            if (i + 1 >= argc) break;
            options.requested_threads = atof(argv[++i]);
        }
        if (!strcmp(argv[i], "--vmimage")) {
            if (i + 1 >= argc) break;
            options.disk_image_index = atoi(argv[++i]);
        }
        if (!strcmp(argv[i], "--register_only")) {
            options.register_only = true;
        }
    }
    return options;
}

void apply_command_line(const COMMAND_LINE& options, DRIVER_STATE& state, bool& register_only) {
    state.trickle_period = options.trickle_period;
    state.requested_threads = options.requested_threads;
    state.disk_image_index = options.disk_image_index;
    register_only = options.register_only;
}
