// VBOX_MACHINE: the job's one VirtualBox machine, behind the driver's MACHINE
// interface (machine/machine.h).
//
// The driver makes one instance and then reaches it only through MACHINE: the
// interface's operations map onto the VirtualBox operations below, which keep
// their own names. prepare() copies the driver's MACHINE_CONFIG into the
// machine's own (inherited) record, which the operations read and change
// (create_vm picks the host ports and the disk controller there); the
// driver's copy stays as it was.
// Every operation speaks to VirtualBox through vbm_run (vbox/vbox_runner.h)
// and reports through its int result (0, a negative platform status code or a
// VirtualBox result code); nothing here throws or ends the program.
//
// Where the operations live:
//   vbox_machine.cpp         construction, destruction, write_floppy, the
//                            MACHINE operations that only map onto others
//   vbox_environment.cpp     initialize, version, extension pack, host readiness
//   vbox_queries.cpp         registration and disk queries, bridged interface,
//                            guest additions, network counters, CPU time, exit code
//   vbox_logs.cpp            log readers, guest log echo, dump_hypervisor_logs
//   vbox_classifiers.cpp     the failure classifiers, failure_facts
//   vbox_launch.cpp          run
//   vbox_create.cpp          is_vm_file_present, register_vm, create_vm
//   vbox_control.cpp         start, power-off, pause and resume, priorities,
//                            network access, throttles
//   vbox_poll.cpp            poll
//   vbox_snapshot.cpp        snapshots
//   vbox_deregister.cpp      deregistration and clean-up
//   vbox_ports.cpp           host ports taken by another program since
//
// Output parsers are free functions over the captured text, each in its own
// small file: version_parse.h, host_query_parse.h, vbox_log_parse.h,
// debugvm_stats_parse.h, vm_state_parse.h, snapshot_list_parse.h and
// vm_process_id_parse.h.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "vbox/port_choice_lock.h"
#include "vbox/log_copy.h"
#include "vbox/state_query_schedule.h"
#include "vbox/vbox_log_parse.h"

class FloppyIO;

// The extra data that the last creation step sets on the machine.
constexpr const char* VBOX_CREATION_MARK_KEY = "guestpilot/creation";
constexpr const char* VBOX_CREATION_MARK_VALUE = "complete";

class VBOX_MACHINE : public MACHINE, public MACHINE_CONFIG {
public:
    VBOX_MACHINE();
    ~VBOX_MACHINE() override;
    VBOX_MACHINE(const VBOX_MACHINE&) = delete;
    VBOX_MACHINE& operator=(const VBOX_MACHINE&) = delete;

    // ---- Fields, in their documented order (the job options and names come
    // from MACHINE_CONFIG: os_name, memory_size_mb, vm_disk_controller_type/model,
    // the enable_* switches, job_duration, fraction_done_filename, pf_guest_port,
    // pf_host_port, port_forwards, minimum_checkpoint_interval, copy_to_shared,
    // trickle_trigger_files, completion_trigger_file; vm_base_name,
    // vm_description, vm_cpu_count, the image file names, headless,
    // register_only, remote_desktop_port; and for standalone runs
    // host_features_override and skip_client_version_rules, which replace the
    // host facts' processor features and skip the two acceleration rules that
    // depend on the client's version).
    std::string virtualbox_home_directory;
    std::string virtualbox_guest_additions;
    std::string virtualbox_version;   // version query output, line ends removed
    std::unique_ptr<FloppyIO> floppy;  // made by create_vm when enable_floppyio is set
    std::string vm_log;               // tail (<= 8 KB) of VBox.log as of the last poll
    VBOX_TIMESTAMP vm_log_timestamp;  // newest guest log line already echoed
    std::string vm_name;              // what commands address (name, or a stale VM's UUID)
    double vm_cpu_time = 0;           // highest CPU time yet seen, seconds
    bool suspended = false;
    bool network_suspended = false;
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    int vm_pid = 0;
    bool checkpoint_missing = false;  // the last restore found no snapshot

    // ---- The client's facts, as initialize was given them.
    MACHINE_HOST_FACTS host_facts;

    // ---- Kept for the life of the process.
    std::string last_reported_state = "poweroff";  // poll's last logged state
    std::string last_queried_state;  // the last state query's answer; empty before the first
    // State queries in a row that ran past their deadline (0 after any answer):
    // at MACHINE_STATUS::UNANSWERED_POLL_LIMIT VirtualBox's service counts as
    // not answering.
    int unanswered_polls = 0;
    // Held from the choice of free host ports until the machine's start.
    PORT_CHOICE_LOCK port_choice_lock;
    LOG_COPY_STATE vm_log_copy;      // where the slot copy of VBox.log stands
    // This run's start: whether startvm was issued, and the VBox.log there
    // was just before (an earlier machine's, which VirtualBox then renames).
    bool start_reached = false;
    LOG_IDENTITY log_before_start;
    LOG_IDENTITY echoed_log;         // the VBox.log whose guest lines are being echoed
    STATE_QUERY_SCHEDULE state_queries;  // which polls run the state query
    // How far poll has looked for state lines in the log copy (a source
    // offset), and in which of the copy's generations.
    off_t state_lines_seen = 0;
    unsigned long state_lines_generation = 0;
    // How far dump_guest_log_entries has examined the log copy for guest
    // lines (a source offset at a line start), in which of the copy's
    // generations, and how many tail bytes it examined in all.
    bool guest_lines_known = false;
    off_t guest_lines_seen = 0;
    unsigned long guest_lines_generation = 0;
    unsigned long long guest_lines_scanned = 0;
    // What vm_log was last read from by refresh_vm_log_tail: the slot copy as
    // it stood then and where the update left it; reads counts those reads.
    struct VM_LOG_TAIL {
        bool valid = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified = {0, 0};
        struct timespec changed = {0, 0};
        bool mirrors = false;
        off_t copied = 0;
        unsigned long generation = 0;
        unsigned long reads = 0;
    } vm_log_tail;
    // The failure facts and the tail text they were worked out from.
    struct CLASSIFIED_LOG {
        bool valid = false;
        std::string log;
        MACHINE_FAILURE_FACTS facts;
        unsigned long scans = 0;  // how often the classifiers ran
    } classified;

    // ---- MACHINE, mapped onto the operations below.
    int initialize(const MACHINE_HOST_FACTS& facts) override;
    std::string describe() override;
    std::string hypervisor_name() override { return "VirtualBox"; }
    // Refuses 4.2.6, 4.2.18 and 4.3.0, whose faults break running jobs.
    bool check_version(VERSION_REFUSAL& refusal) override;
    void prepare(const MACHINE_CONFIG& config) override;
    int launch(bool restore_checkpoint) override { return run(restore_checkpoint); }
    MACHINE_STATUS status() override;
    void refresh_logs() override { read_launch_log(); }
    // The classifiers' verdicts on vm_log, worked out again only when its
    // text changed since they last ran.
    MACHINE_FAILURE_FACTS failure_facts() override;
    double cpu_time() override { return get_vm_cpu_time(); }
    int get_exit_status(int& status) override { return get_vm_exit_code(status); }
    int power_off() override { return poweroff(); }
    void clean_up() override { cleanup(); }
    void lower_process_priority() override { lower_vm_process_priority(); }
    void reset_process_priority() override { reset_vm_process_priority(); }
    // VirtualBox never defers: a snapshot is taken or fails.
    int take_checkpoint(double elapsed_seconds, bool& deferred) override {
        deferred = false;
        return create_snapshot(elapsed_seconds);
    }
    int restore_checkpoint() override { return restore_snapshot(); }
    int prune_checkpoints(bool delete_current) override { return cleanup_snapshots(delete_current); }
    int get_network_bytes_sent(double& bytes) override { return get_vm_network_bytes_sent(bytes); }
    int get_network_bytes_received(double& bytes) override { return get_vm_network_bytes_received(bytes); }
    int set_cpu_cap(int percent) override { return set_cpu_throttle(percent); }
    // "No limit" (0) is not sent to VirtualBox 4.2.0 and older, whose running
    // machine refuses the adapter speed change that would carry it.
    int set_bandwidth_limit(int kilobytes) override;
    int send_floppy(const std::string& text) override { return write_floppy(text); }
    int receive_floppy(std::string& text) override;
    std::string shared_folder_path() override { return "shared"; }

    // ---- Environment and host queries.
    // Sets the VirtualBox home (and VBOX_USER_HOME when sandboxed), reads the
    // version and the guest additions path. 0 or the first failing query's code.
    int initialize();
    int get_version_information(std::string& version);
    bool is_virtualbox_version_newer(int major, int minor, int release);
    bool is_extpack_installed();
    // False (with `message` set) when VirtualBox cannot reach its hypervisor.
    bool is_system_ready(std::string& message) override;
    // 0 registered, -161 not registered, -182 time-out, else the reported code.
    int is_registered();
    bool is_hdd_registered();
    // The first bridged interface / the guest additions ISO: the command's
    // result when a non-empty value was found, else -161 (value unchanged).
    int get_default_network_interface(std::string& name);
    int get_guest_additions(std::string& path);
    // Sum of the counters of all network devices; `bytes` unchanged on failure.
    int get_vm_network_bytes_received(double& bytes);
    int get_vm_network_bytes_sent(double& bytes);
    // Never decreases, even after the VM process has gone.
    double get_vm_cpu_time();
    // Raw wait status of vm_pid (0 when nothing to report); always returns 0.
    int get_vm_exit_code(int& status);
    bool get_slot_directory(std::string& path);
    // 0 when handed to the floppy channel, 1 when there is none.
    int write_floppy(const std::string& text);

    // ---- Creation and registration.
    bool is_vm_file_present();
    int register_vm();
    // Runs every creation step; the last one marks the machine complete
    // (extra data VBOX_CREATION_MARK_KEY = VBOX_CREATION_MARK_VALUE).
    int create_vm();
    // True when the registered machine vm_name lacks the creation mark and
    // has no snapshot: an earlier run was stopped while creating it. False
    // when complete, when it has a snapshot, or when VirtualBox does not say.
    bool is_half_made();

    // ---- Host ports (vbox_ports.cpp).
    // The machine's host ports now: the web forward's, the remote desktop's
    // and the job's forwards' (0 left out).
    std::vector<int> ports_in_use() const;
    // Moves the web forward's host port and the remote desktop port to free
    // ones when another program holds them now (a line each). 0,
    // MACHINE_NO_FREE_PORT, or the failing command's result.
    int move_taken_ports();

    // ---- Run control and polling.
    // 0 started; VM_START_INTERRUPTED; else startvm's or the process id
    // wait's result. A startvm killed by a signal counts as a start when the
    // machine runs all the same.
    int start();
    int get_vm_process_id();
    // The state query runs when the schedule says (state_queries): a new state
    // line in the log, a dead machine process, an action of ours, every tenth
    // pass, or every pass with poll_every_pass or without log_state. With
    // log_state a pass without the query logs a change that an earlier,
    // unlogged query saw.
    void poll(bool log_state) override;
    // Whether the log copy gained a state line since the last call.
    bool take_new_state_lines();
    // Logs a state that is not a running one (every time when
    // repeat_not_running, else only as a change) and a change of state since
    // the last one logged.
    void log_state_change(const std::string& state, bool repeat_not_running);
    int poweroff();
    int poweroff_unanswering();
    int pause() override;
    int resume() override;
    void lower_vm_process_priority();
    void reset_vm_process_priority();
    int set_network_access(bool enabled) override;
    int set_network_throttle(int kilobytes);
    int set_cpu_throttle(int percent);

    // ---- Snapshots.
    int create_snapshot(double elapsed_seconds);
    int cleanup_snapshots(bool delete_active);
    int restore_snapshot();

    // ---- Deregistration and clean-up.
    int deregister_vm(bool delete_media);
    int deregister_stale_vm();
    void cleanup();

    // ---- Logs and failure diagnosis.
    // 0, or -161 when the slot copy does not exist (`text` unchanged). With
    // `tail`, at most the last 8192 bytes, starting at a line when trimmed.
    int get_vm_log(std::string& text, bool tail);
    // Brings vm_log up to date for a poll: the slot copy is updated as by
    // get_vm_log, and its tail read again only when the copy changed since
    // vm_log was read from it. 0, or -161 (vm_log unchanged).
    int refresh_vm_log_tail();
    int update_vm_log_copy(std::string& copy);
    int get_system_log(std::string& text, bool tail);
    int get_trace_log(std::string& text, bool tail);
    // Echoes guest log lines of vm_log newer than vm_log_timestamp, once
    // this run has started the machine and vm_log is that machine's log
    // (the lines of an earlier machine were echoed by the run that had it).
    void dump_guest_log_entries();
    void dump_hypervisor_logs(bool include_logs) override;
    bool is_guest_out_of_memory();
    bool is_host_out_of_memory();
    bool is_virtualization_unsupported();
    bool is_virtualization_in_use();
    bool is_virtualization_disabled();
    bool is_session_lock_error(int code) override;
    bool is_host_port_taken();
    // Sets vm_log to what this run's start left in the machine log: empty
    // when startvm was not reached or VirtualBox began no new log for it (an
    // earlier run's log says nothing about this one).
    void read_launch_log();

    // ---- Launch: register or create, restore the checkpoint, start.
    // 0 started; MACHINE_REGISTRATION_TIMEOUT (-1000) registration query timed
    // out; -149 a VM left running would not power off; -108 after registration
    // with register_only; VM_START_INTERRUPTED; else the first failing step's
    // result.
    int run(bool do_restore_snapshot);
};
