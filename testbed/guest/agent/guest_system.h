// The guest machine's side effects the agent needs: its log on the console,
// the clock, the network, a tiny TCP service and power-off.
#pragma once

#include <string>

// Writes "guest-agent [   12.345] " and the line to standard output (the
// serial console, which the host keeps as the guest's log).
void agent_log(const std::string& line);

// Seconds of the monotonic clock.
double monotonic_seconds();
void sleep_seconds(double seconds);

// Brings eth0 up: "static" gives it QEMU user networking's 10.0.2.15/24 with
// 10.0.2.2 as gateway, "dhcp" asks with busybox's udhcpc. False on failure.
bool bring_up_network(const std::string& how);

// Starts a child process that answers every connection to `port` with
// `line` and closes it. Its pid, or -1.
int start_line_service(int port, const std::string& line);

// Connects to host:port (IPv4) with a 3-second bound and reads what arrives
// within another 3 seconds: "received 'TEXT'", or "failed: REASON".
std::string try_connection(const std::string& host, int port);

// Writes "mem" to /sys/power/state: the guest suspends itself to RAM and
// the write returns once it is woken (or at once, refused). What happened,
// for the log.
std::string suspend_to_ram();

// Syncs the file systems and powers the machine off; does not return.
[[noreturn]] void power_off();
