// The monitoring loop: one pass a second from launch until the job ends.
//
// A pass polls the machine, acts on the client's requests and on the machine's
// state, keeps the elapsed and CPU times, reports to the client, takes
// checkpoints, and paces itself to one second. Every way out ends the process
// through CLIENT_LINK::finish or ::temporary_exit.
#pragma once

#include "driver/driver_state.h"

struct DRIVER_JOB;

enum PASS_RESULT { PASS_CONTINUE, PASS_ENDED };

// The hypervisor's state queries went unanswered UNANSWERED_POLL_LIMIT times
// in a row: logs it, powers the machine off as far as the hypervisor still
// lets it, and makes the temporary exit "NAME stopped answering, restarting
// later." (NAME as hypervisor_name() says, "VirtualBox" or "QEMU").
void leave_unanswering_hypervisor(DRIVER_JOB& job);

// The machine stopped without its guest powering it off (hypervisor_failed):
// logs what happened with the hypervisor's logs, powers off what is left of
// it (its disk and checkpoints stay) and makes the temporary exit "NAME failed
// while the job ran, restarting later.", so the job resumes from its last
// checkpoint.
void leave_failed_hypervisor(DRIVER_JOB& job);

// One pass. Returns PASS_ENDED right after it asked to finish or to exit
// temporarily (which in the running program does not return).
PASS_RESULT monitor_pass(DRIVER_JOB& job);

// Passes until one ends the job.
void run_monitor_loop(DRIVER_JOB& job);

// How long a pass that began at `pass_start` took by `now`: taken as 0 when
// the clock went backwards or more than 60 s passed (the host slept).
double pass_duration(double pass_start, double now);

// Sleeps out the rest of the second that began at `pass_start` and returns the
// elapsed time the pass counts for: 1 s when it slept, else its duration.
double pace_pass(double pass_start);

// The exit status a machine process's raw wait status stands for: its exit
// code, or 128 plus the signal that ended it; 0 when there is none.
int exit_status_from_wait_status(int wait_status);
