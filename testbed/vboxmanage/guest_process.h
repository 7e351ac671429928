// The guest process: what `startvm` leaves running for a machine. It is this
// same executable started (posix_spawn, argument vector, own session) as
//
//   VBoxManage --standin-guest HOME UUID NAME LOG FLOPPY SHARED READY_FD MODE DETAIL
//
// FLOPPY, SHARED and DETAIL may be empty; MODE is "start", "restore" or
// "fail:VERR_..." (a power-up that fails with that status; DETAIL names what
// failed, e.g. the missing host interface). It writes the
// machine's VBox.log, tells the starter through READY_FD ("ok" or "fail")
// once the log holds its "Process ID:" line, then runs until powered off:
// SIGUSR1 pauses it, SIGUSR2 resumes it, SIGTERM powers it off (it leaves
// the marker "poweroff" in HOME/vboxmanage-run/UUID.exit). Any other end
// (a kill, a crash, a scripted abort) leaves no marker, and the machine then
// reads "aborted". It also ends by itself when its registry or its log
// folder disappears, so tests that remove their directories leave nothing
// behind.
#pragma once

#include <string>

namespace standin {

constexpr const char kGuestModeOption[] = "--standin-guest";

// The message VirtualBox gives for a power-up that fails with `status`
// (a VERR_ name), ending in the status in parentheses.
std::string power_up_failure_text(const std::string& status, const std::string& detail = "");

// Runs the guest; returns the process exit status.
int run_guest_process(int argc, char** argv);

}  // namespace standin
