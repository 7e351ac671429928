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
#include "qemu/qemu_identity.h"
#include "qemu/qemu_process.h"
#include "qemu/qemu_slot_files.h"
#include "support/clock.h"
#include "support/file_util.h"
#include "support/network.h"
#include "support/process_control.h"

namespace {

// "kavro_" and the elapsed seconds truncated toward zero, as every checkpoint is named.
std::string checkpoint_tag(double elapsed_seconds) {
    // Written as a negated comparison so that NaN, which fails every comparison, also becomes 0
    // before the cast. 12.9 gives "kavro_12" and -3 gives "kavro_0".
    if (!(elapsed_seconds >= 0)) elapsed_seconds = 0;
    return "kavro_" + std::to_string(static_cast<long long>(elapsed_seconds));
}

// Accepts the prefix followed by at least one digit and nothing else: "kavro_12" passes, "kavro_"
// and "kavro_12a" do not. Snapshots with other names are thereby left out of restoring and
// pruning.
bool is_checkpoint_tag(const std::string& tag) {
    return tag.size() > 6 && tag.compare(0, 6, "kavro_") == 0 &&
           tag.find_first_not_of("0123456789", 6) == std::string::npos;
}

// The tag must have passed is_checkpoint_tag, since the first six characters are skipped unseen.
// Comparing numbers matters: as text "kavro_90" would sort after "kavro_100".
long long tag_seconds(const std::string& tag) { return std::atoll(tag.c_str() + 6); }

// The last line of a program's messages, for one log line ("no message" when empty).
std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t start = text.rfind('\n');
    if (start != std::string::npos) text = text.substr(start + 1);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    return text.empty() ? "no message" : text;
}

std::string tail_of(const char* path, unsigned bytes) {
    std::string text;
    // The return code is dropped, so callers get text alone and no sign of a failed read.
    read_file_into_string(path, text, bytes, true);
    return text;
}

// mapped-xattr needs user extended attributes where the share lives; without
// them mapped-file keeps the same metadata in hidden files instead.
std::string share_security_model(const std::string& folder) {
    const char* name = "user.guestpilot.probe";
    // Setting a real attribute shows whether the file system takes one. Flags of 0 mean create or
    // replace, so a probe attribute left behind by an interrupted run does not make the call fail.
    if (setxattr(folder.c_str(), name, "1", 1, 0) == 0) {
        removexattr(folder.c_str(), name);
        return "mapped-xattr";
    }
    return "mapped-file";
}

}  // namespace

// Members are initialised in the order the class declares them, so options_ has to be declared
// ahead of control_ and kvm_probe_, whose arguments read it.
QEMU_MACHINE::QEMU_MACHINE(QEMU_MACHINE_OPTIONS options)
    : options_(std::move(options)),
      control_(qmp_, QEMU_DISK_NODE, options_.monitor_timeout),
      kvm_probe_(options_.kvm_probe_seconds) {}

// Makes no call to power_off or stop_process; a caller that wants QEMU ended must ask for it
// first. A process that outlives its wrapper is looked for by find_running_process at the next
// launch.
QEMU_MACHINE::~QEMU_MACHINE() = default;

int QEMU_MACHINE::initialize(const MACHINE_HOST_FACTS& facts) {
    host_ = facts;
    return find_tools(options_.guest_architecture);
}

int QEMU_MACHINE::find_tools(const std::string& guest_architecture) {
    std::string search = options_.search_path;
    if (search.empty()) {
        const char* path = getenv("PATH");
        search = path ? path : "/usr/bin:/bin";
    }
    tools_ = discover_qemu_tools(search, guest_architecture);
    tools_architecture_ = guest_architecture;
    passt_path_ = find_program(PASST_PROGRAM, search);
    firmware_ = ARM_FIRMWARE{};
    if (tools_.missing.empty() && guest_architecture == "aarch64") {
        firmware_ = find_arm_firmware(options_.firmware_folder);
        tools_.missing = firmware_.missing;
    }
    if (!tools_.missing.empty()) {
        fprintf(stderr, "%s ERROR: QEMU cannot run this job: %s.\n", WRAPPER_PREFIX().text, tools_.missing.c_str());
        start_failure_ = QEMU_START_FAILURE::MISSING_BINARY;
        return ERR_EXEC;
    }
    if (!tools_.has_sandbox)
        fprintf(stderr, "%s NOTE: This QEMU has no seccomp sandbox (-sandbox); it runs without one.\n",
                WRAPPER_PREFIX().text);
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
    // The host port is copied to status_ because choose_port_forwards may put a free port there,
    // while config_ keeps what the job asked for.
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
        // A port saved by an earlier run may be another program's by now.
        const int saved = status_.pf_host_port;
        if (!saved || !is_port_free(saved)) {
            std::vector<int> avoid;
            for (const PORT_FORWARD& forward : status_.port_forwards) avoid.push_back(forward.host_port);
            if (saved) avoid.push_back(saved);
            int port = 0;
            if (int rc = find_free_port(false, port, avoid)) {
                fprintf(stderr, "%s ERROR: No free TCP port on this host for the port forward of the VM (%d).\n",
                        WRAPPER_PREFIX().text, rc);
                return MACHINE_NO_FREE_PORT;
            }
            if (saved)
                fprintf(stderr,
                        "%s NOTE: Host port %d of the port forward is in use by another program; forwarding host port %d to guest port %d instead.\n",
                        WRAPPER_PREFIX().text, saved, port, config_.pf_guest_port);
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
    guest_powered_off_ = guest_panicked_ = false;
    status_.hypervisor_failed = false;
    status_.hypervisor_failure.clear();
    forget_unanswered_queries();
    status_.online = true;
    note_disk_copy();
}

// The caller passes the flag that belongs to the feature, so a method called at every pass writes
// its note once.
void QEMU_MACHINE::note_unsupported(bool& said, const char* what) {
    if (said) return;
    said = true;
    fprintf(stderr, "%s NOTE: %s is not available under QEMU's user networking.\n", WRAPPER_PREFIX().text, what);
}

// What a step of the disk's preparation that did not finish means for the
// launch (the step's partial output is gone already).
int QEMU_MACHINE::image_step_failed(const IMAGE_STEP& step, const char* what) {
    const WRAPPER_PREFIX prefix;
    switch (step.end) {
        case IMAGE_STEP_END::DONE:
            return 0;
        case IMAGE_STEP_END::STOPPED:
            fprintf(stderr, "%s Stopped %s: the client asked the job to end.\n", prefix.text, what);
            return MACHINE_LAUNCH_STOPPED;
        case IMAGE_STEP_END::TIMED_OUT:
            fprintf(stderr, "%s ERROR: Stopped %s: it took longer than its %.0f seconds.\n", prefix.text, what,
                    step.deadline);
            start_failure_ = QEMU_START_FAILURE::PREPARATION_TIMED_OUT;
            return ERR_EXEC;
        case IMAGE_STEP_END::DISK_FULL:
            fprintf(stderr, "%s ERROR: The disk filled up while %s: %s\n", prefix.text, what, step.detail.c_str());
            start_failure_ = QEMU_START_FAILURE::DISK_FULL;
            return ERR_FWRITE;
        case IMAGE_STEP_END::FAILED:
            break;
    }
    if (step.limited)
        fprintf(stderr,
                "%s ERROR: The disk image could not be read within the limits of an untrusted image (%llu MB of "
                "memory, %lu seconds of CPU): %s\n",
                prefix.text, IMAGE_INFO_ADDRESS_SPACE >> 20, IMAGE_INFO_CPU_SECONDS, step.detail.c_str());
    else
        fprintf(stderr, "%s ERROR: The disk image could not be converted.\n%s\n", prefix.text, step.detail.c_str());
    start_failure_ = QEMU_START_FAILURE::UNREADABLE_IMAGE;
    return ERR_FOPEN;
}

// Notes the adapter of the disk copy being made (see QEMU_ADAPTER_FILE): 0;
// ERR_FWRITE when the disk is full (retried later, as a full disk while
// converting is), else ERR_FOPEN.
int QEMU_MACHINE::write_adapter_file() {
    FILE* f = kavro_fopen(QEMU_ADAPTER_FILE, "w");
    bool written = f && fprintf(f, "%s\n", QEMU_NETWORK_DEVICE) > 0;
    if (f && fclose(f) != 0) written = false;
    if (written) return 0;
    const int error = errno;
    fprintf(stderr, "%s ERROR: Cannot write %s: %s.\n", WRAPPER_PREFIX().text, QEMU_ADAPTER_FILE, strerror(error));
    if (error != ENOSPC && error != EDQUOT) return ERR_FOPEN;
    start_failure_ = QEMU_START_FAILURE::DISK_FULL;
    return ERR_FWRITE;
}

// The qcow2 copy of the job's image: its facts read and checked against the
// job's disk bound first, then converted; both bounded in time and memory, and
// both stopped when the client asks the job to end.
int QEMU_MACHINE::prepare_disk() {
    if (kavro_file_exists(QEMU_DISK_COPY)) {
        fprintf(stderr, "%s Using the disk copy %s of an earlier run.\n", WRAPPER_PREFIX().text, QEMU_DISK_COPY);
        legacy_adapter_ = !kavro_file_exists(QEMU_ADAPTER_FILE);
        if (legacy_adapter_)
            fprintf(stderr,
                    "%s NOTE: The disk copy was made by an earlier version, with an e1000 network adapter; the "
                    "machine keeps that adapter so its checkpoints restore.\n",
                    WRAPPER_PREFIX().text);
        return 0;
    }
    legacy_adapter_ = false;
    const std::string partial = std::string(QEMU_DISK_COPY) + ".partial";
    remove_file_retrying(partial.c_str());  // an earlier run's, cut short by a kill
    fprintf(stderr, "%s Converting %s to %s.\n", WRAPPER_PREFIX().text, config_.disk_image_filename.c_str(),
            QEMU_DISK_COPY);
    IMAGE_FACTS facts;
    int rc = image_step_failed(read_image_facts(tools_.img_path, config_.disk_image_filename, launch_watch_, facts),
                               "reading the disk image's facts");
    if (rc) return rc;
    if (host_.disk_bound > 0 && static_cast<double>(facts.virtual_size) > host_.disk_bound) {
        fprintf(stderr,
                "%s ERROR: The disk image %s claims a disk of %llu bytes, more than the job's disk bound of %.0f "
                "bytes; it is not converted.\n",
                WRAPPER_PREFIX().text, config_.disk_image_filename.c_str(), facts.virtual_size, host_.disk_bound);
        start_failure_ = QEMU_START_FAILURE::IMAGE_TOO_LARGE;
        return ERR_FILE_TOO_BIG;
    }
    const IMAGE_STEP step =
        convert_disk_image(tools_.img_path, config_.disk_image_filename, partial, facts.virtual_size, launch_watch_);
    rc = image_step_failed(step, "converting the disk image");
    if (rc) return rc;
    // Renamed only when whole, so a conversion cut short is never taken for the disk.
    // The adapter first: a copy in place without it would be taken for an
    // earlier version's.
    rc = write_adapter_file();
    if (rc) {
        remove_file_retrying(partial.c_str());
        return rc;
    }
    if (rename_file_retrying(partial.c_str(), QEMU_DISK_COPY) != 0) return ERR_FOPEN;
    fprintf(stderr, "%s Disk image converted in %.1f seconds.\n", WRAPPER_PREFIX().text, step.seconds);
    return 0;
}

void QEMU_MACHINE::find_running_process() {
    const int pid = read_pid_file(QEMU_PID_FILE);
    if (pid <= 0) return;
    // The file may be stale (ids are reused) or planted: only a process proven
    // to be this slot's QEMU is ever signalled.
    // The earlier run may have ended inside a stopped slice of the CPU cap.
    if (signal_slot_qemu(pid, SIGCONT, ".", options_.proc_root) != 0) {
        if (process_is_alive(pid))
            fprintf(stderr, "%s NOTE: %s names process %d, which is not this slot's QEMU; it is left alone.\n",
                    WRAPPER_PREFIX().text, QEMU_PID_FILE, pid);
        return;
    }
    fprintf(stderr, "%s Found the QEMU process %d of an earlier run.\n", WRAPPER_PREFIX().text, pid);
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
        // QEMU creates its socket some time after it starts, so a refused connection is normal at
        // first and is tried again every tenth of a second until the deadline.
        rc = qmp_.connect_path(QEMU_MONITOR_SOCKET);
        if (rc == 0) break;
        // A child that has already ended will not create the socket, so the wait stops at once
        // instead of using up start_timeout.
        if (own_child_ && !poll_child(status_.process_id).running) return -1;
        if (monotonic_seconds() >= deadline) return -1;
        kavro_sleep(0.1);
    }
    // Whoever can open this socket controls the machine, so access is narrowed to the owning user.
    chmod(QEMU_MONITOR_SOCKET, 0600);
    // QMP accepts other commands only after its capabilities handshake, so this must succeed
    // before control_ is used. On failure the connection stays open and both callers close it,
    // start_process through stop_process.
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
    launch.guest_architecture = config_.guest_architecture;
    if (config_.guest_architecture == "aarch64") {
        launch.firmware_code = firmware_.code;
        launch.firmware_vars = QEMU_FIRMWARE_VARS_COPY;
    }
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
    if (legacy_adapter_) {
        launch.network_device = QEMU_LEGACY_NETWORK_DEVICE;
        launch.network_boot_rom = true;
    }
    int network_fd = -1;
    int rc = choose_network(launch, network_fd);
    if (rc) return rc;
    if (config_.enable_remotedesktop) launch.vnc_socket = QEMU_VNC_SOCKET;
    launch.serial_log = QEMU_SERIAL_LOG;
    launch.monitor_socket = QEMU_MONITOR_SOCKET;
    launch.pid_file = QEMU_PID_FILE;

    bool known = false;
    qemu_disk_mapping(config_.vm_disk_controller_type, known);
    // The arm64 machine's disk is virtio whatever the type says.
    if (!known && launch.guest_architecture != "aarch64")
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
    // A guest's power-off stops the machine instead of ending QEMU: the
    // guest's SHUTDOWN event then always reaches the monitor (an exiting QEMU
    // may not flush it), and a snapshot in progress concludes (QEMU 7.2 aborts
    // in bdrv_poll_co when it exits with a snapshot job running). The end of
    // the job quits it.
    args.push_back("-no-shutdown");
    remove_file_retrying(QEMU_MONITOR_SOCKET);
    remove_file_retrying(QEMU_PID_FILE);
    remove_file_retrying(QEMU_SERIAL_LOG);
    remove_file_retrying(QEMU_VNC_SOCKET);
    serial_echo_.reset();

    struct stat log_stat;
    stderr_start_ = stat(QEMU_STDERR_LOG, &log_stat) == 0 ? static_cast<long>(log_stat.st_size) : 0;
    ended_how_.clear();
    shutdown_reason_.clear();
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
    guest_powered_off_ = guest_panicked_ = false;
    status_.hypervisor_failed = false;
    status_.hypervisor_failure.clear();
    forget_unanswered_queries();
    fprintf(stderr, "%s Started QEMU (%s), process ID: %d\n", WRAPPER_PREFIX().text, use_kvm_ ? "KVM" : "TCG", pid);
    if (connect_monitor() != 0) {
        stop_process();
        refresh_logs();
        fprintf(stderr, "%s ERROR: QEMU did not start: %s.\n", WRAPPER_PREFIX().text,
                qemu_start_failure_name(start_failure_));
        return ERR_EXEC;
    }
    // QEMU opened its disk before it served the monitor.
    note_disk_copy();
    if (launch.network == QEMU_NETWORK::PASST && !passt_.running())
        fprintf(stderr, "%s NOTE: passt, the guest's network, ended as QEMU started (%s); the guest has no network.\n",
                WRAPPER_PREFIX().text, one_line(tail_of(QEMU_PASST_LOG, 512)).c_str());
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
    int rc = passt_.start(passt_path_, status_.port_forwards, QEMU_PASST_LOG, fd);
    // passt stops within milliseconds when it cannot serve (no network
    // interface to take its settings from: an offline host): a moment's look.
    const double until = monotonic_seconds() + PASST_START_LOOK_SECONDS;
    while (rc == 0 && passt_.running() && monotonic_seconds() < until) kavro_sleep(0.02);
    if (rc != 0 || !passt_.running()) {
        if (fd >= 0) close(fd);
        fd = -1;
        passt_.stop();
        // As without passt: forwards only, never a way to the host.
        fprintf(stderr, "%s NOTE: passt could not start (%s); the guest runs without outbound network this time.\n",
                WRAPPER_PREFIX().text,
                rc != 0 ? strerror(rc) : one_line(tail_of(QEMU_PASST_LOG, 512)).c_str());
        return 0;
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
    // poll sets crashed but does not clear it, and keeps online false while it is set, so a new
    // run has to clear it here.
    status_.crashed = false;
    status_.suspended = false;
    // Makes the first logged poll report the change from "poweroff" to whatever state QEMU then
    // gives.
    last_state_ = "poweroff";
    int rc = start_process(true);
    if (rc) return rc;
    if (restore) {
        rc = restore_checkpoint();
        // Booting afresh after a failed restore would silently drop the job's progress, so the
        // held QEMU is ended and the error handed up.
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
    stderr_start_ = 0;
    start_failure_ = QEMU_START_FAILURE::NONE;
    facts_ = MACHINE_FAILURE_FACTS{};
    // The parsed job file has the last word on the guest's kind (the
    // start-up checks read its first mention ahead).
    if (!tools_architecture_.empty() && config_.guest_architecture != tools_architecture_) {
        const int rc = find_tools(config_.guest_architecture);
        if (rc) return rc;
    }
    for (int orphan : end_qemu_of_removed_slots(options_.proc_root))
        fprintf(stderr, "%s NOTE: Ended QEMU process %d, left running by a job whose slot is gone.\n",
                WRAPPER_PREFIX().text, orphan);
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
    if (restore_checkpoint && !kavro_file_exists(QEMU_DISK_COPY))
        fprintf(stderr,
                "%s WARNING: The disk copy %s is gone although the job has run before: its checkpoints are lost, "
                "and the machine starts afresh from the job's image.\n",
                WRAPPER_PREFIX().text, QEMU_DISK_COPY);
    int rc = prepare_disk();
    if (rc) return rc;
    if (config_.guest_architecture == "aarch64" &&
        make_firmware_vars_copy(firmware_.vars, QEMU_FIRMWARE_VARS_COPY, why) != 0) {
        fprintf(stderr, "%s ERROR: %s.\n", WRAPPER_PREFIX().text, why.c_str());
        return ERR_FOPEN;
    }
    if (config_.register_only) return ERR_FOPEN;

    rc = choose_port_forwards();
    if (rc) return rc;

    const std::string architecture = host_.architecture.empty() ? host_architecture() : host_.architecture;
    const std::string& guest = config_.guest_architecture;
    const ACCEL_CHOICE choice =
        !guest_fits_host(guest, architecture)
            ? emulated_guest_choice(options_.acceleration, guest, architecture)
            : choose_acceleration(options_.acceleration, probe_kvm_device(options_.kvm_device, architecture),
                                  kavro_file_exists(QEMU_KVM_FAILED_FILE));
    use_kvm_ = choice.use_kvm;
    fprintf(stderr, "%s Acceleration: %s\n", WRAPPER_PREFIX().text, choice.reason.c_str());

    // The disk copy is made (it may have taken long): a stop asked for
    // meanwhile ends here, before QEMU runs.
    if (config_.stop_requested && config_.stop_requested()) return MACHINE_LAUNCH_STOPPED;
    restored_ = restore_checkpoint;
    rc = run_machine(restore_checkpoint);
    // Under auto, a KVM start that failed (QEMU ended, or would not restore or
    // run the machine) is tried once more under TCG, unless it failed for a
    // cause TCG shares.
    const bool kvm_cause = start_failure_ == QEMU_START_FAILURE::NONE ||
                           start_failure_ == QEMU_START_FAILURE::NO_USABLE_KVM ||
                           start_failure_ == QEMU_START_FAILURE::KVM_HELD;
    if (rc && use_kvm_ && options_.acceleration == ACCEL_MODE::AUTO && kvm_cause) {
        std::string how = kvm_failure_line(errors_since_start());
        if (how.empty()) how = ended_how_.empty() ? "QEMU did not start" : "QEMU ended: " + ended_how_;
        else how = "QEMU said: " + how;
        fprintf(stderr, "%s NOTE: KVM failed to start the guest (%s); restarting it under TCG.\n",
                WRAPPER_PREFIX().text, how.c_str());
        start_failure_ = QEMU_START_FAILURE::NONE;
        rc = restart_under_tcg();
    }
    if (rc) return rc;
    // Watched until the guest's first line; a restored guest, past its early
    // boot, only for KVM's failures.
    if (use_kvm_)
        kvm_probe_.start(monotonic_seconds(), options_.acceleration == ACCEL_MODE::KVM, !restore_checkpoint);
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
        ended_how_ = child.describe();
        fprintf(stderr, "%s QEMU ended: %s.\n", WRAPPER_PREFIX().text, ended_how_.c_str());
    }
}

// Only a guest that powered itself off (or rebooted, which -no-reboot makes an
// end) has ended the job's machine. QEMU killed (as the OOM killer does),
// failing, stopped by an error, or gone without the guest's own shutdown is a
// fault of QEMU or of the host: the job is resumed later from its checkpoint.
void QEMU_MACHINE::judge_stop(const std::string& state) {
    if (status_.hypervisor_failed) return;
    std::string why;
    if (has_exit_status_ && exit_wait_status_ != 0) {
        why = "QEMU ended: " + ended_how_;
    } else if (state == "guest-panicked" || state == "internal-error" || state == "io-error") {
        why = "machine state '" + state + "'";
    } else if (guest_panicked_) {
        why = "the guest reported a kernel panic";
    } else if ((state == "poweroff" || state == "shutdown") && !guest_powered_off_) {
        why = exited_ ? "QEMU ended" : "QEMU's monitor closed";
        why += shutdown_reason_.empty() ? " without a shutdown by the guest"
                                        : " without a shutdown by the guest (shutdown reason '" + shutdown_reason_ + "')";
    }
    if (why.empty()) return;
    status_.hypervisor_failed = true;
    status_.hypervisor_failure = why;
}

void QEMU_MACHINE::handle_event(const QMP_EVENT& event, bool log_state) {
    if (event.name == "GUEST_PANICKED") {
        status_.crashed = true;
        guest_panicked_ = true;
        fprintf(stderr, "%s ERROR: The guest reported a kernel panic.\n", WRAPPER_PREFIX().text);
    } else if (event.name == "SUSPEND") {
        // A guest asleep in RAM would idle the job for good: it is woken at
        // once, and said once (the guest may do it again and again).
        const QMP_REPLY woken = control_.wakeup();
        if (!said_woken_ || !woken.ok())
            fprintf(stderr, "%s NOTE: The guest suspended itself to RAM; %s.\n", WRAPPER_PREFIX().text,
                    woken.ok() ? "it was woken" : ("it could not be woken: " + woken.summary()).c_str());
        said_woken_ = said_woken_ || woken.ok();
    } else if (event.name == "SHUTDOWN") {
        shutdown_reason_ = json_text(event.data, "reason");
        if (json_flag(event.data, "guest") && (shutdown_reason_ == "guest-shutdown" || shutdown_reason_ == "guest-reset"))
            guest_powered_off_ = true;
        if (log_state)
            fprintf(stderr, "%s The machine shut down (%s).\n", WRAPPER_PREFIX().text, shutdown_reason_.c_str());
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
    // The exit first: a QEMU that has ended has sent all it ever will, so the
    // pump below reads its last events (the guest's shutdown among them).
    note_exit();
    if (qmp_.connected()) qmp_.pump();
    while (qmp_.has_event()) handle_event(qmp_.next_event(), log_state);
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
        if (reply.outcome == QMP_OUTCOME::TIMEOUT) {
            watch_kvm_start(last_state_);
            return;
        }
        if (!reply.ok()) state = qmp_.connected() ? last_state_ : "poweroff";
        while (qmp_.has_event()) handle_event(qmp_.next_event(), log_state);
    } else if (!exited_ && status_.process_id && !own_child_ &&
               is_slot_qemu(status_.process_id, ".", options_.proc_root)) {
        state = last_state_;  // an earlier run's QEMU whose monitor is gone: still there
    }
    if (watch_kvm_start(state)) return;
    if (state == "guest-panicked" || state == "internal-error" || state == "io-error") status_.crashed = true;
    judge_stop(state);
    status_.online = !status_.crashed && !status_.hypervisor_failed && state != "poweroff" && state != "shutdown";
    if (state == "paused") status_.suspended = true;
    else if (state == "running") status_.suspended = false;
    if (log_state && state != last_state_)
        fprintf(stderr, "%s VM state change detected. (old = '%s', new = '%s')\n", WRAPPER_PREFIX().text,
                last_state_.c_str(), state.c_str());
    last_state_ = state;
}

std::string QEMU_MACHINE::errors_since_start() {
    std::string text;
    FILE* f = kavro_fopen(QEMU_STDERR_LOG, "rb");
    if (!f) return text;
    struct stat st;
    long from = stderr_start_;
    if (fstat(fileno(f), &st) == 0 && st.st_size - from > 8192) from = static_cast<long>(st.st_size) - 8192;
    if (fseek(f, from, SEEK_SET) == 0) {
        char chunk[8192];
        size_t n = fread(chunk, 1, sizeof(chunk), f);
        text.assign(chunk, n);
    }
    fclose(f);
    return text;
}

// A restart under TCG after KVM failed; the choice is kept in the slot for
// the job's later runs.
int QEMU_MACHINE::restart_under_tcg() {
    stop_process();
    // The failed machine's last events (its quit's SHUTDOWN) are not the new one's.
    while (qmp_.has_event()) qmp_.next_event();
    use_kvm_ = false;
    if (FILE* f = kavro_fopen(QEMU_KVM_FAILED_FILE, "w")) {
        fputs("KVM failed to run this job's guest; its later runs use TCG.\n", f);
        fclose(f);
    }
    cgroup_.remove();
    cgroup_tried_ = false;
    const int rc = run_machine(restored_);
    if (rc == 0 && cpu_cap_percent_ < 100) set_cpu_cap(cpu_cap_percent_);
    return rc;
}

bool QEMU_MACHINE::watch_kvm_start(const std::string& state) {
    if (kvm_probe_.state() != KVM_BOOT_PROBE::STATE::WATCHING) return false;
    KVM_START_SIGNS signs;
    signs.serial_text = tail_of(QEMU_SERIAL_LOG, 4096);
    signs.state = state;
    signs.qemu_ended = own_child_ && exited_;
    signs.ended_how = ended_how_;
    signs.guest_powered_off = shutdown_reason_ == "guest-shutdown";
    signs.stderr_text = errors_since_start();
    const KVM_BOOT_PROBE::STATE probe = kvm_probe_.update(monotonic_seconds(), signs);
    if (probe == KVM_BOOT_PROBE::STATE::STUCK_FORCED) {
        fprintf(stderr, "%s WARNING: The guest wrote nothing to its console within %.0f seconds under KVM.\n",
                WRAPPER_PREFIX().text, kvm_probe_.bound());
        return false;
    }
    if (probe != KVM_BOOT_PROBE::STATE::RESTART_UNDER_TCG) return false;
    if (kvm_probe_.failure().empty())
        fprintf(stderr,
                "%s NOTE: The guest wrote nothing to its console within %.0f seconds under KVM; restarting it "
                "under TCG.\n",
                WRAPPER_PREFIX().text, kvm_probe_.bound());
    else
        fprintf(stderr, "%s NOTE: KVM failed to start the guest (%s); restarting it under TCG.\n",
                WRAPPER_PREFIX().text, kvm_probe_.failure().c_str());
    restart_under_tcg();
    return true;
}

void QEMU_MACHINE::refresh_logs() {
    const std::string errors = errors_since_start();
    start_failure_ = classify_qemu_failure(errors) != QEMU_START_FAILURE::NONE ? classify_qemu_failure(errors)
                                                                               : start_failure_;
    facts_.kvm_held = start_failure_ == QEMU_START_FAILURE::KVM_HELD;
    facts_.kvm_unusable = start_failure_ == QEMU_START_FAILURE::NO_USABLE_KVM;
    facts_.memory_refused = start_failure_ == QEMU_START_FAILURE::NOT_ENOUGH_MEMORY;
    facts_.program_missing = start_failure_ == QEMU_START_FAILURE::MISSING_BINARY;
    facts_.image_unreadable = start_failure_ == QEMU_START_FAILURE::UNREADABLE_IMAGE;
    facts_.image_too_large = start_failure_ == QEMU_START_FAILURE::IMAGE_TOO_LARGE;
    facts_.disk_full = start_failure_ == QEMU_START_FAILURE::DISK_FULL;
    facts_.preparation_timed_out = start_failure_ == QEMU_START_FAILURE::PREPARATION_TIMED_OUT;
}

double QEMU_MACHINE::cpu_time() {
    if (status_.process_id && !exited_) {
        const double seconds = process_cpu_seconds(status_.process_id);
        // Keeps the reported time from going backwards when a new process starts counting from
        // zero: with 40 seconds used before a restart and 5 since, the answer stays 40.
        if (seconds > highest_cpu_time_) highest_cpu_time_ = seconds;
    }
    return highest_cpu_time_;
}

int QEMU_MACHINE::get_exit_status(int& status) {
    note_exit();
    // 0 stands both for a clean exit and for no status known, for instance while QEMU still runs
    // or when it was not our child.
    status = has_exit_status_ ? exit_wait_status_ : 0;
    return 0;
}

int QEMU_MACHINE::pause() {
    reset_process_priority();
    QMP_REPLY reply = control_.stop();
    if (!reply.ok()) return ERR_EXEC;
    // Set at once, so that callers see the pause without waiting for the next poll to read the
    // state "paused".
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
        const bool gone = own_child_ ? exited_ : !is_slot_qemu(status_.process_id, ".", options_.proc_root);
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
        const bool gone = own_child_ ? exited_ : !is_slot_qemu(pid, ".", options_.proc_root);
        if (gone || pid <= 0) break;
        if (monotonic_seconds() >= deadline) {
            fprintf(stderr, "%s VM did not power off when requested.\n", WRAPPER_PREFIX().text);
            // Our own child until reaped; anything else only once proven ours.
            const int killed = own_child_ ? kill_process(pid) : signal_slot_qemu(pid, SIGKILL, ".", options_.proc_root);
            if (killed != 0) {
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
                while (is_slot_qemu(pid, ".", options_.proc_root) && monotonic_seconds() < until) kavro_sleep(0.1);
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
    return own_child_ ? !exited_ : is_slot_qemu(status_.process_id, ".", options_.proc_root);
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
    // A restart that only completes an earlier run's clean-up has not met
    // that run's QEMU yet: it is powered off too.
    if (!status_.process_id) find_running_process();
    power_off();
    cgroup_.remove();
    floppy_.reset();
    // The logs stay for the operator, as the other hypervisor's copies do.
    passt_.stop();
    for (const char* file :
         {QEMU_DISK_COPY, QEMU_ADAPTER_FILE, QEMU_FIRMWARE_VARS_COPY, QEMU_MONITOR_SOCKET, QEMU_PID_FILE,
          QEMU_KVM_FAILED_FILE, QEMU_VNC_SOCKET})
        remove_file_retrying(file);
}

void QEMU_MACHINE::set_priority(int nice_value) {
    if (!status_.process_id) return;
    // Every thread of QEMU (its virtual CPUs are threads) has its own nice value.
    const std::string tasks = "/proc/" + std::to_string(status_.process_id) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) {
        // Without the thread list the call reaches just the main thread, whose thread ID equals
        // the pid.
        setpriority(PRIO_PROCESS, status_.process_id, nice_value);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        // atoi gives 0 for the "." and ".." entries, which this skips. PRIO_PROCESS with 0 would
        // change the calling thread itself.
        if (tid > 0) setpriority(PRIO_PROCESS, tid, nice_value);
    }
    closedir(dir);
}

void QEMU_MACHINE::lower_process_priority() {
    if (!status_.process_id) return;
    fprintf(stderr, "%s Lowering VM Process priority.\n", WRAPPER_PREFIX().text);
    // Nice values run up to 19, so 10 makes the guest yield to ordinary work at 0 without putting
    // it last.
    set_priority(10);
}

void QEMU_MACHINE::reset_process_priority() {
    if (!status_.process_id) return;
    fprintf(stderr, "%s Restoring VM Process priority.\n", WRAPPER_PREFIX().text);
    set_priority(0);
}

// An empty result means either that no tag has the checkpoint form or that the list could not be
// read.
std::string QEMU_MACHINE::newest_snapshot() {
    std::vector<std::string> tags;
    if (!control_.list_snapshots(tags).ok()) return "";
    // The scan compares seconds, so of 60, 100 and 90 it picks 100 whatever the order of the list;
    // between equal times the later entry wins.
    std::string newest;
    for (const auto& tag : tags)
        if (is_checkpoint_tag(tag) && (newest.empty() || tag_seconds(tag) >= tag_seconds(newest))) newest = tag;
    return newest;
}

int QEMU_MACHINE::take_checkpoint(double elapsed_seconds, bool& deferred) {
    deferred = false;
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
            deferred = true;
            return 0;
        }
        if (reply.outcome == QMP_OUTCOME::DISCONNECTED && process_gone_soon()) {
            // The guest powered itself off as the save began: nothing is wrong
            // with the machine, and the next pass ends the job as it ended.
            fprintf(stderr, "%s NOTE: The machine stopped before its checkpoint could be taken.\n",
                    WRAPPER_PREFIX().text);
            deferred = true;
            return 0;
        }
        fprintf(stderr, "%s ERROR: Snapshot failed: %s.\n", WRAPPER_PREFIX().text, reply.summary().c_str());
        return ERR_EXEC;
    }
    said_share_mounted_ = false;
    if (!snapshot_in_disk_copy()) {
        fprintf(stderr,
                "%s ERROR: The checkpoint is not in the disk copy %s: the file QEMU writes was deleted or "
                "replaced; it does not count.\n",
                WRAPPER_PREFIX().text, QEMU_DISK_COPY);
        return ERR_FOPEN;
    }
    fprintf(stderr, "%s Checkpoint completed.\n", WRAPPER_PREFIX().text);
    const int pruned = prune_checkpoints(false);
    // QEMU ended while the older snapshots went: the checkpoint made stands,
    // and the next pass tells how QEMU ended.
    if (pruned != 0 && !qmp_.connected() && process_gone_soon()) return 0;
    return pruned;
}

// Device and inode of a file that is still linked into the slot.
static bool linked_file_identity(const char* path, unsigned long long& device, unsigned long long& inode) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

void QEMU_MACHINE::note_disk_copy() {
    unsigned long long device = 0, inode = 0;
    have_disk_identity_ = linked_file_identity(QEMU_DISK_COPY, device, inode) &&
                          process_has_file_open(status_.process_id, device, inode, options_.proc_root) != 0;
    disk_device_ = device;
    disk_inode_ = inode;
}

// Whether the snapshot just saved is in qemu/disk.qcow2 as the slot has it: the
// file QEMU writes must still be that one (not deleted, not replaced), or the
// checkpoint would be lost at the next start.
bool QEMU_MACHINE::snapshot_in_disk_copy() {
    if (status_.process_id <= 0) return true;  // a monitor brought by a tool: no process to look at
    unsigned long long device = 0, inode = 0;
    if (!linked_file_identity(QEMU_DISK_COPY, device, inode)) return false;
    const int open = process_has_file_open(status_.process_id, device, inode, options_.proc_root);
    if (open >= 0) return open == 1;
    // QEMU's descriptors cannot be looked at: the file it opened at its start.
    return have_disk_identity_ && device == disk_device_ && inode == disk_inode_;
}

int QEMU_MACHINE::restore_checkpoint() {
    const std::string tag = newest_snapshot();
    status_.checkpoint_missing = tag.empty();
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
        // With 60, 120 and 180 stored, false deletes 60 and 120 and true deletes all three.
        // Snapshots whose names lack the checkpoint form stay in both cases.
        if (!is_checkpoint_tag(tag) || (tag == newest && !delete_current)) continue;
        fprintf(stderr, "%s Deleting stale snapshot %s.\n", WRAPPER_PREFIX().text, tag.c_str());
        // One failed deletion does not end the loop; the rest are still tried and the error is
        // returned at the end.
        if (!control_.snapshot_delete(tag).ok()) rc = ERR_EXEC;
    }
    return rc;
}

int QEMU_MACHINE::set_network_access(bool enabled) {
    status_.network_suspended = !enabled;
    fprintf(stderr, "%s %s network access for VM.\n", WRAPPER_PREFIX().text, enabled ? "Enabling" : "Disabling");
    return control_.set_link(QEMU_NETDEV_ID, enabled).ok() ? 0 : ERR_EXEC;
}

// The byte count is left unset, so callers must check the return code before using it. Sent and
// received share one flag, and the note appears once for both.
int QEMU_MACHINE::get_network_bytes_sent(double&) {
    note_unsupported(said_traffic_, "Counting the guest's network traffic");
    return ERR_NOT_IMPLEMENTED;
}

int QEMU_MACHINE::get_network_bytes_received(double&) {
    note_unsupported(said_traffic_, "Counting the guest's network traffic");
    return ERR_NOT_IMPLEMENTED;
}

int QEMU_MACHINE::set_bandwidth_limit(int kilobytes) {
    // Zero or less means no limit was asked for, which is met already and so counts as success.
    if (kilobytes <= 0) return 0;
    note_unsupported(said_bandwidth_, "A bandwidth limit");
    return ERR_NOT_IMPLEMENTED;
}

int QEMU_MACHINE::set_cpu_cap(int percent) {
    fprintf(stderr, "%s Setting CPU throttle for VM. (%d%%)\n", WRAPPER_PREFIX().text, percent);
    // Stored before the check for a process, so that poll can apply the cap again after restarting
    // QEMU under TCG.
    cpu_cap_percent_ = percent;
    if (!status_.process_id || exited_) return 0;
    const int cpus = std::max(1, std::atoi(config_.vm_cpu_count.c_str()));
    // The cgroup is tried once for a process. If attaching fails, later calls go straight to the
    // duty cycle without repeating the message.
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
    // A cgroup's CPU quota counts time across all CPUs, so the CPU count is needed as well: 50
    // percent of 4 CPUs is the work of two.
    if (cgroup_.attached()) return cgroup_.set(percent, cpus);
    // The duty cycle works on the whole process, so the share is of one period
    // whatever the CPU count.
    if (percent >= 100 || percent <= 0) {
        // A share of zero or less is treated as no cap, like 100 or more, since a QEMU stopped for
        // the whole period could not answer its monitor.
        duty_cycle_.reset();
        return 0;
    }
    // The thread is tied to the pid given here, so stop_process drops it and a later process gets
    // a new one.
    if (!duty_cycle_) duty_cycle_.reset(new DUTY_CYCLE_THREAD(status_.process_id));
    duty_cycle_->set_percent(percent);
    return 0;
}

int QEMU_MACHINE::send_floppy(const std::string& text) {
    // 1 tells the caller that the job has no floppy channel; floppy_ is also empty before launch
    // and after clean_up.
    if (!config_.enable_floppyio || !floppy_) return 1;
    floppy_->send(text);
    return 0;
}

int QEMU_MACHINE::receive_floppy(std::string& text) {
    if (!config_.enable_floppyio || !floppy_) return 1;
    int rc = floppy_->receive(&text);
    // Negative codes are errors and pass through; a positive result becomes 0, so callers can
    // treat anything but 0 as failure.
    return rc < 0 ? rc : 0;
}

// A relative path, resolved against the working directory both by the attribute probe and on
// QEMU's command line.
std::string QEMU_MACHINE::shared_folder_path() { return "shared"; }

void QEMU_MACHINE::dump_hypervisor_logs(bool include_logs) {
    const std::string errors = tail_of(QEMU_STDERR_LOG, 8192);
    // At a clean end (no machine logs asked for) messages that every good run
    // prints would only look like a failure's dump.
    if (!include_logs && qemu_messages_are_informational(errors)) {
        fprintf(stderr, "%s QEMU's messages (%s) hold no error.\n", WRAPPER_PREFIX().text, QEMU_STDERR_LOG);
        return;
    }
    fprintf(stderr, "\n    Hypervisor System Log:\n\n%s\n", errors.c_str());
    if (include_logs) {
        const std::string serial = tail_of(QEMU_SERIAL_LOG, 8192);
        fprintf(stderr, "\n    VM Execution Log:\n\n%s\n", serial.c_str());
    }
}
