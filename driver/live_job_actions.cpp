#include "driver/live_job_actions.h"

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
#include "driver/wrapper_prefix.h"
#include "support/error_codes.h"
#include "support/file_util.h"
#include "vbox/vbox_machine.h"

int LIVE_JOB_ACTIONS::initialize() { return vm_.initialize(); }
bool LIVE_JOB_ACTIONS::is_system_ready(std::string& message) { return vm_.is_system_ready(message); }
int LIVE_JOB_ACTIONS::run(bool do_restore_snapshot) { return vm_.run(do_restore_snapshot); }
void LIVE_JOB_ACTIONS::poll(bool log_state) { vm_.poll(log_state); }
void LIVE_JOB_ACTIONS::refresh_vm_log() { vm_.read_launch_log(); }
int LIVE_JOB_ACTIONS::poweroff() { return vm_.poweroff(); }
void LIVE_JOB_ACTIONS::cleanup() { vm_.cleanup(); }
void LIVE_JOB_ACTIONS::dump_hypervisor_logs(bool include_logs) { vm_.dump_hypervisor_logs(include_logs); }
int LIVE_JOB_ACTIONS::get_vm_exit_code(int& status) { return vm_.get_vm_exit_code(status); }
int LIVE_JOB_ACTIONS::pause() { return vm_.pause(); }
int LIVE_JOB_ACTIONS::resume() { return vm_.resume(); }
double LIVE_JOB_ACTIONS::get_vm_cpu_time() { return vm_.get_vm_cpu_time(); }
int LIVE_JOB_ACTIONS::create_snapshot(double elapsed_seconds) { return vm_.create_snapshot(elapsed_seconds); }
int LIVE_JOB_ACTIONS::set_network_access(bool enabled) { return vm_.set_network_access(enabled); }
int LIVE_JOB_ACTIONS::get_vm_network_bytes_sent(double& bytes) { return vm_.get_vm_network_bytes_sent(bytes); }
int LIVE_JOB_ACTIONS::get_vm_network_bytes_received(double& bytes) {
    return vm_.get_vm_network_bytes_received(bytes);
}
int LIVE_JOB_ACTIONS::set_cpu_throttle(int percent) { return vm_.set_cpu_throttle(percent); }
int LIVE_JOB_ACTIONS::set_network_throttle(int kilobytes) { return vm_.set_network_throttle(kilobytes); }
void LIVE_JOB_ACTIONS::lower_vm_process_priority() { vm_.lower_vm_process_priority(); }
void LIVE_JOB_ACTIONS::reset_vm_process_priority() { vm_.reset_vm_process_priority(); }
int LIVE_JOB_ACTIONS::write_floppy(const std::string& text) { return vm_.write_floppy(text); }

bool LIVE_JOB_ACTIONS::is_standalone() { return kavro_is_standalone(); }

CLIENT_FLAGS LIVE_JOB_ACTIONS::client_flags() {
    CLIENT_FLAGS flags;
    flags.client_lost = kavro_status.client_lost.load() != 0;
    flags.quit_requested = kavro_status.quit_requested.load() != 0;
    flags.abort_requested = kavro_status.abort_requested.load() != 0;
    flags.suspended = kavro_status.suspended.load() != 0;
    flags.reread_app_info = kavro_status.reread_app_info.load() != 0;
    flags.suspend_network = kavro_status.suspend_network.load() != 0;
    // A stop signal is a quit request from the outside.
    if (int signal_number = stop_signal_received()) {
        if (!stop_signal_logged_) {
            stop_signal_logged_ = true;
            fprintf(stderr, "%s Received signal %d (%s): leaving as on a quit request.\n", WRAPPER_PREFIX().text,
                    signal_number, signal_number == SIGINT ? "SIGINT" : "SIGTERM");
        }
        flags.quit_requested = true;
    }
    return flags;
}

void LIVE_JOB_ACTIONS::set_reread_app_info(bool value) { kavro_status.reread_app_info = value ? 1 : 0; }

int LIVE_JOB_ACTIONS::report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return kavro_report_app_status(cpu_time, checkpoint_cpu_time, fraction_done);
}

int LIVE_JOB_ACTIONS::report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                            int other_pid, double bytes_sent, double bytes_received) {
    return kavro_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, other_pid, bytes_sent,
                                       bytes_received);
}

bool LIVE_JOB_ACTIONS::time_to_checkpoint() { return kavro_time_to_checkpoint(); }
void LIVE_JOB_ACTIONS::checkpoint_completed() { kavro_checkpoint_completed(); }
void LIVE_JOB_ACTIONS::finish(int status) {
    tell_terminal(job_end_notice(status));
    kavro_finish(status);
}

void LIVE_JOB_ACTIONS::temporary_exit(int delay, const char* reason, bool is_notice) {
    tell_terminal(temporary_exit_notice(delay, reason));
    int retval = kavro_temporary_exit(delay, reason, is_notice);
    // Still here: the marker could not be written, so the client cannot be
    // asked for a restart. End through the runtime all the same (slot lock,
    // timer, diagnostics), with a status the client cannot take for success.
    fprintf(stderr, "%s can't write the temporary exit marker (%d); ending with exit status %d\n",
            WRAPPER_PREFIX().text, retval, EXIT_STATUS_NO_RESTART_MARKER);
    kavro_exit(EXIT_STATUS_NO_RESTART_MARKER);
}

int LIVE_JOB_ACTIONS::reread_init_data(APP_INIT_DATA& aid) {
    // The runtime empties its copy before it parses; a file the client is
    // rewriting, or a broken one, must not replace good preferences by
    // defaults (no CPU cap, a 0 s checkpoint period). Parse it aside first.
    FILE* f = kavro_fopen("init_data.xml", "r");
    if (!f) return ERR_FOPEN;
    int retval;
    {
        APP_INIT_DATA trial;
        retval = parse_init_data_file(f, trial);
    }
    fclose(f);
    if (retval) return retval;
    retval = kavro_parse_init_data_file();
    if (retval) return retval;
    kavro_get_init_data(aid);
    return 0;
}

int LIVE_JOB_ACTIONS::send_trickle_up(const std::string& variety, const std::string& text) {
    return kavro_send_trickle_up(variety.c_str(), text.c_str());
}

void LIVE_JOB_ACTIONS::set_web_graphics_url(const std::string& url) { kavro_set_web_graphics_url(url.c_str()); }
void LIVE_JOB_ACTIONS::set_remote_desktop_addr(const std::string& addr) {
    kavro_set_remote_desktop_addr(addr.c_str());
}

void LIVE_JOB_ACTIONS::cycle_logs() { kavro_cycle_logs(); }

void LIVE_JOB_ACTIONS::exit_now(int status) {
    tell_terminal(job_end_notice(status));
    // Without the runtime's exit: the client must see the bare status and no marker.
    fflush(nullptr);
    _exit(status);
}
