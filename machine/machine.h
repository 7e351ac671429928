// MACHINE: the job's one virtual machine, as the driver sees it.
//
// The driver asks everything of a machine through this interface and learns
// everything about it from status() and failure_facts(); it never names a
// hypervisor. An implementation (vbox/ for VirtualBox) keeps its own
// specifics behind it: how it is created and started, its version rules,
// its logs and their failure texts.
//
// Results are ints: 0, a negative platform status code (support/error_codes.h
// and machine/machine_codes.h) or the hypervisor's own result code. Nothing
// here throws or ends the program. All paths are relative to the slot (the
// working directory).
//
// The life of a job, in the driver's order:
//   initialize(facts)   find the hypervisor, before the job file is read
//   describe(), check_version(), is_system_ready()
//   prepare(config)     hand over the job's options and names (no commands)
//   launch(restore)     create or register, restore the checkpoint, start
//   poll() once a second, and the run-control operations as the client asks
//   power_off() / clean_up() at the end
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "machine/job_options.h"

// The few facts of the client's init data a machine needs; the driver copies
// them out of its APP_INIT_DATA.
struct MACHINE_HOST_FACTS {
    int slot = 0;                        // the client's slot number (log lines)
    std::string processor_features;      // the host's "p_features", lower case, blank-separated
    int client_major = 0;                // the client's version
    int client_minor = 0;
    int client_release = 0;
    bool vm_extensions_disabled = false; // the client saw hardware acceleration fail before
    bool using_sandbox = false;
    std::string project_dir;
    double disk_bound = 0;               // the job's "rsc_disk_bound", bytes; 0 = not given
};

// What the driver decided for this job's machine: the job file's options and
// the names, counts and modes chosen around them. The machine keeps its own
// copy; what it chooses itself (ports, controllers) shows in MACHINE_STATUS,
// never in the driver's copy.
struct MACHINE_CONFIG : VBOX_JOB {
    std::string vm_base_name;            // "kavro_" + a digest of the result name, or "kavro_standalone"
    std::string vm_description;
    std::string vm_cpu_count;            // decimal
    std::string disk_image_filename;
    std::string iso_image_filename;      // empty unless ISO contextualization is on
    std::string cache_disk_filename;     // empty unless a cache disk is on
    std::string floppy_image_filename;   // empty unless the floppy channel is on
    bool headless = true;
    // Register the machine and stop there (-108 from launch).
    bool register_only = false;
    // Standalone runs: the processor features measured here replace the
    // host facts' (when not empty), and the client-version rules are skipped.
    std::string host_features_override;
    bool skip_client_version_rules = false;
    // The remote desktop port of an earlier run (the state file); 0 = none.
    int remote_desktop_port = 0;
    // Asked by launch after creation and before the machine is restored and
    // started: true means the program was told to stop (SIGTERM, SIGINT), and
    // launch returns MACHINE_LAUNCH_STOPPED with nothing started. Empty: never.
    std::function<bool()> stop_requested;
};

// What the machine learned at its last poll (and what launch chose).
struct MACHINE_STATUS {
    bool online = false;             // running (or in a state that will run)
    bool suspended = false;          // paused by us
    bool network_suspended = false;  // cable unplugged by us
    bool crashed = false;            // stopped by a fault, not by the guest
    bool saving = false;
    bool restoring = false;
    int process_id = 0;              // the machine process; 0 = not known
    // The host port of the web graphics forward (0 = none) and the remote
    // desktop port (0 = none), as launch chose or kept them.
    int pf_host_port = 0;
    int remote_desktop_port = 0;
    // The port forwards in effect, the web graphics forward included.
    std::vector<PORT_FORWARD> port_forwards;
    // The hypervisor left UNANSWERED_POLL_LIMIT state queries in a row
    // unanswered (each ran past its deadline): it has stopped answering.
    // Any answer in between starts the count again.
    bool not_answering = false;
    static constexpr int UNANSWERED_POLL_LIMIT = 3;
    // The launch was asked to restore the last checkpoint and the machine had
    // none: the guest starts from its beginning.
    bool checkpoint_missing = false;
    // The machine stopped, but not because its guest powered it off: the
    // hypervisor's process was killed or failed, or an error stopped the
    // machine. A fault of the hypervisor or of the host (its OOM killer), not
    // the guest's end: the job is resumed later from its last checkpoint.
    // `hypervisor_failure` says what happened. (VirtualBox leaves it false.)
    bool hypervisor_failed = false;
    std::string hypervisor_failure;
};

// Why the machine would not start or stopped, as its logs tell it (read by
// the last poll or refresh_logs). The driver's launch table turns these into
// exits.
struct MACHINE_FAILURE_FACTS {
    bool virtualization_disabled = false;     // hardware acceleration off in the firmware
    bool virtualization_unsupported = false;  // the processor has none, yet the machine needs it
    bool virtualization_in_use = false;       // another hypervisor holds it
    bool host_out_of_memory = false;
    bool guest_out_of_memory = false;
    // The start-up failures QEMU tells apart (VirtualBox leaves them false).
    bool kvm_unusable = false;       // KVM was required and cannot be used on this host
    bool kvm_held = false;           // KVM would not make a machine: another hypervisor holds VT-x/AMD-V
    bool memory_refused = false;     // the guest's memory could not be allocated
    bool program_missing = false;    // a program of the hypervisor could not be run
    bool image_unreadable = false;   // the disk or floppy image could not be read
    // A host port of the machine's forwards or remote desktop was in use by
    // another program when it started.
    bool host_port_taken = false;
    bool image_too_large = false;    // the disk image claims more than the job's disk bound
    bool disk_full = false;          // the slot's disk filled up while the machine was prepared
    bool preparation_timed_out = false;  // preparing the disk ran past its deadline
};

// Why this hypervisor version cannot run jobs: the log text (after the
// prefix) and the reason given to the client.
struct VERSION_REFUSAL {
    std::string log_text;
    std::string reason;
};

class MACHINE {
public:
    virtual ~MACHINE() = default;

    // ---- The hypervisor.
    // Finds the hypervisor and reads its version. 0 or the first failing
    // query's code (the job is then rescheduled).
    virtual int initialize(const MACHINE_HOST_FACTS& facts) = 0;
    // "VirtualBox 7.0.18r162988": what the start-up line "Detected: " names;
    // empty when the version is not known.
    virtual std::string describe() = 0;
    // "VirtualBox" or "QEMU": the hypervisor as log lines and exit reasons name it.
    virtual std::string hypervisor_name() = 0;
    // False, with `refusal` set, when this version must not run jobs.
    virtual bool check_version(VERSION_REFUSAL& refusal) = 0;
    // False (with `message` set) when the hypervisor cannot run a machine now.
    virtual bool is_system_ready(std::string& message) = 0;

    // ---- Preparation and launch.
    // Takes the job's configuration; runs no command.
    virtual void prepare(const MACHINE_CONFIG& config) = 0;
    // Creates (or registers) the machine, restores the last checkpoint when
    // asked, and starts it. 0 started; -1000 (MACHINE_REGISTRATION_TIMEOUT)
    // the registration query timed out; -149 a machine left running would not
    // power off; -108 after registration with register_only;
    // VM_START_INTERRUPTED the start was killed and the machine is down;
    // MACHINE_LAUNCH_STOPPED config.stop_requested said stop before the start;
    // else the first failing step's result.
    virtual int launch(bool restore_checkpoint) = 0;
    // Asked about once a second while launch waits on a long step of its own
    // (QEMU's conversion of the disk image): the driver keeps the client
    // informed and returns false when the client asked the job to end; launch
    // then undoes the step and returns MACHINE_LAUNCH_STOPPED. Machines
    // without such steps ignore it.
    virtual void set_launch_watch(std::function<bool()> keep_going) { (void)keep_going; }

    // ---- What the machine is doing.
    // Learns the machine's state (status(), failure_facts()); with log_state
    // a changed state is logged.
    virtual void poll(bool log_state) = 0;
    virtual MACHINE_STATUS status() = 0;
    // Reads what this run's launch left in the machine's logs (nothing when
    // the start was not reached), so failure_facts() sees why a failed launch
    // failed and never an earlier run's evidence.
    virtual void refresh_logs() = 0;
    virtual MACHINE_FAILURE_FACTS failure_facts() = 0;
    // True when `code` says the hypervisor's lock on the machine is held by
    // another process (the job cannot be managed now).
    virtual bool is_session_lock_error(int code) = 0;
    // Seconds of CPU the machine has used; never decreases.
    virtual double cpu_time() = 0;
    // The raw wait status of the machine process (0 when there is nothing to
    // report); always returns 0.
    virtual int get_exit_status(int& status) = 0;

    // ---- Run control.
    virtual int pause() = 0;
    virtual int resume() = 0;
    // A hard stop; the machine's disk stays as it was.
    virtual int power_off() = 0;
    // Powers off if needed and removes the machine and what it made in the
    // slot, so nothing is left behind.
    virtual void clean_up() = 0;
    virtual void lower_process_priority() = 0;
    virtual void reset_process_priority() = 0;

    // ---- Checkpoints.
    // Saves the machine's state as the checkpoint for `elapsed_seconds` and
    // prunes the older ones. 0 or the failing step's code. `deferred` is set
    // (and the result is 0) when no checkpoint was made and nothing is wrong:
    // the machine cannot be saved just now (QEMU while its guest has the
    // shared folder mounted, or a guest that stopped as the save began); the
    // checkpoint is tried again at the next pass and the state file is not
    // written. A flag of its own, because any int can be a hypervisor result.
    virtual int take_checkpoint(double elapsed_seconds, bool& deferred) = 0;
    // Brings back the last checkpoint (launch does it when asked).
    virtual int restore_checkpoint() = 0;
    // Removes checkpoints other than the current one (and the current one
    // too with delete_current).
    virtual int prune_checkpoints(bool delete_current) = 0;

    // ---- Limits and the network.
    virtual int set_network_access(bool enabled) = 0;
    // Sums of all network adapters; `bytes` unchanged on failure.
    virtual int get_network_bytes_sent(double& bytes) = 0;
    virtual int get_network_bytes_received(double& bytes) = 0;
    // percent of one host core per virtual CPU, 1..100.
    virtual int set_cpu_cap(int percent) = 0;
    // Kilobytes per second; 0 = unlimited.
    virtual int set_bandwidth_limit(int kilobytes) = 0;

    // ---- Talking to the guest.
    // 0 when handed to the floppy channel, 1 when there is none.
    virtual int send_floppy(const std::string& text) = 0;
    // 0 with the guest's latest message in `text` (empty when it sent none;
    // never waits); 1 when there is no floppy channel; else the channel's
    // negative error.
    virtual int receive_floppy(std::string& text) = 0;
    // The host side of the folder shared with the guest, relative to the slot.
    virtual std::string shared_folder_path() = 0;

    // ---- Logs.
    // Writes the hypervisor's own logs to standard error (with include_logs
    // also the machine's logs) for an operator reading a failed job.
    virtual void dump_hypervisor_logs(bool include_logs) = 0;
};
