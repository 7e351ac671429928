// Fork mode: the parent only supervises the computing child, relaying the
// client's suspend, resume, quit and abort as signals.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "client_runtime/client_messages.h"
#include "client_runtime/runtime_exit.h"
#include "client_runtime/runtime_setup.h"
#include "client_runtime/runtime_state.h"
#include "support/clock.h"
#include "support/error_codes.h"

namespace {

// The parent's exit status for the child's wait status: the child's own exit
// status, or 128 + the signal that killed it.
int exit_status_of_child(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return wait_status;
}

void relay_control_message(pid_t child, const char* message) {
    if (strstr(message, "<suspend/>")) {
        kill(child, SIGSTOP);
    } else if (strstr(message, "<resume/>")) {
        kill(child, SIGCONT);
    } else if (strstr(message, "<quit/>")) {
        kill(child, SIGKILL);
        kavro_exit(0);
    } else if (strstr(message, "<abort/>")) {
        kill(child, SIGKILL);
        kavro_exit(194);
    }
}

[[noreturn]] void supervise_child(pid_t child) {
    RUNTIME_STATE& rs = runtime_state();
    for (;;) {
        kavro_sleep(0.1);
        const int tick = ++rs.tick_count;
        if (rs.channels) {
            handle_heartbeat_message();
            char message[SHM_CHANNEL_TEXT_SIZE];
            if (try_receive(rs.channels->control, message)) relay_control_message(child, message);
            if (client_is_gone()) {
                kill(child, SIGKILL);
                kavro_exit(0);
            }
        }
        if (tick % 10 == 0) {
            int wait_status = 0;
            if (waitpid(child, &wait_status, WNOHANG) == child) {
                // Reaped: its process id may now be reused.
                rs.supervised_child = 0;
                kavro_finish(exit_status_of_child(wait_status));
            }
        }
    }
}

}  // namespace

int start_fork_mode() {
    RUNTIME_OPTIONS& options = runtime_state().options;
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        options.holds_slot_lock = 0;
        options.watch_client = 0;
        options.accept_control_messages = 0;
        options.fork_worker = 0;
        options.manage_descendants = 0;
        return 0;
    }
    options.report_status = 0;
    // Set before the start-up steps, whose busy slot lock may already end
    // the process through a temporary exit.
    runtime_state().supervised_child = child;
    int retval = setup_runtime();
    if (retval) {
        kill(child, SIGKILL);
        runtime_state().supervised_child = 0;
        return retval;
    }
    supervise_child(child);
}
