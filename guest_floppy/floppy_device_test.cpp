/*
 * Exercises the guest end of the floppy channel against a host-side FloppyIO, with both objects
 * working on one image file. The host object is built first, because its constructor creates and
 * zeroes the image that the guest then opens. Results are checked through the return values and in
 * the raw image bytes, so the tests also pin the layout on disk.
 */
#include "guest_floppy/floppy_device.h"

#include <gtest/gtest.h>

#include <string>

#include "guest_floppy/floppy_io.h"
#include "support/testing/temp_slot.h"

namespace {

constexpr size_t kImage = 28672;
constexpr size_t kArea = 14335;

TEST(FloppyDevice, TakesTheHostsMessageOnceAndLowersItsSyncByte) {
    TEMP_SLOT slot;
    FloppyIO host("f.img", 0);
    ASSERT_EQ(11, host.send("user data\n\x01"));

    FloppyDevice guest("f.img");
    ASSERT_TRUE(guest.ready()) << guest.error();
    std::string text;
    ASSERT_EQ(1, guest.take_message(&text));
    EXPECT_EQ("user data\n\x01", text);
    std::string bytes = TEMP_SLOT::read("f.img");
    EXPECT_EQ(0, bytes[28670]);
    EXPECT_EQ("user data\n\x01", bytes.substr(0, 11));

    // A poll that finds no new message must leave the caller's string alone, which this marker
    // text shows.
    text = "unchanged";
    EXPECT_EQ(0, guest.take_message(&text));
    EXPECT_EQ("unchanged", text);

    // A second message from the host is seen on the next poll.
    host.send("second");
    EXPECT_EQ(1, guest.take_message(&text));
    EXPECT_EQ("second", text);
}

TEST(FloppyDevice, AnswerReachesTheHostAndLeavesTheHostsAreaAlone) {
    TEMP_SLOT slot;
    FloppyIO host("f.img", 0);
    // A message that fills the host's area to its last byte before the answer area.
    std::string message(kArea - 1, 'h');
    host.send(message);

    FloppyDevice guest("f.img");
    ASSERT_EQ(6, guest.send_answer("answer"));
    std::string bytes = TEMP_SLOT::read("f.img");
    ASSERT_EQ(kImage, bytes.size());
    EXPECT_EQ(message, bytes.substr(0, kArea - 1));
    EXPECT_EQ(1, bytes[28670]) << "the host's message is still unread";
    EXPECT_EQ(1, bytes[28671]);

    std::string received;
    EXPECT_EQ(6, host.receive(&received));
    EXPECT_EQ("answer", received);
}

TEST(FloppyDevice, LongAnswerIsCutAndAShorterOneLeavesNoTail) {
    TEMP_SLOT slot;
    FloppyIO host("f.img", 0);
    FloppyDevice guest("f.img");
    EXPECT_EQ(static_cast<int>(kArea - 1), guest.send_answer(std::string(20000, 'a')));
    // The short answer replaces the long one before the host reads. Without zero padding behind
    // it, the host would read "ok" followed by the old run of 'a', since a message ends at its
    // first NUL.
    EXPECT_EQ(2, guest.send_answer("ok"));
    std::string received;
    host.receive(&received);
    EXPECT_EQ("ok", received);
}

TEST(FloppyDevice, MissingOrShortImageIsNotReady) {
    TEMP_SLOT slot;
    TEMP_SLOT::write("short.img", std::string(1000, '\0'));
    // The 1000-byte file can be opened but is smaller than the 28672-byte layout, so existing is
    // not enough to be ready.
    for (const char* name : {"missing.img", "short.img"}) {
        FloppyDevice guest(name);
        EXPECT_FALSE(guest.ready()) << name;
        EXPECT_NE(std::string::npos, guest.error().find(name)) << guest.error();
        std::string text;
        EXPECT_EQ(-1, guest.take_message(&text));
        EXPECT_EQ(-1, guest.send_answer("x"));
    }
}

}  // namespace
