// What the application asks of the runtime while it runs: checkpoints and
// critical sections, progress and status reports, the network, the timer
// callback and the graphics addresses for the client.
#pragma once

// True when a checkpoint is due; every true answer also enters a critical
// section, which only kavro_checkpoint_completed (or a leave) closes again.
bool kavro_time_to_checkpoint();

// Records the checkpoint's CPU time, restarts the countdown and leaves one
// critical section (which may end the process on a pending quit or abort).
int kavro_checkpoint_completed();

// As kavro_checkpoint_completed and kavro_leave_critical_section, for an
// application that must stop what it runs before it exits: a quit or abort
// pending when the outermost level is left does not end the process here; it
// stays recorded in kavro_status for the application to act on. A suspend
// deferred inside the section takes effect as with the plain leave.
int kavro_checkpoint_completed_and_continue();
void kavro_leave_critical_section_and_continue();

void kavro_enter_critical_section();

// Leaves one level. Leaving the outermost level exits the process with 0 on
// a pending quit and with 194 on a pending abort, whatever the options; when
// enforcing, a suspend deferred inside the section then takes effect and
// holds the caller until "<resume/>".
void kavro_leave_critical_section();

// The fraction of the application's own range; reported scaled into the init
// data's fraction_done_start..fraction_done_end.
int kavro_set_fraction_done(double fraction);
double kavro_get_fraction_done();

// Raises the checkpoint period to at least `seconds` (and the running
// countdown with it).
int kavro_set_min_checkpoint_period(int seconds);

// Reports the application's own status on the status channel: 0 when the
// client took it, -103 when the previous report is still waiting (or the
// timer thread is putting its own there at that moment); 0 without sending
// when standalone.
int kavro_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int kavro_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);

// Byte counts for the timer's reports.
void kavro_set_network_usage(double bytes_sent, double bytes_received);

// Network requests: want it, ask whether it is available (0 = yes, 1 = not
// yet), give it up.
void kavro_request_network();
int kavro_poll_network();
void kavro_release_network();

// Called once a second on the timer thread (whose stack is 32 KiB); null
// removes it.
void kavro_set_timer_callback(void (*callback)());

// Seconds counted by the timer while not suspended.
double kavro_running_time();

// The last CPU time (earlier runs included); 0.
int kavro_get_cpu_time(double* cpu_time);

// Hands the client an address (cut to 255 characters) at the timer's next
// whole second; nothing when standalone.
void kavro_set_web_graphics_url(const char* url);
void kavro_set_remote_desktop_addr(const char* address);
