// The one road to the clocks and to sleeping.
//
// Every wait of the program (retry pauses, time-outs, lock waits, the loop's
// pacing, a wait for a socket's input) and every interval it measures goes
// through monotonic_seconds, kavro_sleep and kavro_wait_readable, which ask
// the process-wide clock source; the wall clock
// (now_seconds) is only for timestamps and calendar values, because it can be
// stepped back or forward (NTP, a resumed laptop, a user setting the time). Tests install a fake whose sleeps advance its time at once, so
// a 300 s time-out runs in microseconds and its pauses can be asserted.
#pragma once

class CLOCK_SOURCE {
public:
    virtual ~CLOCK_SOURCE() = default;
    // Wall-clock seconds since the epoch.
    virtual double now() = 0;
    // Seconds on a clock that never steps: only differences between two
    // readings mean anything.
    virtual double monotonic() = 0;
    // The two sleeping primitives kavro_sleep is built from: sleep(3) and usleep(3).
    // They may return early when a signal interrupts them.
    virtual void sleep_whole_seconds(unsigned int seconds) = 0;
    virtual void sleep_microseconds(unsigned int microseconds) = 0;
    // Waits until `fd` has input (or its peer hung up) or about `seconds`
    // pass, whichever comes first; true when it has. The system clock waits
    // in poll(2). This default, which a test's clock keeps, looks once
    // without waiting and otherwise sleeps `slice` through kavro_sleep, so a
    // scripted peer gets its turn and no test waits on the wall clock.
    virtual bool wait_readable(int fd, double seconds, double slice);
};

// The real clock: gettimeofday, CLOCK_MONOTONIC, sleep and usleep.
CLOCK_SOURCE& system_clock();

// Installs a clock source for the whole process (nullptr restores the system
// clock) and returns the one it replaces. The source must outlive its use.
CLOCK_SOURCE* set_clock_source(CLOCK_SOURCE* source);
CLOCK_SOURCE& clock_source();

// Wall-clock time in seconds (with microseconds) since the epoch.
double now_seconds();

// Monotonic time in seconds: for deadlines and elapsed intervals.
double monotonic_seconds();

// Sleeps for about `seconds` of monotonic time: whole seconds first, then the fraction, resumed
// until 10 ms before the requested end when a signal cuts a pause short.
// A duration of 0 or less does not pause.
void kavro_sleep(double seconds);

// Waits for input on `fd` through the clock source (CLOCK_SOURCE::wait_readable):
// at most about `seconds`, or one `slice` on a clock that cannot wait on a
// descriptor. A signal may end the wait early; callers keep their own
// deadline on monotonic_seconds.
bool kavro_wait_readable(int fd, double seconds, double slice);

// now_seconds minus its remainder modulo 86,400: the start of the current UTC day.
double start_of_day();
