// The job driver's own process-wide state.
//
// One DRIVER_STATE lives for the whole run of the program: the command line
// fills its options, the state file its times, and the monitoring loop advances
// it once a second. Nothing of it survives a restart except what
// vbox_checkpoint.txt holds (elapsed time, CPU time and the two ports).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <deque>
#include <string>

// A trickle-up that waits until the client has collected the previous one.
struct PENDING_TRICKLE {
    std::string variety;
    std::string text;
    std::string trigger_path;  // the trigger file to delete once handed over; empty for the periodic one
};

// The progress file as it stood when it was last read (read_fraction_done):
// while it stays so, it is not read again.
struct PROGRESS_FILE_SEEN {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {0, 0};
    struct timespec changed = {0, 0};
    // Read twice in a row as it stands: a write just after the first read,
    // within the same tick of the file system's clock, left the times as they
    // were, but not past the second read a pass later.
    bool settled = false;
    unsigned long reads = 0;  // how often the file was read
};

struct DRIVER_STATE {
    // From the command line.
    double trickle_period = 0;        // seconds of elapsed time between periodic trickle-ups; 0 = off
    double requested_threads = 0;     // "--nthreads"; 0 = not given
    int disk_image_index = 0;         // "--vmimage"; 0 = not given

    // Times, in seconds.
    double elapsed_time = 0;               // run time while not suspended, earlier runs included
    double current_cpu_time = 0;           // machine CPU time plus starting_cpu_time
    double starting_cpu_time = 0;          // CPU time of the state file at start-up
    double last_checkpoint_time = 0;       // reported to the client as the checkpoint CPU time
    double checkpoint_base_elapsed = 0;    // elapsed_time of the last checkpoint: the schedule's base
    double random_checkpoint_offset = 0;   // 0..599, added to the first interval only
    double last_trickle_time = 0;          // elapsed_time of the last periodic trickle-up
    double completion_detected_time = 0;   // monotonic time when the completion trigger showed; 0 = not seen

    // Progress and traffic.
    double fraction_done = 0;
    PROGRESS_FILE_SEEN progress_file;
    double bytes_sent = 0;
    double bytes_received = 0;

    // Monitoring-loop bookkeeping.
    int loop_count = 0;
    double last_status_report_time = 0;
    int network_poll_countdown = 600;
    bool report_pending = false;

    // Trickle-ups not yet handed over, oldest first, and whether this run has
    // written "trickle_up.xml" yet.
    std::deque<PENDING_TRICKLE> pending_trickles;
    bool trickle_up_written = false;
};
