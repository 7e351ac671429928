// The layout of the segment shared with the client, and its slot protocol.
//
// The segment holds eight 1024-byte channels. Each channel carries one
// message at a time in one direction; its first byte says whether a message
// is waiting. There is no lock: the sender stores the text first and the
// has-message byte last (release), the receiver reads the byte first
// (acquire) and clears it only after copying the text out. This header
// depends on nothing else of the runtime, so the client's side can use it.
#pragma once

#include <cstddef>

// Bytes of one channel, and the longest text it carries (the text area is
// 1023 bytes, terminator included).
constexpr size_t SHM_CHANNEL_SIZE = 1024;
constexpr size_t SHM_CHANNEL_TEXT_SIZE = SHM_CHANNEL_SIZE - 1;
constexpr size_t SHM_CHANNEL_MAX_TEXT = SHM_CHANNEL_TEXT_SIZE - 1;

struct SHM_CHANNEL {
    // buf[0]: has-message byte (0 = empty). buf[1..]: the text, terminated.
    char buf[SHM_CHANNEL_SIZE];
};

// The first 8192 bytes of the segment. Slots 1 and 2 keep their place in the
// layout; this side never touches them.
struct SHM_CHANNELS {
    SHM_CHANNEL control;        // client -> application
    SHM_CHANNEL reserved_1;
    SHM_CHANNEL reserved_2;
    SHM_CHANNEL graphics_info;  // application -> client
    SHM_CHANNEL heartbeat;      // client -> application
    SHM_CHANNEL status;         // application -> client
    SHM_CHANNEL trickle_up;     // application -> client
    SHM_CHANNEL trickle_down;   // client -> application
};

constexpr size_t SHM_CHANNELS_SIZE = 8 * SHM_CHANNEL_SIZE;
static_assert(sizeof(SHM_CHANNEL) == SHM_CHANNEL_SIZE, "a channel is 1024 bytes");
static_assert(sizeof(SHM_CHANNELS) == SHM_CHANNELS_SIZE, "the channels are 8192 bytes");
static_assert(offsetof(SHM_CHANNELS, graphics_info) == 3072, "graphics_info is slot 3");
static_assert(offsetof(SHM_CHANNELS, heartbeat) == 4096, "heartbeat is slot 4");
static_assert(offsetof(SHM_CHANNELS, trickle_down) == 7168, "trickle_down is slot 7");

// True while a message waits in the slot (acquire read of the has-message byte).
bool has_message(const SHM_CHANNEL& slot);

// Deposits text into an empty slot: false, and nothing changed, when a message
// is still waiting. The text is cut to 1022 characters.
bool try_send(SHM_CHANNEL& slot, const char* text);

// Deposits text whether or not the slot was full (the waiting message is lost).
void send_overwrite(SHM_CHANNEL& slot, const char* text);

// Takes the waiting message into buffer (which holds at least 1023 bytes; the
// copy is always terminated) and empties the slot. False, buffer untouched,
// when the slot is empty.
bool try_receive(SHM_CHANNEL& slot, char* buffer);

// Sets all 8192 bytes to 0.
void reset_channels(SHM_CHANNELS& channels);
