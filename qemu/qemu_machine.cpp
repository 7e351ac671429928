#include "qemu/qemu_machine.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "guest_floppy/floppy_io.h"
#include "machine/machine_codes.h"
#include "machine/wrapper_prefix.h"
#include "qemu/qemu_command_line.h"
#include "qemu/qemu_process.h"
#include "qemu/qemu_slot_files.h"
#include "support/clock.h"
#include "support/file_util.h"
#include "support/network.h"
#include "support/process_control.h"

namespace {

// "kavro_" and the elapsed seconds truncated toward zero, as every checkpoint is named.
std::string checkpoint_tag(double elapsed_seconds) {
    if (!(elapsed_seconds >= 0)) elapsed_seconds = 0;
    return "kavro_" + std::to_string(static_cast<long long>(elapsed_seconds));
}

bool is_checkpoint_tag(const std::string& tag) {
    return tag.size() > 6 && tag.compare(0, 6, "kavro_") == 0 &&
           tag.find_first_not_of("0123456789", 6) == std::string::npos;
}

long long tag_seconds(const std::string& tag) { return std::atoll(tag.c_str() + 6); }

std::string tail_of(const char* path, unsigned bytes) {
    std::string text;
    read_file_into_string(path, text, bytes, true);
    return text;
}

// mapped-xattr needs user extended attributes where the share lives; without
// them mapped-file keeps the same metadata in hidden files instead.
std::string share_security_model(const std::string& folder) {
    const char* name = "user.guestpilot.probe";
    if (setxattr(folder.c_str(), name, "1", 1, 0) == 0) {
        removexattr(folder.c_str(), name);
        return "mapped-xattr";
    }
    return "mapped-file";
}

}  // namespace

QEMU_MACHINE::QEMU_MACHINE(QEMU_MACHINE_OPTIONS options)
    : options_(std::move(options)),
      control_(qmp_, QEMU_DISK_NODE, options_.monitor_timeout),
      kvm_probe_(options_.kvm_probe_seconds) {}

QEMU_MACHINE::~QEMU_MACHINE() = default;

int QEMU_MACHINE::initialize(const MACHINE_HOST_FACTS& facts) {
    host_ = facts;
    std::string search = options_.search_path;
    if (search.empty()) {
        const char* path = getenv("PATH");
        search = path ? path : "/usr/bin:/bin";
    }
    tools_ = discover_qemu_tools(search);
    passt_path_ = find_program(PASST_PROGRAM, search);
    if (!tools_.missing.empty()) {
        fprintf(stderr, "%s ERROR: QEMU cannot run this job: %s.\n", WRAPPER_PREFIX().text, tools_.missing.c_str());
        start_failure_ = QEMU_START_FAILURE::MISSING_BINARY;
        return ERR_EXEC;
    }
    return 0;
}

std::string QEMU_MACHINE::describe() { return tools_.version.empty() ? "" : "QEMU " + tools_.version; }

bool QEMU_MACHINE::check_version(VERSION_REFUSAL& refusal) {
    std::string version;
    int major = 0, minor = 0, micro = 0;
    // Snapshots as monitor jobs (naming the devices they cover) came with 6.0.
    if (parse_qemu_version("version " + tools_.version, version, major, minor, micro) && major < 6) {
        refusal.log_text = "QEMU " + tools_.version + " is too old: version 6.0 or newer is needed.";
        refusal.reason = "Incompatible version of QEMU detected. Please upgrade to QEMU 6.0 or newer.";
        return false;
    }
    return true;
}

bool QEMU_MACHINE::is_system_ready(std::string&) { return true; }

void QEMU_MACHINE::prepare(const MACHINE_CONFIG& config) {
    config_ = config;
    status_.pf_host_port = config_.pf_host_port;
    status_.remote_desktop_port = 0;  // a client's viewer speaks RDP: QEMU offers only VNC
    status_.port_forwards.clear();
}

// The job's forwards and the web graphics forward (on a free port when the job
// names none), as with the other hypervisor: only for a job with networking.
int QEMU_MACHINE::choose_port_forwards() {
    status_.port_forwards.clear();
    if (!config_.enable_network) return 0;
    status_.port_forwards = config_.port_forwards;
    if (config_.pf_guest_port) {
        if (!status_.pf_host_port) {
            int port = 0;
            int rc = find_free_port(false, port);
            if (rc) return rc;
            status_.pf_host_port = port;
        }
        status_.port_forwards.push_back({status_.pf_host_port, config_.pf_guest_port, false});
    }
    for (const PORT_FORWARD& forward : status_.port_forwards)
        fprintf(stderr, "%s forwarding host port %d to guest port %d\n", WRAPPER_PREFIX().text, forward.host_port,
                forward.guest_port);
    return 0;
}

void QEMU_MACHINE::adopt_monitor(int fd, int pid) {
    qmp_.adopt(fd);
    status_.process_id = pid;
    own_child_ = false;
    exited_ = false;
    forget_unanswered_queries();
    status_.online = true;
}

void QEMU_MACHINE::note_unsupported(bool& said, const char* what) {
    if (said) return;
    said = true;
    fprintf(stderr, "%s NOTE: %s is not available under QEMU's user networking.\n", WRAPPER_PREFIX().text, what);
}

int QEMU_MACHINE::prepare_disk() {
    if (kavro_file_exists(QEMU_DISK_COPY)) {
        fprintf(stderr, "%s Using the disk copy %s of an earlier run.\n", WRAPPER_PREFIX().text, QEMU_DISK_COPY);
        return 0;
    }
    fprintf(stderr, "%s Converting %s to %s.\n", WRAPPER_PREFIX().text, config_.disk_image_filename.c_str(),
            QEMU_DISK_COPY);
    std::string output;
    double seconds = 0;
    const std::string partial = std::string(QEMU_DISK_COPY) + ".partial";
    if (convert_disk_image(tools_.img_path, config_.disk_image_filename, partial, output, seconds) != 0) {
        fprintf(stderr, "%s ERROR: The disk image could not be converted.\n%s\n", WRAPPER_PREFIX().text,
                output.c_str());
        start_failure_ = QEMU_START_FAILURE::UNREADABLE_IMAGE;
        return ERR_FOPEN;
    }
    // Renamed only when whole, so a conversion cut short is never taken for the disk.
    if (rename_file_retrying(partial.c_str(), QEMU_DISK_COPY) != 0) return ERR_FOPEN;
    fprintf(stderr, "%s Disk image converted in %.1f seconds.\n", WRAPPER_PREFIX().text, seconds);
    return 0;
}

void QEMU_MACHINE::find_running_process() {
    const int pid = read_pid_file(QEMU_PID_FILE);
    if (!is_qemu_process(pid)) return;
    fprintf(stderr, "%s Found the QEMU process %d of an earlier run.\n", WRAPPER_PREFIX().text, pid);
    // The earlier run may have ended inside a stopped slice of the CPU cap.
    kill(pid, SIGCONT);
    status_.process_id = pid;
    own_child_ = false;
    exited_ = false;
    forget_unanswered_queries();
    status_.online = true;
    if (connect_monitor() != 0) qmp_.close();
}

int QEMU_MACHINE::connect_monitor() {
    const double deadline = monotonic_seconds() + options_.start_timeout;
    int rc = 0;
    for (;;) {
        rc = qmp_.connect_path(QEMU_MONITOR_SOCKET);
        if (rc == 0) break;
        if (own_child_ && !poll_child(status_.process_id).running) return -1;
        if (monotonic_seconds() >= deadline) return -1;
        kavro_sleep(0.1);
    }
    chmod(QEMU_MONITOR_SOCKET, 0600);
    QMP_REPLY reply = qmp_.negotiate(options_.monitor_timeout);
    if (!reply.ok()) {
        fprintf(stderr, "%s ERROR: QEMU's monitor did not answer: %s.\n", WRAPPER_PREFIX().text,
                reply.summary().c_str());
        return -1;
    }
    return 0;
}

int QEMU_MACHINE::start_process(bool paused) {
    QEMU_LAUNCH launch;
    launch.binary = tools_.system_path;
    launch.name = config_.vm_base_name;
    launch.use_kvm = use_kvm_;
    launch.memory_size_mb = config_.memory_size_mb;
    launch.cpu_count = std::atoi(config_.vm_cpu_count.c_str());
    if (launch.cpu_count < 1) launch.cpu_count = 1;
    launch.disk_image = QEMU_DISK_COPY;
    launch.disk_controller_type = config_.vm_disk_controller_type;
    if (config_.enable_floppyio) launch.floppy_image = config_.floppy_image_filename;
    if (config_.enable_shared_directory) {
        launch.shared_folder = shared_folder_path();
        launch.share_security_model = share_security_model(launch.shared_folder);
    }
    launch.sandbox = tools_.has_sandbox;
    // An adapter always; its cable follows enable_network.
    int network_fd = -1;
    int rc = choose_network(launch, network_fd);
    if (rc) return rc;
    if (config_.enable_remotedesktop) launch.vnc_socket = QEMU_VNC_SOCKET;
    launch.serial_log = QEMU_SERIAL_LOG;
    launch.monitor_socket = QEMU_MONITOR_SOCKET;
    launch.pid_file = QEMU_PID_FILE;

    bool known = false;
    qemu_disk_mapping(config_.vm_disk_controller_type, known);
    if (!known)
        fprintf(stderr, "%s NOTE: Disk controller type '%s' has no QEMU counterpart; using IDE.\n",
                WRAPPER_PREFIX().text, config_.vm_disk_controller_type.c_str());
    if (config_.network_bridged_mode) note_unsupported(said_bridged_, "Bridged networking");

    std::vector<std::string> args;
    std::string error;
    if (compose_qemu_command_line(launch, args, error) != 0) {
        fprintf(stderr, "%s ERROR: Cannot build the QEMU command line: %s.\n", WRAPPER_PREFIX().text, error.c_str());
        if (network_fd >= 0) close(network_fd);
        passt_.stop();
        return ERR_INVALID_PARAMETER;
    }
    if (paused) args.push_back("-S");
    remove_file_retrying(QEMU_MONITOR_SOCKET);
    remove_file_retrying(QEMU_PID_FILE);
    remove_file_retrying(QEMU_SERIAL_LOG);
    remove_file_retrying(QEMU_VNC_SOCKET);
    serial_echo_.reset();

    int pid = 0;
    rc = spawn_in_own_group(args, QEMU_STDERR_LOG, pid, network_fd);
    // QEMU holds the only other end now: passt ends when QEMU does.
    if (network_fd >= 0) close(network_fd);
    if (rc != 0) {
        passt_.stop();
        fprintf(stderr, "%s ERROR: Cannot start %s: %s.\n", WRAPPER_PREFIX().text, args[0].c_str(), strerror(rc));
        start_failure_ = classify_spawn_error(rc);
        return ERR_EXEC;
    }
    status_.process_id = pid;
    own_child_ = true;
    exited_ = false;
    has_exit_status_ = false;
    forget_unanswered_queries();
    fprintf(stderr, "%s Started QEMU (%s), process ID: %d\n", WRAPPER_PREFIX().text, use_kvm_ ? "KVM" : "TCG", pid);
    if (connect_monitor() != 0) {
        stop_process();
        refresh_logs();
        fprintf(stderr, "%s ERROR: QEMU did not start: %s.\n", WRAPPER_PREFIX().text,
                qemu_start_failure_name(start_failure_));
        return ERR_EXEC;
    }
    if (launch.network == QEMU_NETWORK::PASST && !passt_.running()) {
        fprintf(stderr, "%s ERROR: passt, the guest's network, ended as QEMU started:\n%s\n", WRAPPER_PREFIX().text,
                tail_of(QEMU_PASST_LOG, 2048).c_str());
        stop_process();
        return ERR_EXEC;
    }
    if (!launch.vnc_socket.empty()) {
        chmod(QEMU_VNC_SOCKET, 0600);
        char cwd[4096];
        const std::string slot = getcwd(cwd, sizeof(cwd)) ? std::string(cwd) + "/" : "";
        fprintf(stderr, "%s Remote desktop: a VNC console on the Unix socket %s%s, which only this account can open.\n",
                WRAPPER_PREFIX().text, slot.c_str(), QEMU_VNC_SOCKET);
    }
    return 0;
}

int QEMU_MACHINE::choose_network(QEMU_LAUNCH& launch, int& fd) {
    fd = -1;
    launch.network = QEMU_NETWORK::FORWARDS_ONLY;
    launch.port_forwards = status_.port_forwards;
    if (!config_.enable_network) return 0;
    if (passt_path_.empty()) {
        // Never a path to the host instead: the job runs, reachable through
        // its forwards, as it would with the network suspended.
        if (!said_no_passt_)
            fprintf(stderr,
                    "%s NOTE: passt is not installed, so the guest gets no outbound network (its port forwards "
                    "work); install the package passt to give it one.\n",
                    WRAPPER_PREFIX().text);
        said_no_passt_ = true;
        return 0;
    }
    const int rc = passt_.start(passt_path_, status_.port_forwards, QEMU_PASST_LOG, fd);
    if (rc != 0) {
        fprintf(stderr, "%s ERROR: Cannot start %s: %s.\n", WRAPPER_PREFIX().text, passt_path_.c_str(), strerror(rc));
        return ERR_EXEC;
    }
    launch.network = QEMU_NETWORK::PASST;
    launch.port_forwards.clear();
    fprintf(stderr, "%s Guest network by passt, process ID: %d\n", WRAPPER_PREFIX().text, passt_.pid());
    return 0;
}

// Starts QEMU held before the guest's first instruction, restores the
// checkpoint when asked, unplugs the cable of a job without networking, and
// lets the guest run.
int QEMU_MACHINE::run_machine(bool restore) {
    status_.crashed = false;
    status_.suspended = false;
    last_state_ = "poweroff";
    int rc = start_process(true);
    if (rc) return rc;
    if (restore) {
        rc = restore_checkpoint();
        if (rc) {
            stop_process();
            return rc;
        }
    }
    if (!config_.enable_network) set_network_access(false);
    QMP_REPLY go = control_.cont();
    if (!go.ok()) {
        fprintf(stderr, "%s ERROR: QEMU would not run the machine: %s.\n", WRAPPER_PREFIX().text, go.summary().c_str());
        stop_process();
        return ERR_EXEC;
    }
    status_.online = true;
    return 0;
}

int QEMU_MACHINE::launch(bool restore_checkpoint) {
    std::string why;
    if (make_private_folder(QEMU_SLOT_FOLDER, why) != 0) {
        fprintf(stderr, "%s ERROR: %s.\n", WRAPPER_PREFIX().text, why.c_str());
        return ERR_FOPEN;
    }
    // This run's launch is judged by this run's messages only; the earlier
    // run's stay beside them for the operator.
    if (kavro_file_exists(QEMU_STDERR_LOG))
        rename_file_retrying(QEMU_STDERR_LOG, (std::string(QEMU_STDERR_LOG) + ".old").c_str());
    start_failure_ = QEMU_START_FAILURE::NONE;
    facts_ = MACHINE_FAILURE_FACTS{};
    find_running_process();
    if (status_.online) {
        if (power_off() != 0) return ERR_PROCESS_NOT_EXITED;
    }
    if (config_.enable_floppyio && !config_.floppy_image_filename.empty()) {
        floppy_.reset(new FloppyIO(config_.floppy_image_filename.c_str(), 0));
        if (!floppy_->ready()) {
            fprintf(stderr, "%s Creating virtual floppy image failed.\n", WRAPPER_PREFIX().text);
            return floppy_->error_code;
        }
    }
    int rc = prepare_disk();
    if (rc) return rc;
    if (config_.register_only) return ERR_FOPEN;

    rc = choose_port_forwards();
    if (rc) return rc;

    const ACCEL_CHOICE choice = choose_acceleration(options_.acceleration, probe_kvm_device(options_.kvm_device));
    use_kvm_ = choice.use_kvm;
    fprintf(stderr, "%s Acceleration: %s\n", WRAPPER_PREFIX().text, choice.reason.c_str());

    rc = run_machine(restore_checkpoint);
    if (rc) return rc;
    // A restored guest is past its early boot: only a fresh boot is watched.
    if (use_kvm_ && !restore_checkpoint) kvm_probe_.start(monotonic_seconds(), options_.acceleration == ACCEL_MODE::KVM);
    status_.online = true;
    return 0;
}

void QEMU_MACHINE::note_exit() {
    if (!own_child_ || exited_) return;
    CHILD_STATUS child = poll_child(status_.process_id);
    if (child.running && child.known) return;
    exited_ = true;
    if (child.known) {
        has_exit_status_ = true;
        exit_wait_status_ = child.exited ? (child.exit_code << 8) : child.signal;
        fprintf(stderr, "%s QEMU ended: %s.\n", WRAPPER_PREFIX().text, child.describe().c_str());
    }
}

void QEMU_MACHINE::handle_event(const QMP_EVENT& event, bool log_state) {
    if (event.name == "GUEST_PANICKED") {
        status_.crashed = true;
        fprintf(stderr, "%s ERROR: The guest reported a kernel panic.\n", WRAPPER_PREFIX().text);
    } else if (event.name == "SUSPEND") {
        // A guest asleep in RAM would idle the job for good: it is woken at
        // once, and said once (the guest may do it again and again).
        const QMP_REPLY woken = control_.wakeup();
        if (!said_woken_ || !woken.ok())
            fprintf(stderr, "%s NOTE: The guest suspended itself to RAM; %s.\n", WRAPPER_PREFIX().text,
                    woken.ok() ? "it was woken" : ("it could not be woken: " + woken.summary()).c_str());
        said_woken_ = said_woken_ || woken.ok();
    } else if (event.name == "SHUTDOWN" && log_state) {
        fprintf(stderr, "%s The machine shut down (%s).\n", WRAPPER_PREFIX().text,
                json_text(event.data, "reason").c_str());
    }
}

// The guest's console lines, each once, in the form the other hypervisor's
// guest log lines take in our log.
void QEMU_MACHINE::echo_guest_log() {
    for (const std::string& line : serial_echo_.take_new_lines(QEMU_SERIAL_LOG))
        fprintf(stderr, "%s Guest Log: %s\n", WRAPPER_PREFIX().text, line.c_str());
    if (serial_echo_.budget_spent() && !said_echo_budget_) {
        said_echo_budget_ = true;
        fprintf(stderr, "%s NOTE: The guest's console has filled its share of this log; its further lines are in %s.\n",
                WRAPPER_PREFIX().text, QEMU_SERIAL_LOG);
    }
}

void QEMU_MACHINE::keep_guest_log_bounded() {
    if (passt_.pid() > 0) keep_passt_log_bounded(QEMU_PASST_LOG);
    long long skipped = 0;
    if (serial_echo_.keep_bounded(QEMU_SERIAL_LOG, QEMU_SERIAL_LOG_OLD, skipped) && skipped > 0 &&
        !serial_echo_.budget_spent())
        fprintf(stderr, "%s NOTE: %lld bytes of the guest's console came too fast to be shown here; see %s.\n",
                WRAPPER_PREFIX().text, skipped, QEMU_SERIAL_LOG_OLD);
}

void QEMU_MACHINE::poll(bool log_state) {
    if (log_state) echo_guest_log();
    keep_guest_log_bounded();
    if (qmp_.connected()) qmp_.pump();
    while (qmp_.has_event()) handle_event(qmp_.next_event(), log_state);
    note_exit();
    std::string state = "poweroff";
    bool running = false;
    if (!exited_ && qmp_.connected()) {
        QMP_REPLY reply = control_.query_status(state, running);
        // A QEMU that is stuck (stopped, or its monitor thread blocked) keeps
        // its socket open and never answers: count such queries in a row.
        // Nothing was learned, so what was known stands (a machine just
        // started stays on line, and a power-off goes out to it).
        unanswered_queries_ = reply.outcome == QMP_OUTCOME::TIMEOUT ? unanswered_queries_ + 1 : 0;
        status_.not_answering = unanswered_queries_ >= MACHINE_STATUS::UNANSWERED_POLL_LIMIT;
        if (reply.outcome == QMP_OUTCOME::TIMEOUT) return;
        if (!reply.ok()) state = qmp_.connected() ? last_state_ : "poweroff";
        while (qmp_.has_event()) handle_event(qmp_.next_event(), log_state);
    } else if (!exited_ && status_.process_id && !own_child_ && is_qemu_process(status_.process_id)) {
        state = last_state_;  // an earlier run's QEMU whose monitor is gone: still there
    }
    if (state == "guest-panicked" || state == "internal-error" || state == "io-error") status_.crashed = true;
    status_.online = !status_.crashed && state != "poweroff" && state != "shutdown";
    if (state == "paused") status_.suspended = true;
    else if (state == "running") status_.suspended = false;
    if (log_state && state != last_state_)
        fprintf(stderr, "%s VM state change detected. (old = '%s', new = '%s')\n", WRAPPER_PREFIX().text,
                last_state_.c_str(), state.c_str());
    last_state_ = state;

    if (kvm_probe_.state() == KVM_BOOT_PROBE::STATE::WATCHING && status_.online) {
        const KVM_BOOT_PROBE::STATE probe = kvm_probe_.update(monotonic_seconds(), tail_of(QEMU_SERIAL_LOG, 4096));
        if (probe == KVM_BOOT_PROBE::STATE::RESTART_UNDER_TCG) {
            fprintf(stderr,
                    "%s NOTE: The guest wrote nothing to its console within %.0f seconds under KVM; restarting it "
                    "under TCG.\n",
                    WRAPPER_PREFIX().text, kvm_probe_.bound());
            stop_process();
            use_kvm_ = false;
            cgroup_.remove();
            cgroup_tried_ = false;
            if (run_machine(false) == 0 && cpu_cap_percent_ < 100) set_cpu_cap(cpu_cap_percent_);
        } else if (probe == KVM_BOOT_PROBE::STATE::STUCK_FORCED) {
            fprintf(stderr, "%s WARNING: The guest wrote nothing to its console within %.0f seconds under KVM.\n",
                    WRAPPER_PREFIX().text, kvm_probe_.bound());
        }
    }
}

void QEMU_MACHINE::refresh_logs() {
    const std::string errors = tail_of(QEMU_STDERR_LOG, 8192);
    start_failure_ = classify_qemu_failure(errors) != QEMU_START_FAILURE::NONE ? classify_qemu_failure(errors)
                                                                               : start_failure_;
    facts_.kvm_held = start_failure_ == QEMU_START_FAILURE::KVM_HELD;
    facts_.kvm_unusable = start_failure_ == QEMU_START_FAILURE::NO_USABLE_KVM;
    facts_.memory_refused = start_failure_ == QEMU_START_FAILURE::NOT_ENOUGH_MEMORY;
    facts_.program_missing = start_failure_ == QEMU_START_FAILURE::MISSING_BINARY;
    facts_.image_unreadable = start_failure_ == QEMU_START_FAILURE::UNREADABLE_IMAGE;
}

double QEMU_MACHINE::cpu_time() {
    if (status_.process_id && !exited_) {
        const double seconds = process_cpu_seconds(status_.process_id);
        if (seconds > highest_cpu_time_) highest_cpu_time_ = seconds;
    }
    return highest_cpu_time_;
}

int QEMU_MACHINE::get_exit_status(int& status) {
    note_exit();
    status = has_exit_status_ ? exit_wait_status_ : 0;
    return 0;
}

int QEMU_MACHINE::pause() {
    reset_process_priority();
    QMP_REPLY reply = control_.stop();
    if (!reply.ok()) return ERR_EXEC;
    status_.suspended = true;
    return 0;
}

int QEMU_MACHINE::resume() {
    lower_process_priority();
    QMP_REPLY reply = control_.cont();
    if (!reply.ok()) return ERR_EXEC;
    status_.suspended = false;
    return 0;
}

// Whether QEMU has ended, or ends within a moment: a QEMU on its way out
// closes its monitor before the process is gone.
bool QEMU_MACHINE::process_gone_soon() {
    const double until = monotonic_seconds() + EXIT_GRACE_SECONDS;
    for (;;) {
        note_exit();
        const bool gone = own_child_ ? exited_ : !is_qemu_process(status_.process_id);
        if (gone || status_.process_id <= 0) return true;
        if (monotonic_seconds() >= until) return false;
        kavro_sleep(0.1);
    }
}

// Ends the process: quit over the monitor, then SIGKILL after the wait.
void QEMU_MACHINE::stop_process() {
    const int pid = status_.process_id;
    duty_cycle_.reset();
    // A QEMU that was never asked (its monitor unreachable) gets only the
    // moment one on its way out needs.
    bool asked = false;
    if (qmp_.connected()) {
        const QMP_REPLY reply = control_.quit();
        asked = reply.ok() || reply.outcome == QMP_OUTCOME::DISCONNECTED;
    }
    qmp_.close();
    const double deadline = monotonic_seconds() + (asked ? options_.power_off_wait : EXIT_GRACE_SECONDS);
    for (;;) {
        note_exit();
        const bool gone = own_child_ ? exited_ : !is_qemu_process(pid);
        if (gone || pid <= 0) break;
        if (monotonic_seconds() >= deadline) {
            fprintf(stderr, "%s VM did not power off when requested.\n", WRAPPER_PREFIX().text);
            if (kill_process(pid) != 0) {
                fprintf(stderr, "%s VM was NOT successfully terminated.\n", WRAPPER_PREFIX().text);
                return;
            }
            fprintf(stderr, "%s VM was successfully terminated.\n", WRAPPER_PREFIX().text);
            if (own_child_) {
                int raw = wait_for_exit_status(pid);
                exited_ = true;
                has_exit_status_ = raw >= 0;
                exit_wait_status_ = raw;
            } else {
                // Not ours to wait for: watch it go (SIGKILL is not instant).
                const double until = monotonic_seconds() + 10;
                while (is_qemu_process(pid) && monotonic_seconds() < until) kavro_sleep(0.1);
            }
            break;
        }
        kavro_sleep(own_child_ ? 0.1 : 1.0);
    }
    exited_ = true;
    status_.online = false;
    status_.suspended = false;
    passt_.stop();
}

bool QEMU_MACHINE::process_remains() {
    note_exit();
    return own_child_ ? !exited_ : is_qemu_process(status_.process_id);
}

int QEMU_MACHINE::power_off() {
    fprintf(stderr, "%s Powering off VM.\n", WRAPPER_PREFIX().text);
    // Off line is not gone: QEMU stays after an error stopped the machine,
    // and after the guest shut down it may still be on its way out; either
    // is ended here (and its exit status read).
    if (!status_.online && !process_remains()) return 0;
    stop_process();
    if (process_remains()) return ERR_PROCESS_NOT_EXITED;
    fprintf(stderr, "%s Successfully powered off VM.\n", WRAPPER_PREFIX().text);
    return 0;
}

void QEMU_MACHINE::clean_up() {
    power_off();
    cgroup_.remove();
    floppy_.reset();
    // The logs stay for the operator, as the other hypervisor's copies do.
    passt_.stop();
    for (const char* file : {QEMU_DISK_COPY, QEMU_MONITOR_SOCKET, QEMU_PID_FILE, QEMU_VNC_SOCKET})
        remove_file_retrying(file);
}

void QEMU_MACHINE::set_priority(int nice_value) {
    if (!status_.process_id) return;
    // Every thread of QEMU (its virtual CPUs are threads) has its own nice value.
    const std::string tasks = "/proc/" + std::to_string(status_.process_id) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) {
        setpriority(PRIO_PROCESS, status_.process_id, nice_value);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        if (tid > 0) setpriority(PRIO_PROCESS, tid, nice_value);
    }
    closedir(dir);
}

void QEMU_MACHINE::lower_process_priority() {
    if (!status_.process_id) return;
    fprintf(stderr, "%s Lowering VM Process priority.\n", WRAPPER_PREFIX().text);
    set_priority(10);
}

void QEMU_MACHINE::reset_process_priority() {
    if (!status_.process_id) return;
    fprintf(stderr, "%s Restoring VM Process priority.\n", WRAPPER_PREFIX().text);
    set_priority(0);
}

std::string QEMU_MACHINE::newest_snapshot() {
    std::vector<std::string> tags;
    if (!control_.list_snapshots(tags).ok()) return "";
    std::string newest;
    for (const auto& tag : tags)
        if (is_checkpoint_tag(tag) && (newest.empty() || tag_seconds(tag) >= tag_seconds(newest))) newest = tag;
    return newest;
}

int QEMU_MACHINE::take_checkpoint(double elapsed_seconds) {
    const std::string tag = checkpoint_tag(elapsed_seconds);
    fprintf(stderr, "%s Creating new snapshot for VM.\n", WRAPPER_PREFIX().text);
    status_.saving = true;
    QMP_REPLY reply = control_.snapshot_save(tag);
    status_.saving = false;
    if (!reply.ok()) {
        if (is_share_mounted_refusal(reply.description)) {
            // Said once, not at every pass while the guest keeps the share mounted.
            if (!said_share_mounted_)
                fprintf(stderr,
                        "%s NOTE: The guest has the shared folder mounted; the checkpoint waits for the next pass.\n",
                        WRAPPER_PREFIX().text);
            said_share_mounted_ = true;
            return MACHINE_CHECKPOINT_DEFERRED;
        }
        if (reply.outcome == QMP_OUTCOME::DISCONNECTED && process_gone_soon()) {
            // The guest powered itself off as the save began: nothing is wrong
            // with the machine, and the next pass ends the job as it ended.
            fprintf(stderr, "%s NOTE: The machine stopped before its checkpoint could be taken.\n",
                    WRAPPER_PREFIX().text);
            return MACHINE_CHECKPOINT_DEFERRED;
        }
        fprintf(stderr, "%s ERROR: Snapshot failed: %s.\n", WRAPPER_PREFIX().text, reply.summary().c_str());
        return ERR_EXEC;
    }
    said_share_mounted_ = false;
    fprintf(stderr, "%s Checkpoint completed.\n", WRAPPER_PREFIX().text);
    return prune_checkpoints(false);
}

int QEMU_MACHINE::restore_checkpoint() {
    const std::string tag = newest_snapshot();
    if (tag.empty()) {
        fprintf(stderr, "%s No snapshot to restore; the machine starts afresh.\n", WRAPPER_PREFIX().text);
        return 0;
    }
    fprintf(stderr, "%s Restore from previously saved snapshot %s.\n", WRAPPER_PREFIX().text, tag.c_str());
    status_.restoring = true;
    QMP_REPLY reply = control_.snapshot_load(tag);
    status_.restoring = false;
    if (!reply.ok()) {
        fprintf(stderr, "%s ERROR: Restore failed: %s.\n", WRAPPER_PREFIX().text, reply.summary().c_str());
        return ERR_EXEC;
    }
    fprintf(stderr, "%s Restore completed.\n", WRAPPER_PREFIX().text);
    return 0;
}

int QEMU_MACHINE::prune_checkpoints(bool delete_current) {
    std::vector<std::string> tags;
    if (!control_.list_snapshots(tags).ok()) return ERR_EXEC;
    const std::string newest = newest_snapshot();
    int rc = 0;
    for (const auto& tag : tags) {
        if (!is_checkpoint_tag(tag) || (tag == newest && !delete_current)) continue;
        fprintf(stderr, "%s Deleting stale snapshot %s.\n", WRAPPER_PREFIX().text, tag.c_str());
        if (!control_.snapshot_delete(tag).ok()) rc = ERR_EXEC;
    }
    return rc;
}

int QEMU_MACHINE::set_network_access(bool enabled) {
    status_.network_suspended = !enabled;
    fprintf(stderr, "%s %s network access for VM.\n", WRAPPER_PREFIX().text, enabled ? "Enabling" : "Disabling");
    return control_.set_link(QEMU_NETDEV_ID, enabled).ok() ? 0 : ERR_EXEC;
}

int QEMU_MACHINE::get_network_bytes_sent(double&) {
    note_unsupported(said_traffic_, "Counting the guest's network traffic");
    return ERR_NOT_IMPLEMENTED;
}

int QEMU_MACHINE::get_network_bytes_received(double&) {
    note_unsupported(said_traffic_, "Counting the guest's network traffic");
    return ERR_NOT_IMPLEMENTED;
}

int QEMU_MACHINE::set_bandwidth_limit(int kilobytes) {
    if (kilobytes <= 0) return 0;
    note_unsupported(said_bandwidth_, "A bandwidth limit");
    return ERR_NOT_IMPLEMENTED;
}

int QEMU_MACHINE::set_cpu_cap(int percent) {
    fprintf(stderr, "%s Setting CPU throttle for VM. (%d%%)\n", WRAPPER_PREFIX().text, percent);
    cpu_cap_percent_ = percent;
    if (!status_.process_id || exited_) return 0;
    const int cpus = std::max(1, std::atoi(config_.vm_cpu_count.c_str()));
    if (!cgroup_tried_) {
        cgroup_tried_ = true;
        std::string own, why;
        read_file_into_string(options_.own_cgroup_file.c_str(), own, 16384);
        if (cgroup_.attach(options_.cgroup_root, own, status_.process_id, why) == 0)
            fprintf(stderr, "%s CPU cap by cgroup %s.\n", WRAPPER_PREFIX().text, cgroup_.directory().c_str());
        else
            fprintf(stderr, "%s CPU cap by stopping and continuing QEMU in %.1f-second periods (%s).\n",
                    WRAPPER_PREFIX().text, DUTY_CYCLE::PERIOD_SECONDS, why.c_str());
    }
    if (cgroup_.attached()) return cgroup_.set(percent, cpus);
    // The duty cycle works on the whole process, so the share is of one period
    // whatever the CPU count.
    if (percent >= 100 || percent <= 0) {
        duty_cycle_.reset();
        return 0;
    }
    if (!duty_cycle_) duty_cycle_.reset(new DUTY_CYCLE_THREAD(status_.process_id));
    duty_cycle_->set_percent(percent);
    return 0;
}

int QEMU_MACHINE::send_floppy(const std::string& text) {
    if (!config_.enable_floppyio || !floppy_) return 1;
    floppy_->send(text);
    return 0;
}

int QEMU_MACHINE::receive_floppy(std::string& text) {
    if (!config_.enable_floppyio || !floppy_) return 1;
    int rc = floppy_->receive(&text);
    return rc < 0 ? rc : 0;
}

std::string QEMU_MACHINE::shared_folder_path() { return "shared"; }

void QEMU_MACHINE::dump_hypervisor_logs(bool include_logs) {
    const std::string errors = tail_of(QEMU_STDERR_LOG, 8192);
    fprintf(stderr, "\n    Hypervisor System Log:\n\n%s\n", errors.c_str());
    if (include_logs) {
        const std::string serial = tail_of(QEMU_SERIAL_LOG, 8192);
        fprintf(stderr, "\n    VM Execution Log:\n\n%s\n", serial.c_str());
    }
}
