#include "client_runtime/shm_channels.h"

#include <cstring>

namespace {

// The has-message byte is the only synchronisation between the two
// processes, so it is accessed atomically with the orderings that publish
// the text before it.
char load_flag(const SHM_CHANNEL& slot) {
    return __atomic_load_n(&slot.buf[0], __ATOMIC_ACQUIRE);
}

void store_flag(SHM_CHANNEL& slot, char value) {
    __atomic_store_n(&slot.buf[0], value, __ATOMIC_RELEASE);
}

void copy_text(SHM_CHANNEL& slot, const char* text) {
    size_t n = text ? strnlen(text, SHM_CHANNEL_MAX_TEXT) : 0;
    memcpy(slot.buf + 1, text ? text : "", n);
    slot.buf[1 + n] = '\0';
}

}  // namespace

bool has_message(const SHM_CHANNEL& slot) { return load_flag(slot) != 0; }

bool try_send(SHM_CHANNEL& slot, const char* text) {
    if (load_flag(slot)) return false;
    copy_text(slot, text);
    store_flag(slot, 1);
    return true;
}

void send_overwrite(SHM_CHANNEL& slot, const char* text) {
    copy_text(slot, text);
    store_flag(slot, 1);
}

bool try_receive(SHM_CHANNEL& slot, char* buffer) {
    if (!load_flag(slot)) return false;
    // The peer may not have terminated its text; never read past the area.
    size_t n = strnlen(slot.buf + 1, SHM_CHANNEL_MAX_TEXT);
    memcpy(buffer, slot.buf + 1, n);
    buffer[n] = '\0';
    store_flag(slot, 0);
    return true;
}

void reset_channels(SHM_CHANNELS& channels) { memset(&channels, 0, sizeof channels); }
