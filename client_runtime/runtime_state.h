// The runtime's process-wide state, in one place.
//
// Internal to the runtime. Start-up (in the worker thread, before the timer
// thread exists) writes the plain fields; after that the worker thread, its
// SIGALRM tick and the timer thread share only the atomics below, the control
// lock (control messages, the suspend-pending check, the graphics texts) and
// the upload-status lock.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client_runtime/runtime_options.h"
#include "client_runtime/shm_channels.h"

struct UPLOAD_FILE_STATUS {
    std::string name;  // the logical file name
    int status;        // as the client reported it
};

struct RUNTIME_STATE {
    // Written during start-up only.
    RUNTIME_OPTIONS options{};
    SHM_CHANNELS* channels = nullptr;  // the segment handle: null unless attached
    pthread_t worker_thread{};
    pthread_t timer_thread{};
    std::atomic<bool> timer_thread_running{false};
    // Fork mode: the supervising parent's worker child while it has not been
    // waited for (0 otherwise). Whatever way the parent leaves, it takes the
    // child with it: a worker left running alone would go on computing in a
    // slot the client believes empty.
    std::atomic<int> supervised_child{0};
    // Set when the process begins to exit: the timer thread then parks for
    // good, away from the clock and every static object, and says so.
    std::atomic<bool> exiting{false};
    std::atomic<bool> timer_parked{false};

    std::atomic<bool> standalone{false};
    std::atomic<bool> finish_requested{false};
    std::atomic<bool> timer_stopped{false};

    // The parts of the init data the timer thread needs, copied after every
    // read so that a re-read in the worker never races with the timer.
    std::atomic<int> client_pid{0};
    std::atomic<double> fraction_done_start{0};
    std::atomic<double> fraction_done_end{1};

    // Timer counters.
    std::atomic<int> tick_count{0};
    std::atomic<int> running_ticks{0};
    std::atomic<int> heartbeat_deadline{0};

    // Critical sections and checkpoints.
    std::atomic<int> critical_section_depth{0};
    std::atomic<bool> suspend_pending{false};
    std::atomic<int> checkpoint_countdown{0};
    std::atomic<bool> time_to_checkpoint{false};
    std::atomic<int> min_checkpoint_period{0};

    // Progress, CPU time and network.
    std::atomic<double> fraction_done{-1};
    std::atomic<double> base_cpu_time{0};
    std::atomic<double> last_cpu_time{0};
    std::atomic<double> last_checkpoint_cpu_time{0};
    std::atomic<double> process_cpu_time{0};  // from the worker tick's usage snapshot
    std::atomic<double> bytes_sent{0};
    std::atomic<double> bytes_received{0};
    // The status channel has two writers in this process (the timer's reports
    // and the application's own); a writer claims it for the check-and-send.
    std::atomic<bool> status_channel_claimed{false};
    std::atomic<bool> want_network{false};
    std::atomic<bool> network_available{true};

    // Graphics addresses; the texts are guarded by the control lock.
    char web_graphics_url[256] = {};
    char remote_desktop_addr[256] = {};
    std::atomic<bool> web_graphics_url_pending{false};
    std::atomic<bool> remote_desktop_addr_pending{false};

    std::atomic<void (*)()> timer_callback{nullptr};

    // The timer thread's hand-over of an exit to the worker.
    std::atomic<bool> exit_requested{false};
    std::atomic<int> exit_status{0};
    // kavro_exit has begun: a worker tick arriving meanwhile must not start
    // a second exit inside the first.
    std::atomic<bool> exit_started{false};

    std::mutex control_lock;

    // Trickles and uploads.
    std::atomic<bool> trickle_up_pending{false};
    std::atomic<bool> upload_request_pending{false};
    std::atomic<bool> trickle_down_watch{false};
    std::atomic<bool> have_trickle_down{true};
    std::mutex upload_status_lock;
    std::vector<UPLOAD_FILE_STATUS> upload_statuses;  // guarded by upload_status_lock
};

// Holds one of the runtime's locks from the worker's side with SIGALRM
// blocked, so the worker tick can never hold the worker still (while the job
// is suspended) in the middle of a section the timer thread waits for.
class WORKER_SIDE_LOCK {
public:
    explicit WORKER_SIDE_LOCK(std::mutex& mutex);
    ~WORKER_SIDE_LOCK();
    // Releases the lock early and restores the signal mask.
    void unlock();
    WORKER_SIDE_LOCK(const WORKER_SIDE_LOCK&) = delete;
    WORKER_SIDE_LOCK& operator=(const WORKER_SIDE_LOCK&) = delete;

private:
    std::mutex& mutex_;
    sigset_t saved_mask_;
    bool locked_;
};

// The one instance. It is never destroyed, so a timer tick still running
// while the process exits cannot touch a destroyed lock or list.
RUNTIME_STATE& runtime_state();

// Copies client_pid and the progress range of the init data for the timer.
void publish_init_data_to_timer();

