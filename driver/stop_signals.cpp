#include "driver/stop_signals.h"

#include <signal.h>

#include <cstring>
#include <initializer_list>

namespace {

volatile sig_atomic_t received = 0;

extern "C" void record_stop_signal(int signal_number) {
    if (!received) received = signal_number;
}

}  // namespace

void install_stop_signal_handlers() {
    for (int signal_number : {SIGTERM, SIGINT}) {
        struct sigaction old_action;
        if (sigaction(signal_number, nullptr, &old_action) != 0) continue;
        // nohup and friends: a signal ignored at start is the caller's choice.
        if (!(old_action.sa_flags & SA_SIGINFO) && old_action.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = record_stop_signal;
        sigemptyset(&action.sa_mask);
        // Interrupted reads and writes resume: every wait of the program
        // comes back to the loop, which looks at the flag.
        action.sa_flags = SA_RESTART;
        sigaction(signal_number, &action, nullptr);
    }
}

int stop_signal_received() { return received; }

void clear_stop_signal() { received = 0; }
