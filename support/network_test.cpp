/*
 * Checks the port, socket and address helpers against the host's real network stack, with nothing
 * faked. The port tests take a number from find_free_port and then bind it themselves, so they
 * rely on no other process taking it in between. The address tests turn text into sockaddr_storage
 * values and compare those. Where an error line on stderr is expected, capture_stderr comes before
 * the call and captured_stderr after it.
 */
#include "support/network.h"
#include "support/testing/stderr_capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Uses EXPECT because ASSERT needs a function that returns void; after a failed parse the caller
// goes on with whatever the storage holds.
sockaddr_storage numeric(const char* text) {
    sockaddr_storage address {};
    EXPECT_EQ(resolve_address(text, address), 0) << text;
    return address;
}

}  // namespace

TEST(FindFreePort, GivesAPortThatCanBeBound) {
    for (bool any : {false, true}) {
        int port = 0;
        ASSERT_EQ(find_free_port(any, port), 0);
        EXPECT_GT(port, 0);
        EXPECT_LT(port, 65536);
        // Nothing holds it: we can bind it ourselves.
        int fd;
        ASSERT_EQ(open_tcp_socket(fd, AF_INET), 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This works only if the search has closed its own socket before returning.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
        close_socket(fd);
    }
}

// A machine's two ports are never one: the port to avoid is held while the
// search goes on, so the system cannot offer it a second time.
TEST(FindFreePort, NeverGivesAPortToAvoid) {
    std::vector<int> avoid;
    // The last round avoids seven ports, far fewer than the 32 offers the search looks at, so it
    // cannot give up merely because avoided ports were offered first.
    for (int i = 0; i < 8; ++i) {
        int port = 0;
        ASSERT_EQ(find_free_port(false, port, avoid), 0);
        for (int other : avoid) EXPECT_NE(other, port);
        avoid.push_back(port);
    }
}

TEST(IsPortFree, FalseWhileAnotherProgramListensThere) {
    int port = 0;
    ASSERT_EQ(find_free_port(false, port), 0);
    EXPECT_TRUE(is_port_free(port));
    int fd;
    ASSERT_EQ(open_tcp_socket(fd, AF_INET), 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_FALSE(is_port_free(port));
    close_socket(fd);
    // No connection was ever accepted, so closing the listener leaves nothing that keeps the port
    // busy.
    EXPECT_TRUE(is_port_free(port));
    // Port 0 would let the system choose one and the bind would succeed, and 65536 cut to 16 bits
    // is 0 again, so the range has to be checked before binding.
    for (int bad : {0, -1, 65536}) EXPECT_FALSE(is_port_free(bad)) << bad;
}

TEST(Sockets, CloseOnExecNonBlockingAndPendingError) {
    int fd = -1;
    ASSERT_EQ(open_tcp_socket(fd, AF_INET), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(set_nonblocking(fd, true), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(set_nonblocking(fd, false), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(socket_error_code(fd), 0);
    close_socket(fd);
    // The descriptor is closed by now, so fcntl fails; nothing may open another one in between, as
    // it could get the same number.
    EXPECT_EQ(set_nonblocking(fd, true), -154);

    capture_stderr();
    // 12345 is no address family, so the socket call itself fails.
    EXPECT_EQ(open_tcp_socket(fd, 12345), -153);
    EXPECT_NE(captured_stderr().find("socket"), std::string::npos);
}

TEST(Addresses, NumericFormsComparisonAndLoopback) {
    sockaddr_storage v4 = numeric("127.0.0.1");
    EXPECT_EQ(v4.ss_family, AF_INET);
    sockaddr_storage v6 = numeric("::1");
    EXPECT_EQ(v6.ss_family, AF_INET6);
    EXPECT_TRUE(is_loopback_address(v4));
    EXPECT_TRUE(is_loopback_address(v6));
    EXPECT_FALSE(is_loopback_address(numeric("127.0.0.2")));
    EXPECT_FALSE(is_loopback_address(numeric("::2")));
    // A zero-filled address has family 0, which is neither IPv4 nor IPv6.
    EXPECT_FALSE(is_loopback_address(sockaddr_storage{}));

    EXPECT_TRUE(same_address(v4, numeric("127.0.0.1")));
    EXPECT_FALSE(same_address(v4, numeric("10.0.0.1")));
    EXPECT_FALSE(same_address(v4, v6));
    // Both spellings give the same 16 bytes, and it is the bytes that are compared, not the text.
    EXPECT_TRUE(same_address(v6, numeric("0:0:0:0:0:0:0:1")));
    // Even identical storage is not the same address when its family is not an IP one.
    EXPECT_FALSE(same_address(sockaddr_storage{}, sockaddr_storage{}));

}

// A minimal system may have no /etc/hosts, and then "localhost" is no name at
// all: the host decides, and a name it cannot resolve must fail cleanly.
TEST(Addresses, NamesResolveAsTheHostResolvesThem) {
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    // The host is asked directly, for IPv4 stream addresses only, to learn which outcome to expect
    // below.
    bool host_knows_localhost = getaddrinfo("localhost", nullptr, &hints, &answer) == 0;
    if (answer) freeaddrinfo(answer);

    sockaddr_storage local {};
    capture_stderr();
    int status = resolve_address("localhost", local);
    // Ends the capture; the text is dropped because a failed lookup may print a line.
    captured_stderr();
    if (host_knows_localhost) {
        ASSERT_EQ(status, 0);
        EXPECT_EQ(local.ss_family, AF_INET);
    } else {
        EXPECT_NE(status, 0);
    }
    reset_resolver();
}

TEST(ResolverErrorText, NamesEachError) {
    struct CASE { int error; const char* text; };
    const CASE cases[] = {
        {1, "host not found"},
        {2, "host not found or server failure"},
        {3, "a nonrecoverable error occurred"},
        {4, "valid name, no data record of requested type"},
        {0, "error 0"},
        {7, "error 7"},
    };
    // The texts share one static buffer, so each is compared before the next call overwrites it. 0
    // and 7 have no text of their own and show the number.
    for (const CASE& c : cases) EXPECT_STREQ(resolver_error_text(c.error), c.text) << c.error;
    // Error -1 takes its number from errno, so errno is set right before the call.
    errno = 5;
    EXPECT_STREQ(resolver_error_text(-1), "network internal error 5");
}
