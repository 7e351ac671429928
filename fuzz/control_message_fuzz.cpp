// The client's control messages, under each way the runtime may be set up
// (recording only or enforcing, inside or outside a critical section). No
// processes are managed here, so enforcing only sets flags.
#include <string>

#include "client_runtime/client_messages.h"
#include "client_runtime/client_status.h"
#include "client_runtime/runtime_state.h"
#include "client_runtime/testing/runtime_state_reset.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    const uint8_t mode = fuzz_take_byte(data, size);
    std::string message = fuzz_text(data, size);
    if (message.size() > SHM_CHANNEL_MAX_TEXT) message.resize(SHM_CHANNEL_MAX_TEXT);

    reset_runtime_state_for_tests();
    kavro_status = CLIENT_STATUS();
    RUNTIME_STATE& rs = runtime_state();
    rs.options.accept_control_messages = 1;
    rs.options.enforce_control_messages = mode & 1;
    rs.critical_section_depth = (mode & 2) ? 1 : 0;
    if (mode & 4) kavro_status.suspended = 1;

    const CONTROL_OUTCOME outcome = handle_control_message(message.c_str());
    if (outcome != CONTROL_OUTCOME::keep_running) {
        fuzz_require(rs.options.enforce_control_messages && rs.critical_section_depth == 0,
                     "exit asked for without enforcement or inside a critical section");
    }
    if (outcome == CONTROL_OUTCOME::exit_quit) fuzz_require(kavro_status.quit_requested, "quit not recorded");
    if (outcome == CONTROL_OUTCOME::exit_abort) fuzz_require(kavro_status.abort_requested, "abort not recorded");
    reset_runtime_state_for_tests();
    return 0;
}
