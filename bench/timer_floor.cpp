// The floor of a supervised hour: a bare program with only the timers the
// runtime must keep, a thread that wakes every 0.1 s (SIGALRM blocked, 32 KB
// stack) and the 0.1 s real-time interval timer whose handler reads the
// process's CPU usage. The main thread sleeps a second at a time, as the
// monitoring loop does. Runs for the seconds given (default: until killed).
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdlib>

#include "support/clock.h"

namespace {

volatile sig_atomic_t cpu_microseconds = 0;

void on_alarm(int) {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0) cpu_microseconds = static_cast<sig_atomic_t>(usage.ru_utime.tv_usec);
}

void* timer_thread(void*) {
    for (;;) kavro_sleep(0.1);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 0;

    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 32768);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, timer_thread, nullptr) != 0) return 1;
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);

    struct sigaction action = {};
    action.sa_handler = on_alarm;
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    struct itimerval interval = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &interval, nullptr);

    double end = monotonic_seconds() + seconds;
    while (seconds <= 0 || monotonic_seconds() < end) kavro_sleep(1);
    return 0;
}
