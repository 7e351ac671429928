// The runtime's two periodic activities. Internal to the runtime.
//
// The timer thread calls timer_tick every 0.1 s; tests call it directly with
// the fake clock. The worker tick is the SIGALRM handler that the interval
// timer runs in the worker thread every 0.1 s.
#pragma once

// One pass of the timer thread (everything after its 0.1 s sleep). False
// when the thread must end because it handed an exit to the worker.
bool timer_tick();

// The timer thread's body: blocks SIGALRM, then sleeps 0.1 s and ticks
// until a tick says to end, or parks for good once the process exits.
void* timer_handler(void*);

// Called as the process begins to exit (by kavro_exit, and at exit for any
// other way out): waits, at most 1 s, until the timer thread has parked, so
// that it is neither inside a tick nor inside the clock while static objects
// are destroyed. Does nothing without a running timer thread or on it.
void park_timer_thread_for_exit();

// The SIGALRM handler: refreshes the CPU usage, carries out a handed-over
// exit and, when enforcing, holds the worker while the job is suspended.
void worker_tick(int signal_number);

// Reads the process's CPU time into the usage snapshot.
void refresh_process_usage();

// Process CPU time of the last snapshot plus the CPU time of earlier runs.
double current_cpu_time();

// Hands an exit to the worker (which leaves within 0.1 s); the calling tick
// then reports that the timer thread ends.
void request_exit_from_timer(int status);

// Stops the descendants when they are managed, and when `wait` holds the
// caller in 1 s sleeps while suspended.
void suspend_activities(bool wait);

// The checkpoint period in whole seconds: the init data's, raised to the
// minimum, 300 when both are 0.
int checkpoint_period_seconds();
