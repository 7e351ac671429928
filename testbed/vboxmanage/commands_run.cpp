// Running machines: startvm and controlvm.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/clock.h"
#include "testbed/vboxmanage/commands.h"
#include "testbed/vboxmanage/guest_process.h"
#include "testbed/vboxmanage/text_util.h"

// Starts machines and controls running ones, where a running machine is a separate process of this
// same executable in guest mode. command_startvm checks the machine, picks a mode and has
// spawn_guest launch the process, which answers through a pipe before the machine is recorded as
// running. The process id and start token stored then are what command_controlvm later uses to
// signal that process. The registry's state, those two fields and the marker files must change
// together, so both commands clear the markers when a run begins or ends.
extern char** environ;

namespace standin {

namespace {

const char kMiscFile[] = "VBoxManageMisc.cpp";

// VBox.log -> VBox.log.1 -> .2 -> .3, as VirtualBox keeps three old logs.
void rotate_logs(const std::string& folder) {
    // Works from the oldest log down: .2 replaces .3, .1 becomes .2, and then the current log
    // becomes .1. Going the other way would overwrite a log before it had been moved. Results of
    // rename are ignored, so gaps in the series do no harm.
    std::string base = folder + "/VBox.log";
    for (int i = 2; i >= 1; --i) {
        rename((base + "." + std::to_string(i)).c_str(), (base + "." + std::to_string(i + 1)).c_str());
    }
    rename(base.c_str(), (base + ".1").c_str());
}

// What spawn_guest hands back: the process id to record and the guest's answer, which the caller
// has to check.
struct SPAWNED {
    int pid = 0;
    std::string reply;  // "ok", "fail", or empty when the guest died first
};

// Launches the guest and waits for its answer. False means no process was started and *problem
// holds the system's error text; true means a process exists, even if it reported failure or said
// nothing.
bool spawn_guest(INVOCATION& inv, const MACHINE& m, const std::string& mode, const std::string& detail,
                 SPAWNED* spawned, std::string* problem) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *problem = strerror(errno);
        return false;
    }
    // Only the write end reaches the guest.
    fcntl(fds[1], F_SETFD, 0);
    // Both stay empty strings when the machine has no such device, so the arguments after them
    // keep their positions. With several loaded floppy drives the last one found wins; of the
    // shared folders the first is passed.
    std::string floppy, shared;
    for (const ATTACHMENT& a : m.attachments) {
        if (a.type != "fdd" || a.medium.empty()) continue;
        if (MEDIUM* medium = inv.registry().find_medium_by_uuid(a.medium)) floppy = medium->location;
    }
    if (!m.shared_folders.empty()) shared = m.shared_folders.front().host_path;
    // The order is a contract with the code that reads the guest arguments. The pipe's descriptor
    // travels as decimal text, which works because a spawned process keeps the descriptor numbers
    // it inherits.
    std::vector<std::string> args = {"VBoxManage",  kGuestModeOption, inv.home, m.uuid, m.name,
                                     m.log_folder() + "/VBox.log", floppy, shared,
                                     std::to_string(fds[1]), mode, detail};
    // The pointers lead into the strings of args, so args must not change between here and
    // posix_spawn. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The guest outlives this command. If it kept the inherited streams, a caller reading this
    // command's output through a pipe would not see the end until the guest ended too.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals are inherited by a new process. Clearing the mask and restoring
    // default actions makes sure that the SIGTERM, SIGUSR1 and SIGUSR2 sent by controlvm can reach
    // the guest.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGUSR1, SIGUSR2, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The mask and defaults set above take effect through these flags. The new session detaches
    // the guest from the caller's terminal, so Ctrl-C or a hangup there does not end the machine.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, inv.executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must give up its copy of the write end, or the read loop below would not see end
    // of file when the guest closes its own.
    close(fds[1]);
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) {
        close(fds[0]);
        *problem = strerror(rc);
        return false;
    }
    spawned->pid = pid;
    // The guest answers once its log holds the process id (or the failure).
    struct pollfd p = {fds[0], POLLIN, 0};
    char buffer[16] = {0};
    std::string reply;
    // Reads until the guest closes its end, since an answer may come in pieces. Each wait lasts at
    // most ten seconds; a timeout leaves whatever has arrived so far, possibly nothing.
    while (poll(&p, 1, 10000) > 0) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    spawned->reply = trim(reply);
    return true;
}

}  // namespace

// Checks arguments, machine and lock first, so a refused start leaves logs, markers and state
// alone. After that the result depends on the guest's answer.
int command_startvm(INVOCATION& inv) {
    if (inv.args.size() < 2) return inv.syntax_error("Not enough parameters");
    for (size_t i = 2; i < inv.args.size(); ++i) {
        // The session type is checked but has no further effect here. A trailing --type without a
        // value falls through to the invalid parameter error.
        if (inv.args[i] == "--type" && i + 1 < inv.args.size()) {
            const std::string& type = inv.args[++i];
            if (type != "headless" && type != "gui" && type != "sdl" && type != "separate") {
                return inv.syntax_error("Invalid session type '" + type + "'");
            }
        } else {
            return inv.syntax_error("Invalid parameter '" + inv.args[i] + "'");
        }
    }
    MACHINE* m = inv.machine_argument(1);
    if (!m) return inv.machine_not_found(inv.args[1], kMiscFile, 595, "FindMachine(Bstr(pszVM).raw(), machine.asOutParam())");
    if (m->has_session()) {
        return inv.com_error("The machine '" + m->name + "' is already locked by a session (or being locked or unlocked)",
                             VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
                             "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                             "progress.asOutParam())",
                             727, kMiscFile);
    }
    // Killed before it did anything: the machine stays as it was.
    if (inv.script.startvm_killed == "before") raise(SIGKILL);
    // The folder has to exist before the logs are rotated and the guest is given its log path.
    make_directories(m->log_folder());
    make_directories(inv.home + "/vboxmanage-run");
    rotate_logs(m->log_folder());
    // Removed before the guest is spawned, so that a marker found later cannot stem from an
    // earlier run.
    unlink(exit_marker_path(inv.home, m->uuid).c_str());
    unlink(state_marker_path(inv.home, m->uuid).c_str());
    inv.print("Waiting for VM \"" + m->name + "\" to power on...\n");

    std::string mode = m->state == "saved" ? "restore" : "start";
    // A scripted failure takes precedence, and the adapter check is then skipped.
    std::string failure = inv.script.start_failure, detail;
    if (failure.empty() && m->setting("nic1") == "bridged") {
        // A bridged adapter needs an existing host interface.
        detail = m->setting("bridgeadapter1");
        bool found = false;
        for (const std::string& name : host_interfaces(inv.script)) found = found || name == detail;
        if (!found) failure = "VERR_INTNET_FLT_IF_NOT_FOUND";
    }
    // The guest is launched even for a failure already known, for example with mode
    // "fail:VERR_INTNET_FLT_IF_NOT_FOUND", so that the failure reaches the log.
    if (!failure.empty()) mode = "fail:" + failure;
    SPAWNED spawned;
    std::string problem;
    if (!spawn_guest(inv, *m, mode, detail, &spawned, &problem)) {
        return inv.com_error("Failed to launch the VM process (" + problem + ")", NS_ERROR_FAILURE, "MachineWrap",
                             "IMachine", "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                             "progress.asOutParam())", 727, kMiscFile);
    }
    // An empty answer counts as failure too. Without a known cause it is reported as
    // VERR_INTERNAL_ERROR.
    if (spawned.reply != "ok") {
        std::string status = failure.empty() ? "VERR_INTERNAL_ERROR" : failure;
        inv.error_line(power_up_failure_text(status, detail));
        inv.error_line("Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface IConsole");
        // A failed restore keeps the saved state, so the next start tries to restore again.
        m->state = m->state == "saved" ? "saved" : "poweroff";
        m->state_changed_at = wall_seconds();
        inv.touch();
        return EXIT_FAILED;
    }
    m->state = "running";
    // The start token is kept beside the id because the system may reuse an id; guest_alive is
    // given both.
    m->pid = spawned.pid;
    m->pid_start = process_start_token(spawned.pid);
    m->started_at = wall_seconds();
    m->state_changed_at = m->started_at;
    inv.touch();
    if (inv.script.startvm_killed == "after") {
        // Killed once the machine runs, before it could say so.
        inv.session->save();
        raise(SIGKILL);
    }
    inv.print("VM \"" + m->name + "\" has been successfully started.\n");
    return EXIT_OK;
}

namespace {

// Waits a little for the guest to end after a power-off request, then forces it.
void stop_guest(const MACHINE& m) {
    // To kill, zero or a negative id means a process group, and zero would signal this command's
    // own group.
    if (m.pid <= 0) return;
    if (guest_alive(m.pid, m.pid_start)) kill(m.pid, SIGTERM);
    // Up to 300 pauses of 0.01 seconds, so about three seconds before SIGKILL.
    for (int i = 0; i < 300 && guest_alive(m.pid, m.pid_start); ++i) kavro_sleep(0.01);
    if (guest_alive(m.pid, m.pid_start)) kill(m.pid, SIGKILL);
}

}  // namespace

int command_controlvm(INVOCATION& inv) {
    if (inv.args.size() < 3) return inv.syntax_error("Not enough parameters");
    MACHINE* m = inv.machine_argument(1);
    const char* file = "VBoxManageControlVM.cpp";
    if (!m) return inv.machine_not_found(inv.args[1], file, 153);
    const std::string& action = inv.args[2];
    // An action added here also needs a branch below; without one it would succeed and do nothing.
    static const char* known[] = {"pause", "resume", "poweroff", "acpipowerbutton", "savestate",
                                  "cpuexecutioncap", "setlinkstate1"};
    bool is_known = false;
    for (const char* k : known) is_known = is_known || action == k;
    if (!is_known) return inv.syntax_error("Invalid parameter '" + action + "'");
    if (!m->has_session()) return inv.not_running(*m);

    if (action == "pause" || action == "resume") {
        bool pausing = action == "pause";
        // Must come before the next check, which knows just paused and not paused and would let a
        // pause through.
        if (m->state == "gurumeditation") {
            return inv.com_error("Invalid machine state: GuruMeditation", VBOX_E_INVALID_VM_STATE, "ConsoleWrap",
                                 "IConsole", pausing ? "Pause()" : "Resume()", pausing ? 246 : 255, file);
        }
        // Refuses a request for the state the machine is already in: pausing while paused gives
        // true == true, resuming while running gives false == false.
        if ((m->state == "paused") == pausing) {
            return inv.com_error(std::string("Invalid machine state: ") + (pausing ? "Paused" : "Running"),
                                 VBOX_E_INVALID_VM_STATE, "ConsoleWrap", "IConsole", pausing ? "Pause()" : "Resume()",
                                 pausing ? 246 : 255, file);
        }
        kill(m->pid, pausing ? SIGUSR1 : SIGUSR2);
        m->state = pausing ? "paused" : "running";
        m->state_changed_at = wall_seconds();
    } else if (action == "poweroff" || action == "acpipowerbutton" || action == "savestate") {
        inv.print(kProgressLine);
        // Success is reported while the process, the markers and the recorded state stay as they
        // were.
        if (inv.script.ignore_poweroff) return EXIT_OK;  // the machine does not react
        stop_guest(*m);
        // The markers go after the guest was told to stop, so one written during its shutdown is
        // removed as well.
        unlink(exit_marker_path(inv.home, m->uuid).c_str());
        unlink(state_marker_path(inv.home, m->uuid).c_str());
        // The state "saved" makes the next startvm choose restore mode.
        m->state = action == "savestate" ? "saved" : "poweroff";
        m->state_changed_at = wall_seconds();
        m->pid = 0;
        m->pid_start.clear();
        save_settings_file(inv, *m);
    } else if (action == "cpuexecutioncap") {
        long long percent = 0;
        // The argument count is tested first, so args[3] exists when it is parsed. The bounds 1
        // and 100 are both allowed.
        if (inv.args.size() != 4 || !parse_int(inv.args[3], &percent) || percent < 1 || percent > 100) {
            inv.error_line("Invalid CPU execution cap value: '" + (inv.args.size() > 3 ? inv.args[3] : "") + "'");
            return EXIT_FAILED;
        }
        m->settings["cpuexecutioncap"] = inv.args[3];
    } else if (action == "setlinkstate1") {
        if (inv.args.size() != 4 || (inv.args[3] != "on" && inv.args[3] != "off")) {
            inv.error_line("Invalid link state '" + (inv.args.size() > 3 ? inv.args[3] : "") + "'");
            return EXIT_FAILED;
        }
        m->settings["cableconnected1"] = inv.args[3];
    }
    inv.touch();
    return EXIT_OK;
}

}  // namespace standin
