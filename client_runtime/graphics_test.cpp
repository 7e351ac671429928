// The graphics addresses handed to the client on the graphics_info channel.
#include <gtest/gtest.h>

#include <string>

#include "client_runtime/app_operations.h"
#include "client_runtime/testing/runtime_test_fixture.h"

namespace {

using GraphicsAddresses = RuntimeTickTest;

// Both addresses are pending from the start, but one whole second sends at most one: the URL at
// tick 10, the address at tick 20.
TEST_F(GraphicsAddresses, UrlGoesFirstAndTheAddressOnceTheSlotIsEmpty) {
    kavro_set_web_graphics_url("http://localhost:8080/");
    kavro_set_remote_desktop_addr("localhost:5901");
    tick(9);
    EXPECT_FALSE(has_message(channels->graphics_info));
    tick(1);
    EXPECT_EQ(take(channels->graphics_info), "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    // The client emptied the slot at once, yet the address waits for the next second.
    tick(9);
    EXPECT_FALSE(has_message(channels->graphics_info));
    tick(1);
    EXPECT_EQ(take(channels->graphics_info), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    // A further second brings nothing, as each address is sent once per call that sets it.
    tick(10);
    EXPECT_FALSE(has_message(channels->graphics_info));
}

TEST_F(GraphicsAddresses, AddressWaitsWhileTheClientHasNotEmptiedTheSlot) {
    kavro_set_remote_desktop_addr("localhost:5901");
    ASSERT_TRUE(try_send(channels->graphics_info, "<something_else/>"));
    // Three whole seconds pass with the slot occupied; the waiting message is not overwritten and
    // the address stays pending until take empties the slot.
    tick(30);
    EXPECT_EQ(take(channels->graphics_info), "<something_else/>");
    tick(10);
    EXPECT_EQ(take(channels->graphics_info), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
}

// The limit applies to the stored text alone; the surrounding tags are added on sending and don't
// use up any of the 255 characters.
TEST_F(GraphicsAddresses, LongUrlIsCutTo255Characters) {
    const std::string url(300, 'u');
    kavro_set_web_graphics_url(url.c_str());
    tick(10);
    EXPECT_EQ(take(channels->graphics_info), "<web_graphics_url>" + url.substr(0, 255) + "</web_graphics_url>");
}

// Standalone is checked when the address is set, before anything is stored or marked pending, so
// clearing it afterwards brings nothing back.
TEST_F(GraphicsAddresses, StandaloneIgnoresThem) {
    runtime_state().standalone = true;
    kavro_set_web_graphics_url("http://localhost:8080/");
    kavro_set_remote_desktop_addr("localhost:5901");
    runtime_state().standalone = false;  // even a later connection has nothing to send
    tick(30);
    EXPECT_FALSE(has_message(channels->graphics_info));
}

}  // namespace
