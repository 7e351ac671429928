// CLIENT_LINK for the running program: the client runtime.
#pragma once

#include "driver/client_link.h"

// Turns the driver's calls into calls on the client runtime, whose state belongs to the process,
// so separate links see the same flags and checkpoint section. A true time_to_checkpoint must be
// followed by checkpoint_completed or checkpoint_deferred, unless the process ends first.
class LIVE_CLIENT_LINK : public CLIENT_LINK {
public:
    bool is_standalone() override;
    CLIENT_FLAGS client_flags() override;
    int stop_signal() override;
    void set_reread_app_info(bool value) override;
    int report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) override;
    int report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done, int other_pid,
                              double bytes_sent, double bytes_received) override;
    bool time_to_checkpoint() override;
    void checkpoint_completed() override;
    void checkpoint_deferred() override;
    void finish(int status) override;
    void temporary_exit(int delay, const char* reason, bool is_notice) override;
    int reread_init_data(APP_INIT_DATA& aid) override;
    int send_trickle_up(const std::string& variety, const std::string& text) override;
    void set_web_graphics_url(const std::string& url) override;
    void set_remote_desktop_addr(const std::string& addr) override;
    void cycle_logs() override;
    void exit_now(int status) override;

private:
    // Set when stop_signal first sees a signal, so later polls, also those through client_flags,
    // return it without logging it again.
    bool stop_signal_logged_ = false;
};
