// Everything the driver asks of VirtualBox and of the client, as one interface.
//
// The preparation, launch and monitoring code makes every outside call through
// JOB_ACTIONS, so a test runs a whole launch or any pass of the loop with a fake
// that scripts VirtualBox's answers and the client's requests and records what
// was asked. The live implementation (live_job_actions.h) forwards to the
// machine object and the runtime.
//
// finish and temporary_exit end the process in the live implementation; callers
// return right after them, so in a test they end the phase instead.
#pragma once

#include <string>

struct APP_INIT_DATA;

// The exit status when a temporary exit cannot write its marker file: the job
// is not done, and the client must not read the end as a success.
constexpr int EXIT_STATUS_NO_RESTART_MARKER = 196;

// The client's requests as the runtime last recorded them.
struct CLIENT_FLAGS {
    bool client_lost = false;
    bool quit_requested = false;
    bool abort_requested = false;
    bool suspended = false;
    bool reread_app_info = false;
    bool suspend_network = false;
};

class JOB_ACTIONS {
public:
    virtual ~JOB_ACTIONS() = default;

    // ---- VirtualBox (the machine object's operations of the same names).
    virtual int initialize() = 0;
    virtual bool is_system_ready(std::string& message) = 0;
    virtual int run(bool do_restore_snapshot) = 0;
    virtual void poll(bool log_state) = 0;
    // Reads into the machine's vm_log the tail of the VM log this run's start
    // left (read_launch_log): empty when the start was not reached.
    virtual void refresh_vm_log() = 0;
    virtual int poweroff() = 0;
    virtual void cleanup() = 0;
    virtual void dump_hypervisor_logs(bool include_logs) = 0;
    virtual int get_vm_exit_code(int& status) = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    virtual double get_vm_cpu_time() = 0;
    virtual int create_snapshot(double elapsed_seconds) = 0;
    virtual int set_network_access(bool enabled) = 0;
    virtual int get_vm_network_bytes_sent(double& bytes) = 0;
    virtual int get_vm_network_bytes_received(double& bytes) = 0;
    virtual int set_cpu_throttle(int percent) = 0;
    virtual int set_network_throttle(int kilobytes) = 0;
    virtual void lower_vm_process_priority() = 0;
    virtual void reset_vm_process_priority() = 0;
    virtual int write_floppy(const std::string& text) = 0;

    // ---- The client (the runtime's operations).
    virtual bool is_standalone() = 0;
    virtual CLIENT_FLAGS client_flags() = 0;
    virtual void set_reread_app_info(bool value) = 0;
    virtual int report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) = 0;
    virtual int report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                      int other_pid, double bytes_sent, double bytes_received) = 0;
    // True enters the runtime's critical section; checkpoint_completed leaves it.
    virtual bool time_to_checkpoint() = 0;
    virtual void checkpoint_completed() = 0;
    virtual void finish(int status) = 0;
    virtual void temporary_exit(int delay, const char* reason, bool is_notice) = 0;
    // Re-reads init_data.xml and refreshes `aid` from the runtime's copy. A
    // file that cannot be read leaves both as they were and gives its status.
    virtual int reread_init_data(APP_INIT_DATA& aid) = 0;
    virtual int send_trickle_up(const std::string& variety, const std::string& text) = 0;
    virtual void set_web_graphics_url(const std::string& url) = 0;
    virtual void set_remote_desktop_addr(const std::string& addr) = 0;
    // Keeps stderr.txt within its size limit (archives it to stderr.old).
    virtual void cycle_logs() = 0;
    // Ends the process at once with `status`, bypassing the runtime (the one
    // exit that must not tell the client anything).
    virtual void exit_now(int status) = 0;
};
