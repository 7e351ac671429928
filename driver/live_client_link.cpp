#include "driver/live_client_link.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "client_runtime/app_init_data.h"
#include "client_runtime/app_operations.h"
#include "client_runtime/client_status.h"
#include "client_runtime/runtime_exit.h"
#include "client_runtime/runtime_startup.h"
#include "client_runtime/trickles.h"
#include "diagnostics/diagnostics.h"
#include "driver/stop_signals.h"
#include "driver/terminal_notice.h"
#include "machine/wrapper_prefix.h"
#include "support/error_codes.h"
#include "support/file_util.h"

bool LIVE_CLIENT_LINK::is_standalone() { return kavro_is_standalone(); }

CLIENT_FLAGS LIVE_CLIENT_LINK::client_flags() {
    CLIENT_FLAGS flags;
    flags.client_lost = kavro_status.client_lost.load() != 0;
    flags.quit_requested = kavro_status.quit_requested.load() != 0;
    flags.abort_requested = kavro_status.abort_requested.load() != 0;
    flags.suspended = kavro_status.suspended.load() != 0;
    flags.reread_app_info = kavro_status.reread_app_info.load() != 0;
    flags.suspend_network = kavro_status.suspend_network.load() != 0;
    // A stop signal is a quit request from the outside.
    if (stop_signal()) flags.quit_requested = true;
    return flags;
}

int LIVE_CLIENT_LINK::stop_signal() {
    int signal_number = stop_signal_received();
    if (signal_number && !stop_signal_logged_) {
        stop_signal_logged_ = true;
        fprintf(stderr, "%s Received signal %d (%s): leaving as on a quit request.\n", WRAPPER_PREFIX().text,
                signal_number, signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    }
    return signal_number;
}

void LIVE_CLIENT_LINK::set_reread_app_info(bool value) { kavro_status.reread_app_info = value ? 1 : 0; }

int LIVE_CLIENT_LINK::report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return kavro_report_app_status(cpu_time, checkpoint_cpu_time, fraction_done);
}

int LIVE_CLIENT_LINK::report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                            int other_pid, double bytes_sent, double bytes_received) {
    return kavro_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, other_pid, bytes_sent,
                                       bytes_received);
}

bool LIVE_CLIENT_LINK::time_to_checkpoint() { return kavro_time_to_checkpoint(); }
// The runtime's plain calls would end the process on a quit or abort that
// came in during the checkpoint, leaving the machine running: the loop's next
// pass powers it off and leaves.
void LIVE_CLIENT_LINK::checkpoint_completed() { kavro_checkpoint_completed_and_continue(); }
void LIVE_CLIENT_LINK::checkpoint_deferred() { kavro_leave_critical_section_and_continue(); }
void LIVE_CLIENT_LINK::finish(int status) {
    tell_terminal(job_end_notice(status));
    kavro_finish(status);
}

void LIVE_CLIENT_LINK::temporary_exit(int delay, const char* reason, bool is_notice) {
    tell_terminal(temporary_exit_notice(delay, reason));
    int retval = kavro_temporary_exit(delay, reason, is_notice);
    // Still here: the marker could not be written, so the client cannot be
    // asked for a restart. End through the runtime all the same (slot lock,
    // timer, diagnostics), with a status the client cannot take for success.
    fprintf(stderr, "%s can't write the temporary exit marker (%d); ending with exit status %d\n",
            WRAPPER_PREFIX().text, retval, EXIT_STATUS_NO_RESTART_MARKER);
    kavro_exit(EXIT_STATUS_NO_RESTART_MARKER);
}

int LIVE_CLIENT_LINK::reread_init_data(APP_INIT_DATA& aid) {
    // The runtime replaces its record only when the file parsed, so a file
    // the client is rewriting, or a broken one, keeps the good preferences.
    int retval = kavro_parse_init_data_file();
    if (retval) return retval;
    kavro_get_init_data(aid);
    return 0;
}

int LIVE_CLIENT_LINK::send_trickle_up(const std::string& variety, const std::string& text) {
    return kavro_send_trickle_up(variety.c_str(), text.c_str());
}

void LIVE_CLIENT_LINK::set_web_graphics_url(const std::string& url) { kavro_set_web_graphics_url(url.c_str()); }
void LIVE_CLIENT_LINK::set_remote_desktop_addr(const std::string& addr) {
    kavro_set_remote_desktop_addr(addr.c_str());
}

void LIVE_CLIENT_LINK::cycle_logs() { kavro_cycle_logs(); }

void LIVE_CLIENT_LINK::exit_now(int status) {
    tell_terminal(job_end_notice(status));
    // Without the runtime's exit: the client must see the bare status and no marker.
    fflush(nullptr);
    _exit(status);
}
