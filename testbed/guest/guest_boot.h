// What the boot tests of the test guest share: finding programs, running
// QEMU under a hang guard, the guest's TCP service, and the user data the host
// sends with the checks of what the agent did with it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

bool on_path(const std::string& program);

// The line the guest's TCP service on 127.0.0.1:`port` sends, or "" when
// nothing answered.
std::string read_line_from(int port);

struct GuestRun {
    bool exited = false;  // false: killed at the hang guard or when `tick` said so
    int status = 0;       // waitpid's
    double seconds = 0;   // power-on to exit
};

// Runs `args` (stdout and stderr to `output`) until it exits, calling `tick`
// every quarter second meanwhile; killed after `guard_seconds`, or as soon as
// `tick` returns false (the run has failed already).
GuestRun run_guest(const std::vector<std::string>& args, const std::string& output, double guard_seconds,
                   const std::function<bool()>& tick);

// User data as the program sends it: the init data file, carrying the
// agent's instructions (`work_seconds` of work, progress, a trickle, the
// completion trigger, a copy of the user data, an answer line, the static
// network and a service on the guest's port 8080) in its project preferences,
// and bytes the guest must pass on unchanged.
std::string agent_message(int work_seconds);

// Checks, as test expectations, the slot's shared/ folder, the service's
// line, the floppy image vm_floppy.img and the guest's log after the guest
// ran agent_message().
void expect_the_agents_work(const std::string& message, const std::string& log, const std::string& service_line);
