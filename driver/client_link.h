// Everything the driver asks of the client, as one interface.
//
// The preparation, launch and monitoring code makes every call to the client
// runtime through CLIENT_LINK (and every call to the machine through MACHINE,
// machine/machine.h), so a test runs a whole launch or any pass of the loop
// with a fake that scripts the client's requests and records what was asked
// (driver/testing/fake_job.h). The live implementation (live_client_link.h)
// forwards to the runtime.
//
// finish and temporary_exit end the process in the live implementation;
// callers return right after them, so in a test they end the phase instead.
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

class CLIENT_LINK {
public:
    virtual ~CLIENT_LINK() = default;

    virtual bool is_standalone() = 0;
    // What the client asks; a stop signal (below) reads as quit_requested.
    virtual CLIENT_FLAGS client_flags() = 0;
    // The SIGTERM or SIGINT this process received, or 0. The first call that
    // sees one logs it.
    virtual int stop_signal() = 0;
    virtual void set_reread_app_info(bool value) = 0;
    virtual int report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) = 0;
    virtual int report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                      int other_pid, double bytes_sent, double bytes_received) = 0;
    // True enters the runtime's critical section; checkpoint_completed leaves it.
    // Neither leaving ends the process: a quit or abort that came in
    // meanwhile stays in client_flags() for the loop's next pass.
    virtual bool time_to_checkpoint() = 0;
    virtual void checkpoint_completed() = 0;
    // Leaves the critical section without a checkpoint: the machine could not
    // be saved just now, and the checkpoint stays due.
    virtual void checkpoint_deferred() = 0;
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
