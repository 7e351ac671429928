/*
 * Checks the slot protocol on private memory, with no segment or second process. The tests follow
 * one slot through sending, refusal, overwriting and receiving, then check text limits and the
 * byte layout. The last test runs sender and receiver on separate threads, which puts the ordering
 * of the flag byte to work.
 */
#include "client_runtime/shm_channels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

std::string text_of(const SHM_CHANNEL& slot) { return std::string(slot.buf + 1); }

TEST(ShmChannels, TrySendFillsOnlyAnEmptySlot) {
    SHM_CHANNEL slot{};
    EXPECT_TRUE(try_send(slot, "<first/>"));
    EXPECT_TRUE(has_message(slot));
    EXPECT_FALSE(try_send(slot, "<second/>"));
    EXPECT_EQ(text_of(slot), "<first/>");

    send_overwrite(slot, "<third/>");
    EXPECT_EQ(text_of(slot), "<third/>");
    EXPECT_EQ(slot.buf[0], 1);
}

TEST(ShmChannels, ReceiveEmptiesTheSlotOnce) {
    SHM_CHANNEL slot{};
    char buffer[SHM_CHANNEL_TEXT_SIZE];
    // A marker text, so that a failed receive which still wrote to the buffer would show.
    strcpy(buffer, "untouched");
    EXPECT_FALSE(try_receive(slot, buffer));
    EXPECT_STREQ(buffer, "untouched");

    ASSERT_TRUE(try_send(slot, "<heartbeat/>"));
    EXPECT_TRUE(try_receive(slot, buffer));
    EXPECT_STREQ(buffer, "<heartbeat/>");
    EXPECT_EQ(slot.buf[0], 0);
    strcpy(buffer, "untouched");
    EXPECT_FALSE(try_receive(slot, buffer));
    EXPECT_STREQ(buffer, "untouched");
    // The slot can take the next message.
    EXPECT_TRUE(try_send(slot, "<next/>"));
}

TEST(ShmChannels, LongTextsArriveCutTo1022Characters) {
    SHM_CHANNEL slot{};
    // Of the 1024 bytes, one is the flag and one the terminator, which leaves 1022 of these 2000
    // characters.
    const std::string long_text(2000, 'x');
    ASSERT_TRUE(try_send(slot, long_text.c_str()));
    char buffer[SHM_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(try_receive(slot, buffer));
    EXPECT_EQ(std::string(buffer), long_text.substr(0, 1022));

    send_overwrite(slot, long_text.c_str());
    ASSERT_TRUE(try_receive(slot, buffer));
    EXPECT_EQ(strlen(buffer), 1022u);
}

TEST(ShmChannels, ReceiveNeverReadsPastAnUnterminatedText) {
    SHM_CHANNEL slot;
    // All 1023 text bytes are non-zero, so only the length bound stops the copy, at 1022.
    memset(slot.buf, 'y', sizeof slot.buf);  // a peer that wrote no terminator
    slot.buf[0] = 1;
    char buffer[SHM_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(try_receive(slot, buffer));
    EXPECT_EQ(strlen(buffer), 1022u);
}

TEST(ShmChannels, LayoutAndReset) {
    SHM_CHANNELS channels;
    // Filled with non-zero bytes first, so the zeros found below must come from reset_channels.
    memset(&channels, 0x5a, sizeof channels);
    reset_channels(channels);
    const char* bytes = reinterpret_cast<const char*>(&channels);
    for (size_t i = 0; i < sizeof channels; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;

    // The client finds each channel at its fixed offset.
    ASSERT_TRUE(try_send(channels.status, "<current_cpu_time/>"));
    // Status is slot 5, so its flag is at 5 * 1024 = 5120 and its text starts one byte later.
    EXPECT_EQ(bytes[5120], 1);
    EXPECT_STREQ(bytes + 5121, "<current_cpu_time/>");
    ASSERT_TRUE(try_send(channels.trickle_up, "t"));
    EXPECT_EQ(bytes[6144], 1);
    ASSERT_TRUE(try_send(channels.control, "c"));
    EXPECT_EQ(bytes[0], 1);
}

// A sender and a receiver on two threads: every message arrives whole and in
// order (the has-message byte publishes the text).
TEST(ShmChannels, MessagesPassBetweenThreadsInOrder) {
    SHM_CHANNEL slot{};
    constexpr int count = 2000;
    std::thread sender([&slot] {
        for (int i = 0; i < count;) {
            // Lengths vary so that remains of a longer text would show up in a shorter one. The
            // longest has 11 + 699 = 710 characters, below the cut at 1022.
            std::string text = "<n>" + std::to_string(i) + "</n>" + std::string(i % 700, 'p');
            // The counter moves on only after a successful send, so a message refused by a full
            // slot is tried again.
            if (try_send(slot, text.c_str())) ++i;
        }
    });
    char buffer[SHM_CHANNEL_TEXT_SIZE];
    for (int expected = 0; expected < count;) {
        if (!try_receive(slot, buffer)) continue;
        std::string want = "<n>" + std::to_string(expected) + "</n>" + std::string(expected % 700, 'p');
        ASSERT_EQ(std::string(buffer), want);
        ++expected;
    }
    sender.join();
}

}  // namespace
