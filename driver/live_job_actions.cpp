/*
 * Joins the job's driver to two live parties: the virtual machine, reached through vm_, and the
 * client, reached through the kavro_ runtime calls and the shared kavro_status flags. Most methods
 * pass their arguments straight on and hand the result back, so error codes reach the caller
 * unchanged and retries or decisions to give up belong there. Client requests travel inwards as
 * flags copied by client_flags(), while progress, trickles and addresses travel outwards through
 * the runtime. The methods that end the job differ in whether they go through the runtime's own
 * exit.
 */
#include "driver/live_job_actions.h"

#include <unistd.h>

#include <cstdio>

#include "client_runtime/app_init_data.h"
#include "client_runtime/app_operations.h"
#include "client_runtime/client_status.h"
#include "client_runtime/runtime_exit.h"
#include "client_runtime/runtime_startup.h"
#include "client_runtime/trickles.h"
#include "machine/wrapper_prefix.h"
#include "vbox/vbox_machine.h"

int LIVE_JOB_ACTIONS::initialize() { return vm_.initialize(); }
bool LIVE_JOB_ACTIONS::is_system_ready(std::string& message) { return vm_.is_system_ready(message); }
int LIVE_JOB_ACTIONS::run(bool do_restore_snapshot) { return vm_.run(do_restore_snapshot); }
void LIVE_JOB_ACTIONS::poll(bool log_state) { vm_.poll(log_state); }
// The machine's own vm_log is the output argument, so the refreshed text lands in the object
// behind vm_ and nothing is returned here.
void LIVE_JOB_ACTIONS::refresh_vm_log() { vm_.get_vm_log(vm_.vm_log, true); }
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
    // Each flag is an atomic load of its own, so a request that arrives between two loads may show
    // up only in the next call. Any nonzero value counts as set.
    flags.client_lost = kavro_status.client_lost.load() != 0;
    flags.quit_requested = kavro_status.quit_requested.load() != 0;
    flags.abort_requested = kavro_status.abort_requested.load() != 0;
    flags.suspended = kavro_status.suspended.load() != 0;
    flags.reread_app_info = kavro_status.reread_app_info.load() != 0;
    flags.suspend_network = kavro_status.suspend_network.load() != 0;
    return flags;
}

// Clear the flag before rereading the preferences, not after: a change announced during the reread
// then sets it again and is not lost.
void LIVE_JOB_ACTIONS::set_reread_app_info(bool value) { kavro_status.reread_app_info = value ? 1 : 0; }

int LIVE_JOB_ACTIONS::report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return kavro_report_app_status(cpu_time, checkpoint_cpu_time, fraction_done);
}

int LIVE_JOB_ACTIONS::report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                            int other_pid, double bytes_sent, double bytes_received) {
    return kavro_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, other_pid, bytes_sent,
                                       bytes_received);
}

// A true answer opens the runtime's critical section, so ask only when a checkpoint can be taken
// at once. checkpoint_completed() closes it again; until then the lost-client check stays off.
bool LIVE_JOB_ACTIONS::time_to_checkpoint() { return kavro_time_to_checkpoint(); }
void LIVE_JOB_ACTIONS::checkpoint_completed() { kavro_checkpoint_completed(); }
void LIVE_JOB_ACTIONS::finish(int status) { kavro_finish(status); }

void LIVE_JOB_ACTIONS::temporary_exit(int delay, const char* reason, bool is_notice) {
    int retval = kavro_temporary_exit(delay, reason, is_notice);
    // Reached only when the call above came back, which means that the marker was not written; on
    // success the process ends inside it.
    fprintf(stderr, "%s can't write the temporary exit marker (%d)\n", WRAPPER_PREFIX().text, retval);
}

void LIVE_JOB_ACTIONS::reread_init_data(APP_INIT_DATA& aid) {
    kavro_parse_init_data_file();
    kavro_get_init_data(aid);
}

int LIVE_JOB_ACTIONS::send_trickle_up(const std::string& variety, const std::string& text) {
    // The runtime gets C strings, so a zero byte inside either string would cut it short there.
    return kavro_send_trickle_up(variety.c_str(), text.c_str());
}

void LIVE_JOB_ACTIONS::set_web_graphics_url(const std::string& url) { kavro_set_web_graphics_url(url.c_str()); }
void LIVE_JOB_ACTIONS::set_remote_desktop_addr(const std::string& addr) {
    kavro_set_remote_desktop_addr(addr.c_str());
}

void LIVE_JOB_ACTIONS::exit_now(int status) {
    // Without the runtime's exit: the client must see the bare status and no marker.
    fflush(nullptr);
    // _exit() runs no exit handlers and flushes no stdio buffers, hence the flush of all output
    // streams just before it.
    _exit(status);
}
