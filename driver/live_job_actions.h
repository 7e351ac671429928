// JOB_ACTIONS for the running program: the machine object and the runtime.
#pragma once

#include "driver/job_actions.h"

// A forward declaration is enough for a reference member and keeps the VirtualBox headers out of
// every file that includes this one; the .cpp file needs the full class.
class VBOX_MACHINE;

// One object serves both halves of the interface: the methods up to write_floppy() act on the
// machine, those from is_standalone() on deal with the client runtime.
class LIVE_JOB_ACTIONS : public JOB_ACTIONS {
public:
    // Only binds the reference and starts nothing; initialize() is a separate call.
    explicit LIVE_JOB_ACTIONS(VBOX_MACHINE& vm) : vm_(vm) {}

    int initialize() override;
    bool is_system_ready(std::string& message) override;
    int run(bool do_restore_snapshot) override;
    void poll(bool log_state) override;
    void refresh_vm_log() override;
    int poweroff() override;
    void cleanup() override;
    void dump_hypervisor_logs(bool include_logs) override;
    int get_vm_exit_code(int& status) override;
    int pause() override;
    int resume() override;
    double get_vm_cpu_time() override;
    int create_snapshot(double elapsed_seconds) override;
    int set_network_access(bool enabled) override;
    int get_vm_network_bytes_sent(double& bytes) override;
    int get_vm_network_bytes_received(double& bytes) override;
    int set_cpu_throttle(int percent) override;
    int set_network_throttle(int kilobytes) override;
    void lower_vm_process_priority() override;
    void reset_vm_process_priority() override;
    int write_floppy(const std::string& text) override;

    bool is_standalone() override;
    CLIENT_FLAGS client_flags() override;
    void set_reread_app_info(bool value) override;
    int report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) override;
    int report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done, int other_pid,
                              double bytes_sent, double bytes_received) override;
    // Not a plain query: true leaves a critical section open that checkpoint_completed() has to
    // close.
    bool time_to_checkpoint() override;
    void checkpoint_completed() override;
    void finish(int status) override;
    void temporary_exit(int delay, const char* reason, bool is_notice) override;
    int reread_init_data(APP_INIT_DATA& aid) override;
    int send_trickle_up(const std::string& variety, const std::string& text) override;
    void set_web_graphics_url(const std::string& url) override;
    void set_remote_desktop_addr(const std::string& addr) override;
    void cycle_logs() override;
    // Does not return, and destructors of live objects do not run, so finish any work on the
    // machine first.
    void exit_now(int status) override;

private:
    bool stop_signal_logged_ = false;
    // Borrowed, not owned: the machine must outlive this object, and whatever other code does to
    // it is seen here too.
    VBOX_MACHINE& vm_;
};
