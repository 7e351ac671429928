// Host-side network helpers: a free TCP port to forward into the guest,
// socket set-up, name resolution and address comparisons.
#pragma once

#include <sys/socket.h>

#include <vector>

// A TCP port on 127.0.0.1 (or on every address with any_address) that was free
// a moment ago; it is not held, so another process may take it before use.
// 0; -153 when no socket can be made; -180 when binding fails.
int find_free_port(bool any_address, int& port);
// The same, never one of `avoid` (a machine's other ports: its forward and its
// remote desktop must not share one). A port of the list that the system
// offers is held bound while the search goes on, so it cannot be offered
// again; at most 32 offers are looked at (-180 after that).
int find_free_port(bool any_address, int& port, const std::vector<int>& avoid);
// Tests only (support/testing/port_search_scope.h): replaces the search
// above, the one the machines use, so a host without a free port can be
// played. nullptr puts the system's back; the previous search is returned.
using FREE_PORT_SEARCH = int (*)(bool any_address, int& port, const std::vector<int>& avoid);
FREE_PORT_SEARCH set_free_port_search(FREE_PORT_SEARCH search);
// Whether a TCP listener could be bound to `port` on 127.0.0.1 now (false
// when another program listens there, or it cannot be tried).
bool is_port_free(int port);

// A close-on-exec stream socket of the family; -153 after a perror line.
int open_tcp_socket(int& fd, int family);
void close_socket(int fd);
// Sets or clears O_NONBLOCK; -154 when fcntl fails.
int set_nonblocking(int fd, bool on);
// The socket's pending error (SO_ERROR).
int socket_error_code(int fd);

// Re-reads the resolver configuration.
void reset_resolver();
// IPv4 stream addresses of the host; the first that is not a loopback address
// is kept (else the last one). 0, or getaddrinfo's error after a perror line.
int resolve_host_name(const char* host_name, sockaddr_storage& address);
// Numeric IPv4 or IPv6 text, else resolve_host_name.
int resolve_address(const char* text, sockaddr_storage& address);
// Same family and the same address bytes (IPv4 and IPv6 only).
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b);
// IPv4 127.0.0.1 exactly, or IPv6 ::1.
bool is_loopback_address(const sockaddr_storage& address);

// Text of the resolver's last error, in a static buffer that the next call overwrites.
const char* resolver_error_text();
// The text for a given resolver error number (the same static buffer).
const char* resolver_error_text(int error);
