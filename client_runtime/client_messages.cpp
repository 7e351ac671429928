#include "client_runtime/client_messages.h"

#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_runtime/client_status.h"
#include "client_runtime/msg_prefix.h"
#include "client_runtime/runtime_state.h"
#include "client_runtime/timer_log.h"
#include "client_runtime/timer_tick.h"
#include "diagnostics/diagnostics.h"
#include "support/process_control.h"
#include "support/xml_find.h"

namespace {

bool contains(const char* message, const char* tag) { return strstr(message, tag) != nullptr; }

// The number right after `tag`, when the tag occurs and converts to a finite
// value without error. Text that is not a number converts to 0.
void store_number_after(const char* message, const char* tag, std::atomic<double>& field) {
    const char* p = strstr(message, tag);
    if (!p) return;
    errno = 0;
    double value = strtod(p + strlen(tag), nullptr);
    if (errno == 0 && std::isfinite(value)) field = value;
}

}  // namespace

CONTROL_OUTCOME handle_control_message(const char* message) {
    RUNTIME_STATE& rs = runtime_state();
    const bool enforce = rs.options.enforce_control_messages != 0;
    const bool in_critical_section = rs.critical_section_depth > 0;

    if (contains(message, "<suspend/>")) {
        if (enforce) {
            if (in_critical_section) {
                rs.suspend_pending = true;
            } else {
                kavro_status.suspended = 1;
                rs.suspend_pending = false;
                suspend_activities(false);
            }
        } else {
            kavro_status.suspended = 1;
        }
    }
    if (contains(message, "<resume/>")) {
        if (enforce) {
            if (kavro_status.suspended) {
                if (rs.options.manage_descendants) pause_or_continue_descendants(true);
            } else {
                rs.suspend_pending = false;
            }
        }
        kavro_status.suspended = 0;
    }
    // A quit or abort that was deferred by a critical section is acted on at
    // the next message as well.
    if (kavro_status.quit_requested || contains(message, "<quit/>")) {
        kavro_status.quit_requested = 1;
        if (!in_critical_section && enforce) return CONTROL_OUTCOME::exit_quit;
    }
    if (kavro_status.abort_requested || contains(message, "<abort/>")) {
        kavro_status.abort_requested = 1;
        if (!in_critical_section && enforce) {
            kavro_set_aborted_by_client();
            return CONTROL_OUTCOME::exit_abort;
        }
    }
    if (contains(message, "<reread_app_info/>")) kavro_status.reread_app_info = 1;
    if (contains(message, "<network_available/>")) rs.network_available = true;
    return CONTROL_OUTCOME::keep_running;
}

void handle_heartbeat_message() {
    RUNTIME_STATE& rs = runtime_state();
    char message[SHM_CHANNEL_TEXT_SIZE];
    if (!try_receive(rs.channels->heartbeat, message)) return;

    if (contains(message, "<heartbeat/>")) rs.heartbeat_deadline = rs.tick_count + 300;
    store_number_after(message, "<wss>", kavro_status.wss);
    store_number_after(message, "<max_wss>", kavro_status.max_wss);
    // Worked out first and stored once: the job reads the flag at any moment
    // and must never see a passing "off" while the client wants the network off.
    bool suspend_network = false;  // stays false when the message lacks the element
    find_bool_element(message, "suspend_network", suspend_network);
    kavro_status.suspend_network = suspend_network ? 1 : 0;
}

bool client_is_gone() {
    RUNTIME_STATE& rs = runtime_state();
    const int client_pid = rs.client_pid;
    if (client_pid) {
        if (rs.tick_count % 100 != 0) return false;
        if (kill(client_pid, 0) == 0 || errno != ESRCH) return false;
        timer_log("%s KAVRO client no longer exists - exiting\n", KAVRO_PREFIX().text);
        return true;
    }
    if (rs.tick_count > rs.heartbeat_deadline) {
        timer_log("%s No heartbeat from client for 30 sec - exiting\n", KAVRO_PREFIX().text);
        return true;
    }
    return false;
}
