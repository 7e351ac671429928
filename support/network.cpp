/*
 * Finds free TCP ports by letting the kernel choose them, wraps socket creation and flags, and
 * turns address texts into sockaddr_storage values that can be compared. Both port searches get
 * their sockets from open_tcp_socket and close them before returning, so a port they report is not
 * reserved for the caller. The search with an avoid list can be replaced by a process-wide hook;
 * the plain one does not consult it. Name resolution passes getaddrinfo's own codes through.
 */
#include "support/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/error_codes.h"

int find_free_port(bool any_address, int& port) {
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // Port 0 makes bind pick an unused port, which getsockname then reads back.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
    int fd;
    int status = open_tcp_socket(fd, AF_INET);
    if (status) return status;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close_socket(fd);
        return ERR_BIND;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    close_socket(fd);
    return 0;
}

namespace {

// Null, the initial value, selects the built-in search.
FREE_PORT_SEARCH free_port_search = nullptr;

}  // namespace

// Returns the earlier hook so that a temporary replacement can be undone by passing it back.
FREE_PORT_SEARCH set_free_port_search(FREE_PORT_SEARCH search) {
    FREE_PORT_SEARCH previous = free_port_search;
    free_port_search = search;
    return previous;
}

// Rejected offers stay bound until the loop ends, so the kernel cannot offer the same port twice.
// With avoid {40000}, an offer of 40000 is held and a following 40001 is stored in port. After 32
// rejections the result is ERR_BIND and port is unchanged.
int find_free_port(bool any_address, int& port, const std::vector<int>& avoid) {
    if (free_port_search) return free_port_search(any_address, port, avoid);
    std::vector<int> held;
    int status = ERR_BIND;
    for (int offer = 0; offer < 32; ++offer) {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
        int fd;
        status = open_tcp_socket(fd, AF_INET);
        if (status) break;
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close_socket(fd);
            status = ERR_BIND;
            break;
        }
        const int offered = ntohs(address.sin_port);
        bool taken = false;
        for (int other : avoid) taken = taken || other == offered;
        if (!taken) {
            close_socket(fd);
            port = offered;
            status = 0;
            break;
        }
        held.push_back(fd);
        // open_tcp_socket has set status to 0 by now; without this line, running out of offers
        // would look like success.
        status = ERR_BIND;
    }
    for (int fd : held) close_socket(fd);
    return status;
}

bool is_port_free(int port) {
    // Port 0 would let bind choose any port and succeed, and a larger number would wrap in the
    // 16-bit cast: 65616 would probe port 80.
    if (port <= 0 || port > 65535) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A port some connection of the past still holds (TIME_WAIT) is free to listen on.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free_now = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close_socket(fd);
    return free_now;
}

int open_tcp_socket(int& fd, int family) {
    // Setting close-on-exec at creation leaves no moment in which a program started by another
    // thread could inherit the descriptor.
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return ERR_SOCKET;
    }
    return 0;
}

void close_socket(int fd) { close(fd); }

int set_nonblocking(int fd, bool on) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is changed.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return ERR_FCNTL;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) return ERR_FCNTL;
    return 0;
}

int socket_error_code(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it: a second call gives 0 unless a new error has come up.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

void reset_resolver() { res_init(); }

int resolve_host_name(const char* host_name, sockaddr_storage& address) {
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* answer = nullptr;
    int status = getaddrinfo(host_name, nullptr, &hints, &answer);
    if (status) {
        perror("getaddrinfo");
        return status;
    }
    // Each candidate is copied before its first byte is tested, so the first address outside the
    // 127 block wins, and when there is none the last loopback one stays.
    for (addrinfo* a = answer; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof address) continue;
        memcpy(&address, a->ai_addr, a->ai_addrlen);
        const sockaddr_in* ipv4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&ipv4->sin_addr);
        if (bytes[0] != 127) break;
    }
    freeaddrinfo(answer);
    return 0;
}

// Numeric texts are converted without a lookup; what is neither IPv4 nor IPv6 goes to
// resolve_host_name, which asks for IPv4 only. For numeric texts the port is left 0.
int resolve_address(const char* text, sockaddr_storage& address) {
    sockaddr_in ipv4 {};
    if (inet_pton(AF_INET, text, &ipv4.sin_addr) == 1) {
        memset(&address, 0, sizeof address);
        ipv4.sin_family = AF_INET;
        memcpy(&address, &ipv4, sizeof ipv4);
        return 0;
    }
    sockaddr_in6 ipv6 {};
    if (inet_pton(AF_INET6, text, &ipv6.sin6_addr) == 1) {
        memset(&address, 0, sizeof address);
        ipv6.sin6_family = AF_INET6;
        memcpy(&address, &ipv6, sizeof ipv6);
        return 0;
    }
    return resolve_host_name(text, address);
}

// Ports are ignored. Families other than IPv4 and IPv6 never compare equal, even with themselves.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        return memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                      &reinterpret_cast<const sockaddr_in&>(b).sin_addr, 4) == 0;
    }
    if (a.ss_family == AF_INET6) {
        return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                      &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
    }
    return false;
}

bool is_loopback_address(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    }
    if (address.ss_family == AF_INET6) {
        char text[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text))
            return false;
        return strcmp(text, "::1") == 0;
    }
    return false;
}

// Takes h_errno values. For -1 the cause is in errno, so call this before anything else changes
// it. The next call, through either overload, overwrites the text.
const char* resolver_error_text(int error) {
    static char text[256];
    switch (error) {
        case -1: snprintf(text, sizeof text, "network internal error %d", errno); break;
        case 1: snprintf(text, sizeof text, "host not found"); break;
        case 2: snprintf(text, sizeof text, "host not found or server failure"); break;
        case 3: snprintf(text, sizeof text, "a nonrecoverable error occurred"); break;
        case 4: snprintf(text, sizeof text, "valid name, no data record of requested type"); break;
        default: snprintf(text, sizeof text, "error %d", error); break;
    }
    return text;
}

const char* resolver_error_text() { return resolver_error_text(h_errno); }
