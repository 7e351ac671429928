// The client's heartbeat messages as they arrive in the heartbeat channel:
// the working-set sizes taken stay finite.
#include <cmath>
#include <cstring>

#include "client_runtime/client_messages.h"
#include "client_runtime/client_status.h"
#include "client_runtime/runtime_state.h"
#include "client_runtime/testing/runtime_state_reset.h"
#include "client_runtime/shm_channels.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    static SHM_CHANNELS channels;
    reset_channels(channels);
    reset_runtime_state_for_tests();
    kavro_status = CLIENT_STATUS();
    RUNTIME_STATE& rs = runtime_state();
    rs.channels = &channels;
    rs.options.watch_client = 1;

    // Raw bytes straight into the slot, as a faulty client could leave them:
    // the text need not be terminated within the channel.
    const size_t n = size < SHM_CHANNEL_SIZE - 1 ? size : SHM_CHANNEL_SIZE - 1;
    memcpy(channels.heartbeat.buf + 1, data, n);
    channels.heartbeat.buf[0] = 1;
    handle_heartbeat_message();
    fuzz_require(!has_message(channels.heartbeat), "heartbeat left in its channel");
    fuzz_require(std::isfinite(kavro_status.wss.load()) && std::isfinite(kavro_status.max_wss.load()),
                 "working-set size not finite");
    reset_runtime_state_for_tests();
    return 0;
}
