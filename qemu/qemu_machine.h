// The job's machine under QEMU: one qemu-system-x86_64 process (the
// emulator of the job's guest_architecture), this program's child, controlled over its monitor socket in the slot.
//
// What it keeps in the slot (qemu/, owner-only): the qcow2 copy of the job's
// disk image, which also holds the checkpoints as internal snapshots; the
// monitor socket; QEMU's pid file; the guest's serial console (the guest log)
// and QEMU's standard error (the hypervisor log). Polls ask the monitor
// (query-status and the queued events) and spawn nothing.
#pragma once

#include <memory>
#include <string>

#include "machine/machine.h"
#include "qemu/arm_firmware.h"
#include "qemu/cpu_cap.h"
#include "qemu/image_preparation.h"
#include "qemu/kvm_acceleration.h"
#include "qemu/passt_network.h"
#include "qemu/qemu_command_line.h"
#include "qemu/qemu_control.h"
#include "qemu/qemu_failure.h"
#include "qemu/qemu_tools.h"
#include "qemu/qmp_client.h"
#include "qemu/serial_echo.h"

class FloppyIO;

struct QEMU_MACHINE_OPTIONS {
    ACCEL_MODE acceleration = ACCEL_MODE::AUTO;
    // The job file's guest_architecture, read ahead: which qemu-system-* the
    // start-up checks look for (the launch follows the parsed job file).
    std::string guest_architecture = "x86_64";
    std::string search_path;                  // where the programs are looked for; PATH when empty
    // aarch64: the folder the UEFI firmware is taken from; the places
    // distributions install it when empty (see arm_firmware.h).
    std::string firmware_folder;
    std::string kvm_device = "/dev/kvm";
    std::string cgroup_root = "/sys/fs/cgroup";
    std::string own_cgroup_file = "/proc/self/cgroup";
    double monitor_timeout = 10;              // each monitor command
    double start_timeout = 30;                // QEMU's socket answering after the start
    double power_off_wait = 300;              // after quit, before SIGKILL
    double kvm_probe_seconds = KVM_BOOT_PROBE::DEFAULT_BOUND_SECONDS;
    std::string proc_root = "/proc";          // where processes are looked at (tests: a made tree)
};

class QEMU_MACHINE : public MACHINE {
public:
    explicit QEMU_MACHINE(QEMU_MACHINE_OPTIONS options = {});
    ~QEMU_MACHINE() override;

    int initialize(const MACHINE_HOST_FACTS& facts) override;
    std::string describe() override;
    std::string hypervisor_name() override { return "QEMU"; }
    bool check_version(VERSION_REFUSAL& refusal) override;
    bool is_system_ready(std::string& message) override;

    void prepare(const MACHINE_CONFIG& config) override;
    int launch(bool restore_checkpoint) override;
    void set_launch_watch(std::function<bool()> keep_going) override { launch_watch_ = std::move(keep_going); }

    void poll(bool log_state) override;
    MACHINE_STATUS status() override { return status_; }
    void refresh_logs() override;
    MACHINE_FAILURE_FACTS failure_facts() override { return facts_; }
    bool is_session_lock_error(int) override { return false; }
    double cpu_time() override;
    int get_exit_status(int& status) override;

    int pause() override;
    int resume() override;
    int power_off() override;
    void clean_up() override;
    void lower_process_priority() override;
    void reset_process_priority() override;

    int take_checkpoint(double elapsed_seconds, bool& deferred) override;
    int restore_checkpoint() override;
    int prune_checkpoints(bool delete_current) override;

    int set_network_access(bool enabled) override;
    int get_network_bytes_sent(double& bytes) override;
    int get_network_bytes_received(double& bytes) override;
    int set_cpu_cap(int percent) override;
    int set_bandwidth_limit(int kilobytes) override;

    int send_floppy(const std::string& text) override;
    int receive_floppy(std::string& text) override;
    std::string shared_folder_path() override;

    void dump_hypervisor_logs(bool include_logs) override;

    // Takes over a monitor connection (negotiated or not) to a machine this
    // object did not start; `pid` 0 when the process is not known (then no
    // process is looked at: neither signalled nor checked for its disk). For
    // tools and tests that bring their own monitor.
    void adopt_monitor(int fd, int pid);

    // What the last start-up failure was, for the launch table.
    QEMU_START_FAILURE start_failure() const { return start_failure_; }
    bool using_kvm() const { return use_kvm_; }

private:
    // Looks up qemu-img and the emulator of `guest_architecture`; ERR_EXEC,
    // with the line naming what is missing, when one is not there.
    int find_tools(const std::string& guest_architecture);
    int start_process(bool paused);
    int run_machine(bool restore);
    int connect_monitor();
    void stop_process();
    void find_running_process();
    int prepare_disk();
    int write_adapter_file();
    int image_step_failed(const IMAGE_STEP& step, const char* what);
    int choose_port_forwards();
    void handle_event(const QMP_EVENT& event, bool log_state);
    void note_exit();
    void judge_stop(const std::string& state);
    bool snapshot_in_disk_copy();
    void note_disk_copy();
    void set_priority(int nice_value);
    std::string newest_snapshot();
    void note_unsupported(bool& said, const char* what);
    void echo_guest_log();
    void keep_guest_log_bounded();
    // The guest's network for this start: passt for a job with networking
    // (its QEMU end in `fd`), else the forwards only. 0, or an error code.
    int choose_network(QEMU_LAUNCH& launch, int& fd);
    // The KVM start's watch, once a poll: true when it restarted the machine under TCG.
    bool watch_kvm_start(const std::string& state);
    int restart_under_tcg();
    // QEMU's standard error since the last start (bounded to its last 8 KB).
    std::string errors_since_start();
    bool process_gone_soon();
    // Whether this machine's QEMU process is still there (ours: not yet ended).
    bool process_remains();
    static constexpr double EXIT_GRACE_SECONDS = 2;

    QEMU_MACHINE_OPTIONS options_;
    QEMU_TOOLS tools_;
    ARM_FIRMWARE firmware_;           // an aarch64 guest's, found with the tools
    std::string tools_architecture_;  // the guest architecture tools_ were found for
    MACHINE_HOST_FACTS host_;
    MACHINE_CONFIG config_;
    MACHINE_STATUS status_;
    MACHINE_FAILURE_FACTS facts_;
    QEMU_START_FAILURE start_failure_ = QEMU_START_FAILURE::NONE;
    std::function<bool()> launch_watch_;
    QMP_CLIENT qmp_;
    QEMU_CONTROL control_;
    std::unique_ptr<FloppyIO> floppy_;
    bool use_kvm_ = false;
    KVM_BOOT_PROBE kvm_probe_;
    bool restored_ = false;        // this launch restored a checkpoint
    bool legacy_adapter_ = false;  // the disk copy is an earlier version's (QEMU_ADAPTER_FILE)
    long stderr_start_ = 0;        // QEMU's standard error log's size at the last start
    std::string ended_how_;        // how QEMU's process ended ("exit status 1")
    std::string shutdown_reason_;  // of the last SHUTDOWN event since the start ("guest-shutdown")
    bool own_child_ = false;       // started by this process (so its wait status is ours)
    bool exited_ = false;
    int exit_wait_status_ = 0;
    bool has_exit_status_ = false;
    // The guest ended its run itself (a SHUTDOWN event of the guest's own
    // power-off or reboot) since the start; any other stop is a failure.
    bool guest_powered_off_ = false;
    bool guest_panicked_ = false;
    // The disk copy QEMU opened at its start (device and inode), so a
    // checkpoint counts only when it went into that file, still in the slot.
    bool have_disk_identity_ = false;
    unsigned long long disk_device_ = 0, disk_inode_ = 0;
    std::string last_state_ = "poweroff";
    int unanswered_queries_ = 0;   // state queries in a row that ran past their deadline
    void forget_unanswered_queries() {
        unanswered_queries_ = 0;
        status_.not_answering = false;
    }
    double highest_cpu_time_ = 0;
    int cpu_cap_percent_ = 100;
    CGROUP_CPU_CAP cgroup_;
    bool cgroup_tried_ = false;
    std::unique_ptr<DUTY_CYCLE_THREAD> duty_cycle_;
    bool said_traffic_ = false;
    bool said_bandwidth_ = false;
    bool said_bridged_ = false;
    bool said_share_mounted_ = false;  // since the last checkpoint made
    SERIAL_ECHO serial_echo_;          // the guest log, echoed into ours
    bool said_echo_budget_ = false;
    bool said_woken_ = false;          // a guest's suspend to RAM was woken
    std::string passt_path_;           // "" when passt is not installed
    bool said_no_passt_ = false;
    PASST_PROCESS passt_;              // the guest's network, while QEMU runs
};
