/*
 * Checks FloppyIO through its return codes, its recorded errors and the raw bytes of the image.
 * Where two objects share an image, the host is built first and the guest opens with F_NOCREATE
 * and F_NOCLEAR, so that it neither truncates nor zeroes what the host made. Timed waits run on a
 * fake clock, whose sleep hook also lets a test act as the peer in the middle of a blocked send.
 */
#include "guest_floppy/floppy_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/testing/fake_clock.h"
#include "support/testing/full_disk.h"
#include "support/testing/temp_slot.h"

namespace {

constexpr int kImage = 28672;
constexpr int kArea = 14335;

std::string image_bytes(const std::string& name) { return TEMP_SLOT::read(name); }

TEST(FloppyIO, HostConstructionMakesAZeroedImage) {
    TEMP_SLOT slot;
    // The old file is longer than an image on purpose: overwriting without truncation would leave
    // 11328 of these bytes at the end and fail the exact comparison below.
    TEMP_SLOT::write("f.img", std::string(40000, 'x'));
    FloppyIO floppy("f.img", 0);
    ASSERT_TRUE(floppy.ready()) << floppy.error_message;
    EXPECT_EQ(0, floppy.output_offset);
    EXPECT_EQ(kArea, floppy.input_offset);
    EXPECT_EQ(28670, floppy.output_sync_offset);
    EXPECT_EQ(28671, floppy.input_sync_offset);
    EXPECT_EQ(std::string(kImage, '\0'), image_bytes("f.img"));
}

TEST(FloppyIO, SendCutsLongTextAndKeepsTheTerminatingNul) {
    TEMP_SLOT slot;
    FloppyIO floppy("f.img", 0);
    EXPECT_EQ(14334, floppy.send(std::string(20000, 'a')));
    std::string bytes = image_bytes("f.img");
    ASSERT_EQ(static_cast<size_t>(kImage), bytes.size());
    EXPECT_EQ(std::string(14334, 'a'), bytes.substr(0, 14334));
    // Offset 14334 is the last byte of the host's area, so the cut text still ends in a NUL before
    // the guest's area begins.
    EXPECT_EQ('\0', bytes[14334]);
    EXPECT_EQ(1, bytes[28670]);
    EXPECT_EQ(0, bytes[28671]);
}

TEST(FloppyIO, SendOnAFullDiskIsAnError) {
    TEMP_SLOT slot;
    FloppyIO floppy("f.img", 0);
    int sent = 0;
    {
        // The scope covers the send alone, because the constructor's zero fill has to succeed
        // first.
        FULL_DISK_SCOPE full;
        sent = floppy.send("user data");
    }
    EXPECT_EQ(-1, sent);
    EXPECT_EQ(-1, floppy.error_code);
}

TEST(FloppyIO, SendingTheEmptyTextRaisesTheSyncByte) {
    TEMP_SLOT slot;
    FloppyIO floppy("f.img", 0);
    // Gives the empty send something to wipe. An empty text still counts as a message: the result
    // 0 is its length, and the sync byte goes up.
    floppy.send("previous text");
    EXPECT_EQ(0, floppy.send(""));
    std::string bytes = image_bytes("f.img");
    EXPECT_EQ(std::string(kArea, '\0'), bytes.substr(0, kArea));
    EXPECT_EQ(1, bytes[28670]);
}

TEST(FloppyIO, HostAndGuestExchangeMessagesBothWays) {
    TEMP_SLOT slot;
    FloppyIO host("f.img", 0);
    FloppyIO guest("f.img", F_GUEST | F_NOCREATE | F_NOCLEAR);
    ASSERT_TRUE(guest.ready()) << guest.error_message;

    ASSERT_EQ(5, host.send("hello"));
    EXPECT_EQ(1, image_bytes("f.img")[28670]);
    std::string received;
    EXPECT_EQ(5, guest.receive(&received));
    EXPECT_EQ("hello", received);
    EXPECT_EQ(0, image_bytes("f.img")[28670]);

    ASSERT_EQ(8, guest.send("from vm!"));
    std::string bytes = image_bytes("f.img");
    EXPECT_EQ("from vm!", bytes.substr(kArea, 8));
    EXPECT_EQ(1, bytes[28671]);
    EXPECT_EQ("from vm!", host.receive());
    EXPECT_EQ(0, image_bytes("f.img")[28671]);
}

TEST(FloppyIO, SyncedSendWithoutPeerTimesOutThenRefusesEverything) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    FloppyIO floppy("f.img", F_SYNC);
    double start = fake.clock.now();
    EXPECT_EQ(-2, floppy.send("nobody listens"));
    double waited = fake.clock.now() - start;
    EXPECT_GE(waited, 5.0);
    // The whole-second deadline expires at most 6 seconds after the start, and one pause of 0.25
    // may carry the last check past that.
    EXPECT_LE(waited, 6.25);
    for (double pause : fake.clock.sleeps()) EXPECT_DOUBLE_EQ(0.25, pause);
    EXPECT_EQ("Timed-out while waiting for sync!", floppy.error_message);
    EXPECT_FALSE(floppy.ready());

    EXPECT_EQ(-4, floppy.send("again"));
    // A null target is fine here, since the call is refused before any text is stored.
    EXPECT_EQ(-4, floppy.receive(nullptr));
    EXPECT_EQ(-4, floppy.error_code);
    // Each refused call wraps the earlier message once more, so two refusals put the same words in
    // front twice.
    EXPECT_EQ("Stream is not ready! (Stream is not ready! (Timed-out while waiting for sync!))",
              floppy.error_message);

    floppy.clear_error();
    EXPECT_TRUE(floppy.ready());
    EXPECT_TRUE(floppy.error_message.empty());
}

TEST(FloppyIO, SyncedSendReturnsOnceThePeerTookTheMessage) {
    TEMP_SLOT slot;
    FAKE_CLOCK_SCOPE fake;
    FloppyIO host("f.img", F_SYNC);
    FloppyIO guest("f.img", F_GUEST | F_NOCREATE | F_NOCLEAR);
    std::string seen;
    // The hook runs inside the host's first pause: the guest takes the message and lowers the sync
    // byte, so the host's second look succeeds after exactly one sleep. The check on seen keeps
    // the guest from receiving again.
    fake.clock.on_sleep([&](double) {
        if (seen.empty()) guest.receive(&seen);
    });
    EXPECT_EQ(4, host.send("data"));
    EXPECT_EQ("data", seen);
    EXPECT_EQ(1u, fake.clock.sleeps().size());
}

TEST(FloppyIO, NoCreateKeepsOrMakesTheImage) {
    TEMP_SLOT slot;
    std::string existing(kImage, '\0');
    existing.replace(0, 4, "keep");
    TEMP_SLOT::write("old.img", existing);
    {
        FloppyIO floppy("old.img", F_NOCREATE | F_NOCLEAR);
        EXPECT_TRUE(floppy.ready());
    }
    EXPECT_EQ(existing, image_bytes("old.img"));
    {
        // Without F_NOCLEAR the existing file is opened untruncated but then zeroed, so "keep"
        // disappears.
        FloppyIO floppy("old.img", F_NOCREATE);
        EXPECT_TRUE(floppy.ready());
    }
    EXPECT_EQ(std::string(kImage, '\0'), image_bytes("old.img"));
    {
        // A missing image is made, and cleared even with F_NOCLEAR.
        FloppyIO floppy("new.img", F_NOCREATE | F_NOCLEAR);
        EXPECT_TRUE(floppy.ready()) << floppy.error_message;
    }
    EXPECT_EQ(std::string(kImage, '\0'), image_bytes("new.img"));
}

TEST(FloppyIO, ConstructionFailuresRecordMinusThree) {
    TEMP_SLOT slot;
    struct Case {
        int flags;
        const char* message;
    } cases[] = {
        {0, "Error while creating floppy I/O file!"},
        {F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
         "was specified!"},
    };
    for (const Case& c : cases) {
        // Creating a file does not create its directory, so the fallback open of the F_NOCREATE
        // case fails too. The failed first attempt records nothing, which is why one message is
        // expected and not a chain.
        FloppyIO floppy("missing_dir/f.img", c.flags);
        EXPECT_FALSE(floppy.ready()) << c.flags;
        EXPECT_EQ(-3, floppy.error_code) << c.flags;
        EXPECT_EQ(c.message, floppy.error_message) << c.flags;
    }
}

TEST(FloppyIO, ThrowFlagRaisesTheRecordedErrors) {
    TEMP_SLOT slot;
    try {
        FloppyIO floppy("missing_dir/f.img", F_THROW | F_NOCREATE);
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(-3, e.code);
    }
    // Installed before the synchronized send so that its time-out passes on the fake clock.
    FAKE_CLOCK_SCOPE fake;
    FloppyIO floppy("f.img", F_THROW | F_SYNC);
    try {
        floppy.send("x");
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(-2, e.code);
        EXPECT_STREQ("Timed-out while waiting for sync!. Error code = -2", e.what());
    }
}

TEST(FloppyIO, ShortImageIsAFailureNotAMessage) {
    TEMP_SLOT slot;
    FloppyIO guest("f.img", F_GUEST | F_NOCREATE);
    ASSERT_TRUE(guest.ready());
    // Shortened after opening, so the object is still ready when receive starts. The read then
    // gets 100 of 14335 bytes and fails before the caller's text is assigned.
    truncate("f.img", 100);
    std::string text = "unchanged";
    EXPECT_EQ(-1, guest.receive(&text));
    EXPECT_EQ("unchanged", text);
    EXPECT_EQ("I/O Stream reported no-good state while receiving!", guest.error_message);
}

TEST(FloppyIOException, WhatJoinsMessageAndCode) {
    FloppyIOException e(-2, "Timed-out while waiting for sync!");
    EXPECT_STREQ("Timed-out while waiting for sync!. Error code = -2", e.what());
}

}  // namespace
